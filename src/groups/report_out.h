// The report's output: standard output through one buffer of 64 KiB,
// written whole at each flush, for every style of report and for the
// program's other lines on standard output. Once a write fails, later
// ones are dropped and the failure is kept, so that a report cut short
// (a closed pipe, a full disk) ends as a failure and is said once.
#pragma once

// Buffered writes to standard output; once a write fails, later ones are
// dropped and out_flush returns 0.
void out_write(const char* data, unsigned long len);
int out_flush();

// The errno of the failed write to standard output, 0 when none failed.
int out_error();
