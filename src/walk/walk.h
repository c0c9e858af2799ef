// The walk: turns path operands into the files under them, as
// `find -H PATH... -type f` would name them. It owns the directory reading
// and the paths it builds; each regular file met is handed, with its stat,
// to the caller's visitor. Errors are said on standard error as
// shortfalls (exit status 1) and the walk goes on.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>

// Called for each regular file, in walk order: `path` is zero-terminated
// and `len` long; `st` is the file's own stat. Returns 1 to go on, 0 to
// stop the whole walk (the visitor has said why).
using walk_visitor = int (*)(const char* path, size_t len, const struct stat& st);

// Walks the operands in order. An operand that is a symbolic link is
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

// The directory reader, readdir by default: tests put one here that fails
// part-way to show how that is reported.
extern struct dirent* (*walk_read_dir)(DIR* dir);
