// The walk: turns path operands into the files under them, as
// `find -H PATH... -type f` would name them. It owns the directory reading
// and the paths it builds; each regular file met is handed, with its stat,
// to the caller's visitor. Errors are said on standard error as
// shortfalls (exit status 1) and the walk goes on.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "base/file_id.h"

// Called for each regular file, in walk order: `path` is zero-terminated
// and `len` long; `st` is the file's own stat. Returns 1 to go on, 0 to
// stop the whole walk (the visitor has said why).
using walk_visitor = int (*)(const char* path, size_t len, const struct stat& st);

// Walks the operands in order, the visitor called on the calling thread.
// Threads may open directories, read them and take their entries' status
// ahead of the visits; the directories held open stay within what the
// open-file limit leaves free (4,096 at most), and what is held ahead is
// bounded. An operand that is a symbolic link is
// followed; links met inside directories are not. Each directory's entries
// come in the order it lists them (by inode number above 10,000 entries)
// and a directory is entered where it is met, depth first. Names are kept
// whole, whatever bytes they hold. Under `one_file_system` ("-x") the walk
// of an operand enters no directory on another file system than the
// operand's own, as `find -H PATH... -xdev -type f` enters none; a regular
// file is visited wherever it is, also one bind-mounted in a file's place.
// Returns 0 when the visitor stopped the walk, 1 otherwise (also when some
// operands or directories failed).
int walk_paths(const char* const* operands, int count, walk_visitor visit);

// What a directory is to the walk when its check is called: an operand's
// own, one met inside an operand, or the directory that holds a file
// operand (looked up, not walked).
enum { DIR_OPERAND, DIR_ENTERED, DIR_OF_FILE_OPERAND };

// When set (not null), called for each directory as the walk comes to it,
// before any of its entries, with a descriptor of it and its identity;
// returns 0 for the walk to pass it over (not for DIR_OF_FILE_OPERAND).
// With a check set the walk also knows the directory of each file it
// visits (walk_file_dir), and a directory it reaches by path, below those
// it keeps open, must still lie in the one it came down from (its ".."),
// else it is said and not walked: a folder swapped meanwhile for a link
// cannot lead the walk elsewhere.
using walk_dir_check = int (*)(int fd, const file_id& id, int kind);
void set_walk_dir_check(walk_dir_check check);

// While a visitor runs, with a check set: the identity of the directory
// the visited file was found in.
const file_id& walk_file_dir();
// Likewise: 1 when the visited file is a file operand whose own name is a
// symbolic link (followed, as every operand is).
int walk_file_named_by_link();
// While a visitor runs: the visited file's birth time from the status the
// walk took of it (born_status.h), 0 where its file system keeps none.
int64_t walk_file_btime();

// The directory reader, readdir by default: tests put one here that fails
// part-way to show how that is reported. The walk's threads call it at
// once, each on a directory of its own.
extern struct dirent* (*walk_read_dir)(DIR* dir);

// The threads a walk may use, its caller's included: 0 (the default) for
// one for each processor the process may run on, at most a few, and one
// alone under a limit on address space or data (ulimit -v, -d); 1 for the
// walk on the calling thread alone. Whatever their number, the visits,
// the lines said and the result are the same.
void set_walk_threads(int threads);
