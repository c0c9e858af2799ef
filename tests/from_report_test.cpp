// --from on the built binary: a report sorv wrote with -0 or --json, edited
// as a user edits it, acted on under each action and brought up to date
// without one; damaged reports that change nothing; names of every kind of
// byte through both styles; the keep rule and the reference files a --json
// report records; a report on standard input; and folders reached through
// symbolic links made before and after the report was written.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/actions_fs.h"
#include "support/fixture.h"
#include "support/tree_state.h"

using namespace std::string_literals;

namespace {

// Contents of one size, so that only the bytes tell the groups apart.
const std::string ALPHA = "alpha contents!\n", BETA = "beta contents!!\n", GAMMA = "gamma contents!\n",
                  OTHER = "other contents!\n";
const action_case& LINK = ACTIONS[0];
const action_case& REMOVE = ACTIONS[2];
const char* const CHANGED = "changed since it was compared";
const char* const NO_FILE = "No such file or directory";

// ---- Reports as sorv writes them ----

struct report_group {
  uint64_t size = 0;
  std::vector<std::string> files, references;
};
using report = std::vector<report_group>;

enum report_style { ZERO, JSON };
const char* style_name(report_style s) { return s == ZERO ? "-0" : "--json"; }

// The length of the valid UTF-8 sequence that starts at `i`, 0 for none.
size_t utf8_length(const std::string& s, size_t i) {
  const auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned lead = at(i);
  if (lead < 0xc2 || lead > 0xf4) return 0;
  const size_t length = lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  const unsigned low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
  const unsigned high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
  if (i + length > s.size() || at(i + 1) < low || at(i + 1) > high) return 0;
  for (size_t k = 2; k < length; k++)
    if ((at(i + k) & 0xc0) != 0x80) return 0;
  return length;
}

// A name as a --json report writes it: quotes, backslashes and the named
// control bytes escaped, other control bytes as \u00XX, a byte of no
// valid UTF-8 sequence as \udcXX.
std::string json_name(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      out += char(c);
      i++;
      continue;
    }
    if (const size_t n = utf8_length(s, i)) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    const std::map<unsigned char, const char*> named = {{'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\t', "\\t"},
                                                        {'\n', "\\n"}, {'\f', "\\f"},  {'\r', "\\r"}};
    char escape[8];
    snprintf(escape, sizeof escape, c < 0x80 ? "\\u%04x" : "\\udc%02x", c);
    out += named.count(c) ? named.at(c) : escape;
    i++;
  }
  return out + "\"";
}

std::string json_list(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + json_name(n);
  return out;
}

std::string json_report(const report& groups, const std::string& keep = "") {
  std::string out = keep.empty() ? "{\"groups\": [" : "{\"keep\": \"" + keep + "\", \"groups\": [";
  for (size_t g = 0; g < groups.size(); g++) {
    out += (g > 0 ? ",\n  {\"size\": " : "\n  {\"size\": ") + std::to_string(groups[g].size) + ", \"files\": [" +
           json_list(groups[g].files);
    if (!groups[g].references.empty()) out += "], \"references\": [" + json_list(groups[g].references);
    out += "]}";
  }
  return out + (groups.empty() ? "]}\n" : "\n]}\n");
}

// Each name ended by a zero byte, each group by one more.
std::string zero_report(const report& groups) {
  std::string out;
  for (const report_group& g : groups) {
    for (const std::string& n : g.files) out += n + '\0';
    out += '\0';
  }
  return out;
}

std::string report_in(report_style s, const report& groups, const std::string& keep = "") {
  return s == ZERO ? zero_report(groups) : json_report(groups, keep);
}

// The groups of a -0 report; each group's size that of its first file,
// by its name from `cwd`.
report parse_zero(const std::string& bytes, const std::string& cwd) {
  report groups;
  report_group g;
  size_t start = 0;
  for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
    if (end == start) {
      groups.push_back(g);
      g = {};
      continue;
    }
    g.files.push_back(bytes.substr(start, end - start));
  }
  EXPECT_EQ(start, bytes.size()) << "the -0 report does not end with a group";
  for (report_group& group : groups) {
    struct stat st;
    const std::string& first = group.files.at(0);
    EXPECT_EQ(lstat((first[0] == '/' ? first : cwd + "/" + first).c_str(), &st), 0) << first;
    group.size = uint64_t(st.st_size);
  }
  return groups;
}

// The vertical style of a report.
std::string vertical(const std::vector<std::vector<std::string>>& groups) {
  std::string out;
  for (const auto& g : groups) {
    out += "---\n";
    for (const std::string& n : g) out += "\t" + n + "\n";
  }
  return groups.empty() ? out : out + "---\n";
}

run_result sorv_in(const std::string& cwd, const std::string& tmp, const std::vector<std::string>& args,
                   const std::string& input = "", const std::string& stdin_path = "") {
  run_options o;
  o.args = args;
  o.input = input;
  o.stdin_path = stdin_path;
  o.cwd = cwd;
  o.env = {"TMP=" + tmp};
  return run_sorv(o);
}

// The -0 report sorv writes with `args` (and the list `input`, a name a
// line) from
// `cwd`, and its groups, a group's leading members that `is_reference`
// holds its references; the --json report of the same run must be those
// groups in its own style, so an edit of either is an edit of what sorv
// wrote.
report written_report(const std::string& cwd, const std::string& tmp, std::vector<std::string> args,
                      const std::string& keep = "", const std::string& input = "",
                      bool (*is_reference)(const std::string&) = nullptr) {
  args.insert(args.begin(), "-0");
  std::string zero_input = input;  // -0 reads its list with zero bytes too
  std::replace(zero_input.begin(), zero_input.end(), '\n', '\0');
  const run_result zero = sorv_in(cwd, tmp, args, zero_input);
  EXPECT_EQ(zero.err, "");
  EXPECT_EQ(zero.status, 0);
  report groups = parse_zero(zero.out, cwd);
  if (is_reference != nullptr)
    for (report_group& g : groups)
      for (size_t k = 0; k < g.files.size() && is_reference(g.files[k]); k++) g.references.push_back(g.files[k]);
  args[0] = "--json";
  const run_result json = sorv_in(cwd, tmp, args, input);
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, json_report(groups, keep)) << "the --json report is not the -0 report's groups";
  return groups;
}

