#include "groups/report.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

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
void print_chain(file_node* first, const char* prefix, const char* suffix) {
  for (file_node* m = first; m != nullptr; m = m->twin) {
    list_record r;
    if (read_record(m->index, &r) == nullptr) return;
    out_text(prefix);
    out_text(r.name);
    out_text(suffix);
    m->reported = 1;
  }
}

bool starts_group(const file_node* node) { return node->twin != nullptr && !node->reported; }

}  // namespace

int out_flush() {
  unsigned long done = 0;
  while (out_errno == 0 && done < out_used) {
    ssize_t n = write(STDOUT_FILENO, out_buffer + done, out_used - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) out_errno = errno;
    else done += (unsigned long)n;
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
  for (file_node* node = node_list; node != nullptr && out_errno == 0; node = node->next) {
    if (!starts_group(node)) continue;
    out_text("---\n");
    printed = true;
    print_chain(node, "\t", "\n");
  }
  if (printed) out_text("---\n");
  return out_flush();
}

int report_inline() {
  for (file_node* node = node_list; node != nullptr && out_errno == 0; node = node->next) {
    if (!starts_group(node)) continue;
    print_chain(node, "", " ");
    out_text("\n");
  }
  return out_flush();
}
