// --keep and --reference on the built binary: the file each rule keeps
// and where the report puts it, the command lines refused before anything
// is read, and references that cannot be searched.

#include <sys/stat.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "support/tree_state.h"

namespace {

const char* const USAGE_LINE = "usage: sorv [options] [path ...]\n";
const int64_t T = 1700000000;  // the members' mtimes: T + a few seconds

struct member {
  const char* name;
  int mtime;           // seconds after T; unused for a link
  const char* target;  // a symbolic link's, else null
};

// Group K: first, last, newest, oldest and shortest are five different
// files; the link, listed first, has the shortest name and its target is
// the newest. Group J: two newest alike, two oldest alike, every regular
// name as short as the next; a link to one of them, the shortest name,
// is listed last.
const std::vector<member> GROUP_K = {
    {"l", 0, "a/b/m1"}, {"a/b/c/m0", 2, nullptr},  {"a/b/m1", 5, nullptr},
    {"s2", 3, nullptr}, {"a/b/c/old", 1, nullptr}, {"a/b/c/last", 4, nullptr},
};
const std::vector<member> GROUP_J = {
    {"j/t1", 7, nullptr}, {"j/t2", 7, nullptr}, {"j/t3", 6, nullptr}, {"j/t4", 6, nullptr}, {"jl", 0, "j/t3"},
};

void set_mtime(const std::string& path, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void make_group(const scratch_dir& tree, const std::vector<member>& group, const std::string& contents) {
  for (const member& m : group) {
    std::string path = tree.at(m.name);
    for (size_t slash = path.find('/', tree.path.size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      mkdir(path.substr(0, slash).c_str(), 0755);
    if (m.target != nullptr) {
      std::string up;
      for (const char* c = m.name; *c; c++)
        if (*c == '/') up += "../";
      EXPECT_EQ(symlink((up + m.target).c_str(), path.c_str()), 0);
    } else {
      write_file(path, contents);
      set_mtime(path, T + m.mtime);
    }
  }
}

std::string list_of(const std::vector<member>& group) {
  std::string list;
  for (const member& m : group) list += std::string(m.name) + "\n";
  return list;
}

// The members in report order: the kept one first unless the rule is
// "first", the others in list order.
std::vector<const member*> report_order(const std::vector<member>& group, const std::string& kept,
                                        const std::string& rule) {
  std::vector<const member*> order;
  for (const member& m : group)
    if (m.name == kept && rule != "first") order.push_back(&m);
  for (const member& m : group)
    if (m.name != kept || rule == "first") order.push_back(&m);
  return order;
}

std::string report_of(const std::vector<const member*>& order) {
  std::string out = "---\n";
  for (const member* m : order) out += std::string("\t") + m->name + "\n";
  return out;
}

// The account of --remove --dry-run: a link to the kept file is the same
// file, any other link is left as a link, and the file a link of the
// group points to is left.
std::string dry_remove_of(const std::vector<const member*>& order, const std::string& kept) {
  std::string out = "---\n";
  for (const member* m : order) {
    bool target = false;
    for (const member* other : order)
      if (other->target != nullptr && other->target == std::string(m->name)) target = true;
    if (m->name == kept) out += "\tkept " + kept + "\n";
    else if (m->target != nullptr) out += std::string("\tleft ") + m->name + (m->target == kept ? ": same file\n" : ": symbolic link\n");
    else if (target) out += std::string("\tleft ") + m->name + ": linked from the group\n";
    else out += std::string("\twould remove ") + m->name + "\n";
  }
  return out;
}

std::string json_files(const std::vector<const member*>& order) {
  std::string out;
  for (const member* m : order) out += std::string(out.empty() ? "" : ", ") + "\"" + m->name + "\"";
  return out;
}

run_result run_in(const scratch_dir& tree, const scratch_dir& tmp, const std::vector<std::string>& args,
                  const std::string& input) {
  run_options o;
  o.args = args;
  o.input = input;
  o.cwd = tree.path;
  o.env = {"TMP=" + tmp.path};
  return run_sorv(o);
}

// Each rule over groups K and J: the file kept, first in the report unless
// the rule is "first", the account of a dry run of --remove and the JSON
// report that records the rule; ties go to report order and no link is
// kept.
TEST(KeepRule, EachRuleKeepsItsFile) {
  scratch_dir tree, tmp;
  make_group(tree, GROUP_K, "the contents of group K\n");
  make_group(tree, GROUP_J, "the contents of group J, longer\n");
  const std::string list = list_of(GROUP_K) + list_of(GROUP_J);
  struct keep_case {
    const char* rule;
    const char* k_kept;
    const char* j_kept;
  };
  const keep_case cases[] = {
      {"first", "a/b/c/m0", "j/t1"},   {"last", "a/b/c/last", "j/t4"},  {"newest", "a/b/m1", "j/t1"},
      {"oldest", "a/b/c/old", "j/t3"}, {"shortest", "s2", "j/t1"},
  };
  const tree_state before = take_tree_state(tree.path);
  for (const keep_case& c : cases) {
    SCOPED_TRACE(c.rule);
    const auto k = report_order(GROUP_K, c.k_kept, c.rule), j = report_order(GROUP_J, c.j_kept, c.rule);
    const std::string keep = std::string("--keep=") + c.rule;

    run_result report = run_in(tree, tmp, {keep}, list);
    EXPECT_EQ(report.out, report_of(k) + report_of(j) + "---\n");
    EXPECT_EQ(report.err, "");
    EXPECT_EQ(report.status, 0);

    run_result dry = run_in(tree, tmp, {"--remove", "--dry-run", keep}, list);
    EXPECT_EQ(dry.out, dry_remove_of(k, c.k_kept) + dry_remove_of(j, c.j_kept) + "---\n");
    EXPECT_EQ(dry.err, "");
    EXPECT_EQ(dry.status, 0);

    run_result json = run_in(tree, tmp, {"--json", keep}, list);
    EXPECT_EQ(json.out, std::string("{\"keep\": \"") + c.rule + "\", \"groups\": [\n  {\"size\": 24, \"files\": [" +
                            json_files(k) + "]},\n  {\"size\": 32, \"files\": [" + json_files(j) + "]}\n]}\n");
    EXPECT_EQ(json.status, 0);
  }
  // Without --keep the rule is "first".
  run_result plain = run_in(tree, tmp, {"--remove", "--dry-run"}, list);
  EXPECT_EQ(plain.out, dry_remove_of(report_order(GROUP_K, "a/b/c/m0", "first"), "a/b/c/m0") +
                           dry_remove_of(report_order(GROUP_J, "j/t1", "first"), "j/t1") + "---\n");
  const tree_state after = take_tree_state(tree.path);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [name, s] : before) EXPECT_TRUE(unchanged(s, after.at(name))) << name;
  EXPECT_EQ(list_files_in(tmp.path), std::vector<std::string>{});
}

// With references the rule chooses among the reference files alone, and
// the others follow them: the file that is newest, last and shortest of
// all is no reference file.
TEST(KeepRule, AmongReferenceFiles) {
  scratch_dir tree, tmp;
  make_dir(tree.at("rr"));
  for (const auto& [name, mtime] : std::map<std::string, int>{{"rr/r1", 2}, {"rr/rr2", 1}, {"o", 3}}) {
    write_file(tree.at(name), "referenced contents\n");
    set_mtime(tree.at(name), T + mtime);
  }
  const std::map<std::string, std::string> kept = {
      {"first", "rr/r1"}, {"last", "rr/rr2"}, {"newest", "rr/r1"}, {"oldest", "rr/rr2"}, {"shortest", "rr/r1"}};
  for (const auto& [rule, file] : kept) {
    SCOPED_TRACE(rule);
    const std::string other = file == "rr/r1" ? "rr/rr2" : "rr/r1";
    for (bool listed : {false, true}) {
      // The non-reference file as an operand, or on the list.
      std::vector<std::string> args = {"--keep=" + rule, "--reference=rr/r1", "--reference=rr/rr2"};
      if (!listed) args.push_back("o");
      run_result report = run_in(tree, tmp, args, listed ? "o\n" : "");
      EXPECT_EQ(report.out, "---\n\t" + file + "\n\t" + other + "\n\to\n---\n");
      args.push_back("--remove");
      args.push_back("--dry-run");
      run_result dry = run_in(tree, tmp, args, listed ? "o\n" : "");
      EXPECT_EQ(dry.out, "---\n\tkept " + file + "\n\tleft " + other + ": reference\n\twould remove o\n---\n");
      EXPECT_EQ(dry.err, "");
      EXPECT_EQ(dry.status, 0);
    }
  }
}

// A command line with --reference, --keep or --from is examined whole:
// a bad value or an unknown option anywhere is refused before any list
// is read or any reference searched, with the reason and the usage line.
TEST(ReferenceOptions, UsageErrorsBeforeAnythingIsRead) {
  scratch_dir tree, tmp;
  make_dir(tree.at("ref"));
  make_dir(tree.at("out"));
  write_file(tree.at("ref/a"), "same\n");
  write_file(tree.at("out/b"), "same\n");
  const std::string ref = tree.at("ref"), out = tree.at("out");
  struct usage_case {
    std::vector<std::string> args;
    std::string reason;
  };
  const std::string rules = "--keep needs a rule: first, last, newest, oldest or shortest";
  const std::vector<usage_case> cases = {
      {{"--keep=biggest"}, "unknown --keep rule biggest"},
      {{"--keep=Newest", "--reference=" + ref}, "unknown --keep rule Newest"},
      {{"--keep=first=1"}, "unknown --keep rule first=1"},
      {{"--keep="}, rules},
      {{out, "--keep"}, rules},
      {{"--reference="}, "--reference needs a path"},
      {{"--reference"}, "--reference needs a path"},
      {{out, "--reference", "--remove"}, "--reference needs a path"},
      {{out, "--reference=" + ref, "--bogus"}, "unknown option --bogus"},
      {{"-q", "--reference=" + ref, out}, "unknown option -q"},
      {{"--keep=last", "-v", out, "-rz"}, "unknown option -rz"},
      {{"--reference=" + ref, "--referenc=" + ref}, "unknown option --referenc=" + ref},
      {{"--keep=oldest", "--dry-run", out}, "--dry-run needs --link, --reflink or --remove"},
      {{"--reference=" + tree.at("missing"), "--keep=x", "--link"}, "unknown --keep rule x"},
      {{"--remove", "--reference=" + ref, out, "--keep=biggest"}, "unknown --keep rule biggest"},
      {{"--from=-", out}, "--from takes no path operands"},
      {{"--from=a", "--from=b"}, "only one --from can be given"},
      {{"--from"}, "--from needs a report, or - for standard input"},
      {{"--from=", "-v"}, "--from needs a report, or - for standard input"},
      {{"--link", "--remove", "--reference=" + ref}, "only one of --link, --reflink and --remove can be given"},
      {{"--reference=" + ref, out, ""}, "an empty argument names no path"},
  };
  const tree_state before = take_tree_state(tree.path);
  for (const usage_case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    // Standard input names the files too: it must not be read.
    run_result r = run_sorv(c.args, tree.at("ref/a") + "\n" + tree.at("out/b") + "\n", tmp.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.reason + "\n" + USAGE_LINE);
    EXPECT_EQ(list_files_in(tmp.path), std::vector<std::string>{});
  }
  const tree_state after = take_tree_state(tree.path);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [name, s] : before) EXPECT_TRUE(unchanged(s, after.at(name))) << name;
}

// A reference that does not exist is said, and the run is short; the
// groups the other references tie are still reported, but with an action
// nothing at all is acted on.
TEST(ReferenceOptions, ReferenceThatCannotBeSearched) {
  scratch_dir tree, tmp;
  make_dir(tree.at("ref"));
  make_dir(tree.at("out"));
  write_file(tree.at("ref/a"), "same\n");
  write_file(tree.at("out/b"), "same\n");
  const std::string said = "cannot search missing: No such file or directory\n";
  const tree_state before = take_tree_state(tree.path);
  for (bool listed : {false, true}) {
    std::vector<std::string> args = {"--reference=missing", "--reference=ref"};
    if (!listed) args.push_back("out");
    const std::string input = listed ? "out/b\n" : "";
    run_result report = run_in(tree, tmp, args, input);
    EXPECT_EQ(report.out, "---\n\tref/a\n\tout/b\n---\n");
    EXPECT_EQ(report.err, said);
    EXPECT_EQ(report.status, 1);
    for (const char* action : {"--link", "--reflink", "--remove"}) {
      for (bool dry : {false, true}) {
        SCOPED_TRACE(std::string(action) + (dry ? " --dry-run" : "") + (listed ? ", a list" : ", operands"));
        std::vector<std::string> acting = args;
        acting.push_back(action);
        if (dry) acting.push_back("--dry-run");
        run_result r = run_in(tree, tmp, acting, input);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, said + "nothing acted on: not every reference could be searched\n");
        EXPECT_EQ(r.status, 1);
      }
    }
  }
  const tree_state after = take_tree_state(tree.path);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [name, s] : before) EXPECT_TRUE(unchanged(s, after.at(name))) << name;
  EXPECT_EQ(list_files_in(tmp.path), std::vector<std::string>{});
}

