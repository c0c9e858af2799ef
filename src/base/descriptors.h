// The descriptors this process may still open: every part of the run
// that opens several at once shares out what is free when it starts.
#pragma once

#include <cstdint>

// The soft limit on open files; RLIMIT_NOFILE's, UINT64_MAX for none.
uint64_t open_file_limit();

// The descriptors an open may still get under the open-file limit `limit`:
// the numbers below it that are free (a descriptor inherited above the
// limit takes none of them). Counted exactly up to `most`, which is all a
// caller may want.
uint64_t free_descriptors(uint64_t limit, uint64_t most);

// Grows the process's table of descriptors now to hold `descriptors`:
// the kernel grows a table that threads share only after every processor
// has passed a quiescent point (milliseconds each time), so a part of the
// run that starts threads and then opens many grows it first. A table
// that cannot grow stays as it is: only slower.
void grow_descriptor_table(uint64_t descriptors);
