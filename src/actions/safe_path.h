// Names resolved without following symbolic links: the directory that
// holds a path is opened so that a symbolic link anywhere on the way fails
// (openat2 with RESOLVE_NO_SYMLINKS, in one call; where the kernel lacks
// it, one component at a time, each with O_NOFOLLOW), so that a directory
// replaced by a link cannot send an action elsewhere. Every later step
// works from that descriptor with the *at calls.
#pragma once

// Opens the directory that holds `path` (O_PATH, close-on-exec), walking
// from "/" or the current directory; sets *base to the path's last
// component. Returns the descriptor, or -1 with errno set (ELOOP or
// ENOTDIR where a component is a symbolic link).
int open_parent_dir(const char* path, const char** base);

// The length of the directory part of `path`, up to its last "/" (0 for a
// bare name): two paths with equal directory parts are in one directory.
unsigned long dir_part_length(const char* path);
bool same_dir_part(const char* a, const char* b);