// An operand's walk passes over a reference folder it meets (its files are
// listed already), whether the folder is the operand or lies in it, and
// whatever follows it, also while the walk's threads read ahead.
TEST(ReferenceOptions, OperandWalkPassesOverReferenceFolder) {
  scratch_dir tree, tmp;
  for (const char* d : {"d", "d/r", "e"}) make_dir(tree.at(d));
  for (int i = 1; i <= 5; i++) {
    const std::string n = std::to_string(i);
    for (const std::string& d : {"d/r/s" + n, "d/q" + n}) make_dir(tree.at(d));
    write_file(tree.at("d/r/s" + n + "/a"), n + "\n");
    write_file(tree.at("d/q" + n + "/b"), n + "\n");
  }
  struct line {
    std::vector<std::string> args;
    size_t groups;  // each ties d/r/sN/a to d/qN/b, when d is walked
  };
  const line lines[] = {
      {{"--reference=d/r", "d"}, 5},
      {{"--reference=d/r", "d/r", "e"}, 0},
      {{"--reference=d/r", "e", "d", "d/r", "e"}, 5},
  };
  for (const auto& [args, groups] : lines) {
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    for (int run = 0; run < 20; run++) {
      run_result r = run_in(tree, tmp, args, "");
      ASSERT_EQ(r.signal, 0) << "run " << run << " ended by signal " << r.signal;
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      size_t groups_seen = 0;
      for (size_t at = r.out.find("\td/r/s"); at != std::string::npos; at = r.out.find("\td/r/s", at + 1)) groups_seen++;
      EXPECT_EQ(groups_seen, groups);
    }
  }
}

