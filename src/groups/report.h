// The report: every chain of identical files that matching linked, on
// standard output, groups in the order of their earliest members and
// members in list order. Paths are read back from the list file and
// written through the buffered output (groups/report_out.h). The JSON
// style is groups/json_report.h.
#pragma once

#include <cstdint>

// Whether `node` starts a group still to be reported: it has a twin and
// no writer has reported it yet.
bool starts_group(uint32_t node);

// Vertical style: "---\n", then "\t%s\n" per member, for each group, and
// one closing "---\n" after the last; nothing at all when there is no group.
// Returns 1 when the whole report was written, 0 otherwise (see out_error).
int report_vertical();

// Inline style: "%s " per member, then "\n", for each group.
// Under `null_separated` both styles write each member's path followed by
// a zero byte, and one more zero byte after each group, nothing else.
int report_inline();

// Instead of the groups, one line "%llu groups, %llu duplicate files,
// %llu bytes\n": the groups, their members beyond the first, and the sum
// of those members' recorded sizes; in the JSON style the same figures as
// the document of report_json_summary. Reads no record.
int report_summary();

// On standard error, once each in record order, "cannot check %s: %s\n"
// for every file with a recorded failure that shares its size with
// another listed file; each line makes the run short.
void report_failures();
