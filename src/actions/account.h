// The account of the actions on standard output, in the report's style:
// for each group its kept name and what became of every other member, one
// per line ("kept NAME", "linked NAME", ..., "left NAME: REASON"; under
// --dry-run "would link NAME" and so on). Vertical (-r): each group after a
// "---" line, each line after a tab, one more "---" after the last group.
// Inline (-l): the lines, and an empty line after each group. Under -0 each
// line ends in a zero byte instead, and each group in one more. Under -m
// only the closing counts line.
#pragma once

#include <cstdint>

void account_group_start();
// `reason` is null but for "left".
void account_member(const char* word, const char* name, const char* reason);
void account_group_end();

// Ends the account: under -m the line "N linked, M left, B bytes freed"
// (the action's word; under --dry-run "N would be linked, M left, B bytes
// would be freed"); else the closing "---" of the vertical style.
void account_finish(uint64_t acted, uint64_t left, int64_t freed);
