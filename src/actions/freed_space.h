// The space the actions freed, as the file systems report it: the free
// space (statvfs) of each file system that holds a grouped file, before
// the first action and after the last, each after a syncfs so that space
// a file system frees in the background is counted.
#pragma once

#include <cstdint>

// Keeps a descriptor on the file system `dev`, from the directory `dir`,
// when none is kept yet: at most 64 file systems, and only while the
// descriptors an action holds at once stay free beside it.
void note_file_system(int dir, uint64_t dev);

void measure_free_space_before();

// The free space gained on all of them since measure_free_space_before.
// When one could not be watched or read, that is said (a shortfall: exit
// status 1) and the sum is of the others.
int64_t measure_space_freed();

// Closes the descriptors.
void forget_file_systems();
