// Fresh names: the temporary names an action makes beside a member in its
// directory, ".sorv-PID-N" (the process id, and a count from 1), and the
// promise that none of them outlives the action that made it. An action
// runs its steps with the signals that end the process held back
// (hold_signals), so that a SIGINT, SIGTERM or SIGHUP ends the run only
// once the fresh name is gone; should the process end inside the steps
// anyway (a fault), undo_fresh_name_now, called from the fatal-signal
// handler, puts the names back as they were. Only SIGKILL can leave a
// fresh name behind: `find DIR -name '.sorv-*'` finds it.
#pragma once

#include <csignal>
#include <cstdint>

// Writes the next fresh name into `out` (at least 32 bytes).
void next_fresh_name(char* out);

// Holds back the signals that end the process (not those of a fault),
// keeping the old mask in *old; release_signals restores it, and a signal
// that came meanwhile is taken then.
void hold_signals(sigset_t* old);
void release_signals(const sigset_t* old);

// What undo_fresh_name_now has to put back while an action's steps run:
// under `dir`, the fresh name `fresh` beside `member`. For FRESH_LINK the
// fresh name is a new link to the kept file (dev, ino): when it has been
// exchanged with the member, the two are exchanged back, and the fresh
// name, once it holds the kept file again, is removed. For FRESH_REMOVE
// the fresh name is the member renamed: it is renamed back.
enum { FRESH_NONE, FRESH_LINK, FRESH_REMOVE };
void set_fresh_name(int kind, int dir, const char* fresh, const char* member, uint64_t dev, uint64_t ino);
void clear_fresh_name();

// Async-signal-safe.
void undo_fresh_name_now();
