// The store's file and layout (schema.cpp): the default place
// ($XDG_CACHE_HOME/sorv/cache.sqlite, else ~/.cache/sorv/cache.sqlite,
// its folders made 0700; "" without a home); the settings and tables made
// on the writing connection, unsynced until the caller turns synchronous
// to NORMAL (1 when made); and 1 when the store is of this
// layout (a new one is marked so, and as pruned `today`), 0 when of
// another, -1 when it cannot be asked.
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;

std::string store_default_path();
int make_schema(sqlite3* db);
int schema_version_ok(sqlite3* db, int64_t today);
