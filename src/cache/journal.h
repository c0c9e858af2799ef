// The thread that copies the journal into the database (journal.cpp), on
// a connection of its own, as the writing connection `writing` commits:
// its connection opened with the store, the thread started when the
// reading begins, both stopped (a copy under way cut short) before the
// store closes.
#pragma once

#include <cstdint>

struct sqlite3;

// 0 when it cannot run: SQLite then copies as usual. A copy that fails
// calls `failed` with SQLite's reason, which gives the store up.
int journal_start(sqlite3* writing, const char* path, void (*failed)(const char* reason));
// Starts the thread (store_begin_reading): what was committed before is
// copied then.
void journal_begin();
void journal_stop();
// 1 when all that the writing connection committed has been copied.
int journal_copied();
// The journal's length in pages after the writing connection's last commit.
int journal_pages();

// The most of its journal a run leaves to the next, whose opening reads it
// whole (about 5 ms for 10 MiB) and copies it in: the journal on disk is
// cut to this length when it starts over, and a run that would leave more
// copies it in as it closes.
constexpr int64_t JOURNAL_LEFT = 16 << 20;
