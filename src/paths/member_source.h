// Where a member's path comes from when it is opened: the names held
// (names.h), else its record read back from the list file through a
// window of records read ahead; and whom an open asks for a descriptor
// when the program is out of them. Each reading thread has a source of
// its own.
#pragma once

#include <cstdint>

#include "listfile/list_file.h"

// Called when an open finds the program out of descriptors or memory: it
// closes one descriptor the caller's thread keeps and returns 1, or 0 when
// it keeps none.
typedef int (*give_back_fn)(void* owner);

// The give_back of a caller that keeps no descriptor it may close.
int give_back_none(void* owner);

// Where open_member finds a member's path when the names held (names.h)
// lack it: records read ahead from the list file when the members come in
// record order, a few apart; and whom to ask for a descriptor.
constexpr uint32_t RECORD_WINDOW = 64;
constexpr size_t RECORD_WINDOW_BYTES = RECORD_WINDOW * sizeof(list_record);
struct member_source {
  list_record* records;   // room for RECORD_WINDOW records
  uint32_t first, count;  // the records held: [first, first + count)
  give_back_fn give_back;
  void* owner;
  uint32_t last = 0;  // the record asked for last
};

// The member's path: from the names held, else from its record (read
// through the window); null when the record cannot be read back.
const char* find_path(member_source& source, uint32_t record);

// The member's name as its record holds it, the status listed after it
// (list_file.h) included: from the names held when they keep its status,
// else read through the window; null when the record cannot be read back.
const char* find_listed_name(member_source& source, uint32_t record);
