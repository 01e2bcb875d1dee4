// SPDX-License-Identifier: GPL-3.0-or-later
// Keeping the library's pixels in flight within its memory limit.
#ifndef ZODIDI_PIXEL_BUDGET_H_
#define ZODIDI_PIXEL_BUDGET_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

/// Bytes of library pixels that worker threads may hold at once. Items are
/// admitted strictly in turn, each once; an item larger than the whole budget is
/// admitted when nothing else is in flight, so it waits its turn instead of
/// failing. An item of no bytes passes at once, ahead of its turn if need be:
/// nothing waits on it, and it waits on nothing.
struct PixelBudget {
  std::mutex lock;
  std::condition_variable changed;
  uint64_t limit = 0, inFlight = 0;
  unsigned next = 0;          // the turn admitted next
  std::set<unsigned> passed;  // turns after next that have passed
  uint64_t threads = 1;       // the library's threads, for an item that runs alone
  bool alone = false;  // an item admitted alone is in flight: no other item of bytes enters
};

/// Counts turn `turn` as passed, with budget.lock held, and lets the next go.
inline void passTurn(PixelBudget& budget, unsigned turn) {
  budget.passed.insert(turn);
  while (!budget.passed.empty() && *budget.passed.begin() == budget.next) {
    budget.passed.erase(budget.passed.begin());
    ++budget.next;
  }
  budget.changed.notify_all();
}

/// Waits until the item of turn `turn` may hold `bytes`, then counts them in.
/// While an item runs alone, only items of no bytes are admitted.
inline void admit(PixelBudget& budget, unsigned turn, uint64_t bytes) {
  std::unique_lock<std::mutex> hold(budget.lock);
  if (bytes > 0)
    budget.changed.wait(hold, [&] {
      return budget.next == turn && !budget.alone &&
             (budget.inFlight == 0 || budget.inFlight + bytes <= budget.limit);
    });
  budget.inFlight += bytes;
  passTurn(budget, turn);
}

/// Waits until the item of turn `turn` is next and nothing is in flight, then
/// counts its `bytes` (more than none) in and keeps every later item of bytes out
/// until it releases them: the item has what the budget guards to itself.
inline void admitAlone(PixelBudget& budget, unsigned turn, uint64_t bytes) {
  std::unique_lock<std::mutex> hold(budget.lock);
  budget.changed.wait(hold, [&] { return budget.next == turn && budget.inFlight == 0; });
  budget.inFlight += bytes;
  budget.alone = true;
  passTurn(budget, turn);
}

/// Gives back what admit or admitAlone counted in.
inline void release(PixelBudget& budget, uint64_t bytes) {
  std::lock_guard<std::mutex> hold(budget.lock);
  budget.inFlight -= bytes;
  // Nothing else entered beside an item that ran alone, so it was the last to leave.
  if (budget.inFlight == 0) budget.alone = false;
  budget.changed.notify_all();
}

#endif  // ZODIDI_PIXEL_BUDGET_H_
