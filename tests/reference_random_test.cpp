// The reference rule against a model, over random trees: random folders
// and files with random duplicates, hard links and links, random
// reference folders and files, and every path spelled at random (./,
// a/../a, a link to a folder, the absolute name), listed on standard input
// or walked as operands. For each tree the test works out, from the
// files themselves, which names a run lists and which of them are
// reference files (their file found in a reference's walk, or their
// folder lying under a reference folder), and checks:
// - without --reference, over the same list, the groups are the names of
//   equal contents, in list order;
// - with --reference the groups are exactly those that hold a reference
//   file and another, reference files first, the first of them that is
//   no link kept and put first; -m counts what is reported;
// - a dry run of --remove or --link says what would be done and changes
//   nothing; the run does what its account says, no reference file
//   changes (but for the names --link adds to a kept one) and no content
//   is lost.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "support/tree_state.h"

namespace {

struct file_key {
  uint64_t dev = 0, ino = 0;
  bool operator<(const file_key& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
  bool operator==(const file_key& o) const { return dev == o.dev && ino == o.ino; }
};

bool id_of(const std::string& path, file_key* id) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *id = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
  return true;
}

std::string dir_part(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_part(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A tree made at random under `root`: real folders, regular files (hard
// links among them), links to files, and at the top a link to each folder.
struct random_tree {
  std::string root;
  std::vector<std::string> dirs;   // under root, without the root itself
  std::vector<std::string> files;  // regular files
  std::vector<std::string> links;  // links to files
  std::map<std::string, std::string> target_of;  // a link to a file -> that file
  std::map<std::string, std::string> dir_link;  // folder -> the link to it at the top
};

std::string under(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

int depth_of(const std::string& dir) { return dir.empty() ? 0 : int(std::count(dir.begin(), dir.end(), '/')) + 1; }

random_tree make_tree(const std::string& root, std::mt19937& rng) {
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  random_tree t;
  t.root = root;
  const int dir_count = 3 + int(pick(5));
  for (int i = 0; i < dir_count; i++) {
    std::vector<std::string> parents = {""};
    for (const std::string& d : t.dirs)
      if (depth_of(d) < 3) parents.push_back(d);
    const std::string d = under(parents[pick(parents.size())], "d" + std::to_string(i));
    make_dir(root + "/" + d);
    t.dirs.push_back(d);
  }
  std::vector<std::string> all_dirs = t.dirs;
  all_dirs.push_back("");
  // Contents of a few sizes, some of one size, so that some files of a
  // size differ.
  std::vector<std::string> contents;
  const int content_count = 3 + int(pick(4));
  for (int i = 0; i < content_count; i++) contents.push_back(pattern(40 + 13 * size_t(i % 3), unsigned(rng())));
  std::map<std::string, std::string> content_of;
  const int file_count = 8 + int(pick(13));
  for (int i = 0; i < file_count; i++) {
    const std::string f = under(all_dirs[pick(all_dirs.size())], "f" + std::to_string(i));
    content_of[f] = contents[pick(contents.size())];
    write_file(root + "/" + f, content_of[f]);
    t.files.push_back(f);
  }
  const int hard_links = int(pick(4));
  for (int i = 0; i < hard_links; i++) {
    const std::string from = t.files[pick(t.files.size())];
    const std::string to = under(all_dirs[pick(all_dirs.size())], "h" + std::to_string(i));
    EXPECT_EQ(link((root + "/" + from).c_str(), (root + "/" + to).c_str()), 0);
    content_of[to] = content_of[from];
    t.files.push_back(to);
  }
  // A link to a file has a regular file of the same contents beside it,
  // so that a group holding a link that is a reference file holds a
  // reference file that can be kept too.
  const int file_links = int(pick(5));
  for (int i = 0; i < file_links; i++) {
    const std::string target = t.files[pick(t.files.size())];
    const std::string dir = all_dirs[pick(all_dirs.size())];
    bool copy_here = false;
    for (const std::string& f : t.files)
      if (dir_part(f) == (dir.empty() ? "." : dir) && content_of[f] == content_of[target]) copy_here = true;
    if (!copy_here) {
      const std::string copy = under(dir, "c" + std::to_string(i));
      write_file(root + "/" + copy, content_of[target]);
      content_of[copy] = content_of[target];
      t.files.push_back(copy);
    }
    const std::string name = under(dir, "s" + std::to_string(i));
    std::string up;
    for (int k = 0; k < depth_of(dir); k++) up += "../";
    const std::string to = pick(2) ? up + target : root + "/" + target;
    EXPECT_EQ(symlink(to.c_str(), (root + "/" + name).c_str()), 0);
    t.links.push_back(name);
    t.target_of[name] = target;
  }
  for (size_t i = 0; i < t.dirs.size(); i++) {
    const std::string name = "L" + std::to_string(i);
    EXPECT_EQ(symlink(t.dirs[i].c_str(), (root + "/" + name).c_str()), 0);
    t.dir_link[t.dirs[i]] = name;
  }
  return t;
}

// `path` (a folder or a file under the root, "" for the root) spelled at
// random: as it is, "./path", through "a/../a" at one of its folders,
// through the link to one of its folders, or by its absolute name.
std::string spell(const random_tree& t, const std::string& path, bool is_dir, std::mt19937& rng) {
  std::vector<std::string> prefixes;  // its folders, outermost first
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    prefixes.push_back(path.substr(0, slash));
  if (is_dir && !path.empty()) prefixes.push_back(path);
  std::string spelled = path.empty() ? "." : path;
  switch (rng() % 5) {
    case 1:
      spelled = "./" + spelled;
      break;
    case 2:
      if (!prefixes.empty()) {
        const std::string& p = prefixes[rng() % prefixes.size()];
        spelled = p + "/../" + base_part(p) + path.substr(p.size());
      }
      break;
    case 3:
      if (!prefixes.empty()) {
        const std::string& p = prefixes[rng() % prefixes.size()];
        spelled = t.dir_link.at(p) + path.substr(p.size());
        if (rng() % 3 == 0) spelled = "./" + spelled;
      }
      break;
    case 4:
      spelled = path.empty() ? t.root : t.root + "/" + path;
      break;
    default:
      break;
  }
  return spelled;
}

// One name a run lists, as the model sees it.
struct listed {
  std::string shown;  // as listed and reported
  std::string key;    // its path under the root, folders resolved
  file_key file;      // its file's (a link's target's)
  file_key dir;       // its folder's
  bool link = false;
  bool reference = false;
  std::string contents;
  uint64_t size = 0;
};

// What the references' walks found.
struct references {
  std::set<file_key> dirs, files;
  std::set<std::pair<file_key, file_key>> found;  // (file, folder)
  std::vector<listed> names;                      // in walk order
};

listed listed_name(const random_tree& t, const std::string& shown) {
  listed l;
  l.shown = shown;
  const std::string full = shown[0] == '/' ? shown : t.root + "/" + shown;
  EXPECT_TRUE(id_of(full, &l.file)) << full;
  EXPECT_TRUE(id_of(dir_part(full), &l.dir)) << full;
  struct stat st;
  l.link = lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  char* real = realpath(dir_part(full).c_str(), nullptr);
  EXPECT_NE(real, nullptr) << full;
  const std::string dir = real ? real : "";
  free(real);
  std::string root_real;
  if (char* r = realpath(t.root.c_str(), nullptr)) root_real = r, free(r);
  l.key = dir == root_real ? base_part(full) : dir.substr(root_real.size() + 1) + "/" + base_part(full);
  l.contents = read_file(full);
  l.size = l.contents.size();
  return l;
}

// A reference folder's walk: every folder under it (itself included),
// and each regular file there in walk order, with its folder.
void walk_reference_dir(const random_tree& t, const std::string& spelled, references* refs) {
  const std::string full = spelled[0] == '/' ? spelled : t.root + "/" + spelled;
  std::function<void(const std::string&)> folders = [&](const std::string& dir) {
    file_key id;
    if (id_of(dir, &id)) refs->dirs.insert(id);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> entries;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") entries.push_back(n);
    }
    closedir(d);
    for (const std::string& n : entries) {
      struct stat st;
      if (lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) folders(dir + "/" + n);
    }
  };
  folders(full);
  for (const std::string& n : walk_order(full)) {
    listed l = listed_name(t, spelled + "/" + n);
    l.reference = true;
    refs->files.insert(l.file);
    refs->found.insert({l.file, l.dir});
    refs->names.push_back(l);
  }
}

// Whether the folder of `l` or one above it is a reference folder.
bool dir_under_reference(const random_tree& t, const listed& l, const references& refs) {
  const std::string full = l.shown[0] == '/' ? l.shown : t.root + "/" + l.shown;
  char* real = realpath(dir_part(full).c_str(), nullptr);
  if (real == nullptr) return false;
  std::string dir = real;
  free(real);
  for (;;) {
    file_key id;
    if (id_of(dir, &id) && refs.dirs.count(id)) return true;
    if (dir == "/") return false;
    dir = dir_part(dir);
  }
}

// The names an operand's walk lists: a file, or the regular files of a
// folder, passing over the reference folders.
void walk_operand(const random_tree& t, const std::string& operand, const references& refs,
                  std::vector<std::string>* names) {
  const std::string full = operand[0] == '/' ? operand : t.root + "/" + operand;
  struct stat st;
  ASSERT_EQ(stat(full.c_str(), &st), 0) << full;
  if (S_ISREG(st.st_mode)) {
    names->push_back(operand);
    return;
  }
  std::function<void(const std::string&)> walk = [&](const std::string& d) {
    file_key id;
    if (!id_of(d.empty() ? full : full + "/" + d, &id) || refs.dirs.count(id)) return;
    DIR* dir = opendir((d.empty() ? full : full + "/" + d).c_str());
    if (dir == nullptr) return;
    std::vector<std::string> entries;
    while (dirent* e = readdir(dir)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") entries.push_back(n);
    }
    closedir(dir);
    for (const std::string& n : entries) {
      const std::string name = under(d, n);
      struct stat est;
      if (lstat((full + "/" + name).c_str(), &est) != 0) continue;
      if (S_ISREG(est.st_mode)) names->push_back(operand + "/" + name);
      else if (S_ISDIR(est.st_mode)) walk(name);
    }
  };
  walk("");
}

struct group {
  std::vector<listed> members;  // in report order
  std::vector<std::string> what;  // under an action: "kept", "reference", "done", or why left
};

std::string report_of(const std::vector<group>& groups) {
  std::string out;
  for (const group& g : groups) {
    out += "---\n";
    for (const listed& l : g.members) out += "\t" + l.shown + "\n";
  }
  return groups.empty() ? "" : out + "---\n";
}

std::string summary_of(const std::vector<group>& groups) {
  uint64_t files = 0, bytes = 0;
  for (const group& g : groups) files += g.members.size() - 1, bytes += (g.members.size() - 1) * g.members[0].size;
  return std::to_string(groups.size()) + " groups, " + std::to_string(files) + " duplicate files, " +
         std::to_string(bytes) + " bytes\n";
}

// The groups of equal contents among `names`, in the order of their
// first members, each in list order.
std::vector<group> groups_of(const std::vector<listed>& names) {
  std::vector<group> groups;
  std::map<std::string, size_t> index;
  for (const listed& l : names) {
    if (!index.count(l.contents)) index[l.contents] = groups.size(), groups.emplace_back();
    groups[index[l.contents]].members.push_back(l);
  }
  std::vector<group> kept;
  for (const group& g : groups)
    if (g.members.size() >= 2) kept.push_back(g);
  return kept;
}

// The groups reported with references: those that hold a reference file
// and another, the first reference file that is no link first, then the
// other reference files, then the rest, each part in list order; and what
// `action` does to each member.
std::vector<group> reference_groups(const std::vector<group>& plain, bool remove) {
  std::vector<group> out;
  for (const group& p : plain) {
    group g;
    long kept = -1;
    for (size_t i = 0; i < p.members.size(); i++)
      if (p.members[i].reference && !p.members[i].link && kept < 0) kept = long(i);
    bool others = false;
    for (const listed& l : p.members) others = others || !l.reference;
    if (kept < 0 || !others) {
      // A group whose reference members are all links is never made here.
      for (const listed& l : p.members) EXPECT_FALSE(l.reference && others) << "no file to keep for " << l.shown;
      continue;
    }
    g.members.push_back(p.members[size_t(kept)]);
    g.what.push_back("kept");
    for (size_t i = 0; i < p.members.size(); i++)
      if (p.members[i].reference && long(i) != kept) g.members.push_back(p.members[i]), g.what.push_back("reference");
    std::set<file_key> done = {g.members[0].file}, targets;
    for (const listed& l : p.members)
      if (l.link) targets.insert(l.file);
    for (const listed& l : p.members) {
      if (l.reference) continue;
      g.members.push_back(l);
      if (l.link) g.what.push_back(l.file == g.members[0].file ? "same file" : "symbolic link");
      else if (!done.insert(l.file).second) g.what.push_back("same file");
      else g.what.push_back(remove && targets.count(l.file) ? "linked from the group" : "done");
    }
    out.push_back(g);
  }
  return out;
}

std::string account_of(const std::vector<group>& groups, const std::string& done_word) {
  std::string out;
  for (const group& g : groups) {
    out += "---\n";
    for (size_t i = 0; i < g.members.size(); i++) {
      const std::string& w = g.what[i];
      if (w == "kept") out += "\tkept " + g.members[i].shown + "\n";
      else if (w == "done") out += "\t" + done_word + " " + g.members[i].shown + "\n";
      else out += "\tleft " + g.members[i].shown + ": " + w + "\n";
    }
  }
  return groups.empty() ? "" : out + "---\n";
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

std::string shown_line(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += a + " ";
  return s;
}

void check_one_tree(unsigned seed) {
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  scratch_dir home, tmp;
  const random_tree t = make_tree(home.path, rng);

  // The references: folders none of which holds another, and files in
  // none of them.
  std::vector<std::string> ref_dirs, ref_files;
  std::vector<std::string> dirs = t.dirs;
  std::shuffle(dirs.begin(), dirs.end(), rng);
  auto inside = [](const std::string& path, const std::string& dir) {
    return path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0;
  };
  const size_t want_dirs = pick(3);
  for (const std::string& d : dirs) {
    if (ref_dirs.size() == want_dirs) break;
    bool overlaps = false;
    for (const std::string& r : ref_dirs) overlaps = overlaps || inside(d, r) || inside(r, d);
    if (!overlaps) ref_dirs.push_back(d);
  }
  const size_t want_files = ref_dirs.empty() ? 1 + pick(2) : pick(3);
  auto free_file = [&](const std::string& f) {
    bool overlaps = std::find(ref_files.begin(), ref_files.end(), f) != ref_files.end();
    for (const std::string& r : ref_dirs) overlaps = overlaps || inside(f, r);
    return !overlaps;
  };
  std::vector<std::pair<std::string, bool>> order;  // the references in the order given
  for (const std::string& d : ref_dirs) order.push_back({d, true});
  for (size_t i = 0; i < 4 * want_files && ref_files.size() < want_files; i++) {
    const std::string& f = t.files[pick(t.files.size())];
    if (free_file(f)) ref_files.push_back(f), order.push_back({f, false});
  }
  std::shuffle(order.begin(), order.end(), rng);
  // Now and then a link to a file as a reference, its file given after
  // it: the link is listed first, and never kept.
  if (!t.links.empty() && pick(3) == 0) {
    const std::string& l = t.links[pick(t.links.size())];
    const std::string& target = t.target_of.at(l);
    if (free_file(l) && free_file(target)) {
      ref_files.push_back(l);
      ref_files.push_back(target);
      const size_t at = pick(order.size() + 1);
      order.insert(order.begin() + long(at), {{l, false}, {target, false}});
    }
  }
  std::vector<std::string> reference_args;
  references refs;
  for (const auto& [path, is_dir] : order) {
    const std::string spelled = spell(t, path, is_dir, rng);
    reference_args.push_back("--reference=" + spelled);
    if (is_dir) {
      walk_reference_dir(t, spelled, &refs);
    } else {
      listed l = listed_name(t, spelled);
      l.reference = true;
      refs.files.insert(l.file);
      refs.found.insert({l.file, l.dir});
      refs.names.push_back(l);
    }
  }

  // The others: a list of names, or operands.
  const bool on_stdin = pick(2) == 0;
  std::vector<std::string> operands, other_names;
  std::string input;
  if (on_stdin) {
    std::vector<std::string> candidates = t.files;
    candidates.insert(candidates.end(), t.links.begin(), t.links.end());
    for (const std::string& c : candidates)
      if (pick(4) != 0) other_names.push_back(spell(t, c, false, rng));
    for (int i = 0; i < 3; i++) other_names.push_back(spell(t, candidates[pick(candidates.size())], false, rng));
    std::shuffle(other_names.begin(), other_names.end(), rng);
    for (const std::string& n : other_names) input += n + "\n";
  } else {
    const size_t count = 1 + pick(3);
    for (size_t i = 0; i < count; i++) {
      const size_t choice = pick(t.dirs.size() + t.files.size() + 2);
      if (choice < 2) operands.push_back(spell(t, "", true, rng));
      else if (choice < 2 + t.dirs.size()) operands.push_back(spell(t, t.dirs[choice - 2], true, rng));
      else operands.push_back(spell(t, t.files[choice - 2 - t.dirs.size()], false, rng));
    }
    for (const std::string& o : operands) walk_operand(t, o, refs, &other_names);
  }
  std::vector<listed> names = refs.names;
  for (const std::string& n : other_names) {
    listed l = listed_name(t, n);
    if (refs.found.count({l.file, l.dir})) continue;  // the same name, found again
    l.reference = refs.files.count(l.file) || dir_under_reference(t, l, refs);
    names.push_back(l);
  }

  std::string shown_references;
  for (const std::string& r : reference_args) shown_references += r + " ";
  SCOPED_TRACE("seed " + std::to_string(seed) + ": " + shown_references +
               (on_stdin ? "and a list:\n" + input : "and operands " + shown_line(operands)));

  // Without references, the same names as a list: the groups of equal
  // contents.
  std::string all;
  for (const listed& l : names) all += l.shown + "\n";
  const std::vector<group> plain = groups_of(names);
  run_result base = run_in(t.root, {}, all, tmp.path);
  EXPECT_EQ(base.out, report_of(plain));
  EXPECT_EQ(base.status, 0);

  auto args_with = [&](std::vector<std::string> options) {
    options.insert(options.end(), reference_args.begin(), reference_args.end());
    options.insert(options.end(), operands.begin(), operands.end());
    return options;
  };
  const bool remove = pick(2) == 0;
  const std::vector<group> reported = reference_groups(plain, remove);
  for (const group& g : reported) {
    bool reference = false, other = false;
    for (const listed& l : g.members) (l.reference ? reference : other) = true;
    EXPECT_TRUE(reference && other);
  }
  {
    const std::vector<std::string> args = args_with({});
    SCOPED_TRACE(shown_line(args));
    run_result r = run_in(t.root, args, input, tmp.path);
    ASSERT_EQ(r.signal, 0) << "ended by signal " << r.signal;
    EXPECT_EQ(r.out, report_of(reported));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    run_result m = run_in(t.root, args_with({"-m"}), input, tmp.path);
    ASSERT_EQ(m.signal, 0) << "-m ended by signal " << m.signal;
    EXPECT_EQ(m.out, summary_of(reported));
  }

  const tree_state before = take_tree_state(t.root);
  const char* action = remove ? "--remove" : "--link";
  {
    const std::vector<std::string> args = args_with({action, "--dry-run"});
    SCOPED_TRACE(shown_line(args));
    run_result r = run_in(t.root, args, input, tmp.path);
    ASSERT_EQ(r.signal, 0) << "ended by signal " << r.signal;
    EXPECT_EQ(r.out, account_of(reported, remove ? "would remove" : "would link"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const tree_state after = take_tree_state(t.root);
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [name, s] : before) EXPECT_TRUE(after.count(name) && unchanged(s, after.at(name))) << name;
  }
  if (pick(2) == 0) return;

  const std::vector<std::string> args = args_with({action});
  SCOPED_TRACE(shown_line(args));
  run_result r = run_in(t.root, args, input, tmp.path);
  ASSERT_EQ(r.signal, 0) << "ended by signal " << r.signal;
  EXPECT_EQ(r.out, account_of(reported, remove ? "removed" : "linked"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const tree_state after = take_tree_state(t.root);
  std::set<uint64_t> reference_files;  // inodes
  std::map<uint64_t, uint64_t> linked_to;
  std::set<std::string> done;
  for (const listed& l : names)
    if (l.reference && !l.link) reference_files.insert(l.file.ino);
  for (const group& g : reported)
    for (size_t i = 0; i < g.members.size(); i++) {
      if (g.what[i] != "done") continue;
      const listed& m = g.members[i];
      done.insert(m.key);
      if (remove) {
        EXPECT_FALSE(after.count(m.key)) << m.key << " was not removed";
      } else {
        linked_to[g.members[0].file.ino]++;
        ASSERT_TRUE(after.count(m.key)) << m.key;
        EXPECT_EQ(after.at(m.key).ino, g.members[0].file.ino) << m.key << " is no link of " << g.members[0].key;
      }
    }
  for (const auto& [name, s] : before) {
    SCOPED_TRACE(name);
    if (done.count(name) || !(s.regular || s.symlink)) continue;
    ASSERT_TRUE(after.count(name)) << "gone";
    EXPECT_TRUE(same_file_and_bytes(s, after.at(name)));
    // A reference file: as it was, but for the names linked to it.
    if (s.regular && reference_files.count(s.ino)) {
      EXPECT_EQ(after.at(name).nlink, s.nlink + linked_to[s.ino]);
      if (!linked_to[s.ino]) {
        EXPECT_TRUE(unchanged(s, after.at(name)));
      }
    }
  }
  EXPECT_EQ(lost_contents(before, after), 0u);
  EXPECT_EQ(fresh_names(after), "");
  std::string gone, expected_gone;
  for (const auto& [name, s] : before)
    if (!after.count(name)) gone += name + " ";
  for (const std::string& name : done)
    if (remove) expected_gone += name + " ";
  EXPECT_EQ(gone, expected_gone);
}

TEST(ReferenceRandom, MatchesTheModel) {
  for (unsigned seed = 1; seed <= 120; seed++) {
    check_one_tree(seed);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
