// The actions (--link, --reflink, --remove, --dry-run) on real file
// systems: each test makes its own small XFS (reflink=1), btrfs, ext4 or
// tmpfs, mounted through a loop device, builds a tree of groups on it and
// checks, name by name, what the run did against what its account says.
// As root only: elsewhere every test here is skipped, with the reason.

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/actions_fs.h"

namespace {

// What becomes of each name of the tree under each action: "kept", "done"
// (linked, shared, removed), or the reason it is left.
struct expectation {
  int group;
  const char* name;
  const char* link;
  const char* reflink;
  const char* remove;
};

const char* const SYMLINK = "symbolic link";
const char* const SAME = "same file";
const char* const OWNER = "different owner or mode";

const expectation TREE[] = {
    {0, "b/s1", SYMLINK, SYMLINK, SYMLINK},  // listed first: a link is never the kept file
    {0, "a/k1", "kept", "kept", "kept"},
    {0, "a/h1", SAME, SAME, SAME},  // a hard link of the kept file
    {0, "a/m1", "done", "done", "linked from the group"},  // b/s1 points to it
    {0, "b/m2", "done", "done", "done"},
    {1, "c/n1", "kept", "kept", "kept"},  // near-twins of a/k1: same size, last byte differs
    {1, "c/n2", "done", "done", "done"},
    {2, "d/o1", "kept", "kept", "kept"},
    {2, "d/o2", OWNER, "done", "done"},  // another owner
    {2, "d/o3", OWNER, "done", "done"},  // another mode
    {3, "e/big1", "kept", "kept", "kept"},
    {3, "f/big2", "done", "done", "done"},
};
// Alone in their contents: c/n3 differs from a/k1 in its first byte only.
const char* const SINGLES[] = {"c/n3", "g/u"};

// Builds the tree under `root`; returns the list, in the order of TREE
// with the singles among it.
std::string build_tree(const std::string& root) {
  for (const char* d : {"a", "b", "c", "d", "e", "f", "g"}) make_dir(root + "/" + d);
  std::string a = pattern(12293, 1), near = a, first = a;
  near.back() ^= 1;
  first[0] ^= 1;
  const std::string o = pattern(40000, 2), big = pattern((1 << 20) + 3, 3);
  write_file(root + "/a/k1", a);
  EXPECT_EQ(link((root + "/a/k1").c_str(), (root + "/a/h1").c_str()), 0);
  write_file(root + "/a/m1", a);
  write_file(root + "/b/m2", a);
  EXPECT_EQ(symlink("../a/m1", (root + "/b/s1").c_str()), 0);
  write_file(root + "/c/n1", near);
  write_file(root + "/c/n2", near);
  write_file(root + "/c/n3", first);
  for (const char* n : {"d/o1", "d/o2", "d/o3"}) write_file(root + "/" + n, o);
  EXPECT_EQ(chown((root + "/d/o2").c_str(), 1234, 1234), 0);
  EXPECT_EQ(chmod((root + "/d/o3").c_str(), 0600), 0);
  write_file(root + "/e/big1", big);
  write_file(root + "/f/big2", big);
  write_file(root + "/g/u", pattern(5000, 4));
  std::string list;
  for (const expectation& e : TREE) {
    list += root + "/" + e.name + "\n";
    if (std::string(e.name) == "c/n2") list += root + "/c/n3\n";
  }
  return list + root + "/g/u\n";
}

const char* expected_for(const expectation& e, const action_case& act, bool shares) {
  const char* what = is_link(act) ? e.link : is_reflink(act) ? e.reflink : e.remove;
  if (what == std::string("done") && is_reflink(act) && !shares) return "cannot share blocks here";
  return what;
}

std::string kept_of(int group) {
  for (const expectation& e : TREE)
    if (e.group == group && e.link == std::string("kept")) return e.name;
  return "";
}

// The account of the tree in the vertical style, and the lines on
// standard error, as they should be.
struct tree_account {
  std::string out, err;
  uint64_t acted = 0, left = 0, would_free = 0;
};

tree_account expected_account(const std::string& root, const action_case& act, bool shares, bool dry) {
  tree_account a;
  int group = -1;
  for (const expectation& e : TREE) {
    if (e.group != group) a.out += "---\n";
    group = e.group;
    std::string name = root + "/" + e.name, what = expected_for(e, act, shares);
    if (what == "kept") {
      a.out += "\tkept " + name + "\n";
    } else if (what == "done") {
      a.out += std::string("\t") + (dry ? act.dry_word : act.word) + " " + name + "\n";
      a.acted++;
      struct stat st;
      if (lstat(name.c_str(), &st) == 0 && (st.st_nlink == 1 || is_reflink(act)))
        a.would_free += uint64_t(st.st_size);
    } else {
      a.out += "\tleft " + name + ": " + what + "\n";
      a.left++;
      if (what != SYMLINK && what != SAME && what != std::string("linked from the group"))
        a.err += std::string("cannot ") + act.verb + " " + name + ": " + what + "\n";
    }
  }
  a.out += "---\n";
  return a;
}

class ActionsOnTree : public ::testing::TestWithParam<std::tuple<std::string, int, bool>> {};

// Every action on the tree, with the account in full or under -m: the
// account is exact, and the names are as it says.
TEST_P(ActionsOnTree, AccountIsWhatHappened) {
  const auto& [kind, which, summary] = GetParam();
  const action_case& act = ACTIONS[which];
  fs_image fs(kind);
  if (!fs.mounted) GTEST_SKIP() << fs.why_not;
  scratch_dir tmp;
  const bool shares = shares_blocks(kind);
  const std::string list = build_tree(fs.root);
  const tree_state before = take_tree_state(fs.root);
  if (is_reflink(act)) {
    for (const expectation& e : TREE) EXPECT_FALSE(all_extents_shared(fs.at(e.name))) << e.name;
  }
  const tree_account want = expected_account(fs.root, act, shares, false);
  const std::string report_summary = summary ? run_sorv({"-m"}, list, tmp.path).out : "";
  const int64_t free_before = free_bytes(fs.root);

  std::vector<std::string> args = {act.option};
  if (summary) args.push_back("-m");
  const run_result r = run_sorv(args, list, tmp.path);
  const int64_t freed = free_bytes(fs.root) - free_before;
  const tree_state after = take_tree_state(fs.root);

  EXPECT_EQ(r.err, want.err);
  EXPECT_EQ(r.status, want.err.empty() ? 0 : 1);
  if (summary) {
    EXPECT_EQ(r.out, report_summary + counts_line(act, want.acted, want.left, freed, false));
    // At least the blocks of every file whose last name went or whose
    // blocks are shared now.
    int64_t blocks = 0;
    for (const expectation& e : TREE)
      if (expected_for(e, act, shares) == std::string("done") && (is_reflink(act) || before.at(e.name).nlink == 1))
        blocks += int64_t(before.at(e.name).allocated);
    EXPECT_GE(freed, blocks);
    EXPECT_LE(freed, blocks + (1 << 20)) << "more freed than the files took";
  } else {
    EXPECT_EQ(r.out, want.out);
  }
  for (const expectation& e : TREE) {
    const std::string what = expected_for(e, act, shares);
    const std::string kept_name = kept_of(e.group);
    SCOPED_TRACE(e.name);
    if (what != "done") {
      ASSERT_TRUE(after.count(e.name));
      EXPECT_TRUE(same_file_and_bytes(before.at(e.name), after.at(e.name)));
    } else {
      expect_done(act, fs.root, e.name, before, after, kept_name);
    }
  }
  for (const char* single : SINGLES) EXPECT_TRUE(unchanged(before.at(single), after.at(single))) << single;
  EXPECT_EQ(lost_contents(before, after), 0u);
  EXPECT_EQ(fresh_names(after), "");
  std::string gone;  // sorted, as TREE's names are within each directory
  for (const expectation& e : TREE)
    if (is_remove(act) && expected_for(e, act, shares) == std::string("done")) gone += std::string(e.name) + " ";
  EXPECT_EQ(names_gone(before, after), gone);
}

// --dry-run: the account in the "would" words, and not an inode, byte,
// mtime or ctime changes.
TEST_P(ActionsOnTree, DryRunChangesNothing) {
  const auto& [kind, which, summary] = GetParam();
  const action_case& act = ACTIONS[which];
  fs_image fs(kind);
  if (!fs.mounted) GTEST_SKIP() << fs.why_not;
  scratch_dir tmp;
  const std::string list = build_tree(fs.root);
  const tree_state before = take_tree_state(fs.root);
  // A dry run asks the file system whether it can share blocks, as the run would find.
  const tree_account want = expected_account(fs.root, act, shares_blocks(kind), true);
  const std::string report_summary = summary ? run_sorv({"-m"}, list, tmp.path).out : "";

  std::vector<std::string> args = {"--dry-run", act.option};
  if (summary) args.push_back("-m");
  const run_result r = run_sorv(args, list, tmp.path);
  const tree_state after = take_tree_state(fs.root);

  EXPECT_EQ(r.out, summary ? report_summary + counts_line(act, want.acted, want.left, int64_t(want.would_free), true)
                           : want.out);
  EXPECT_EQ(r.err, want.err);
  EXPECT_EQ(r.status, want.err.empty() ? 0 : 1);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [name, s] : before) {
    ASSERT_TRUE(after.count(name)) << name;
    EXPECT_TRUE(unchanged(s, after.at(name))) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ActionsOnTree,
                         ::testing::Combine(::testing::ValuesIn(FS_KINDS), ::testing::Values(0, 1, 2),
                                            ::testing::Bool()),
                         [](const auto& p) {
                           return std::get<0>(p.param) + "_" + ACTIONS[std::get<1>(p.param)].option_name +
                                  (std::get<2>(p.param) ? "_summary" : "_account");
                         });

}  // namespace
