// Building the list: reads the file list line by line from a descriptor and
// appends one list_record for every line that names a listed regular file,
// in the order of the lines. Lines are looked up as they arrive: a slowly
// fed pipe is never read ahead to its end.
#pragma once

// A line ends at "\n"; a "\r" just before it belongs to the terminator. A
// line of at most 503 bytes is one path, cut at a zero byte. A longer line
// is skipped whole with "path too long: %s...\n" (its first 503 bytes),
// which is a shortfall of the run. Lines whose file is not found are
// dropped silently; a lookup that fails otherwise is a shortfall
// ("cannot look up %s: %s"). Under `verbose` each
// accepted path is shown as "<%s> siz %d\n".
// Returns 1 when the whole input was read and every record reached the
// list file. Returns 0 when the list file cannot be created (its own line),
// a record cannot be written ("cannot write to list file\n") or the input
// cannot be read ("cannot read file list\n"); the list file then stays.
int make_list(int input_fd);
