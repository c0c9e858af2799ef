// Shortfalls: anything that leaves the report incomplete or wrong because
// of the program's own resources, descriptors or streams, as opposed to a
// listed file's own outcome (not found, "failed"). Each is said in one
// line on standard error and makes the exit status 1. Safe from any thread.
#pragma once

// Writes the formatted line (a "\n" is added) to standard error and marks
// the run incomplete.
void say_shortfall(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Marks the run incomplete without a line (the line was written already).
void mark_shortfall();

// 1 once any shortfall was said or marked.
int run_is_short();

// Forgets the shortfalls so far: for a process that makes several runs
// (tests, fuzzing).
void clear_shortfall();

// An action run before each line of this module and of the trace is
// written (the status line erases itself there); null for none.
void set_before_line_action(void (*action)());
void before_line();
