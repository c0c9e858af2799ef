#include "paths/member_source.h"

#include "paths/names.h"

namespace {

// Members further apart than this in the list are read a record at a
// time: a window would bring in records of other sizes, and copying them
// costs more than the calls it saves (a bucket of a million-line list,
// 64 records apart, copied 32 KiB a member).
constexpr uint32_t DENSE_GAP = 8;

// The record from the window, which moves on to it first: a window's
// worth when the record lies a little ahead of the last one held and the
// members asked come close together, else just the record.
const list_record* find_record(member_source& source, uint32_t record) {
  uint32_t gap = record - source.last;
  source.last = record;
  if (record - source.first < source.count) return &source.records[record - source.first];
  uint32_t end = source.first + source.count;
  bool ahead = source.count > 0 && record >= end && record - end < RECORD_WINDOW && gap <= DENSE_GAP;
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

const char* find_listed_name(member_source& source, uint32_t record) {
  if (const char* held = names_find_listed(record)) return held;
  const list_record* r = find_record(source, record);
  return r != nullptr ? r->name : nullptr;
}
