// The directory that holds a grouped name, opened as the name's own open
// reached it when it was read and compared (symbolic links on the way
// followed), and known by its identity (device, inode). The status taken
// after the matching records that identity beside the file's; at the
// moment of acting the directory is opened again and must be the one
// recorded, so a directory replaced after that moment (by a link to
// another tree, or anything else) cannot send an action elsewhere, while
// one that was a link all along is followed as it was then. Every later
// step works from that descriptor with the *at calls; the name's own last
// component is never followed.
#pragma once

#include <cstdint>

struct dir_identity {
  uint64_t dev, ino;
};

// Opens the directory that holds `path` (O_PATH, close-on-exec), from "/"
// or the current directory, following symbolic links on the way; sets
// *base to the path's last component and *id to the directory's identity.
// Returns the descriptor, or -1 with errno set.
int open_parent_dir(const char* path, const char** base, dir_identity* id);

bool same_dir(const dir_identity& a, const dir_identity& b);

// The length of the directory part of `path`, up to its last "/" (0 for a
// bare name): two paths with equal directory parts are in one directory.
unsigned long dir_part_length(const char* path);
bool same_dir_part(const char* a, const char* b);
