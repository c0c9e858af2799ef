// Where each listed name was found, and what it is to the references: the
// listed_place (list_file.h) of a walked file, of a looked-up line or of a
// report's member, from the status and directory the walk or the lookup
// found, and the walk's check of each directory while the references and
// then the operands are walked (references.h holds what they found).
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "base/file_id.h"
#include "listfile/list_file.h"

// Which walk is under way: the operands', or the references' (LISTING
// their files, or NOTING only what they hold, for a report read back).
enum { WALKING_OPERANDS, LISTING_REFERENCES, NOTING_REFERENCES };
void set_walk_kind(int kind);
int walk_kind();

// The walk's check of each directory (walk.h): a reference's folders are
// noted (one met twice, given twice or inside another, is walked once);
// an operand's walk passes over them, their files listed already, and asks
// whether its operand lies under one.
int check_walked_dir(int fd, const file_id& id, int kind);

// The place of the file the walk visits, with status `st`: 1, or 0 when
// it is not to be listed (a reference's walk listed it already, or the
// references are only noted).
int place_of_walked(const struct stat& st, listed_place* out);

// The place of a line or a report's member `path`, found by its lookup
// with status `st` in the directory `dir`; `reference` marks it a
// reference file whatever it is. 0 when a reference's walk listed it
// already.
int place_of_looked_up(const char* path, const struct stat& st, const file_id& dir, int is_link, int reference,
                       listed_place* out);
