#include "base/descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

uint64_t open_file_limit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 256;
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(lim.rlim_cur);
}

uint64_t free_descriptors(uint64_t limit, uint64_t most) {
  // poll says POLLNVAL of each number that is not open, a block at a time
  // (no more than the limit a call).
  constexpr uint64_t BLOCK = 1024;
  uint64_t counted = std::min(limit, most), open = 0;
  pollfd block[BLOCK];
  for (uint64_t first = 0; first < counted; first += BLOCK) {
    uint64_t n = std::min(BLOCK, counted - first);
    for (uint64_t i = 0; i < n; i++) block[i] = pollfd{int(first + i), 0, 0};
    if (poll(block, nfds_t(n), 0) < 0) return 0;
    for (uint64_t i = 0; i < n; i++) open += (block[i].revents & POLLNVAL) == 0;
  }
  return limit - open;
}

void grow_descriptor_table(uint64_t descriptors) {
  if (descriptors <= 64) return;
  int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, int(std::min<uint64_t>(descriptors, INT_MAX) - 1));
  if (fd >= 0) close(fd);
}
