// The status line: while a run works, one line on standard error, a
// terminal, showing the phase and the progress counts (base/progress.h).
// It owns that line and the thread that rewrites it: first drawn after
// about half a second, then at most ten times a second, and erased when
// it stops, so nothing of it stays before the report.
#pragma once

enum { PHASE_LISTING, PHASE_MATCHING };

// Starts the line in the given phase when standard error is a terminal;
// does nothing otherwise. `quiet_listing` keeps it hidden while listing
// (someone is typing the list on the same terminal).
void start_status_line(int phase, int quiet_listing);

// Moves the line on to `phase`.
void set_status_phase(int phase);

// Stops the line and erases it, if it was ever drawn. Safe to call when
// it never started.
void stop_status_line();
