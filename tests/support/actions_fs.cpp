/*
 * Derives from one table of member rows what a run should print and what it should do to the
 * files, then checks both. run_and_check_group feeds the rows' paths to the program between two
 * snapshots of the trees; the text builders give the expected output, and expect_group_outcome
 * compares the snapshots row by row. A row's `what` is "kept", "done" or the reason the file was
 * left, and the first row is taken as the kept file.
 */
#include "support/actions_fs.h"

#include <gtest/gtest.h>

const action_case ACTIONS[3] = {
    {"--link", "link", "linked", "would link", "link"},
    {"--reflink", "reflink", "shared", "would share", "share"},
    {"--remove", "remove", "removed", "would remove", "remove"},
};

const std::vector<std::string> FS_KINDS = {"xfs", "btrfs", "ext4", "tmpfs"};

bool is_link(const action_case& act) { return act.option == std::string("--link"); }
bool is_reflink(const action_case& act) { return act.option == std::string("--reflink"); }
bool is_remove(const action_case& act) { return act.option == std::string("--remove"); }

// With 2 acted on, 1 left and 8 freed, --link gives "2 linked, 1 left, 8 bytes freed", and a dry
// run "2 would be linked, 1 left, 8 bytes would be freed".
std::string counts_line(const action_case& act, uint64_t acted, uint64_t left, int64_t freed, bool dry) {
  if (dry)
    return std::to_string(acted) + " would be " + act.word + ", " + std::to_string(left) + " left, " +
           std::to_string(freed) + " bytes would be freed\n";
  return std::to_string(acted) + " " + act.word + ", " + std::to_string(left) + " left, " + std::to_string(freed) +
         " bytes freed\n";
}

void expect_done(const action_case& act, const std::string& root, const std::string& name,
                 const tree_state& before, const tree_state& after, const std::string& kept) {
  // Checked first because at() below throws on an absent name.
  ASSERT_TRUE(after.count(kept));
  EXPECT_TRUE(same_file_and_bytes(before.at(kept), after.at(kept))) << "the kept file " << kept << " changed";
  if (is_remove(act)) {
    EXPECT_FALSE(after.count(name)) << name << " was not removed";
    return;
  }
  ASSERT_TRUE(after.count(name)) << name << " is missing";
  const name_state &was = before.at(name), &now = after.at(name);
  // Holds for a link too, whose inode changes while its bytes must not.
  EXPECT_EQ(now.content, was.content);
  if (is_link(act)) {
    EXPECT_EQ(now.ino, after.at(kept).ino) << name << " is no link of " << kept;
    return;
  }
  // Shared blocks: still a file of its own, with its owner, mode and times.
  EXPECT_TRUE(same_file_and_bytes(was, now));
  // An empty root means that the names are already full paths.
  const std::string under = root.empty() ? "" : root + "/";
  EXPECT_TRUE(all_extents_shared(under + name)) << name << "'s blocks are not shared";
  EXPECT_TRUE(all_extents_shared(under + kept)) << kept << "'s blocks are not shared";
}

std::string names_gone(const tree_state& before, const tree_state& after) {
  std::string gone;
  for (const auto& [name, s] : before)
    if (!after.count(name)) gone += name + " ";
  return gone;
}

// The root in each key keeps equal relative names under two roots apart.
tree_state take_full_state(const std::vector<std::string>& roots) {
  tree_state all;
  for (const std::string& root : roots)
    for (const auto& [name, s] : take_tree_state(root)) all[root + "/" + name] = s;
  return all;
}

std::string group_account(const action_case& act, const std::vector<member_row>& rows, bool dry) {
  std::string out = "---\n";
  for (const member_row& r : rows) {
    if (r.what == "kept") out += "\tkept " + r.path + "\n";
    else if (r.what == "done") out += std::string("\t") + (dry ? act.dry_word : act.word) + " " + r.path + "\n";
    else out += "\tleft " + r.path + ": " + r.what + "\n";
  }
  return out + "---\n";
}

// Three reasons are no failure and give no line: "same file", "symbolic link" and "linked from the
// group". Any other reason gives one, and run_and_check_group then expects exit status 1.
std::string shortfall_lines(const action_case& act, const std::vector<member_row>& rows) {
  std::string err;
  for (const member_row& r : rows)
    if (r.what != "kept" && r.what != "done" && r.what != "same file" && r.what != "symbolic link" &&
        r.what != "linked from the group")
      err += std::string("cannot ") + act.verb + " " + r.path + ": " + r.what + "\n";
  return err;
}

// Paths must be spelled as the states' keys are, root + "/" + name, or the lookups fail.
void expect_group_outcome(const action_case& act, const std::vector<member_row>& rows, const tree_state& before,
                          const tree_state& after) {
  for (const member_row& r : rows) {
    SCOPED_TRACE(r.path);
    if (r.what == "done") {
      expect_done(act, "", r.path, before, after, rows[0].path);
    } else {
      ASSERT_TRUE(after.count(r.path));
      EXPECT_TRUE(same_file_and_bytes(before.at(r.path), after.at(r.path)));
    }
  }
  // These take the whole states, so names outside the rows count as well.
  EXPECT_EQ(lost_contents(before, after), 0u);
  EXPECT_EQ(fresh_names(after), "");
}

void run_and_check_group(const action_case& act, const std::vector<member_row>& rows,
                         const std::vector<std::string>& roots, const std::string& tmp) {
  std::string list;
  for (const member_row& r : rows) list += r.path + "\n";
  // Must precede the run, which changes the trees.
  const tree_state before = take_full_state(roots);
  const run_result r = run_sorv({act.option}, list, tmp);
  const tree_state after = take_full_state(roots);
  const std::string err = shortfall_lines(act, rows);
  EXPECT_EQ(r.out, group_account(act, rows, false));
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.status, err.empty() ? 0 : 1);
  expect_group_outcome(act, rows, before, after);
}
