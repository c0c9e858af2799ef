// The strings of a --json report (report_reader.h), read from the
// report's input (report_input.h) and decoded as the writer encoded them
// (json_report.h); and the failures said at a place of the document,
// which the rest of the reading says too.
#pragma once

#include <cstddef>

#include "from/report_input.h"

// A string's decoded bytes as far as `room` allows (none when `bytes` is
// null: the string is only checked); `over` once more would not fit.
struct json_text {
  char* bytes;
  size_t room;
  size_t len;
  int over;
};

// Whether `t` holds exactly the bytes of `s`.
bool json_text_is(const json_text& t, const char* s);

// Reads the string whose opening quote is the next byte, adding its
// decoded bytes to `t`. Returns 1, or 0 with the failure kept.
int read_json_string(json_text* t);

// Keeps the failure `what` at `place`; returns 0.
int json_fail_at(const report_place& place, const char* what);

// The same for a failure that the end of the input may be the cause of:
// then it is "the report is cut short", said at the end.
int json_broken(const report_place& place, const char* what);
