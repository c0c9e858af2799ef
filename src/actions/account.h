// The account of the actions on standard output, in the report's style:
// for each group its kept name and what became of every other member, one
// per line ("kept NAME", "linked NAME", ..., "left NAME: REASON"; under
// --dry-run "would link NAME" and so on). Vertical (-r): each group after a
// "---" line, each line after a tab, one more "---" after the last group.
// Inline (-l): the lines, and an empty line after each group. Under -0 each
// line ends in a zero byte instead, and each group in one more. Under -m
// only the closing counts line. Under --json the report's document, each
// group with its "actions" (groups/json_report.h).
#pragma once

#include <cstdint>

// The account of a group: account_group_start, then for each member in
// order account_file (read by --json alone), then for each account_member,
// then account_group_end.
void account_group_start(uint64_t size);
void account_file(const char* name);
// `reason` is null but for "left".
void account_member(const char* word, const char* name, const char* reason);
void account_group_end();

// What -m says: the report's summary and the actions' counts.
struct account_counts {
  uint64_t groups, duplicate_files, bytes;  // as the report's summary counts them
  uint64_t acted, left;
  int64_t freed;
};

// Ends the account: under -m the report's summary line, then "N linked,
// M left, B bytes freed" (the action's word; under --dry-run "N would be
// linked, M left, B bytes would be freed"), or under --json the one
// document {"summary": {...}, "account": {"action": "link", "dry_run":
// false, "acted": N, "left": M, "bytes_freed": B}}; else the end of the
// account (the closing "---", or the end of the JSON document).
void account_finish(const account_counts& counts);
