// The processors this process may run on: how many, for choosing thread
// counts, and a way to start a thread that starts at once on another.
#pragma once

#include <pthread.h>

// The processors the process may run on now (taskset, cpusets), else those
// online; at least 1.
int processors_allowed();

// Starts a thread running `run(arg)`, as pthread_create does, with a
// stack of 1 MiB whatever ulimit -s says. Where the calling thread may
// run on more than one processor, the new thread starts on one other than
// the caller's (the scheduler may otherwise queue it behind the busy
// caller for a few milliseconds) and may then run on any the caller may.
// Returns 1, or 0 when no thread started.
int start_thread(pthread_t* id, void* (*run)(void*), void* arg);
