// An independent model of the size lookup for the fuzz targets: a path
// names a file when the file system opens it (following symbolic links)
// as a regular file; the size is that of the opened file. It goes through
// open and fstat rather than a stat of the path.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

inline bool reference_size(const std::string& path, uint64_t* size) {
  // O_PATH opens without reading, so FIFOs and devices are never started.
  int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (regular) *size = uint64_t(st.st_size);
  return regular;
}
