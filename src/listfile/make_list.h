// Building the list: reads the file list line by line from a descriptor, or
// walks path operands, and appends one list_record for every regular file
// found, in the order of the lines or of the walk. Lines are looked up as
// they arrive: a slowly fed pipe is never read ahead to its end; the lines
// already read are looked up together (sizes/batch_lookup.h). Both ways
// a file goes through the same step: under `skip_empty` a file of size 0
// is not recorded, and under `one_name` neither is a file (device and
// inode) recorded before; a file left out gets no "-v" line either.
#pragma once

#include <cstdint>

// A line ends at "\n"; a "\r" just before it belongs to the terminator.
// Under `null_separated` a line ends at a zero byte instead, and nothing
// else is taken off. A line of at most 503 bytes is one path, cut at a
// zero byte. A longer line is skipped whole with "path too long: %s...\n"
// (its first 503 bytes), which is a shortfall of the run. Lines whose file
// is not found are dropped silently; a lookup that fails otherwise is a
// shortfall ("cannot look up %s: %s"). Under `verbose` each
// accepted path is shown as "<%s> siz %lld\n" (the whole 64-bit size).
// Returns 1 when the whole input was read and every record reached the
// list file. Returns 0 when the list file cannot be created (its own line),
// a record cannot be written ("cannot write to list file\n") or the input
// cannot be read ("cannot read file list\n"); the list file then stays.
int make_list(int input_fd);

// The same for the files under `paths` (walk.h), without standard input;
// sizes come from the walk. A path over MAX_PATH_LEN bytes is skipped with
// the same "path too long" line. Returns 0 only when the list file cannot
// be created or written; operands and directories that fail are said and
// make the run short.
int make_list_of_paths(const char* const* paths, int count);

// With places kept (list_file.h) each record holds where its file was
// found; with references (--reference) they are walked first, as operands
// are, each reference file's record marked, and a name a reference's walk
// listed already is not listed again (a directory it entered is not
// entered by an operand's walk).
//
// Whether the references' walks found all there was: 0 when one said a
// failure (an operand that does not exist, a folder that cannot be read).
int references_whole();

// For a report read back (--from): opens the list file and walks the
// references, noting what they hold without listing it. 0 when the list
// file cannot be made.
int start_report_list();

// Lists a report's member `name`, written down at `written_ns`, as a
// listed line is (neither -n nor -p leave it out), its place kept;
// `reference` marks it a reference file whatever its place. A name that
// is no regular file now is listed only with `keep_missing`, with a place
// no file has, so that the actions say what became of it; and so is a
// name whose directory is reached through a symbolic link made since the
// report was written (a folder swapped for a link to another tree), which
// the actions then leave as changed. 1 when listed as found, 0 when not,
// -1 when the record cannot be written (said by the caller).
int list_report_name(const char* name, int64_t written_ns, int reference, int keep_missing);

// Ends a report's list: 0 when its records cannot be written.
int end_report_list();
