// SPDX-License-Identifier: GPL-3.0-or-later
// Work on numbered items spread over threads, with results taken in order.
#ifndef ZODIDI_ORDERED_WORK_H_
#define ZODIDI_ORDERED_WORK_H_

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

/// The cores this process may run on.
inline unsigned availableCores() {
  cpu_set_t cpus;
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? unsigned(CPU_COUNT(&cpus)) : 1u;
}

/// How many threads to give `items` independent items: the cores this process may
/// run on, at most 16 and at most one an item.
inline unsigned workerCount(unsigned items) {
  return std::max(1u, std::min({availableCores(), 16u, items}));
}

/// How many workers that each hold `bytesEach` fit in `budget` bytes: at least one.
inline unsigned workersWithin(uint64_t budget, uint64_t bytesEach) {
  const uint64_t fit = budget / std::max<uint64_t>(1, bytesEach);
  return unsigned(std::clamp<uint64_t>(fit, 1, UINT32_MAX));
}

/// Runs produce(i) for every i from first to last - 1 on worker threads and hands
/// each result to consume(i, result) on the calling thread, in order of i, so that
/// what consume prints or writes comes as in a serial loop. When consume returns
/// false, the work still under way is finished, the rest is dropped, and runInOrder
/// returns false. `setup` runs once at the start of each worker thread. At most
/// `maxWorkers` threads run, and no item is started more than `ahead` places ahead
/// of the one consumed next (at least twice the threads; 0: twice), so results
/// cannot pile up behind a slow one.
///
/// Items start in order of i; with `costs` (one for each item from first), a worker
/// takes the costliest of the items it may start, the lowest i of equal costs, so
/// that a long item is not left to run alone at the end. Then produce is called as
/// produce(i, turn), turn being how many items were taken before it: the order in
/// which items may wait on each other without one waiting on an item not yet taken.
template <typename Result, typename Setup, typename Produce, typename Consume>
bool runInOrder(unsigned first, unsigned last, Setup setup, Produce produce, Consume consume,
                unsigned maxWorkers = 16, const std::vector<uint64_t>* costs = nullptr,
                unsigned ahead = 0) {
  if (first >= last) return true;
  const unsigned workers = std::max(1u, std::min(workerCount(last - first), maxWorkers));
  const unsigned window = std::max(2 * workers, ahead);
  // Guarded by lock: the item consumed next, the lowest not yet taken, how many
  // have been taken, and which.
  unsigned consuming = first, untaken = first, turns = 0;
  std::vector<bool> taken(last - first);
  std::vector<std::optional<Result>> results(last - first);
  std::mutex lock;
  std::condition_variable ready;
  bool stop = false;
  // The item to take next, with lock held, once `untaken` may be started.
  auto pick = [&] {
    unsigned best = untaken;
    if (costs != nullptr)
      for (unsigned i = untaken + 1; i < std::min(last, consuming + window); ++i)
        if (!taken[i - first] && (*costs)[i - first] > (*costs)[best - first]) best = i;
    taken[best - first] = true;
    while (untaken < last && taken[untaken - first]) ++untaken;
    return best;
  };
  auto work = [&] {
    setup();
    for (;;) {
      unsigned i, turn;
      {
        std::unique_lock<std::mutex> hold(lock);
        ready.wait(hold, [&] { return stop || untaken >= last || untaken < consuming + window; });
        if (stop || untaken >= last) return;
        i = pick();
        turn = turns++;
      }
      // An item once taken is always produced: a later one may be waiting on it.
      Result result = [&] {
        if constexpr (std::is_invocable_v<Produce&, unsigned, unsigned>)
          return produce(i, turn);
        else
          return produce(i);
      }();
      std::lock_guard<std::mutex> hold(lock);
      results[i - first].emplace(std::move(result));
      ready.notify_all();
    }
  };
  std::vector<std::thread> threads;
  for (unsigned w = workers; w > 0; --w) threads.emplace_back(work);
  bool completed = true;
  for (unsigned i = first; i < last && completed; ++i) {
    std::unique_lock<std::mutex> hold(lock);
    ready.wait(hold, [&] { return results[i - first].has_value(); });
    Result result = std::move(*results[i - first]);
    results[i - first].reset();
    consuming = i + 1;
    ready.notify_all();
    hold.unlock();
    completed = consume(i, std::move(result));
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    stop = true;
    ready.notify_all();
  }
  for (std::thread& t : threads) t.join();
  return completed;
}

#endif  // ZODIDI_ORDERED_WORK_H_