// A group whose one reference member is a link inside a reference folder
// (named on the list) to a file outside: there is no reference file to
// keep, and the copies are not acted on, nor counted as failures.
TEST(ReferenceOptions, GroupWhoseOnlyReferenceIsALink) {
  scratch_dir tree, tmp;
  make_dir(tree.at("ref"));
  make_dir(tree.at("out"));
  write_file(tree.at("out/q1"), "q\n");
  write_file(tree.at("out/q2"), "q\n");
  ASSERT_EQ(symlink("../out/q1", tree.at("ref/sl").c_str()), 0);
  const tree_state before = take_tree_state(tree.path);
  run_result report = run_in(tree, tmp, {"--reference=ref"}, "ref/sl\nout/q1\nout/q2\n");
  EXPECT_EQ(report.out, "---\n\tref/sl\n\tout/q1\n\tout/q2\n---\n");
  for (const char* action : {"--link", "--remove"}) {
    for (bool dry : {true, false}) {
      SCOPED_TRACE(std::string(action) + (dry ? " --dry-run" : ""));
      std::vector<std::string> args = {"--reference=ref", action};
      if (dry) args.push_back("--dry-run");
      run_result r = run_in(tree, tmp, args, "ref/sl\nout/q1\nout/q2\n");
      EXPECT_EQ(r.out.find("changed since it was compared"), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find("changed since it was compared"), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("kept"), std::string::npos) << r.out;
      const tree_state after = take_tree_state(tree.path);
      for (const auto& [name, s] : before) EXPECT_TRUE(after.count(name) && unchanged(s, after.at(name))) << name;
    }
  }
}

}  // namespace
