// The bytes of a report as its readers take them (report_reader.h): read
// from a descriptor in pieces of 64 KiB, a read cut short by a signal
// retried, with the place of the next byte, and the text of the first
// failure met. One report at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// Where a byte stands: its offset from the start (0-based), its line and
// its column (1-based, the column counted in bytes).
struct report_place {
  uint64_t offset, line, column;
};

// What input_peek and input_take give at the end of the input, and after
// a read that failed.
constexpr int INPUT_END = -1;

// Starts on `fd` at its current position; the failure text goes to
// `where` (of `where_size` bytes).
void input_start(int fd, char* where, size_t where_size);

// The bytes buffered from the next one on, after reading until at least
// `want` (at most 64 KiB) are or the input ends; *have is how many.
const unsigned char* input_ahead(size_t want, size_t* have);

// The next byte, or INPUT_END; input_take also passes it.
int input_peek();
int input_take();

// Passes `n` bytes of those input_ahead gave.
void input_skip(size_t n);

// The place of the next byte (at the end, the place just after the last).
report_place input_place();

// The failure `what` at `place`, as "line L, column C: WHAT" or as
// "byte N: WHAT". Only the first failure of a report is kept, so a
// failed read (the system's error text) outlives what follows from it.
void input_fail_at_line(const report_place& place, const char* what);
void input_fail_at_byte(uint64_t offset, const char* what);

// 1 once a failure is kept.
int input_failed();
