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
// files, by name); the document may record the run's --keep rule at its
// top as "keep": "RULE" (first, last, newest, oldest or shortest). Other
// keys ("size", "actions", ...) are checked to be JSON and otherwise
// passed over. Strings decode as the report wrote them: \uDC80-\uDCFF (a
// lone low surrogate) is the one byte 0x80-0xFF, other escapes and valid
// surrogate pairs their UTF-8 bytes.
#pragma once

#include <cstddef>

enum { REPORT_NULL_SEPARATED, REPORT_JSON };

struct report_sink {
  void* context;
  // A member of the current group, `len` bytes (never 0, never a zero
  // byte, at most 503) with a zero byte after them. 0 stops the reading
  // (the caller has said why).
  int (*member)(void* context, const char* name, size_t len);
  // A reference file of the current group (--json only), by name, as a
  // member is given.
  int (*reference)(void* context, const char* name, size_t len);
  // The current group ends; the next member or reference starts another.
  // Called for a group that gave a member or a reference: a group with
  // neither (an edited report's "files": [], or a zero byte where a -0
  // group would begin) is passed over.
  int (*group_end)(void* context);
};

struct report_info {
  int style;      // REPORT_NULL_SEPARATED or REPORT_JSON
  int keep_rule;  // the KEEP_ value a --json report recorded, or -1
};

// Reads the whole report from `fd`. Returns 1 when it parsed to its end;
// 0 when it did not, with `where` (at least 128 bytes) holding where and
// why, as "line L, column C: WHAT" for --json (the column counted in
// bytes) or "byte N: WHAT" for -0 (e.g. "byte 40: a name of more than 503
// bytes", "line 3, column 17: expected ',' or ']'"), or the system's error
// text when `fd` could not be read; -1 when the sink stopped it. An empty
// input is the -0 report of no group (what -0 writes when there is none).
// Failures: input that is neither style ("byte 0: not a report sorv wrote
// with -0 or --json"); a name longer than 503 bytes (said where it
// starts); an empty --json name or one with \u0000; a -0 report whose
// last name or group has no end; a --json string that is not valid (a bad
// escape, a lone high surrogate, a lone low one outside \uDC80-\uDCFF, a
// raw control byte, invalid UTF-8); no "groups", a group with no "files",
// a value of the wrong type for its key, a key read here given twice in
// its object; an unknown "keep" rule; values passed over nested more than
// 512 deep; bytes after the document.
int read_report(int fd, const report_sink& sink, report_info* info, char* where, size_t where_size);
