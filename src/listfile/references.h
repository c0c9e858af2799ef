// The references (--reference): the files and folders their walks found,
// and whether a name listed otherwise is a reference file by what it is,
// not by how it is spelled: its file (device, inode) was found in a
// reference's walk, or its directory's chain of parents reaches a folder
// a reference's walk entered (so a link to the folder, another spelling,
// a bind mount of it or of a folder under it all count). Held while the
// list is made: 32 bytes for each reference file, each reference folder
// and each directory asked about, in tables kept at most half full.
#pragma once

#include "base/file_id.h"

// While the references are walked: a folder entered, and a file found in
// the folder `dir`. 0 when there is no memory to keep it (said).
int note_reference_dir(const file_id& dir);
int note_reference_file(const file_id& file, const file_id& dir);

// Whether a reference's walk listed the file `file` found in `dir`
// already: the same name, met again (a list that names the reference's
// files, an operand that is a reference or lies in one).
bool listed_by_references(const file_id& file, const file_id& dir);

// Whether the folder `dir` was entered by a reference's walk.
bool is_reference_dir(const file_id& dir);

// Whether the directory open as `fd` (identity `dir`) is a reference
// folder or lies under one, going up through ".." to the root; answers
// are kept by directory. 1 yes, 0 no, -1 when a parent cannot be opened.
int dir_under_reference(int fd, const file_id& dir);

// The same answer when it is known without going up (the folder is a
// reference folder, or was asked before); -2 when it is not.
int known_under_reference(const file_id& dir);

// Whether the file `file` was found in a reference's walk.
bool is_reference_file(const file_id& file);

// Frees the tables.
void forget_references();
