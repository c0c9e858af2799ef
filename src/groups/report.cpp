#include "groups/report.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "base/io.h"
#include "groups/matching.h"
#include "listfile/list_file.h"

namespace {

char out_buffer[1 << 16];
unsigned long out_used = 0;
int out_errno = 0;

void out_text(const char* s) { out_write(s, strlen(s)); }

// Walks the chain from `first`, printing each member with `prefix` before
// and `suffix` after its path, and marks it reported. Stops at a record
// that cannot be read; that member and the rest stay unmarked.
void print_chain(uint32_t first, const char* prefix, const char* suffix) {
  for (uint32_t m = first; m != NO_NODE; m = node_list[m].twin) {
    list_record r;
    if (read_record(m, &r) == nullptr) return;
    out_text(prefix);
    out_text(r.name);
    out_text(suffix);
    node_list[m].reported = 1;
  }
}

bool starts_group(uint32_t node) { return node_list[node].twin != NO_NODE && !node_list[node].reported; }

}  // namespace

int out_flush() {
  if (out_errno == 0 && out_used > 0) {
    int err = 0;
    if (write_full(STDOUT_FILENO, out_buffer, out_used, NO_OFFSET, &err) < out_used) out_errno = err ? err : EIO;
  }
  out_used = 0;
  return out_errno == 0;
}

void out_write(const char* data, unsigned long len) {
  while (len > 0 && out_errno == 0) {
    if (out_used == sizeof out_buffer && !out_flush()) return;
    unsigned long n = sizeof out_buffer - out_used;
    if (n > len) n = len;
    memcpy(out_buffer + out_used, data, n);
    out_used += n;
    data += n;
    len -= n;
  }
}

int out_error() { return out_errno; }

int report_vertical() {
  bool printed = false;
  for (uint32_t node = 0; node < node_count && out_errno == 0; node++) {
    if (!starts_group(node)) continue;
    out_text("---\n");
    printed = true;
    print_chain(node, "\t", "\n");
  }
  if (printed) out_text("---\n");
  return out_flush();
}

int report_inline() {
  for (uint32_t node = 0; node < node_count && out_errno == 0; node++) {
    if (!starts_group(node)) continue;
    print_chain(node, "", " ");
    out_text("\n");
  }
  return out_flush();
}
