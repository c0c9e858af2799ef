// Lines on standard error that are part of what a run shows: the -v trace
// and the per-file lines. A reader that has gone away (a closed pipe) ends
// the run quietly, through the action the driver sets, as a closed report
// pipe does.
#pragma once

#include <cstdint>

// Writes the formatted text to standard error and flushes it. When the
// write fails with EPIPE, calls the closed-trace action (if one is set).
// Only for the thread that runs the stages, never for reading threads.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes `text` `times` over, in large writes, as trace does. Unlike
// trace it may be called from a reading thread: the closed-trace action
// then ends the whole process from there.
void trace_repeated(const char* text, uint64_t times);

// The action for a closed trace; it does not return.
void set_trace_closed_action(void (*action)());
