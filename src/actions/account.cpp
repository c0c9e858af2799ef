/*
 * Turns the calls made for each group into text lines or JSON, all through out_write, with the run
 * settings choosing the form. Under summary_only the group calls write nothing, and account_finish
 * alone prints, from the counts it is given. Otherwise groups_written, shared by the start of a
 * group and the finish, decides when the JSON document is opened and whether a closing "---" is
 * due.
 */
#include "actions/account.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/settings.h"
#include "groups/json_report.h"
#include "groups/report_out.h"

namespace {

uint64_t groups_written = 0;

bool json() { return vertical == STYLE_JSON; }
// False under -0 even when vertical: those groups get no "---" or tab and end in an extra zero
// byte, as inline ones do.
bool separated() { return vertical == STYLE_VERTICAL && !null_separated; }

void text(const char* s) { out_write(s, strlen(s)); }

const char* action_word() { return action == ACTION_LINK ? "linked" : action == ACTION_REFLINK ? "shared" : "removed"; }

const char* action_name() { return action == ACTION_LINK ? "link" : action == ACTION_REFLINK ? "reflink" : "remove"; }

// Shared by every num call, so each result must be written out before the next call overwrites it.
char number[32];
const char* num(int64_t n) {
  snprintf(number, sizeof number, "%" PRId64, n);
  return number;
}

// -m under --json: the report's summary and the account in one document.
void write_json_counts(const account_counts& c) {
  text("{\"summary\": {\"groups\": ");
  text(num(int64_t(c.groups)));
  text(", \"duplicate_files\": ");
  text(num(int64_t(c.duplicate_files)));
  text(", \"bytes\": ");
  text(num(int64_t(c.bytes)));
  text("}, \"account\": {\"action\": \"");
  text(action_name());
  text(dry_run ? "\", \"dry_run\": true, \"acted\": " : "\", \"dry_run\": false, \"acted\": ");
  text(num(int64_t(c.acted)));
  text(", \"left\": ");
  text(num(int64_t(c.left)));
  text(", \"bytes_freed\": ");
  text(num(c.freed));
  text("}}\n");
}

}  // namespace

void account_group_start(uint64_t size) {
  if (summary_only) return;
  if (json()) {
    if (groups_written == 0) json_open_report();
    json_open_group(size);
  }
  if (separated()) text("---\n");
  groups_written++;
}

void account_file(const char* name) {
  if (!summary_only && json()) json_group_file(name);
}

void account_member(const char* word, const char* name, const char* reason) {
  if (summary_only) return;
  if (json()) {
    json_group_action(name, word, reason);
    return;
  }
  if (separated()) text("\t");
  text(word);
  text(" ");
  text(name);
  if (reason) {
    text(": ");
    text(reason);
  }
  // text() measures with strlen and cannot write a zero byte, so the empty string's terminator is
  // written by length.
  if (null_separated)
    out_write("", 1);
  else
    text("\n");
}

void account_group_end() {
  if (json() && !summary_only) json_close_group();
  if (summary_only || separated() || json()) return;
  if (null_separated)
    out_write("", 1);
  else
    text("\n");
}

void account_finish(const account_counts& c) {
  if (!summary_only) {
    if (json()) {
      // With no groups nothing has opened the document yet, so it is opened here before being
      // closed.
      if (groups_written == 0) json_open_report();
      json_close_report();
    }
    if (separated() && groups_written > 0) text("---\n");
    return;
  }
  if (json()) {
    write_json_counts(c);
    return;
  }
  // Holds both lines at their longest: 94 and 108 characters with 20-character numbers, plus the
  // terminator, make 203.
  char line[224];
  int n = snprintf(line, sizeof line, "%" PRIu64 " groups, %" PRIu64 " duplicate files, %" PRIu64 " bytes\n",
                   c.groups, c.duplicate_files, c.bytes);
  if (dry_run)
    n += snprintf(line + n, sizeof line - size_t(n),
                  "%" PRIu64 " would be %s, %" PRIu64 " left, %" PRId64 " bytes would be freed\n", c.acted,
                  action_word(), c.left, c.freed);
  else
    n += snprintf(line + n, sizeof line - size_t(n), "%" PRIu64 " %s, %" PRIu64 " left, %" PRId64 " bytes freed\n",
                  c.acted, action_word(), c.left, c.freed);
  out_write(line, (unsigned long)n);
}
