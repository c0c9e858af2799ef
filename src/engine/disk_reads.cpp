#include "engine/disk_reads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

uint64_t disk_bytes_fetched() {
  int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[512];
  ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  // "read_bytes:" starts a line of its own; "rchar" and the others do not
  // contain it.
  const char* at = strstr(text, "\nread_bytes:");
  if (at == nullptr) return 0;
  return strtoull(at + strlen("\nread_bytes:"), nullptr, 10);
}

int reads_came_from_disk(uint64_t fetched_then, uint64_t bytes_read) {
  uint64_t fetched = disk_bytes_fetched();
  if (bytes_read == 0 || fetched <= fetched_then) return 0;
  return fetched - fetched_then >= bytes_read / 2;
}
