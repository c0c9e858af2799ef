// --reference with the actions on real file systems: each test makes its
// own XFS (reflink=1) or btrfs on a loop device, lays out a reference
// folder and copies of its files beside it, names the folder through
// every spelling a user may give (./ref, ref/x/.., a link to it, its
// absolute name, a bind mount of it), and checks that no reference file
// changes in any way (its status to the nanosecond, its blocks where they
// lie), that no content is lost and that the account says what was done.
// As root only: elsewhere every test here is skipped, with the reason.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/actions_fs.h"

namespace {

// The tree of a case, in a folder of its own:
//   ref/a1 ref/a2   A   duplicates inside the reference
//   ref/sub/b1      B
//   ref/c1          C   out/h is a hard link of it, so a reference file too
//   ref/x/d1        D
//   ref/w1 ref/w2   W   wholly inside the reference: not reported
//   out/a3 out/a4   A   copies outside it
//   out/b2          B
//   out/h           C
//   out/c2          C
//   out/d2          D
//   out/o1 out/o2   O   wholly outside: not reported
//   out/u               alone
//   lnk -> ref, and bind, a bind mount of ref
struct tree_file {
  const char* name;
  int content;  // index in CONTENT_SIZES
};
const size_t CONTENT_SIZES[] = {20011, 33000, 12293, 50001, 7000, 9000, 5000};
const tree_file FILES[] = {
    {"ref/a1", 0}, {"ref/a2", 0}, {"ref/sub/b1", 1}, {"ref/c1", 2}, {"ref/x/d1", 3}, {"ref/w1", 4},
    {"ref/w2", 4}, {"out/a3", 0}, {"out/a4", 0},     {"out/b2", 1}, {"out/c2", 2},   {"out/d2", 3},
    {"out/o1", 5}, {"out/o2", 5}, {"out/u", 6},
};

struct case_tree {
  std::string dir;  // the case's folder
  bool bound = false;
};

void build_tree(const std::string& dir, test_mounts& mounts, case_tree* tree) {
  tree->dir = dir;
  for (const char* d : {"", "/ref", "/ref/sub", "/ref/x", "/out", "/bind"}) make_dir(dir + d);
  for (const tree_file& f : FILES) write_file(dir + "/" + f.name, pattern(CONTENT_SIZES[f.content], 10 + f.content));
  EXPECT_EQ(link((dir + "/ref/c1").c_str(), (dir + "/out/h").c_str()), 0);
  EXPECT_EQ(symlink("ref", (dir + "/lnk").c_str()), 0);
  tree->bound = mounts.bind(dir + "/ref", dir + "/bind");
  EXPECT_TRUE(tree->bound) << "cannot bind " << dir << "/ref";
}

// The spellings of the reference folder, from the case's folder.
struct spelling {
  const char* label;
  std::string (*of)(const std::string& dir);
};
const spelling SPELLINGS[] = {
    {"dot", [](const std::string&) { return std::string("./ref"); }},
    {"dotdot", [](const std::string&) { return std::string("ref/x/.."); }},
    {"symlink", [](const std::string&) { return std::string("lnk"); }},
    {"absolute", [](const std::string& dir) { return dir + "/ref"; }},
    {"bind", [](const std::string&) { return std::string("bind"); }},
};

// One listed name: as the report says it, the name of its file in the
// tree's state, and whether it is a reference file.
struct listed {
  std::string shown, key;
  bool reference;
};

// The names a run lists, in list order: the reference's walk (spelled
// `ref`), then the operands' or the list's names that are not the
// reference's (spelled `other` for the reference folder itself).
std::vector<listed> expected_list(const case_tree& t, const std::string& ref, bool stdin_list, std::string* input,
                                  std::vector<std::string>* operands, const std::string& other) {
  std::vector<listed> names;
  for (const std::string& n : walk_order(t.dir + "/ref")) names.push_back({ref + "/" + n, "ref/" + n, true});
  const std::vector<std::string> outside =
      stdin_list ? std::vector<std::string>{"out/a3", "out/b2", "out/h", "out/c2", "out/a4", "out/d2", "out/o1",
                                            "out/o2", "out/u"}
                 : walk_order(t.dir + "/out");
  if (stdin_list) {
    // The reference files a second time, through the other spelling, among
    // the others: the reference's walk listed them already.
    const std::vector<std::string> again = {"a2", "sub/b1", "c1", "a1", "x/d1", "w1", "w2", "x/../a1"};
    for (size_t i = 0; i < outside.size() || i < again.size(); i++) {
      if (i < again.size()) *input += other + "/" + again[i] + "\n";
      if (i < outside.size()) *input += outside[i] + "\n";
    }
  } else {
    *operands = {other, "out"};
  }
  for (const std::string& n : outside)
    names.push_back({stdin_list ? n : "out/" + n, stdin_list ? n : "out/" + n, false});
  for (listed& l : names)
    if (l.key == "out/h") l.reference = true;  // by its inode
  return names;
}

// A reported group: its members in report order and what each becomes.
struct expected_group {
  std::vector<listed> members;
  std::vector<std::string> what;  // "kept", "reference", "done", "same file"
  uint64_t size = 0;
};

std::vector<expected_group> expected_groups(const std::vector<listed>& names, const tree_state& state) {
  // Groups by content, in the order of their first members.
  std::vector<std::vector<listed>> by_content;
  std::map<size_t, size_t> index;
  for (const listed& l : names) {
    size_t c = state.at(l.key).content;
    if (!index.count(c)) index[c] = by_content.size(), by_content.emplace_back();
    by_content[index[c]].push_back(l);
  }
  std::vector<expected_group> groups;
  for (const std::vector<listed>& members : by_content) {
    expected_group g;
    for (bool reference : {true, false})
      for (const listed& l : members)
        if (l.reference == reference) g.members.push_back(l);
    if (members.size() < 2 || !g.members.front().reference || g.members.back().reference) continue;
    std::set<uint64_t> files;
    for (const listed& l : g.members) {
      const uint64_t ino = state.at(l.key).ino;
      if (g.what.empty()) g.what.push_back("kept");
      else if (l.reference) g.what.push_back("reference");
      else g.what.push_back(files.count(ino) ? "same file" : "done");
      files.insert(ino);
    }
    g.size = state.at(g.members[0].key).size;
    groups.push_back(g);
  }
  return groups;
}

std::string account_of(const action_case& act, const std::vector<expected_group>& groups, bool dry) {
  std::string out;
  for (const expected_group& g : groups) {
    out += "---\n";
    for (size_t i = 0; i < g.members.size(); i++) {
      const std::string& name = g.members[i].shown;
      if (g.what[i] == "kept") out += "\tkept " + name + "\n";
      else if (g.what[i] == "done") out += std::string("\t") + (dry ? act.dry_word : act.word) + " " + name + "\n";
      else out += "\tleft " + name + ": " + g.what[i] + "\n";
    }
  }
  return groups.empty() ? "" : out + "---\n";
}

// The report's -m line, and the account's counts under -m --dry-run.
std::string summary_of(const std::vector<expected_group>& groups) {
  uint64_t files = 0, bytes = 0;
  for (const expected_group& g : groups) files += g.members.size() - 1, bytes += (g.members.size() - 1) * g.size;
  return std::to_string(groups.size()) + " groups, " + std::to_string(files) + " duplicate files, " +
         std::to_string(bytes) + " bytes\n";
}

std::string dry_counts_of(const action_case& act, const std::vector<expected_group>& groups,
                          const tree_state& state) {
  uint64_t acted = 0, left = 0, freed = 0;
  for (const expected_group& g : groups)
    for (size_t i = 1; i < g.members.size(); i++) {
      if (g.what[i] != "done") {
        left++;
        continue;
      }
      acted++;
      const name_state& s = state.at(g.members[i].key);
      if (is_reflink(act) || s.nlink == 1) freed += s.size;
    }
  return counts_line(act, acted, left, int64_t(freed), true);
}

// The extents of every reference file (by inode, through its name in ref/).
std::map<uint64_t, std::vector<file_extent>> reference_extents(const case_tree& t, const tree_state& state) {
  std::map<uint64_t, std::vector<file_extent>> extents;
  for (const std::string& n : walk_order(t.dir + "/ref")) {
    std::vector<file_extent>& e = extents[state.at("ref/" + n).ino];
    EXPECT_TRUE(file_extents(t.dir + "/ref/" + n, &e)) << n;
    EXPECT_FALSE(e.empty()) << n << " has no extent";
  }
  return extents;
}

// After a run: the reference files are as they were (with --link, the
// kept ones gain the names linked to them), the members acted on are as
// the account says, and nothing else changed.
void expect_outcome(const action_case& act, const case_tree& t, const std::vector<expected_group>& groups,
                    const tree_state& before, const tree_state& after,
                    const std::map<uint64_t, std::vector<file_extent>>& extents_before, bool dry) {
  std::map<uint64_t, uint64_t> linked_to;  // kept reference inode -> names linked to it
  std::set<std::string> done;
  for (const expected_group& g : groups)
    for (size_t i = 1; i < g.members.size(); i++)
      if (g.what[i] == "done") {
        done.insert(g.members[i].key);
        if (is_link(act) && !dry) linked_to[before.at(g.members[0].key).ino]++;
        if (!dry) expect_done(act, t.dir, g.members[i].key, before, after, g.members[0].key);
      }
  for (const auto& [name, was] : before) {
    SCOPED_TRACE(name);
    if (!dry && done.count(name)) continue;
    ASSERT_TRUE(after.count(name)) << "gone";
    const name_state& now = after.at(name);
    if (was.regular && extents_before.count(was.ino) && linked_to.count(was.ino)) {
      EXPECT_TRUE(same_file_and_bytes(was, now));
      EXPECT_EQ(now.nlink, was.nlink + linked_to.at(was.ino));
    } else if (dry || was.regular || was.symlink) {
      EXPECT_TRUE(unchanged(was, now));  // a folder's times change with its entries
    }
  }
  for (const auto& [ino, extents] : extents_before) {
    std::string name;
    for (const auto& [n, s] : after)
      if (s.ino == ino && n.compare(0, 4, "ref/") == 0) name = n;
    ASSERT_NE(name, "") << "no name of reference inode " << ino << " in ref/";
    std::vector<file_extent> now;
    EXPECT_TRUE(file_extents(t.dir + "/" + name, &now));
    EXPECT_EQ(now, extents) << "the blocks of " << name << " moved";
  }
  std::string gone;
  for (const auto& [name, s] : before)
    if (!dry && is_remove(act) && done.count(name)) gone += name + " ";
  EXPECT_EQ(names_gone(before, after), gone);
  EXPECT_EQ(lost_contents(before, after), 0u);
  EXPECT_EQ(fresh_names(after), "");
}

run_result run_in(const std::string& dir, const std::vector<std::string>& args, const std::string& input,
                  const std::string& tmp) {
  run_options o;
  o.args = args;
  o.input = input;
  o.cwd = dir;
  o.env = {"TMP=" + tmp};
  return run_sorv(o);
}

class ReferenceOnFs : public ::testing::TestWithParam<std::tuple<std::string, int, bool>> {};

// Each spelling of the reference folder, given as the reference with the
// others naming it plainly, and given plainly with the others naming it
// so: the report, a dry run (with its account in full and in -m counts)
// and the action, each checked against the tree name by name.
TEST_P(ReferenceOnFs, ReferenceFilesStayAsTheyAre) {
  const auto& [kind, which, stdin_list] = GetParam();
  const action_case& act = ACTIONS[which];
  fs_image fs(kind);
  if (!fs.mounted) GTEST_SKIP() << fs.why_not;
  test_mounts mounts;
  scratch_dir tmp;
  int number = 0;
  for (const spelling& s : SPELLINGS) {
    for (bool spelled_reference : {true, false}) {
      SCOPED_TRACE(std::string(s.label) + (spelled_reference ? ": the reference so spelled" : ": the others so"));
      case_tree t;
      build_tree(fs.at("case" + std::to_string(number++)), mounts, &t);
      if (!t.bound) continue;
      const std::string spelled = s.of(t.dir);
      const std::string ref = spelled_reference ? spelled : "ref", other = spelled_reference ? "ref" : spelled;
      std::string input;
      std::vector<std::string> operands;
      const std::vector<listed> names = expected_list(t, ref, stdin_list, &input, &operands, other);
      const tree_state before = take_tree_state(t.dir);
      const std::vector<expected_group> groups = expected_groups(names, before);
      ASSERT_EQ(groups.size(), 4u);  // A, B, C and D: W and O are not reported
      const auto extents = reference_extents(t, before);

      auto args = [&](std::vector<std::string> options) {
        options.push_back("--reference=" + ref);
        options.insert(options.end(), operands.begin(), operands.end());
        return options;
      };
      const run_result summary = run_in(t.dir, args({"-m"}), input, tmp.path);
      EXPECT_EQ(summary.out, summary_of(groups));
      EXPECT_EQ(summary.err, "");
      // A hard link cannot cross from one mount to another: with the kept
      // files named through the bind mount, each copy is left, and the
      // dry run says so as the real run does.
      const bool across_mounts = is_link(act) && ref == "bind";
      std::vector<expected_group> outcome = groups;
      std::string shortfall;
      for (expected_group& g : outcome)
        for (size_t i = 0; i < g.members.size(); i++)
          if (across_mounts && g.what[i] == "done") {
            g.what[i] = "another file system";
            shortfall += "cannot link " + g.members[i].shown + ": another file system\n";
          }
      const run_result dry = run_in(t.dir, args({act.option, "--dry-run"}), input, tmp.path);
      if (!across_mounts) {
        EXPECT_EQ(dry.out, account_of(act, groups, true));
      }
      EXPECT_EQ(dry.err, shortfall);
      EXPECT_EQ(dry.status, shortfall.empty() ? 0 : 1);
      const run_result dry_counts = run_in(t.dir, args({"-m", act.option, "--dry-run"}), input, tmp.path);
      if (!across_mounts) {
        EXPECT_EQ(dry_counts.out, summary_of(groups) + dry_counts_of(act, groups, before));
      }
      EXPECT_EQ(dry_counts.status, shortfall.empty() ? 0 : 1);
      {
        SCOPED_TRACE("after the dry runs");
        expect_outcome(act, t, groups, before, take_tree_state(t.dir), extents, true);
      }
      const run_result done = run_in(t.dir, args({act.option}), input, tmp.path);
      EXPECT_EQ(done.out, account_of(act, outcome, false));
      EXPECT_EQ(done.err, shortfall);
      EXPECT_EQ(done.status, shortfall.empty() ? 0 : 1);
      expect_outcome(act, t, outcome, before, take_tree_state(t.dir), extents, false);
      EXPECT_EQ(list_files_in(tmp.path), std::vector<std::string>{});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReferenceOnFs,
                         ::testing::Combine(::testing::Values("xfs", "btrfs"), ::testing::Values(0, 1, 2),
                                            ::testing::Bool()),
                         [](const auto& p) {
                           return std::get<0>(p.param) + "_" + ACTIONS[std::get<1>(p.param)].option_name +
                                  (std::get<2>(p.param) ? "_list" : "_operands");
                         });

// A dry run of --link says what the run would do: with the reference
// named through a bind mount of its folder, a link from a copy beside it
// to the kept file would cross mounts (EXDEV), and the run leaves each
// copy as on another file system; the dry run tells it by the mounts.
TEST(ReferenceOnFsDryRun, LinkThroughBindMount) {
  fs_image fs("xfs");
  if (!fs.mounted) GTEST_SKIP() << fs.why_not;
  test_mounts mounts;
  scratch_dir tmp;
  for (const char* d : {"/ref", "/bind", "/out"}) make_dir(fs.root + d);
  const std::string a = pattern(20011, 1);
  write_file(fs.at("ref/a"), a);
  write_file(fs.at("out/b"), a);
  ASSERT_TRUE(mounts.bind(fs.at("ref"), fs.at("bind")));
  const run_result dry = run_in(fs.root, {"--link", "--dry-run", "--reference=bind", "out"}, "", tmp.path);
  const run_result done = run_in(fs.root, {"--link", "--reference=bind", "out"}, "", tmp.path);
  EXPECT_EQ(done.out, "---\n\tkept bind/a\n\tleft out/b: another file system\n---\n");
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(dry.out, done.out);
  EXPECT_EQ(dry.err, done.err);
  EXPECT_EQ(dry.status, done.status);
}

// A copy on an overlay, where a device and inode may not name one file,
// cannot be told from a reference file: it is left, and said; a copy on
// the image beside it is acted on. The reference files stay as they are.
TEST(ReferenceOnOverlay, MemberThatMightBeAReferenceIsLeft) {
  fs_image fs("xfs");
  if (!fs.mounted) GTEST_SKIP() << fs.why_not;
  test_mounts mounts;
  scratch_dir tmp;
  int number = 0;
  for (const action_case& act : ACTIONS) {
    for (bool dry : {true, false}) {
      SCOPED_TRACE(std::string(act.option) + (dry ? " --dry-run" : ""));
      const std::string dir = fs.at("case" + std::to_string(number++));
      for (const char* d : {"", "/ref", "/lower", "/upper", "/work", "/ov", "/out"}) make_dir(dir + d);
      const std::string a = pattern(20011, 1);
      write_file(dir + "/ref/a", a);
      write_file(dir + "/lower/m", a);
      write_file(dir + "/out/n", a);
      if (!mounts.overlay(dir + "/lower", dir + "/upper", dir + "/work", dir + "/ov")) {
        GTEST_SKIP() << "cannot mount an overlay here";
      }
      const tree_state before = take_full_state({dir + "/ref", dir + "/ov", dir + "/out"});
      std::vector<std::string> args = {act.option, "--reference=ref", "ov", "out"};
      if (dry) args.push_back("--dry-run");
      const run_result r = run_in(dir, args, "", tmp.path);
      const tree_state after = take_full_state({dir + "/ref", dir + "/ov", dir + "/out"});
      const std::string word = dry ? act.dry_word : act.word;
      EXPECT_EQ(r.out, "---\n\tkept ref/a\n\tleft ov/m: cannot tell it from a reference file\n\t" + word +
                           " out/n\n---\n");
      EXPECT_EQ(r.err, std::string("cannot ") + act.verb + " ov/m: cannot tell it from a reference file\n");
      EXPECT_EQ(r.status, 1);
      const std::string ref = dir + "/ref/a", m = dir + "/ov/m";
      EXPECT_TRUE(same_file_and_bytes(before.at(ref), after.at(ref)));
      if (is_link(act) && !dry) {
        EXPECT_EQ(after.at(ref).nlink, before.at(ref).nlink + 1);
        EXPECT_EQ(after.at(dir + "/out/n").ino, before.at(ref).ino);
      } else {
        EXPECT_TRUE(unchanged(before.at(ref), after.at(ref)));
      }
      ASSERT_TRUE(after.count(m));
      EXPECT_TRUE(unchanged(before.at(m), after.at(m)));
      EXPECT_EQ(after.count(dir + "/out/n"), dry || !is_remove(act) ? 1u : 0u);
      EXPECT_EQ(lost_contents(before, after), 0u);
    }
  }
}

}  // namespace
