#include "base/processors.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>

int processors_allowed() {
  cpu_set_t set;
  long cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
  return cpus > 0 ? int(cpus) : 1;
}

namespace {

// Every thread's stack. The deepest are a few tens of KiB (SQLite's
// statements, the walk's path buffers); the default (ulimit -s, often
// 8 MiB) is address space each thread holds, and under a limit on it
// (ulimit -v) threads that took that much left the cache's database
// without memory.
constexpr size_t THREAD_STACK = 1 << 20;

// Attributes with the program's stack size; 0 when they cannot be made.
int stack_attributes(pthread_attr_t* attr) {
  if (pthread_attr_init(attr) != 0) return 0;
  if (pthread_attr_setstacksize(attr, THREAD_STACK) == 0) return 1;
  pthread_attr_destroy(attr);
  return 0;
}

struct thread_start {
  void* (*run)(void*);
  void* arg;
  cpu_set_t allowed;  // the caller's processors, given back to the thread
};

void* start_away(void* p) {
  thread_start start = *static_cast<thread_start*>(p);
  free(p);
  sched_setaffinity(0, sizeof start.allowed, &start.allowed);  // failing, it keeps to those it began on
  return start.run(start.arg);
}

// Starts the thread on the caller's processors but its current one; 0
// when that cannot be asked for (one processor, no memory, an error).
int start_elsewhere(pthread_t* id, void* (*run)(void*), void* arg) {
  cpu_set_t allowed;
  int here = sched_getcpu();
  if (here < 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2 ||
      !CPU_ISSET(here, &allowed))
    return 0;
  auto* start = static_cast<thread_start*>(malloc(sizeof(thread_start)));
  if (start == nullptr) return 0;
  *start = thread_start{run, arg, allowed};
  cpu_set_t away = allowed;
  CPU_CLR(here, &away);
  pthread_attr_t attr;
  int made = 0;
  if (stack_attributes(&attr)) {
    made = pthread_attr_setaffinity_np(&attr, sizeof away, &away) == 0 &&
           pthread_create(id, &attr, start_away, start) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!made) free(start);
  return made;
}

}  // namespace

int start_thread(pthread_t* id, void* (*run)(void*), void* arg) {
  if (start_elsewhere(id, run, arg)) return 1;
  pthread_attr_t attr;
  if (!stack_attributes(&attr)) return 0;
  int made = pthread_create(id, &attr, run, arg) == 0;
  pthread_attr_destroy(&attr);
  return made;
}
