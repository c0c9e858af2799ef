// Threads started by start_thread: away from the caller's processor where
// it may run on others, and free to run on all of the caller's after.

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/processors.h"
#include "support/fixture.h"

namespace {

struct first_seen {
  int cpu;
  cpu_set_t allowed;
};

void* note_start(void* p) {
  auto* seen = static_cast<first_seen*>(p);
  seen->cpu = sched_getcpu();
  sched_getaffinity(0, sizeof seen->allowed, &seen->allowed);
  return nullptr;
}

// Starts a thread from the calling one; returns what it saw first, and the
// caller's processor (-1 when the caller moved while starting it).
first_seen start_from_here(int* caller_cpu) {
  first_seen seen{-1, {}};
  int before = sched_getcpu();
  pthread_t id;
  int started = start_thread(&id, note_start, &seen);
  int after = sched_getcpu();
  EXPECT_EQ(started, 1);
  if (started == 1) pthread_join(id, nullptr);
  *caller_cpu = before == after ? before : -1;
  return seen;
}

TEST(StartThread, StartsAwayFromTheCallerThenMayRunWhereverTheCallerMay) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "one processor: there is no other to start on";
  // A busy machine may move a thread back before it looks where it runs:
  // most rounds, not all, must see it away.
  int checked = 0, away = 0;
  for (int round = 0; round < 50; round++) {
    int caller = -1;
    first_seen seen = start_from_here(&caller);
    EXPECT_TRUE(CPU_EQUAL(&seen.allowed, &mine)) << "round " << round;
    if (caller < 0) continue;
    checked++;
    away += seen.cpu != caller;
  }
  EXPECT_GT(checked, 0);
  EXPECT_GE(away * 5, checked * 4) << away << " of " << checked << " threads started away from the caller";
}

TEST(StartThread, OnOneProcessorStartsThere) {
  std::thread([] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    int caller = -1;
    first_seen seen = start_from_here(&caller);
    EXPECT_TRUE(CPU_EQUAL(&seen.allowed, &one));
    EXPECT_EQ(seen.cpu, caller);
  }).join();
}

void* note_stack(void* p) {
  pthread_attr_t attr;
  size_t* size = static_cast<size_t*>(p);
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
  pthread_attr_getstacksize(&attr, size);
  pthread_attr_destroy(&attr);
  return nullptr;
}

// A thread's stack is address space it holds from its start: the default
// (ulimit -s, often 8 MiB) over a dozen threads left too little under
// ulimit -v for the cache's database. Started away from the caller or not.
TEST(StartThread, StacksAreSmallWhateverTheStackLimit) {
  for (bool one_processor : {false, true}) {
    SCOPED_TRACE(one_processor ? "on one processor" : "on the caller's processors");
    size_t size = 0;
    std::thread([&] {
      if (one_processor) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
      }
      pthread_t id;
      ASSERT_EQ(start_thread(&id, note_stack, &size), 1);
      pthread_join(id, nullptr);
    }).join();
    EXPECT_GE(size, size_t(256) << 10);
    EXPECT_LE(size, size_t(1) << 20);
  }
}

// A sanitizer's own start of a thread asks for the processors
// (pthread_getattr_np), and fails where they cannot be asked for.
const bool SANITIZED = under_address_sanitizer();

// Where the processors cannot be asked for or set (a seccomp profile that
// forbids it), the thread starts all the same and runs where it may.
TEST(StartThread, StartsWhenProcessorsCannotBeSetOrRead) {
  std::vector<long> calls = {SYS_sched_setaffinity};
  if (!SANITIZED) calls.push_back(SYS_sched_getaffinity);
  for (long call : calls) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!fail_system_call(call, EPERM)) _exit(3);
      first_seen seen{-1, {}};
      pthread_t id;
      if (start_thread(&id, note_start, &seen) != 1) _exit(4);
      pthread_join(id, nullptr);
      _exit(seen.cpu >= 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failing system call " << call;
  }
}

}  // namespace
