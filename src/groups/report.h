// The report: every chain of identical files that matching linked, on
// standard output, groups in the order of their earliest members and
// members in list order. Paths are read back from the list file.
#pragma once

// Vertical style: "---\n", then "\t%s\n" per member, for each group, and
// one closing "---\n" after the last; nothing at all when there is no group.
// Returns 1 when the whole report was written, 0 otherwise (see out_error).
int report_vertical();

// Inline style: "%s " per member, then "\n", for each group.
int report_inline();

// Buffered writes to standard output; once a write fails, later ones are
// dropped and out_flush returns 0.
void out_write(const char* data, unsigned long len);
int out_flush();

// The errno of the failed write to standard output, 0 when none failed.
int out_error();
