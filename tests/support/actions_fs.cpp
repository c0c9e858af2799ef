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

std::string counts_line(const action_case& act, uint64_t acted, uint64_t left, int64_t freed, bool dry) {
  if (dry)
    return std::to_string(acted) + " would be " + act.word + ", " + std::to_string(left) + " left, " +
           std::to_string(freed) + " bytes would be freed\n";
  return std::to_string(acted) + " " + act.word + ", " + std::to_string(left) + " left, " + std::to_string(freed) +
         " bytes freed\n";
}

void expect_done(const action_case& act, const std::string& root, const std::string& name,
                 const tree_state& before, const tree_state& after, const std::string& kept) {
  ASSERT_TRUE(after.count(kept));
  EXPECT_TRUE(same_file_and_bytes(before.at(kept), after.at(kept))) << "the kept file " << kept << " changed";
  if (is_remove(act)) {
    EXPECT_FALSE(after.count(name)) << name << " was not removed";
    return;
  }
  ASSERT_TRUE(after.count(name)) << name << " is missing";
  const name_state &was = before.at(name), &now = after.at(name);
  EXPECT_EQ(now.content, was.content);
  if (is_link(act)) {
    EXPECT_EQ(now.ino, after.at(kept).ino) << name << " is no link of " << kept;
    return;
  }
  // Shared blocks: still a file of its own, with its owner, mode and times.
  EXPECT_TRUE(same_file_and_bytes(was, now));
  EXPECT_TRUE(all_extents_shared(root + "/" + name)) << name << "'s blocks are not shared";
  EXPECT_TRUE(all_extents_shared(root + "/" + kept)) << kept << "'s blocks are not shared";
}

std::string names_gone(const tree_state& before, const tree_state& after) {
  std::string gone;
  for (const auto& [name, s] : before)
    if (!after.count(name)) gone += name + " ";
  return gone;
}
