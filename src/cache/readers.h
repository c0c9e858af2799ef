// The store's reading connections (readers.cpp): opened once the writing
// one is, one for each thread that takes buckets (up to six), each with
// its own read transaction, so that lookups from several threads run side
// by side and take their locks rarely. They serve store_lookup,
// store_holds_size and store_hold (store.h).
#pragma once

// 1 when all opened, each waiting up to `busy_ms` for another run's lock.
int readers_open(const char* path, int busy_ms);
void readers_close();
