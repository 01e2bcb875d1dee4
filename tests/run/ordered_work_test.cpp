// SPDX-License-Identifier: GPL-3.0-or-later
// Items spread over threads and taken costliest first, and the budgets they pass.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "run/ordered_work.h"
#include "run/pixel_budget.h"

namespace {

TEST(OrderedWork, TakesTheCostliestFirstAndHandsResultsOnInOrder) {
  // One worker: items are taken exactly in the order given, and within each window
  // of two the costlier goes first; results still come in order of the item.
  const std::vector<uint64_t> costs = {UINT64_MAX, 1, 3, 9, 5, 9, 0};
  const std::vector<unsigned> order = costliestFirst(costs, 1);
  EXPECT_EQ(order, (std::vector<unsigned>{0, 1, 3, 2, 5, 4, 6}));
  std::vector<unsigned> taken, consumed;
  EXPECT_TRUE(runInOrder<unsigned>(
      0, unsigned(costs.size()), [] {},
      [&taken](unsigned i) {
        taken.push_back(i);
        return i * 10;
      },
      [&consumed](unsigned i, unsigned result) {
        EXPECT_EQ(result, i * 10);
        consumed.push_back(i);
        return true;
      },
      1, &order));
  EXPECT_EQ(taken, order);
  EXPECT_EQ(consumed, (std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6}));

  // Across a window of more, the costliest of all starts first.
  EXPECT_EQ(costliestFirst({UINT64_MAX, 2, 7, 7, 1, 30}, 3),
            (std::vector<unsigned>{0, 5, 2, 3, 1, 4}));
}

TEST(OrderedWork, FramesTakenOutOfOrderPassTheirBudgetsInTurn) {
  // As the import does: each item passes a budget of its decoder's bytes, then one
  // of the library's, in its place in the taking order. Some hold nothing in one or
  // both; limits are tight, so most wait. Every item is produced once and handed on
  // in order, on one worker as on several.
  for (unsigned workers : {1u, 2u, 3u, 8u}) {
    const unsigned items = 60;
    std::vector<uint64_t> costs(items), ownBytes(items), libraryBytes(items);
    for (unsigned i = 0; i < items; ++i) {
      costs[i] = (i * 7919u) % 13;
      ownBytes[i] = i % 4 == 0 ? 0 : 10 + i % 7;
      libraryBytes[i] = i % 3 == 0 ? 0 : 20 + i % 5;
    }
    costs[0] = UINT64_MAX;
    const std::vector<unsigned> order = costliestFirst(costs, orderedWorkers(items, workers));
    std::vector<unsigned> turn(items);
    for (unsigned k = 0; k < items; ++k) turn[order[k]] = k;
    PixelBudget own, library;
    own.limit = 30;
    library.limit = 45;
    std::mutex lock;
    std::vector<unsigned> produced(items);
    unsigned consumed = 0;
    EXPECT_TRUE(runInOrder<unsigned>(
        0, items, [] {},
        [&](unsigned i) {
          admit(own, turn[i], ownBytes[i]);
          admit(library, turn[i], libraryBytes[i]);
          release(own, ownBytes[i]);
          release(library, libraryBytes[i]);
          std::lock_guard<std::mutex> hold(lock);
          ++produced[i];
          return i;
        },
        [&consumed](unsigned i, unsigned result) {
          EXPECT_EQ(result, i);
          EXPECT_EQ(i, consumed++);
          return true;
        },
        workers, &order))
        << workers << " workers";
    EXPECT_EQ(consumed, items);
    EXPECT_EQ(produced, std::vector<unsigned>(items, 1u)) << workers << " workers";
    EXPECT_EQ(own.inFlight + library.inFlight, 0u);
    EXPECT_EQ(own.next, items);
    EXPECT_EQ(library.next, items);
  }
}

TEST(PixelBudget, AnItemOfNoBytesPassesAheadOfItsTurn) {
  // On one thread: turn 1 holds nothing, so it does not wait for turn 0, which then
  // lets turn 2 go at once.
  PixelBudget budget;
  budget.limit = 100;
  admit(budget, 1, 0);
  EXPECT_EQ(budget.next, 0u);
  admit(budget, 0, 60);
  EXPECT_EQ(budget.next, 2u);
  release(budget, 60);
  admit(budget, 2, 80);
  EXPECT_EQ(budget.next, 3u);
  EXPECT_EQ(budget.inFlight, 80u);
}

}  // namespace
