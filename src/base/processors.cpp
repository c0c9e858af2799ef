#include "base/processors.h"

#include <sched.h>
#include <unistd.h>

int processors_allowed() {
  cpu_set_t set;
  long cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
  return cpus > 0 ? int(cpus) : 1;
}
