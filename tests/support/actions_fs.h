// What the tests of the actions on real file systems share: the actions
// and their words, the kinds of file system, and the checks of a member
// acted on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/fs_image.h"
#include "support/tree_state.h"

struct action_case {
  const char* option;       // "--link"
  const char* option_name;  // "link", for test names
  const char* word;         // the account's word: "linked"
  const char* dry_word;     // "would link"
  const char* verb;         // standard error's "cannot link NAME: ..."
};

extern const action_case ACTIONS[3];  // --link, --reflink, --remove
extern const std::vector<std::string> FS_KINDS;  // "xfs", "btrfs", "ext4", "tmpfs"

bool is_link(const action_case& act);
bool is_reflink(const action_case& act);
bool is_remove(const action_case& act);

// The closing line of the account under -m.
std::string counts_line(const action_case& act, uint64_t acted, uint64_t left, int64_t freed, bool dry);

// Checks that `name` was acted on as `act` does, against the group's
// kept name `kept` (names under `root`, states before and after).
void expect_done(const action_case& act, const std::string& root, const std::string& name,
                 const tree_state& before, const tree_state& after, const std::string& kept);

// The names of `before` that `after` lacks, sorted, each followed by " ".
std::string names_gone(const tree_state& before, const tree_state& after);

// The states of the names under each of `roots`, by full path.
tree_state take_full_state(const std::vector<std::string>& roots);

// A member of one group by its full path, and what becomes of it: "kept"
// (the first row), "done", or the reason it is left.
struct member_row {
  std::string path, what;
};

// The group's account in the vertical style, and the lines on standard
// error for the members left for a reason that makes the run short.
std::string group_account(const action_case& act, const std::vector<member_row>& rows, bool dry);
std::string shortfall_lines(const action_case& act, const std::vector<member_row>& rows);

// Each row's name as `what` says, no content lost, no fresh name left
// (states by full path).
void expect_group_outcome(const action_case& act, const std::vector<member_row>& rows, const tree_state& before,
                          const tree_state& after);

// Runs `act` on the group `rows` (listed in their order, TMP `tmp`) and
// checks the account, standard error, the status and every name under
// `roots`.
void run_and_check_group(const action_case& act, const std::vector<member_row>& rows,
                         const std::vector<std::string>& roots, const std::string& tmp);
