// The JSON report ("--json"): one document on standard output, written as
// it goes through the report's buffered output (report_out.h), never held
// whole. A failed write ends it as the other styles end (see out_error).
//
// Layout: an opening line, each group on a line of its own, a closing line,
// so that a person can read it and a program can parse it whole or take it
// a line at a time (every line between the first and the last is one group,
// followed by a comma but for the last):
//
//   {"groups": [
//     {"size": 14, "files": ["a", "b"]},
//     {"size": 9, "files": ["c", "d", "e"]}
//   ]}
//
// and `{"groups": []}` when there is no group; the document ends in a
// newline. "size" is the size in bytes of each file of the group.
//
// A group with the account of an action holds, after "files", an
// "actions" array with one entry per member, in the order of "files":
//
//   {"size": 14, "files": ["a", "b", "c"], "actions": [{"file": "a", "done": "kept"},
//   {"file": "b", "done": "linked"}, {"file": "c", "done": "left", "reason": "symbolic link"}]}
//
// (one line in the document). "done" is the outcome word ("kept",
// "linked", "shared", "removed", "left", or under a dry run "would link"
// and so on); "reason" stands only where one is given.
//
// Names are JSON strings of the name's bytes. Valid UTF-8 is written as it
// is, except `"` and `\` (as \" and \\) and the control bytes below 0x20
// (\b \t \n \f \r, the others \u00XX). Each byte 0xXX (0x80-0xFF) that is
// not part of a valid UTF-8 sequence (a stray continuation byte, an
// overlong form, a surrogate code point, a code point above U+10FFFF, a
// sequence cut short) is written as the lone surrogate \udcXX, as Python's
// os.fsdecode decodes it: os.fsencode of the parsed string gives the
// name's exact bytes back. The document itself is always valid UTF-8.
#pragma once

#include <cstdint>
#include <string_view>

// The groups that matching linked, as the document: the same groups,
// members and order as report_vertical, including where a record that
// cannot be read cuts a chain. Under `null_separated` too (-0 then
// governs only the list read). Returns 1 when the whole document was
// written, 0 otherwise.
int report_json();

// The summary of -m as a document of one line:
// {"summary": {"groups": G, "duplicate_files": F, "bytes": B}}
int report_json_summary(uint64_t groups, uint64_t duplicate_files, uint64_t bytes);

// The writer's steps, in this order: json_open_report; for each group
// json_open_group, json_group_file for each member, then (with an action)
// json_group_action for each member, and json_close_group; at last
// json_close_report, which flushes and returns 1 when everything was
// written.
void json_open_report();
void json_open_group(uint64_t size);
void json_group_file(std::string_view name);
// `reason` is null when there is none. The first call of a group closes
// its "files" and opens its "actions".
void json_group_action(std::string_view name, const char* done, const char* reason);
void json_close_group();
int json_close_report();

// A JSON string of the bytes of `text`, quotes included, escaped as above.
void json_write_string(std::string_view text);
