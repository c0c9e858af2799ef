// Faults injected into the calls of the code under test, for the fuzz
// targets: the link wraps read, pread, write, pwrite, malloc, calloc,
// realloc and aligned_alloc (-Wl,--wrap=..., see CMakeLists.txt), and the
// wrappers in faults.cpp make the k-th call of one kind fail, on the
// thread that armed a plan, with the errno the system would give (EIO for
// reads and writes, ENOMEM for allocations).
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/types.h>

enum fault_kind { FAULT_NONE, FAULT_ALLOC, FAULT_READ, FAULT_WRITE, FAULT_RECORD_READ, FAULT_KINDS };

struct fault_plan {
  fault_kind kind = FAULT_NONE;  // the calls that may fail
  long fail_at = -1;             // which of them (counted from 0); -1: none
  long calls[FAULT_KINDS] = {};  // calls of each kind since arming
  bool fired = false;            // the fault was injected
};

// The plan of this thread; null: no call fails and none is counted.
extern thread_local fault_plan* armed_plan;
