// SPDX-License-Identifier: GPL-3.0-or-later
// Work on numbered items spread over threads, with results taken in order.
#ifndef ZODIDI_ORDERED_WORK_H_
#define ZODIDI_ORDERED_WORK_H_

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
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

/// The threads runInOrder gives `items` items when it may start `maxWorkers`.
inline unsigned orderedWorkers(unsigned items, unsigned maxWorkers) {
  return std::max(1u, std::min(workerCount(items), maxWorkers));
}

/// How far ahead of the item consumed next runInOrder starts items, with `workers`.
inline unsigned orderedWindow(unsigned workers) { return 2 * workers; }

/// An order for runInOrder to take items 0 .. costs.size() - 1 in, with `workers`
/// threads, that starts the costliest first so that no long item is left to run
/// alone at the end: within each run of orderedWindow(workers) items, by cost, the
/// highest first, equal costs in order. The runs stay in order, which is what keeps
/// every worker's wait for the window on items taken before its own.
inline std::vector<unsigned> costliestFirst(const std::vector<uint64_t>& costs, unsigned workers) {
  std::vector<unsigned> order(costs.size());
  for (unsigned i = 0; i < order.size(); ++i) order[i] = i;
  const size_t window = orderedWindow(workers);
  for (size_t from = 0; from < order.size(); from += window) {
    const auto to = order.begin() + std::min(order.size(), from + window);
    std::stable_sort(order.begin() + from, to,
                     [&costs](unsigned a, unsigned b) { return costs[a] > costs[b]; });
  }
  return order;
}

/// Runs produce(i) for every i from first to last - 1 on worker threads and hands
/// each result to consume(i, result) on the calling thread, in order of i, so that
/// what consume prints or writes comes as in a serial loop. When consume returns
/// false, the work still under way is finished, the rest is dropped, and runInOrder
/// returns false. `setup` runs once at the start of each worker thread. At most
/// `maxWorkers` threads run, and no item is started more than twice that many
/// places ahead of the one consumed next, so results cannot pile up behind a slow one.
/// Items are taken in order of i, or, when `order` is given, in the order it lists
/// them, 0 for `first`, which must be one costliestFirst gives for these workers.
template <typename Result, typename Setup, typename Produce, typename Consume>
bool runInOrder(unsigned first, unsigned last, Setup setup, Produce produce, Consume consume,
                unsigned maxWorkers = 16, const std::vector<unsigned>* order = nullptr) {
  if (first >= last) return true;
  const unsigned workers = orderedWorkers(last - first, maxWorkers);
  const unsigned window = orderedWindow(workers);
  unsigned consuming = first;  // guarded by lock
  std::vector<std::optional<Result>> results(last - first);
  std::mutex lock;
  std::condition_variable ready;
  std::atomic<unsigned> next{first};
  std::atomic<bool> stop{false};
  auto work = [&] {
    setup();
    for (unsigned taken, i; !stop && (taken = next++) < last;) {
      i = order != nullptr ? first + (*order)[taken - first] : taken;
      {
        std::unique_lock<std::mutex> hold(lock);
        ready.wait(hold, [&] { return stop || i < consuming + window; });
      }
      // An item once taken is always produced: a later one may be waiting on it.
      Result result = produce(i);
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
