#include "actions/account.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/settings.h"
#include "groups/report.h"

namespace {

uint64_t groups_written = 0;

void text(const char* s) { out_write(s, strlen(s)); }

const char* action_word() { return action == ACTION_LINK ? "linked" : action == ACTION_REFLINK ? "shared" : "removed"; }

}  // namespace

void account_group_start() {
  if (summary_only) return;
  if (vertical && !null_separated) text("---\n");
  groups_written++;
}

void account_member(const char* word, const char* name, const char* reason) {
  if (summary_only) return;
  if (vertical && !null_separated) text("\t");
  text(word);
  text(" ");
  text(name);
  if (reason) {
    text(": ");
    text(reason);
  }
  if (null_separated)
    out_write("", 1);
  else
    text("\n");
}

void account_group_end() {
  if (summary_only || (vertical && !null_separated)) return;
  if (null_separated)
    out_write("", 1);
  else
    text("\n");
}

void account_finish(uint64_t acted, uint64_t left, int64_t freed) {
  if (!summary_only) {
    if (vertical && !null_separated && groups_written > 0) text("---\n");
    return;
  }
  char line[160];
  int n = dry_run ? snprintf(line, sizeof line,
                             "%" PRIu64 " would be %s, %" PRIu64 " left, %" PRId64 " bytes would be freed\n", acted,
                             action_word(), left, freed)
                  : snprintf(line, sizeof line, "%" PRIu64 " %s, %" PRIu64 " left, %" PRId64 " bytes freed\n", acted,
                             action_word(), left, freed);
  out_write(line, (unsigned long)n);
}
