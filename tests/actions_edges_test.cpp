// Members an action cannot or must not touch, on real file systems: on
// another file system, immutable, behind a read-only mount, open for
// writing. Each is left as the account says, unchanged, and makes the run
// short; the other members of its group are acted on all the same.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/actions_fs.h"

namespace {

class ActionsEdges : public ::testing::TestWithParam<std::string> {
 protected:
  scratch_dir tmp;
  // What becomes of a member under `act` here that would be `what` (done
  // or left) where blocks can be shared: where they cannot, --reflink
  // leaves every member so, whatever else stands in its way.
  std::string outcome(const action_case& act, const std::string& what) const {
    return is_reflink(act) && !shares_blocks(GetParam()) ? "cannot share blocks here" : what;
  }
  // A kept file and its duplicates `names` in the folder `dir` (made here).
  static void write_group(const std::string& dir, const std::vector<std::string>& names, unsigned seed) {
    make_dir(dir);
    const std::string data = pattern(20000, seed);
    for (const std::string& n : names) write_file(dir + "/" + n, data);
  }
};

// A member on another file system: the kernel's EXDEV leaves it for
// --link and --reflink; --remove removes it.
TEST_P(ActionsEdges, MemberOnAnotherFileSystem) {
  fs_image here(GetParam()), there(GetParam());
  if (!here.mounted) GTEST_SKIP() << here.why_not;
  if (!there.mounted) GTEST_SKIP() << there.why_not;
  for (const action_case& act : ACTIONS) {
    SCOPED_TRACE(act.option);
    const std::string a = here.at(act.option_name), b = there.at(act.option_name);
    write_group(a, {"k", "m"}, 1);
    write_group(b, {"x"}, 1);
    const std::string other = outcome(act, is_remove(act) ? "done" : "another file system");
    run_and_check_group(act, {{a + "/k", "kept"}, {b + "/x", other}, {a + "/m", outcome(act, "done")}},
                        {here.root, there.root}, tmp.path);
  }
}

// An immutable member (chattr +i) cannot be replaced, removed or shared.
TEST_P(ActionsEdges, ImmutableMember) {
  fs_image fs(GetParam());
  if (!fs.mounted) GTEST_SKIP() << fs.why_not;
  for (const action_case& act : ACTIONS) {
    SCOPED_TRACE(act.option);
    const std::string d = fs.at(act.option_name);
    write_group(d, {"k", "i", "m"}, 2);
    ASSERT_TRUE(set_immutable(d + "/i", true));
    run_and_check_group(act, {{d + "/k", "kept"}, {d + "/i", outcome(act, "Operation not permitted")},
                         {d + "/m", outcome(act, "done")}},
                        {fs.root}, tmp.path);
    set_immutable(d + "/i", false);
  }
}

// A member seen through a read-only bind mount of its folder.
TEST_P(ActionsEdges, MemberBehindReadOnlyMount) {
  fs_image fs(GetParam());
  if (!fs.mounted) GTEST_SKIP() << fs.why_not;
  for (const action_case& act : ACTIONS) {
    SCOPED_TRACE(act.option);
    const std::string d = fs.at(act.option_name);
    write_group(d, {"k", "m"}, 3);
    write_group(d + "/sub", {"r"}, 3);
    read_only_bind ro(d + "/sub", d + "/ro");
    ASSERT_TRUE(ro.mounted);
    run_and_check_group(
        act, {{d + "/k", "kept"}, {d + "/ro/r", outcome(act, "Read-only file system")}, {d + "/m", outcome(act, "done")}},
        {fs.root}, tmp.path);
  }
}

// A member, then the kept file, held open for writing by this process.
TEST_P(ActionsEdges, OpenForWriting) {
  fs_image fs(GetParam());
  if (!fs.mounted) GTEST_SKIP() << fs.why_not;
  for (const action_case& act : ACTIONS) {
    SCOPED_TRACE(act.option);
    const std::string d = fs.at(act.option_name);
    write_group(d, {"k", "w", "m"}, 4);
    int fd = open((d + "/w").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    run_and_check_group(act, {{d + "/k", "kept"}, {d + "/w", "open for writing"}, {d + "/m", outcome(act, "done")}},
                        {fs.root}, tmp.path);
    close(fd);
    const std::string e = d + "/kept-open";
    write_group(e, {"k", "m1", "m2"}, 5);
    fd = open((e + "/k").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    run_and_check_group(
        act, {{e + "/k", "kept"}, {e + "/m1", "open for writing"}, {e + "/m2", "open for writing"}}, {fs.root},
        tmp.path);
    close(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ActionsEdges, ::testing::ValuesIn(FS_KINDS),
                         [](const auto& p) { return p.param; });

}  // namespace
