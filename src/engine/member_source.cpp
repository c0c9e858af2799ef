#include "engine/member_source.h"

#include "engine/names.h"

namespace {

// The record from the window, which moves on to it first: a window's
// worth when the record lies a little ahead of the last one held, else
// just the record.
const list_record* find_record(member_source& source, uint32_t record) {
  if (record - source.first < source.count) return &source.records[record - source.first];
  uint32_t end = source.first + source.count;
  bool ahead = source.count > 0 && record >= end && record - end < RECORD_WINDOW;
  source.first = record;
  source.count = read_records_direct(record, ahead ? RECORD_WINDOW : 1, source.records);
  return source.count > 0 ? &source.records[0] : nullptr;
}

}  // namespace

int give_back_none(void*) { return 0; }

const char* find_path(member_source& source, uint32_t record) {
  if (const char* held = names_find(record)) return held;
  const list_record* r = find_record(source, record);
  return r != nullptr ? r->name : nullptr;
}
