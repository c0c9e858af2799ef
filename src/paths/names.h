// The names of candidate files, held in memory for the time of one match
// so that opening a member costs no read of the list file. It owns one
// block of at most a set number of bytes (NAMES_MOST by default): a dense
// table of 32-bit offsets by record index, from record 0 up to the first
// candidate that does not fit, and the candidates' paths, each with its
// terminator (and, where records keep statuses, a byte and the status). Built once before the reading threads start, read-only until
// it is freed after they have ended, so they share it without locks.
#pragma once

#include <cstdint>

constexpr uint64_t NAMES_MOST = 4 << 20;

// Reads the names of `records` (record indices, in any order) from the list
// file in large sequential reads, as many as fit in `most` bytes, from the
// lowest record index on. A record that cannot be read is left out without
// a word: its reader finds it through the list file as before, and hears
// of the failure there. While it reads, it also holds a bitmap of the
// candidates (one bit a record) and 128 KiB of records.
void names_build(const uint32_t* records, uint32_t count, uint64_t most);

// The path of `record`, or null when it is not held.
const char* names_find(uint32_t record);

// Where records keep statuses (list_file.h): the path of `record` with its
// listed status after the terminator as the record has it, or null when it
// is not held or keeps none.
const char* names_find_listed(uint32_t record);

// Frees the names; names_find holds nothing from then on.
void names_free();

// Of the last names_build: the bytes of the block and the records held.
uint64_t names_bytes();
uint32_t names_held();
