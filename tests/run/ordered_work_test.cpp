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
  // Three workers may start six items at once, so every item is taken costliest
  // first, equal costs in order, however the threads run; results still come in
  // order of the item. Each is told its turn, its place in that order.
  const std::vector<uint64_t> costs = {UINT64_MAX, 1, 9, 3, 9, 0};
  const std::vector<unsigned> expected = {0, 4, 1, 3, 2, 5};  // the turn of each item
  std::mutex lock;
  std::vector<unsigned> turns(costs.size());
  std::vector<unsigned> consumed;
  EXPECT_TRUE(runInOrder<unsigned>(
      0, unsigned(costs.size()), [] {},
      [&](unsigned i, unsigned turn) {
        std::lock_guard<std::mutex> hold(lock);
        turns[i] = turn;
        return i * 10;
      },
      [&consumed](unsigned i, unsigned result) {
        EXPECT_EQ(result, i * 10);
        consumed.push_back(i);
        return true;
      },
      3, &costs));
  EXPECT_EQ(turns, expected);
  EXPECT_EQ(consumed, (std::vector<unsigned>{0, 1, 2, 3, 4, 5}));
}

TEST(OrderedWork, FramesTakenOutOfOrderPassTheirBudgetsInTurn) {
  // As the import does: each item passes a budget of its decoder's bytes, then one
  // of the library's, in its turn. Some hold nothing in one or both; limits are
  // tight, so most wait. Every item is produced once and handed on in order, on one
  // worker as on several.
  for (unsigned workers : {1u, 2u, 3u, 8u}) {
    const unsigned items = 60;
    std::vector<uint64_t> costs(items), ownBytes(items), libraryBytes(items);
    for (unsigned i = 0; i < items; ++i) {
      costs[i] = (i * 7919u) % 13;
      ownBytes[i] = i % 4 == 0 ? 0 : 10 + i % 7;
      libraryBytes[i] = i % 3 == 0 ? 0 : 20 + i % 5;
    }
    costs[0] = UINT64_MAX;
    PixelBudget own, library;
    own.limit = 30;
    library.limit = 45;
    std::mutex lock;
    std::vector<unsigned> produced(items);
    unsigned consumed = 0;
    EXPECT_TRUE(runInOrder<unsigned>(
        0, items, [] {},
        [&](unsigned i, unsigned turn) {
          admit(own, turn, ownBytes[i]);
          admit(library, turn, libraryBytes[i]);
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
        workers, &costs))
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