void set_mtime_ns(const std::string& path, int64_t ns) {
  const timespec times[2] = {{ns / 1000000000, long(ns % 1000000000)}, {ns / 1000000000, long(ns % 1000000000)}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

int64_t ctime_ns(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

// Writes `contents` at `root`/`name`, making the folders on the way.
void put(const std::string& root, const std::string& name, const std::string& contents) {
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
    mkdir((root + "/" + name.substr(0, slash)).c_str(), 0755);
  write_file(root + "/" + name, contents);
}

std::string lines(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += n + "\n";
  return out;
}

// ---- What a run is expected to do ----

struct run_mode {
  const char* label;
  const action_case* act;  // null: no action, the report brought up to date
  bool dry;
};
const run_mode MODES[] = {
    {"no action", nullptr, false},         {"--remove", &REMOVE, false},      {"--link", &LINK, false},
    {"--remove --dry-run", &REMOVE, true}, {"--link --dry-run", &LINK, true},
};

std::vector<std::string> mode_args(const run_mode& m) {
  std::vector<std::string> args;
  if (m.act != nullptr) args.push_back(m.act->option);
  if (m.dry) args.push_back("--dry-run");
  return args;
}

using account_groups = std::vector<std::vector<member_row>>;

// The account in the vertical style: "kept", "done" or the reason each
// member is left, in report order.
std::string account(const action_case& act, const account_groups& groups, bool dry) {
  std::string out;
  for (const auto& rows : groups) {
    const std::string one = group_account(act, rows, dry);
    out += one.substr(0, one.size() - 4);
  }
  return groups.empty() ? out : out + "---\n";
}

std::string shortfalls(const action_case& act, const account_groups& groups) {
  std::string err;
  for (const auto& rows : groups) err += shortfall_lines(act, rows);
  return err;
}

// Every name of the tree (by its name under it) as the run should leave
// it: a member done as the action does it, the kept files with their
// bytes, every other name untouched down to its ctime; no name new, no
// content lost, no folder gone.
void expect_outcome(const run_mode& m, const account_groups& groups, const tree_state& before,
                    const tree_state& after) {
  std::map<std::string, std::string> done;  // member -> its kept file
  std::set<std::string> kept;
  if (m.act != nullptr && !m.dry)
    for (const auto& rows : groups)
      for (const member_row& r : rows) {
        if (r.what == "done") done[r.path] = rows[0].path;
        if (r.what == "kept") kept.insert(r.path);
      }
  for (const auto& [name, was] : before) {
    SCOPED_TRACE(name);
    if (done.count(name)) {
      expect_done(*m.act, "", name, before, after, done.at(name));
      continue;
    }
    ASSERT_TRUE(after.count(name)) << name << " is gone";
    if (S_ISDIR(was.mode)) continue;
    if (kept.count(name))
      EXPECT_TRUE(same_file_and_bytes(was, after.at(name))) << name << " changed";
    else
      EXPECT_TRUE(unchanged(was, after.at(name))) << name << " was touched";
  }
  for (const auto& [name, now] : after) EXPECT_TRUE(before.count(name)) << "new name " << name;
  EXPECT_EQ(lost_contents(before, after), 0u);
}

void expect_untouched(const tree_state& before, const tree_state& after) {
  EXPECT_EQ(names_gone(before, after), "");
  EXPECT_EQ(names_gone(after, before), "");
  for (const auto& [name, was] : before)
    if (after.count(name)) {
      EXPECT_TRUE(unchanged(was, after.at(name))) << name << " was touched";
    }
}

// ---- An edited report under each action ----

// The groups of the tree's report, by what they hold, in the order the
// report wrote them; an edit changes them.
struct draft {
  std::vector<std::string> order;  // "alpha", "beta", "gamma"
  std::map<std::string, std::vector<std::string>> files;
  std::set<std::string> deleted;
};

report draft_report(const draft& d) {
  report r;
  for (const std::string& key : d.order)
    if (!d.deleted.count(key)) r.push_back({16, d.files.at(key), {}});
  return r;
}

// Three groups of 16-byte files, and twins of two of them outside what
// the report is made of; x/ for the files added once it is written.
void make_edit_tree(const std::string& root) {
  for (const char* n : {"a/1", "a/2", "a/3"}) put(root, n, ALPHA);
  for (const char* n : {"b/1", "b/2"}) put(root, n, BETA);
  for (const char* n : {"c/1", "c/2"}) put(root, n, GAMMA);
  put(root, "o/alpha", ALPHA);
  put(root, "o/beta", BETA);
  make_dir(root + "/x");
}

draft written_draft(const std::string& root, const std::string& tmp) {
  draft d;
  const report groups = written_report(root, tmp, {"a", "b", "c"});
  const std::map<std::string, std::string> key_of = {{ALPHA, "alpha"}, {BETA, "beta"}, {GAMMA, "gamma"}};
  const std::map<std::string, std::set<std::string>> members = {
      {"alpha", {"a/1", "a/2", "a/3"}}, {"beta", {"b/1", "b/2"}}, {"gamma", {"c/1", "c/2"}}};
  for (const report_group& g : groups) {
    const std::string key = key_of.at(read_file(root + "/" + g.files.at(0)));
    d.order.push_back(key);
    d.files[key] = g.files;
    EXPECT_EQ(std::set<std::string>(g.files.begin(), g.files.end()), members.at(key));
  }
  EXPECT_EQ(d.order.size(), 3u);
  return d;
}

using reasons = std::map<std::string, std::string>;

struct edit_case {
  const char* what;
  void (*change)(const std::string& root, const draft& w);  // to the tree once the report is written
  void (*edit)(draft* d);                                   // to the report
  reasons (*left)(const draft& w);                          // members left, and why
};

void no_change(const std::string&, const draft&) {}
void no_edit(draft*) {}
reasons none_left(const draft&) { return {}; }

const edit_case EDITS[] = {
    {"as written", no_change, no_edit, none_left},
    {"a group deleted", no_change, [](draft* d) { d->deleted.insert("beta"); }, none_left},
    {"members reordered: the new first is kept", no_change,
     [](draft* d) {
       std::reverse(d->files["alpha"].begin(), d->files["alpha"].end());
       std::swap(d->files["gamma"][0], d->files["gamma"][1]);
     },
     none_left},
    {"a foreign file of the same bytes added",
     [](const std::string& root, const draft&) { put(root, "x/same", ALPHA); },
     [](draft* d) { d->files["alpha"].insert(d->files["alpha"].begin() + 1, "x/same"); }, none_left},
    {"foreign files of other bytes added",
     [](const std::string& root, const draft&) {
       put(root, "x/other", OTHER);
       put(root, "x/longer", GAMMA + "and more\n");
     },
     [](draft* d) {
       d->files["alpha"].insert(d->files["alpha"].begin() + 1, "x/other");
       d->files["gamma"].push_back("x/longer");
     },
     [](const draft&) {
       return reasons{{"x/other", CHANGED}, {"x/longer", CHANGED}};
     }},
    {"a member put in the wrong group", no_change,
     [](draft* d) {
       d->files["alpha"].push_back(d->files["beta"][1]);
       d->files["beta"].pop_back();
     },
     [](const draft& w) {
       return reasons{{w.files.at("beta")[1], CHANGED}};
     }},
    {"files changed since the report",
     [](const std::string& root, const draft& w) {
       write_file(root + "/" + w.files.at("alpha")[1], OTHER);
       write_file(root + "/" + w.files.at("gamma")[1], GAMMA + GAMMA);
     },
     no_edit,
     [](const draft& w) {
       return reasons{{w.files.at("alpha")[1], CHANGED}, {w.files.at("gamma")[1], CHANGED}};
     }},
    {"a member deleted from the report", no_change,
     [](draft* d) { d->files["alpha"].erase(d->files["alpha"].begin() + 1); }, none_left},
    {"a group cut to one member", no_change, [](draft* d) { d->files["beta"].pop_back(); }, none_left},
    {"a group emptied", no_change, [](draft* d) { d->files["beta"].clear(); }, none_left},
    {"a member that no longer exists",
     [](const std::string& root, const draft& w) {
       ASSERT_EQ(unlink((root + "/" + w.files.at("alpha")[2]).c_str()), 0);
     },
     no_edit,
     [](const draft& w) {
       return reasons{{w.files.at("alpha")[2], NO_FILE}};
     }},
};

// Each edit of the report, in both styles, under each action, a dry run
// of each and none: the account says every member of every group of two
// or more, the first kept, the others done unless left for their reason
// (said on standard error too, status 1); the tree changes exactly so.
// Without an action the groups that still hold come out in the report's
// own style: a member left is dropped, said nowhere (as a list that names
// a file no more does), status 0.
TEST(FromEditedReport, EachEditUnderEachAction) {
  for (const edit_case& c : EDITS) {
    for (report_style style : {ZERO, JSON}) {
      for (const run_mode& m : MODES) {
        SCOPED_TRACE(std::string(c.what) + ", " + style_name(style) + ", " + m.label);
        scratch_dir tree, tmp, reports;
        make_edit_tree(tree.path);
        const draft w = written_draft(tree.path, tmp.path);
        if (HasFatalFailure()) return;
        c.change(tree.path, w);
        draft edited = w;
        c.edit(&edited);
        const report groups = draft_report(edited);
        write_file(reports.at("r"), report_in(style, groups));
        const reasons left = c.left(w);

        account_groups rows;
        report still;  // the groups that still hold, for a run without action
        for (const report_group& g : groups) {
          if (g.files.size() < 2) continue;
          std::vector<member_row> group;
          report_group holding = {g.size, {}, {}};
          for (size_t k = 0; k < g.files.size(); k++) {
            const std::string& name = g.files[k];
            group.push_back({name, k == 0 ? "kept" : left.count(name) ? left.at(name) : "done"});
            if (!left.count(name)) holding.files.push_back(name);
          }
          rows.push_back(group);
          if (holding.files.size() >= 2) still.push_back(holding);
        }

        std::vector<std::string> args = mode_args(m);
        if (m.act == nullptr) args.push_back(style_name(style));
        args.push_back("--from=" + reports.at("r"));
        const tree_state before = take_tree_state(tree.path);
        const run_result r = sorv_in(tree.path, tmp.path, args);
        const tree_state after = take_tree_state(tree.path);
        if (m.act == nullptr) {
          EXPECT_EQ(r.out, report_in(style, still));
          EXPECT_EQ(r.err, "");
          EXPECT_EQ(r.status, 0);
        } else {
          const std::string err = shortfalls(*m.act, rows);
          EXPECT_EQ(r.out, account(*m.act, rows, m.dry));
          EXPECT_EQ(r.err, err);
          EXPECT_EQ(r.status, err.empty() ? 0 : 1);
        }
        expect_outcome(m, rows, before, after);
        EXPECT_EQ(fresh_names(after), "");
        EXPECT_EQ(list_files_in(tmp.path), std::vector<std::string>{});
      }
    }
  }
}

// Relative names are taken from the current folder: the report of one
// tree, used from a twin of it, acts on the twin alone.
TEST(FromEditedReport, RelativeNamesFromTheCurrentFolder) {
  for (report_style style : {ZERO, JSON}) {
    SCOPED_TRACE(style_name(style));
    scratch_dir one, twin, tmp, reports;
    make_edit_tree(one.path);
    make_edit_tree(twin.path);
    const report groups = written_report(one.path, tmp.path, {"a", "b", "c"});
    write_file(reports.at("r"), report_in(style, groups));
    const tree_state one_before = take_tree_state(one.path), twin_before = take_tree_state(twin.path);
    const run_result r = sorv_in(twin.path, tmp.path, {"--link", "--from=" + reports.at("r")});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    account_groups rows;
    for (const report_group& g : groups) {
      rows.push_back({{g.files[0], "kept"}});
      for (size_t k = 1; k < g.files.size(); k++) rows.back().push_back({g.files[k], "done"});
    }
    EXPECT_EQ(r.out, account(LINK, rows, false));
    expect_untouched(one_before, take_tree_state(one.path));
    expect_outcome(MODES[2], rows, twin_before, take_tree_state(twin.path));
  }
}

// A name that ends in a slash names no regular file; the account says
// why, as the system does for that name ("a/2/", where a/2 is a file;
// "nothere/", where nothing is; "b/" right after the kept file b/1).
TEST(FromEditedReport, NameEndingInASlashSaysWhy) {
  scratch_dir tree, tmp, reports;
  make_edit_tree(tree.path);
  write_file(reports.at("r"), zero_report({{16, {"a/1", "a/2/", "nothere/", "a/"}, {}}, {16, {"b/1", "b/"}, {}}}));
  const tree_state before = take_tree_state(tree.path);
  const run_result r = sorv_in(tree.path, tmp.path, {"--remove", "--from=" + reports.at("r")});
  const account_groups rows = {
      {{"a/1", "kept"}, {"a/2/", "Not a directory"}, {"nothere/", NO_FILE}, {"a/", "Is a directory"}},
      {{"b/1", "kept"}, {"b/", "Is a directory"}}};
  EXPECT_EQ(r.out, account(REMOVE, rows, false));
  EXPECT_EQ(r.err, shortfalls(REMOVE, rows));
  EXPECT_EQ(r.status, 1);
  expect_untouched(before, take_tree_state(tree.path));
}

// ---- Damaged reports ----

// Where a --json report's reader stands after `prefix`: "line L, column C".
std::string json_place(const std::string& prefix) {
  const size_t newline = prefix.rfind('\n');
  const size_t line = 1 + size_t(std::count(prefix.begin(), prefix.end(), '\n'));
  const size_t column = prefix.size() - (newline == std::string::npos ? 0 : newline + 1) + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// What the reader says of a -0 report cut after `prefix` (one that does
// not end a group).
std::string zero_cut(const std::string& prefix) {
  if (prefix.find('\0') == std::string::npos) return "byte 0: not a report sorv wrote with -0 or --json";
  return "byte " + std::to_string(prefix.size()) +
         (prefix.back() == '\0' ? ": the last group has no end" : ": the last name has no end");
}

// A damaged report changes nothing, under any action or none: one line,
// "cannot use report FILE: WHERE", status 1, nothing on standard output,
// every name of the tree as it was down to its ctime, no list file left.
class FromDamagedReport : public ::testing::Test {
 protected:
  scratch_dir tree, tmp, reports;
  report groups;
  std::string zero, json;
  void SetUp() override {
    make_edit_tree(tree.path);
    groups = written_report(tree.path, tmp.path, {"a", "b", "c", "o"});
    zero = zero_report(groups);
    json = json_report(groups);
  }
  void expect_refused(const std::string& bytes, const std::string& where, const std::vector<run_mode>& modes) {
    const std::string path = reports.at("damaged");
    write_file(path, bytes);
    for (const run_mode& m : modes) {
      SCOPED_TRACE(m.label);
      std::vector<std::string> args = mode_args(m);
      args.push_back("--from=" + path);
      const tree_state before = take_tree_state(tree.path);
      const run_result r = sorv_in(tree.path, tmp.path, args);
      EXPECT_EQ(r.err, "cannot use report " + path + ": " + where + "\n");
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 1);
      expect_untouched(before, take_tree_state(tree.path));
      EXPECT_EQ(list_files_in(tmp.path), std::vector<std::string>{});
    }
  }
};

// Cut short anywhere: every prefix of the --json report but the one that
// lacks only the last newline, every prefix of the -0 report that does not
// end a group (one that does is a report of fewer groups).
TEST_F(FromDamagedReport, CutShortAnywhere) {
  const std::vector<run_mode> acting = {MODES[1], MODES[2]};
  for (size_t n = 1; n + 1 < json.size(); n++) {
    SCOPED_TRACE("--json cut after " + std::to_string(n) + " bytes");
    const std::string prefix = json.substr(0, n);
    expect_refused(prefix, json_place(prefix) + ": the report is cut short", acting);
  }
  for (size_t n = 1; n < zero.size(); n++) {
    const std::string prefix = zero.substr(0, n);
    if (prefix.size() >= 2 && prefix.compare(n - 2, 2, "\0\0"s) == 0) continue;
    SCOPED_TRACE("-0 cut after " + std::to_string(n) + " bytes");
    expect_refused(prefix, zero_cut(prefix), acting);
  }
}

// Damage after groups that would parse, or in place of a report: the
// whole report is read before anything is acted on.
TEST_F(FromDamagedReport, DamagedAfterGoodGroups) {
  const std::vector<run_mode> all = {MODES[0], MODES[1], MODES[2], MODES[3]};
  // The last name of the last group, and where it stands in each style.
  const std::string last = groups.back().files.back();
  const size_t json_last = json.rfind(json_name(last));
  const std::string json_head = json.substr(0, json_last + 1);  // up to the name's opening quote
  const std::string json_tail = json.substr(json_last + 1);
  struct damage {
    const char* what;
    std::string bytes, where;
  };
  const std::string long_name(504, 'n');
  std::string many_json = "{\"groups\": [", many_zero;
  for (int k = 0; k < 4000; k++) {
    many_json += "\n  {\"size\": 16, \"files\": [\"a/1\", \"a/2\", \"a/3\"]},";
    many_zero += "a/1\0a/2\0a/3\0\0"s;
  }
  many_json += "\n  {\"size\": 16, \"files\": [\"a/1\", \"a/";
  many_zero += "a/1\0a/2\0a/"s;
  const std::vector<damage> damages = {
      {"a bad escape in the last name", json_head + "\\q" + json_tail, json_place(json_head) + ": an invalid escape"},
      {"a lone high surrogate", json_head + "\\ud800" + json_tail,
       json_place(json_head) + ": a high surrogate with no low one after it"},
      {"a low surrogate that is no byte", json_head + "\\udc41" + json_tail,
       json_place(json_head) + ": a low surrogate that stands for no byte"},
      {"a raw control byte", json_head + "\x01" + json_tail, json_place(json_head) + ": a control byte in a string"},
      {"bytes that are not UTF-8", json_head + "\xc3(" + json_tail, json_place(json_head) + ": invalid UTF-8"},
      {"an empty name", json_head + "\", \"" + json_tail,
       json_place(json_head.substr(0, json_head.size() - 1)) + ": an empty name"},
      {"an unknown keep rule", "{\"keep\": \"biggest\", " + json.substr(1), "line 1, column 10: an unknown keep rule"},
      {"trailing bytes after the --json document", json + "x", json_place(json) + ": bytes after the document's end"},
      {"trailing bytes after the -0 report", zero + "x",
       "byte " + std::to_string(zero.size() + 1) + ": the last name has no end"},
      {"a -0 name of 504 bytes", zero + long_name + '\0' + '\0',
       "byte " + std::to_string(zero.size()) + ": a name of more than 503 bytes"},
      {"a long --json report cut in its last name", many_json, json_place(many_json) + ": the report is cut short"},
      {"a long -0 report cut in its last name", many_zero, zero_cut(many_zero)},
  };
  for (const damage& d : damages) {
    SCOPED_TRACE(d.what);
    expect_refused(d.bytes, d.where, all);
  }
  // The -r and -l reports cannot carry every name whole.
  for (const char* style : {"-r", "-l"}) {
    SCOPED_TRACE(style);
    const run_result other = sorv_in(tree.path, tmp.path, {style, "a", "b", "c"});
    ASSERT_EQ(other.status, 0);
    ASSERT_NE(other.out, "");
    expect_refused(other.out, "byte 0: not a report sorv wrote with -0 or --json", all);
  }
  // A report that is not there.
  const tree_state before = take_tree_state(tree.path);
  const run_result missing = sorv_in(tree.path, tmp.path, {"--remove", "--from=" + reports.at("none")});
  EXPECT_EQ(missing.err, "cannot use report " + reports.at("none") + ": No such file or directory\n");
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.status, 1);
  expect_untouched(before, take_tree_state(tree.path));
}

// ---- Names of every kind of byte ----

// Names a report must carry whole, four to a group, and a folder whose
// name holds a newline.
const std::vector<std::vector<std::string>> ODD_GROUPS = {
    {"n/new\nline", "n/tab\there", "n/quote\"d", "n/back\\slash"},
    {"n/bad\xff\x80"
     "byte",
     "n/\xc3\xa9t\xc3\xa9", "n/sur\xed\xa0\x80", "n/end\\"},
    {"n/cr\r", "n/ctl\x01x", "n/dir\nx/in", "n/d\\u00e9"},
};
const std::vector<std::string> ODD_CONTENTS = {"first odd group\n", "second odd group", "third odd group\n"};

// The names a wrong reading of `name` could give: its escaped form taken
// as it stands, each byte outside printable ASCII as '?', and a written
// \u escape decoded.
std::vector<std::string> misreadings(const std::string& name) {
  std::string escaped = json_name(name);
  escaped = escaped.substr(1, escaped.size() - 2);
  std::string plain = name;
  for (char& c : plain)
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') c = '?';
  std::vector<std::string> out = {escaped, plain};
  const size_t u = name.find("\\u00e9");
  if (u != std::string::npos) out.push_back(name.substr(0, u) + "\xc3\xa9");
  return out;
}

// A report of odd names through both styles, as written and with each
// group reversed: --remove and --link act on exactly those names, and not
// on the names a wrong reading would give, which hold the same bytes. The
// report read back without an action comes out byte for byte as written,
// in its own style and in the other; an account written with --json is a
// report too.
TEST(FromOddNames, ActionsActOnExactlyThoseNames) {
  for (report_style style : {ZERO, JSON}) {
    for (bool reversed : {false, true}) {
      for (const run_mode* m : {&MODES[1], &MODES[2]}) {
        SCOPED_TRACE(std::string(style_name(style)) + (reversed ? ", reversed, " : ", as written, ") + m->label);
        scratch_dir tree, tmp, reports;
        std::set<std::string> names;
        for (size_t g = 0; g < ODD_GROUPS.size(); g++)
          for (const std::string& n : ODD_GROUPS[g]) {
            put(tree.path, n, ODD_CONTENTS[g]);
            names.insert(n);
          }
        const report groups = written_report(tree.path, tmp.path, {"n"});
        ASSERT_EQ(groups.size(), ODD_GROUPS.size());
        for (const report_group& g : groups) {
          const std::string contents = read_file(tree.at(g.files[0]));
          const size_t k = size_t(std::find(ODD_CONTENTS.begin(), ODD_CONTENTS.end(), contents) - ODD_CONTENTS.begin());
          ASSERT_LT(k, ODD_GROUPS.size());
          EXPECT_EQ(std::set<std::string>(g.files.begin(), g.files.end()),
                    std::set<std::string>(ODD_GROUPS[k].begin(), ODD_GROUPS[k].end()));
        }
        const std::string as_written = report_in(style, groups);
        const std::string other_style = report_in(style == ZERO ? JSON : ZERO, groups);
        write_file(reports.at("r"), as_written);
        const run_result again = sorv_in(tree.path, tmp.path, {style_name(style), "--from=" + reports.at("r")});
        EXPECT_EQ(again.out, as_written);
        const run_result crossed =
            sorv_in(tree.path, tmp.path, {style == ZERO ? "--json" : "-0", "--from=" + reports.at("r")});
        EXPECT_EQ(crossed.out, other_style);

        report edited = groups;
        if (reversed)
          for (report_group& g : edited) std::reverse(g.files.begin(), g.files.end());
        std::string bytes = report_in(style, edited);
        if (style == JSON && !reversed) {
          // The account of a dry run in --json, "actions" and all.
          write_file(reports.at("r"), bytes);
          const run_result dry =
              sorv_in(tree.path, tmp.path, {"--json", m->act->option, "--dry-run", "--from=" + reports.at("r")});
          EXPECT_EQ(dry.status, 0);
          EXPECT_NE(dry.out.find("\"actions\": ["), std::string::npos);
          bytes = dry.out;
        }
        write_file(reports.at("r"), bytes);
        for (size_t g = 0; g < ODD_GROUPS.size(); g++)
          for (const std::string& n : ODD_GROUPS[g])
            for (const std::string& wrong : misreadings(n))
              if (!names.count(wrong) && access(tree.at(wrong).c_str(), F_OK) != 0)
                put(tree.path, wrong, ODD_CONTENTS[g]);

        account_groups rows;
        for (const report_group& g : edited) {
          rows.push_back({{g.files[0], "kept"}});
          for (size_t k = 1; k < g.files.size(); k++) rows.back().push_back({g.files[k], "done"});
        }
        const tree_state before = take_tree_state(tree.path);
        const run_result r = sorv_in(tree.path, tmp.path, {m->act->option, "--from=" + reports.at("r")});
        const tree_state after = take_tree_state(tree.path);
        EXPECT_EQ(r.out, account(*m->act, rows, false));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        expect_outcome(*m, rows, before, after);
      }
    }
  }
}

// ---- The keep rule and the reference files a --json report records ----

const int64_t T = 1700000000;

// Five files alike whose first, last, newest, oldest and shortest (in the
// edited order below) are five different files.
struct rule_file {
  const char* name;
  int mtime;  // seconds after T
};
const std::vector<rule_file> RULE_FILES = {
    {"g/alpha1", 4}, {"g/b", 2}, {"g/gamma", 9}, {"g/delta12", 1}, {"g/eps1", 5}};
const std::map<std::string, std::string> KEPT_BY = {
    {"first", "g/alpha1"}, {"last", "g/eps1"}, {"newest", "g/gamma"}, {"oldest", "g/delta12"}, {"shortest", "g/b"}};

std::string dry_remove_account(const std::vector<std::string>& order, const std::string& kept) {
  std::string out = "---\n\tkept " + kept + "\n";
  for (const std::string& n : order)
    if (n != kept) out += "\twould remove " + n + "\n";
  return out + "---\n";
}

// The report made with --keep=RULE records the rule; read back after its
// files were put in another order, it keeps the file the rule chooses
// now, and a --keep on the command line wins. A -0 report records no
// rule: its first member is kept unless the command line says otherwise.
TEST(FromRecordedRule, KeepRuleHonouredAndOverridden) {
  scratch_dir tree, tmp, reports;
  std::vector<std::string> order;
  for (const rule_file& f : RULE_FILES) {
    put(tree.path, f.name, ALPHA);
    set_mtime_ns(tree.at(f.name), (T + f.mtime) * 1000000000);
    order.push_back(f.name);
  }
  const tree_state before = take_tree_state(tree.path);
  for (const auto& [recorded, recorded_kept] : KEPT_BY) {
    SCOPED_TRACE("made with --keep=" + recorded);
    const report groups = written_report(tree.path, tmp.path, {"--keep=" + recorded, "g"}, recorded);
    ASSERT_EQ(groups.size(), 1u);
    // First and last go by the walk's order, the others by the files.
    if (recorded != "first" && recorded != "last") {
      EXPECT_EQ(groups[0].files[0], recorded_kept);
    }
    const report edited = {{16, order, {}}};
    for (report_style style : {JSON, ZERO}) {
      write_file(reports.at("r"), report_in(style, edited, recorded));
      for (const std::string& given : std::vector<std::string>{"", "first", "last", "newest", "oldest", "shortest"}) {
        SCOPED_TRACE(std::string(style_name(style)) + ", --keep=" + given);
        std::vector<std::string> args = {"--remove", "--dry-run", "--from=" + reports.at("r")};
        if (!given.empty()) args.push_back("--keep=" + given);
        const run_result r = sorv_in(tree.path, tmp.path, args);
        const std::string kept = !given.empty()  ? KEPT_BY.at(given)
                                 : style == JSON ? recorded_kept
                                                 : KEPT_BY.at("first");
        EXPECT_EQ(r.out, dry_remove_account(order, kept));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
      }
    }
  }
  expect_untouched(before, take_tree_state(tree.path));

  // Acted on: only the file the recorded rule chooses is left.
  write_file(reports.at("r"), json_report({{16, order, {}}}, "oldest"));
  const run_result r = sorv_in(tree.path, tmp.path, {"--remove", "--from=" + reports.at("r")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const tree_state after = take_tree_state(tree.path);
  for (const std::string& n : order) EXPECT_EQ(after.count(n), n == "g/delta12" ? 1u : 0u) << n;
}

// A report made with --reference records each group's reference files;
// read back with the references moved last among the files, they are
// still what is kept and never acted on, the rule choosing among them (a
// rule on the command line too). A reference named under "references"
// alone leaves its group with nothing to keep. A report that recorded
// none takes the references of the command line.
TEST(FromRecordedReferences, ReferencesHonoured) {
  scratch_dir tree, tmp, reports;
  for (const char* n : {"ref/r1", "ref/r1b", "d/x1", "d/x2"}) put(tree.path, n, ALPHA);
  for (const char* n : {"ref/r2", "d/y1"}) put(tree.path, n, BETA);
  for (const char* n : {"d/z1", "d/z2"}) put(tree.path, n, GAMMA);
  set_mtime_ns(tree.at("ref/r1"), (T + 1) * 1000000000);
  set_mtime_ns(tree.at("ref/r1b"), (T + 2) * 1000000000);

  const report groups = written_report(tree.path, tmp.path, {"--reference=ref", "d"}, "first", "",
                                       [](const std::string& n) { return n.rfind("ref/", 0) == 0; });
  ASSERT_EQ(groups.size(), 2u);  // gamma has no reference file
  std::map<std::string, report_group> by;
  for (const report_group& g : groups) {
    const bool alpha = read_file(tree.at(g.files[0])) == ALPHA;
    const std::set<std::string> refs =
        alpha ? std::set<std::string>{"ref/r1", "ref/r1b"} : std::set<std::string>{"ref/r2"};
    EXPECT_EQ(std::set<std::string>(g.references.begin(), g.references.end()), refs);
    by[alpha ? "alpha" : "beta"] = g;
  }
  ASSERT_EQ(by.size(), 2u);
  const report moved = {{16, {"d/x1", "ref/r1", "d/x2", "ref/r1b"}, by["alpha"].references},
                        {16, {"d/y1", "ref/r2"}, {"ref/r2"}}};
  struct ref_case {
    std::string report_bytes;
    std::vector<std::string> given;  // more of the command line
    std::string account;
  };
  // The kept file first, the other reference files after it, then the
  // rest, each in report order.
  const std::string r1_kept =
      "---\n\tkept ref/r1\n\tleft ref/r1b: reference\n\twould remove d/x1\n\twould remove d/x2\n";
  const std::string r1b_kept =
      "---\n\tkept ref/r1b\n\tleft ref/r1: reference\n\twould remove d/x1\n\twould remove d/x2\n";
  const std::string beta = "---\n\tkept ref/r2\n\twould remove d/y1\n";
  const std::vector<ref_case> cases = {
      {json_report(moved, "first"), {}, r1_kept + beta + "---\n"},
      {json_report(moved, "newest"), {}, r1b_kept + beta + "---\n"},
      {json_report(moved, "newest"), {"--keep=oldest"}, r1_kept + beta + "---\n"},
      // The beta group's reference named under "references" alone.
      {json_report({moved[0], {16, {"d/y1", "d/y2"}, {"ref/r2"}}}, "first"), {}, r1_kept + "---\n"},
      // Recorded nowhere: the command line's references.
      {zero_report(moved), {"--reference=ref"}, r1_kept + beta + "---\n"},
      {json_report({{16, moved[0].files, {}}, {16, moved[1].files, {}}}),
       {"--reference=ref/r1b", "--reference=ref/r2"},
       "---\n\tkept ref/r1b\n\twould remove d/x1\n\twould remove ref/r1\n\twould remove d/x2\n" + beta + "---\n"},
  };
  put(tree.path, "d/y2", BETA);
  for (const ref_case& c : cases) {
    SCOPED_TRACE(c.report_bytes);
    write_file(reports.at("r"), c.report_bytes);
    std::vector<std::string> args = {"--remove", "--dry-run", "--from=" + reports.at("r")};
    args.insert(args.end(), c.given.begin(), c.given.end());
    const run_result r = sorv_in(tree.path, tmp.path, args);
    EXPECT_EQ(r.out, c.account);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  // Acted on: the references stay, the other members go.
  write_file(reports.at("r"), json_report(moved, "first"));
  const tree_state ready = take_tree_state(tree.path);
  const run_result r = sorv_in(tree.path, tmp.path, {"--remove", "--from=" + reports.at("r")});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const tree_state after = take_tree_state(tree.path);
  for (const char* gone : {"d/x1", "d/x2", "d/y1"}) EXPECT_EQ(after.count(gone), 0u) << gone;
  for (const char* stays : {"ref/r1", "ref/r1b", "ref/r2", "d/y2", "d/z1", "d/z2"}) {
    ASSERT_EQ(after.count(stays), 1u) << stays;
    EXPECT_TRUE(unchanged(ready.at(stays), after.at(stays))) << stays;
  }
}

// ---- A report brought up to date ----

// Without an action a group partly changed comes out as the members that
// still hold the same bytes as one another, each such set a group of its
// own in report order, the members that changed alike a group too; a
// member changed alone, grown or gone is dropped, and so is a group left
// with one member. In every style.
TEST(FromRefresh, PartlyChangedGroups) {
  scratch_dir tree, tmp, reports;
  for (const char* n : {"m/1", "m/2", "m/3", "m/4", "m/5", "m/6"}) put(tree.path, n, ALPHA);
  for (const char* n : {"n/1", "n/2", "n/3"}) put(tree.path, n, BETA);
  for (const char* n : {"p/1", "p/2"}) put(tree.path, n, GAMMA);
  for (const char* n : {"q/1", "q/2"}) put(tree.path, n, OTHER);
  const report written = written_report(tree.path, tmp.path, {"m", "n", "p", "q"});
  ASSERT_EQ(written.size(), 4u);
  // The groups in a fixed member order, kept in the report's group order.
  const std::map<std::string, std::vector<std::string>> fixed = {{ALPHA, {"m/1", "m/2", "m/3", "m/4", "m/5", "m/6"}},
                                                                 {BETA, {"n/1", "n/2", "n/3"}},
                                                                 {GAMMA, {"p/1", "p/2"}},
                                                                 {OTHER, {"q/1", "q/2"}}};
  report edited;
  for (const report_group& g : written) edited.push_back({16, fixed.at(read_file(tree.at(g.files[0]))), {}});
  write_file(tree.at("m/2"), "changed alike!!\n");
  write_file(tree.at("m/5"), "changed alike!!\n");
  write_file(tree.at("m/4"), ALPHA + "grown\n");
  ASSERT_EQ(unlink(tree.at("m/6").c_str()), 0);
  write_file(tree.at("n/1"), "changed alone!!\n");
  write_file(tree.at("p/2"), "changed alone!!\n");
  const std::map<std::string, std::vector<std::vector<std::string>>> holding = {
      {"m/1", {{"m/1", "m/3"}, {"m/2", "m/5"}}}, {"n/1", {{"n/2", "n/3"}}}, {"p/1", {}}, {"q/1", {{"q/1", "q/2"}}}};
  report still;
  for (const report_group& g : edited)
    for (const auto& files : holding.at(g.files[0])) still.push_back({16, files, {}});
  std::vector<std::vector<std::string>> still_names;
  for (const report_group& g : still) still_names.push_back(g.files);

  const tree_state before = take_tree_state(tree.path);
  for (report_style style : {ZERO, JSON}) {
    write_file(reports.at("r"), report_in(style, edited));
    const std::vector<std::pair<std::string, std::string>> outputs = {
        {"", vertical(still_names)}, {"-0", zero_report(still)}, {"--json", json_report(still)}};
    for (const auto& [option, expected] : outputs) {
      SCOPED_TRACE(std::string(style_name(style)) + " report, output " + option);
      std::vector<std::string> args = {"--from=" + reports.at("r")};
      if (!option.empty()) args.push_back(option);
      const run_result r = sorv_in(tree.path, tmp.path, args);
      EXPECT_EQ(r.out, expected);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    }
  }
  expect_untouched(before, take_tree_state(tree.path));
}

// ---- From standard input ----

// --from=- reads the report from standard input, a file or a pipe, told
// apart by content; a report that does not parse is said as "-".
TEST(FromStandardInput, FileAndPipe) {
  for (report_style style : {ZERO, JSON}) {
    for (bool pipe : {false, true}) {
      SCOPED_TRACE(std::string(style_name(style)) + (pipe ? ", a pipe" : ", a file"));
      scratch_dir tree, tmp, reports;
      make_edit_tree(tree.path);
      const report groups = written_report(tree.path, tmp.path, {"a", "b", "c"});
      const std::string bytes = report_in(style, groups);
      write_file(reports.at("r"), bytes);
      account_groups rows;
      for (const report_group& g : groups) {
        rows.push_back({{g.files[0], "kept"}});
        for (size_t k = 1; k < g.files.size(); k++) rows.back().push_back({g.files[k], "done"});
      }
      const auto run = [&](const std::vector<std::string>& args, const std::string& input) {
        if (pipe) return sorv_in(tree.path, tmp.path, args, input);
        write_file(reports.at("in"), input);
        return sorv_in(tree.path, tmp.path, args, "", reports.at("in"));
      };
      const tree_state start = take_tree_state(tree.path);
      const run_result damaged = run({"--remove", "--from=-"}, bytes.substr(0, bytes.size() - 3));
      EXPECT_EQ(damaged.status, 1);
      EXPECT_EQ(damaged.out, "");
      EXPECT_EQ(damaged.err.rfind("cannot use report -: ", 0), 0u) << damaged.err;
      EXPECT_EQ(std::count(damaged.err.begin(), damaged.err.end(), '\n'), 1);
      expect_untouched(start, take_tree_state(tree.path));

      const run_result again = run({style_name(style), "--from=-"}, bytes);
      EXPECT_EQ(again.out, bytes);
      EXPECT_EQ(again.status, 0);
      const tree_state before = take_tree_state(tree.path);
      const run_result r = run({"--remove", "--from=-"}, bytes);
      EXPECT_EQ(r.out, account(REMOVE, rows, false));
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
      expect_outcome(MODES[1], rows, before, take_tree_state(tree.path));
    }
  }
}

// ---- Folders reached through symbolic links ----

// The tree's groups: keep/k1 with photos/p1 and photos/p2, keep/k2 with
// deep/a/b/q1, and keep/k3 with keep/k4. A victim outside holds files of
// the same bytes where photos/ and deep/a/ would lead once swapped.
struct swap_tree {
  scratch_dir tree, victim, tmp, reports;
  swap_tree() {
    for (const char* n : {"keep/k1", "photos/p1", "photos/p2"}) put(tree.path, n, ALPHA);
    for (const char* n : {"keep/k2", "deep/a/b/q1"}) put(tree.path, n, BETA);
    for (const char* n : {"keep/k3", "keep/k4"}) put(tree.path, n, GAMMA);
    for (const char* n : {"p1", "p2"}) put(victim.path, n, ALPHA);
    put(victim.path, "b/q1", BETA);
  }
};

// A folder of the tree swapped for a link to the victim after the report
// was written: the members reached through it are left as changed under
// every action (and dropped without one), the victim does not change, the
// tree loses nothing; the group not reached through it is acted on. The
// report names the members relative to the current folder or by full
// paths.
TEST(FromSwappedFolder, MemberLeftAsChanged) {
  for (bool full : {false, true}) {
    for (report_style style : {ZERO, JSON}) {
      for (const run_mode& m : MODES) {
        SCOPED_TRACE(std::string(full ? "full names, " : "relative names, ") + style_name(style) + ", " + m.label);
        swap_tree t;
        const std::string prefix = full ? t.tree.path + "/" : "";
        std::vector<std::string> list;
        for (const char* n : {"keep/k1", "photos/p1", "photos/p2", "keep/k2", "deep/a/b/q1", "keep/k3", "keep/k4"})
          list.push_back(prefix + n);
        const report groups = written_report(t.tree.path, t.tmp.path, {}, "", lines(list));
        ASSERT_EQ(groups.size(), 3u);
        write_file(t.reports.at("r"), report_in(style, groups));
        ASSERT_EQ(rename(t.tree.at("photos").c_str(), t.tree.at("photos.away").c_str()), 0);
        ASSERT_EQ(symlink(t.victim.path.c_str(), t.tree.at("photos").c_str()), 0);
        ASSERT_EQ(rename(t.tree.at("deep/a").c_str(), t.tree.at("deep/a.away").c_str()), 0);
        ASSERT_EQ(symlink(t.victim.path.c_str(), t.tree.at("deep/a").c_str()), 0);

        account_groups rows, relative;
        std::vector<std::vector<std::string>> holding;
        for (const report_group& g : groups) {
          ASSERT_EQ(g.files[0].compare(prefix.size(), 5, "keep/"), 0) << g.files[0];
          rows.push_back({});
          relative.push_back({});
          holding.push_back({});
          for (size_t k = 0; k < g.files.size(); k++) {
            const std::string name = g.files[k].substr(prefix.size());
            const bool swapped = name.rfind("keep/", 0) != 0;
            const std::string what = k == 0 ? "kept" : swapped ? CHANGED : "done";
            rows.back().push_back({g.files[k], what});
            relative.back().push_back({name, what});
            if (!swapped) holding.back().push_back(g.files[k]);
          }
          if (holding.back().size() < 2) holding.pop_back();
        }
        std::vector<std::string> args = mode_args(m);
        if (m.act == nullptr) args.push_back(style_name(style));
        args.push_back("--from=" + t.reports.at("r"));
        const tree_state victim_before = take_tree_state(t.victim.path), before = take_tree_state(t.tree.path);
        const run_result r = sorv_in(t.tree.path, t.tmp.path, args);
        expect_untouched(victim_before, take_tree_state(t.victim.path));
        expect_outcome(m, relative, before, take_tree_state(t.tree.path));
        if (m.act == nullptr) {
          report still;
          for (const auto& files : holding) still.push_back({16, files, {}});
          EXPECT_EQ(r.out, report_in(style, still));
          EXPECT_EQ(r.err, "");
          EXPECT_EQ(r.status, 0);
        } else {
          EXPECT_EQ(r.out, account(*m.act, rows, m.dry));
          EXPECT_EQ(r.err, shortfalls(*m.act, rows));
          EXPECT_EQ(r.status, 1);
        }
      }
    }
  }
}

// Empty members reached through the swapped folder are no group that
// still holds either: a refresh that printed them would hand the next run
// a report newer than the link, whose action then follows it.
TEST(FromSwappedFolder, EmptyMembersDroppedWithoutAnAction) {
  swap_tree t;
  put(t.tree.path, "photos/e1", "");
  put(t.tree.path, "photos/e2", "");
  put(t.victim.path, "e1", "");
  put(t.victim.path, "e2", "");
  const report groups = written_report(t.tree.path, t.tmp.path, {}, "", lines({"photos/e1", "photos/e2"}));
  ASSERT_EQ(groups.size(), 1u);
  write_file(t.reports.at("r"), zero_report(groups));
  ASSERT_EQ(rename(t.tree.at("photos").c_str(), t.tree.at("photos.away").c_str()), 0);
  ASSERT_EQ(symlink(t.victim.path.c_str(), t.tree.at("photos").c_str()), 0);
  const tree_state victim_before = take_tree_state(t.victim.path);
  const run_result refreshed = sorv_in(t.tree.path, t.tmp.path, {"-0", "--from=" + t.reports.at("r")});
  EXPECT_EQ(refreshed.out, "");
  EXPECT_EQ(refreshed.status, 0);
  // What the next run makes of the refreshed report, written later.
  write_file(t.reports.at("r2"), refreshed.out);
  set_mtime_ns(t.reports.at("r2"), ctime_ns(t.tree.at("photos")) + 1000000000);
  sorv_in(t.tree.path, t.tmp.path, {"--remove", "--from=" + t.reports.at("r2")});
  expect_untouched(victim_before, take_tree_state(t.victim.path));
}

// A folder reached through a link that is older than the report (its
// ctime before the report's mtime) is followed, as when the report names
// files through a linked folder; a link stamped the very moment the
// report was written, or later, is not (the clock's tick cannot tell
// which came first). Read from standard input, a pipe is written when
// the run starts, so a link made before it is followed; a file keeps its
// mtime.
TEST(FromLinkedFolder, OlderLinksFollowed) {
  struct link_case {
    const char* what;
    int64_t report_after_link_ns;  // the report's mtime less the link's ctime
    int input;                     // 0: --from=FILE, 1: --from=- from the file, 2: from a pipe
    bool followed;
    bool relative = false;  // the link's target relative to the link's folder
  };
  const link_case cases[] = {
      {"a link older than the report", 1000000000, 0, true},
      {"a link older than the report, its target relative", 1000000000, 0, true, true},
      {"a link stamped with the report's moment", 0, 0, false},
      {"a link newer than the report", -1000000000, 0, false},
      {"a link newer than the report, on standard input", -1000000000, 1, false},
      {"a link made before the run, the report through a pipe", -1000000000, 2, true},
  };
  for (const link_case& c : cases) {
    for (report_style style : {ZERO, JSON}) {
      for (const run_mode& m : MODES) {
        SCOPED_TRACE(std::string(c.what) + ", " + style_name(style) + ", " + m.label);
        scratch_dir tree, elsewhere, tmp, reports;
        put(tree.path, "own/m1", ALPHA);
        put(elsewhere.path, "m2", ALPHA);
        put(elsewhere.path, "m3", ALPHA);
        put(elsewhere.path, "other", BETA);
        const std::string target =
            c.relative ? "../" + elsewhere.path.substr(elsewhere.path.rfind('/') + 1) : elsewhere.path;
        ASSERT_EQ(symlink(target.c_str(), tree.at("linked").c_str()), 0);
        // The operand that is a link is followed: the report names the
        // files through it.
        const report groups = written_report(tree.path, tmp.path, {"own", "linked"});
        ASSERT_EQ(groups.size(), 1u);
        ASSERT_EQ(groups[0].files.size(), 3u);
        ASSERT_EQ(groups[0].files[0], "own/m1");
        write_file(reports.at("r"), report_in(style, groups));
        set_mtime_ns(reports.at("r"), ctime_ns(tree.at("linked")) + c.report_after_link_ns);

        const std::string how = c.followed ? "done" : CHANGED;
        account_groups rows = {{{"own/m1", "kept"}}}, full = {{{tree.at("own/m1"), "kept"}}};
        for (size_t k = 1; k < 3; k++) {
          const std::string& name = groups[0].files[k];
          ASSERT_EQ(name.rfind("linked/", 0), 0u) << name;
          rows[0].push_back({name, how});
          full[0].push_back({elsewhere.at(name.substr(7)), how});  // the same file by its full path
        }
        std::vector<std::string> args = mode_args(m);
        if (m.act == nullptr) args.push_back(style_name(style));
        args.push_back(c.input == 0 ? "--from=" + reports.at("r") : "--from=-");
        const tree_state before = take_full_state({tree.path, elsewhere.path});
        const run_result r = c.input == 2 ? sorv_in(tree.path, tmp.path, args, read_file(reports.at("r")))
                                          : sorv_in(tree.path, tmp.path, args, "", c.input == 1 ? reports.at("r") : "");
        const tree_state after = take_full_state({tree.path, elsewhere.path});
        if (m.act == nullptr) {
          EXPECT_EQ(r.out, report_in(style, c.followed ? groups : report{}));
          EXPECT_EQ(r.err, "");
          EXPECT_EQ(r.status, 0);
        } else {
          const std::string err = shortfalls(*m.act, rows);
          EXPECT_EQ(r.out, account(*m.act, rows, m.dry));
          EXPECT_EQ(r.err, err);
          EXPECT_EQ(r.status, err.empty() ? 0 : 1);
        }
        expect_outcome(m, full, before, after);
      }
    }
  }
}

}  // namespace
