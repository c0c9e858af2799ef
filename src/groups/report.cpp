#include "groups/report.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/settings.h"
#include "base/shortfall.h"
#include "groups/arranged.h"
#include "groups/json_report.h"
#include "groups/matching.h"
#include "groups/report_out.h"
#include "listfile/list_file.h"

namespace {

void out_text(const char* s) { out_write(s, strlen(s)); }

// Prints the members of the cursor's group, each with `prefix` before
// and `suffix` after its path. Stops at a record that cannot be read.
// Under -0 each path is followed by one zero byte and nothing else.
void print_group(group_cursor c, const char* prefix, const char* suffix) {
  for (; c.member != NO_NODE; next_member(&c)) {
    list_record r;
    if (read_record(c.member, &r) == nullptr) return;
    if (null_separated) {
      out_write(r.name, strlen(r.name) + 1);
    } else {
      out_text(prefix);
      out_text(r.name);
      out_text(suffix);
    }
  }
}

}  // namespace

bool starts_group(uint32_t node) { return node_list[node].twin != NO_NODE && !node_list[node].reported; }


namespace {

// Under -0 both styles are one form: a zero byte after each path and
// one more after each group.
int report_null_separated() {
  group_cursor c;
  for (bool more = first_group(&c); more && out_error() == 0; more = next_group(&c)) {
    print_group(c, "", "");
    out_write("", 1);
  }
  return out_flush();
}

}  // namespace

int report_vertical() {
  if (null_separated) return report_null_separated();
  bool printed = false;
  group_cursor c;
  for (bool more = first_group(&c); more && out_error() == 0; more = next_group(&c)) {
    out_text("---\n");
    printed = true;
    print_group(c, "\t", "\n");
  }
  if (printed) out_text("---\n");
  return out_flush();
}

int report_inline() {
  if (null_separated) return report_null_separated();
  group_cursor c;
  for (bool more = first_group(&c); more && out_error() == 0; more = next_group(&c)) {
    print_group(c, "", " ");
    out_text("\n");
  }
  return out_flush();
}

int report_summary() {
  uint64_t groups = 0, extra_files = 0, extra_bytes = 0;
  group_cursor c;
  for (bool more = first_group(&c); more; more = next_group(&c)) {
    groups++;
    for (next_member(&c); c.member != NO_NODE; next_member(&c)) {
      extra_files++;
      extra_bytes += node_list[c.member].size;
    }
  }
  if (vertical == STYLE_JSON) return report_json_summary(groups, extra_files, extra_bytes);
  char line[96];
  int n = snprintf(line, sizeof line, "%" PRIu64 " groups, %" PRIu64 " duplicate files, %" PRIu64 " bytes\n",
                   groups, extra_files, extra_bytes);
  out_write(line, static_cast<unsigned long>(n));
  return out_flush();
}

namespace {

// Whether the last node of its size shares that size with an earlier one:
// asked only when there is no memory to mark the links.
bool reached_by_link(uint32_t node) {
  for (uint32_t earlier = 0; earlier < node; earlier++)
    if (node_list[earlier].same_size == node) return true;
  return false;
}

}  // namespace

void report_failures() {
  // A file has a partner of its size when a bucket link leaves or reaches
  // it: marked in one byte a file, or found by a scan without them.
  auto* partnered = static_cast<uint8_t*>(calloc(node_count, 1));
  for (uint32_t node = 0; partnered != nullptr && node < node_count; node++) {
    uint32_t next = node_list[node].same_size;
    if (next == NO_NODE) continue;
    partnered[node] = 1;
    partnered[next] = 1;
  }
  for (uint32_t node = 0; node < node_count; node++) {
    if (node_list[node].failure == 0) continue;
    bool has_partner = partnered != nullptr ? partnered[node] != 0
                                            : node_list[node].same_size != NO_NODE || reached_by_link(node);
    if (!has_partner) continue;
    list_record r;
    if (read_record(node, &r) == nullptr) {
      say_shortfall("cannot check record %u: the list file cannot be read", node);
      continue;
    }
    say_shortfall("cannot check %s: %s", r.name, strerror(node_list[node].failure));
  }
  free(partnered);
}
