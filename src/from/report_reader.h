// Reading back a report sorv wrote, for --from: the -0 style (each name
// ended by a zero byte, each group by one more) or the --json document,
// told apart by content (a zero byte in the first 4 KiB, or none and a
// document that opens with "{"). The -r and -l styles cannot carry every
// name whole and are refused, as is anything that does not parse.
//
// The report is read from a descriptor in pieces, never held whole: each
// member name and each group's end go to the caller's sink as they are
// parsed, so a caller that must see the whole report before acting
// collects what it needs (the list file) and acts once read_report has
// returned 1.
//
// A --json document is an object with a "groups" array; each group an
// object with a "files" array of strings and, from a run with
// --reference, a "references" array of strings (the group's reference
// files, by name); the document may record the run's --keep rule as
// "keep": "RULE". Other keys ("size", "actions", ...) are checked to be
// JSON and otherwise passed over. Strings decode as the report wrote them:
// \uDC80-\uDCFF (a lone low surrogate) is the one byte 0x80-0xFF, other
// escapes and valid surrogate pairs their UTF-8 bytes.
#pragma once

#include <cstddef>

enum { REPORT_NULL_SEPARATED, REPORT_JSON };

struct report_sink {
  void* context;
  // A member of the current group, `len` bytes (never 0, never a zero
  // byte). 0 stops the reading (the caller has said why).
  int (*member)(void* context, const char* name, size_t len);
  // A reference file of the current group (--json only), by name.
  int (*reference)(void* context, const char* name, size_t len);
  // The current group, of one member or more, ends; the next member
  // starts another. A group with no member (an edited report's "files":
  // [], or a zero byte where a -0 group would begin) is passed over.
  int (*group_end)(void* context);
};

struct report_info {
  int style;      // REPORT_NULL_SEPARATED or REPORT_JSON
  int keep_rule;  // the KEEP_ value a --json report recorded, or -1
};

// Reads the whole report from `fd`. Returns 1 when it parsed to its end;
// 0 when it did not, with `where` (at least 128 bytes) holding where and
// why, as "line L, column C: WHAT" for --json or "byte N: WHAT" for -0
// (e.g. "byte 40: a name of more than 503 bytes", "line 3, column 17:
// expected ',' or ']'"), or the system's error text when `fd` could not be
// read; -1 when the sink stopped it. A name longer than 503 bytes, an
// empty --json name, a -0 report whose last name or group has no end, a --json string that is not valid (a bad escape, a lone high
// surrogate, a raw control byte) and trailing bytes after the document are
// failures.
int read_report(int fd, const report_sink& sink, report_info* info, char* where, size_t where_size);
