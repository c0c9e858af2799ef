/*
 * Keeps the process-wide counts of memory, descriptors and threads. Memory and the count of
 * working threads share one mutex and condition variable, since waiting depends on both;
 * descriptors and threads are plain atomics whose takers get a refusal instead of waiting.
 * budget_start must set the counts first, as the limits begin at zero.
 */
#include "budget/budget.h"

#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

std::mutex memory_lock;
std::condition_variable memory_freed;
uint64_t memory_limit = 0;
uint64_t memory_used = 0;
uint64_t memory_most = 0;
int at_work = 0;  // threads between memory_take_to_work and work_done
int waiting = 0;  // threads waiting in memory_take_to_work
std::atomic<int64_t> descriptors_left{0};
std::atomic<int64_t> spare_left{0};
uint32_t lockstep_members = 0;
std::atomic<int> threads_left{0};

void count_taken(uint64_t bytes) {
  memory_used += bytes;
  if (memory_used > memory_most) memory_most = memory_used;
}

// Takes one of `left` when there is one.
int try_take_one(std::atomic<int64_t>& left) {
  // fetch_sub returns the count before the subtraction: from 1 it takes the last one, from 0 it
  // dips to -1 and is put back. The type is signed for that dip.
  if (left.fetch_sub(1) > 0) return 1;
  left.fetch_add(1);
  return 0;
}

}  // namespace

void budget_start(uint64_t memory_bytes, const descriptor_plan& descriptors, int threads) {
  std::lock_guard<std::mutex> hold(memory_lock);
  memory_limit = memory_bytes;
  memory_used = 0;
  memory_most = 0;
  at_work = 0;
  waiting = 0;
  descriptors_left = descriptors.kept;
  spare_left = descriptors.spare;
  lockstep_members = descriptors.lockstep;
  threads_left = threads;
}

uint64_t memory_budget() {
  std::lock_guard<std::mutex> hold(memory_lock);
  return memory_limit;
}

int memory_try_take(uint64_t bytes) {
  std::lock_guard<std::mutex> hold(memory_lock);
  // Compared as a sum because memory_used may already be above memory_limit, where an unsigned
  // difference would wrap.
  if (memory_used + bytes > memory_limit) return 0;
  count_taken(bytes);
  return 1;
}

void memory_take_to_work(uint64_t bytes) {
  std::unique_lock<std::mutex> hold(memory_lock);
  // With a limit of 100 and 90 used, a request for 30 waits until 20 are given back or at_work
  // falls to 0; in the latter case the count goes to 120.
  auto ready = [&] { return memory_used + bytes <= memory_limit || at_work == 0; };
  if (!ready()) {
    waiting++;
    memory_freed.wait(hold, ready);
    waiting--;
  }
  count_taken(bytes);
  at_work++;
}

void work_done() {
  {
    std::lock_guard<std::mutex> hold(memory_lock);
    at_work--;
  }
  // Needed though no bytes are freed: at_work reaching 0 is enough to let a waiter through.
  memory_freed.notify_all();
}

void memory_take(uint64_t bytes) {
  std::lock_guard<std::mutex> hold(memory_lock);
  count_taken(bytes);
}

void memory_give(uint64_t bytes) {
  {
    std::lock_guard<std::mutex> hold(memory_lock);
    memory_used -= bytes;
  }
  memory_freed.notify_all();
}

int memory_wanted() {
  std::lock_guard<std::mutex> hold(memory_lock);
  return waiting > 0;
}

uint64_t memory_peak() {
  std::lock_guard<std::mutex> hold(memory_lock);
  return memory_most;
}

int descriptor_try_take() { return try_take_one(descriptors_left); }

void descriptor_give() { descriptors_left.fetch_add(1); }

int spare_descriptor_try_take() { return try_take_one(spare_left); }

void spare_descriptor_give() { spare_left.fetch_add(1); }

uint32_t lockstep_most() { return lockstep_members; }

int threads_try_take(int most) {
  int left = threads_left.load();
  while (left > 0 && most > 0) {
    int take = left < most ? left : most;
    // A failed exchange reloads `left`, so the share is worked out again: with 3 left and `most`
    // 5, it takes 3.
    if (threads_left.compare_exchange_weak(left, left - take)) return take;
  }
  return 0;
}

void threads_give(int count) { threads_left.fetch_add(count); }

uint64_t raise_open_file_limit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 256;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(lim.rlim_cur);
}
