// What may never happen when sorv acts on a group, on the built binary: a
// member acted on after it changed or while it is open for writing, a
// directory swapped for a link redirecting an action, a fresh name left
// behind by a signal, a name or a content lost; and what it says where it
// cannot act (another file system, a read-only one, an immutable file, too
// few descriptors, too little memory).

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "actions/safe_path.h"
#include "support/action_fixture.h"
#include "support/fs_image.h"

namespace {

// A member held open for writing by another process is left.
TEST_F(Actions, MemberOpenForWritingIsLeft) {
  std::string a = file("a", "busy\n"), b = file("b", "busy\n");
  int writer = open(b.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  for (const char* act : {"--link", "--remove", "--reflink"}) {
    run_result r = run({act, a, b});
    EXPECT_EQ(r.out, "---\n\tkept " + a + "\n\tleft " + b + ": open for writing\n---\n") << act;
    EXPECT_EQ(r.status, 1);
  }
  close(writer);
  EXPECT_EQ(read_file(b), "busy\n");
  expect_nothing_left();
}

// A member on another file system: left by --link and --reflink, removed by --remove.
TEST_F(Actions, MemberOnAnotherFileSystem) {
  scratch_dir other;
  test_mounts mounts;
  if (!mounts.tmpfs(other.path)) GTEST_SKIP() << "cannot mount a tmpfs";
  std::string a = file("a", "far\n");
  std::string b = other.at("b");
  write_file(b, "far\n");
  run_result linked = run({"--link", a, b});
  EXPECT_EQ(linked.out, "---\n\tkept " + a + "\n\tleft " + b + ": another file system\n---\n");
  EXPECT_EQ(linked.status, 1);
  // The kernel says first that the kept file's own file system cannot share.
  run_result shared = run({"--reflink", a, b});
  const std::string reason = shared.out.find("cannot share") != std::string::npos ? "cannot share blocks here"
                                                                                   : "another file system";
  EXPECT_EQ(shared.out, "---\n\tkept " + a + "\n\tleft " + b + ": " + reason + "\n---\n");
  EXPECT_EQ(shared.status, 1);
  run_result r = run({"--remove", a, b});
  EXPECT_EQ(r.out, "---\n\tkept " + a + "\n\tremoved " + b + "\n---\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(state_of(b).exists);
}

// A member that cannot be replaced or removed is left with the system's
// reason: an immutable file, a read-only file system.
TEST_F(Actions, MemberThatCannotBeChangedIsLeftWithTheSystemsReason) {
  scratch_dir ro;
  test_mounts mounts;
  if (!mounts.tmpfs(ro.path)) GTEST_SKIP() << "cannot mount a tmpfs";
  std::string a = ro.at("a"), b = ro.at("b");
  write_file(a, "fixed\n");
  write_file(b, "fixed\n");
  ASSERT_EQ(mount(nullptr, ro.path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  for (const char* act : {"--link", "--remove"}) {
    run_result r = run({act, a, b});
    EXPECT_EQ(r.out, "---\n\tkept " + a + "\n\tleft " + b + ": Read-only file system\n---\n") << act;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(b), "fixed\n");
  }
  std::string k = file("k", "stuck\n"), m = file("m", "stuck\n");
  if (system(("chattr +i " + m + " 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no immutable files here";
  for (const char* act : {"--link", "--remove"}) {
    run_result r = run({act, k, m});
    EXPECT_EQ(r.out, "---\n\tkept " + k + "\n\tleft " + m + ": Operation not permitted\n---\n") << act;
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_EQ(system(("chattr -i " + m).c_str()), 0);
  EXPECT_EQ(read_file(m), "stuck\n");
  expect_nothing_left();
}

// Without the capability that linking from a descriptor needs, the new
// link is made through /proc; a user acts on the files it owns.
TEST_F(Actions, UnprivilegedUserActsOnItsOwnFiles) {
  constexpr int NOBODY = 65534;
  scratch_dir own;
  ASSERT_EQ(chown(own.path.c_str(), NOBODY, NOBODY), 0);
  std::string a = own.at("a"), b = own.at("b"), c = own.at("c");
  for (const std::string& p : {a, b, c}) {
    write_file(p, "mine\n");
    ASSERT_EQ(chown(p.c_str(), NOBODY, NOBODY), 0);
  }
  run_options o;
  o.args = {"--link", a, b};
  o.uid = NOBODY;
  run_result r = run_sorv(o);
  EXPECT_EQ(r.out, "---\n\tkept " + a + "\n\tlinked " + b + "\n---\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(state_of(a).ino, state_of(b).ino);
  o.args = {"--remove", a, c};
  r = run_sorv(o);
  EXPECT_EQ(r.out, "---\n\tkept " + a + "\n\tremoved " + c + "\n---\n");
  EXPECT_FALSE(state_of(c).exists);
  EXPECT_EQ(entries_starting(own.path, ".sorv-"), std::vector<std::string>{});
}

// Standard output full: the run says so and ends with status 1, and once
// the account cannot be written no further group is acted on.
TEST_F(Actions, FullOutputStopsTheActions) {
  std::vector<std::string> names;
  const std::string long_part(150, 'n');
  for (int g = 0; g < 600; g++)
    for (int k = 0; k < 2; k++) names.push_back(file(long_part + std::to_string(g) + "_" + std::to_string(k),
                                                     "group " + std::to_string(g) + "\n"));
  run_options o;
  o.args = {"--link"};
  o.input = lines(names);
  o.env = {"TMP=" + tmp.path};
  o.stdout_path = "/dev/full";
  run_result r = run_sorv(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cannot write report\n");
  int linked = 0;
  for (size_t i = 0; i < names.size(); i += 2) linked += state_of(names[i]).ino == state_of(names[i + 1]).ino;
  EXPECT_GT(linked, 0);
  EXPECT_LT(linked, 600);  // the account of 600 groups is well over the 64 KiB of one write
  for (size_t i = 0; i < names.size(); i++) EXPECT_TRUE(state_of(names[i]).exists);
  expect_nothing_left();
}

// Under a low open-file limit an action run says up front that it has
// too few descriptors (-m watches the free space with one more); with
// just enough it does its work.
TEST_F(Actions, OpenFileLimit) {
  struct limit_case {
    std::vector<std::string> options;
    int limit;  // three standard descriptors and the rest free
    bool acts;
    const char* err;
  } cases[] = {
      {{"--link"}, 7, false, "too few file descriptors: 5 needed, 4 free\n"},
      {{"--link"}, 8, true, ""},
      {{"-m", "--link"}, 8, false, "too few file descriptors: 6 needed, 5 free\n"},
      {{"-m", "--link"}, 9, true, ""},
      {{"-m", "--link", "--dry-run"}, 8, false, ""},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.options[0] + " " + c.options.back() + " at " + std::to_string(c.limit));
    for (const char* name : {"b", "c"}) unlink(tree.at(name).c_str());  // the links of the case before
    std::string a = file("a", "few\n"), b = file("b", "few\n"), c2 = file("c", "few\n");
    run_options o;
    o.args = c.options;
    for (const std::string& name : {a, b, c2}) o.args.push_back(name);
    o.env = {"TMP=" + tmp.path};
    o.open_files_limit = c.limit;
    run_result r = run_sorv(o);
    EXPECT_EQ(r.err, c.err);
    bool refused = std::string(c.err).find("too few") == 0;
    EXPECT_EQ(r.status, refused ? 1 : 0);
    if (refused) {
      EXPECT_EQ(r.out, "");
    } else if (c.options[0] == "--link") {
      EXPECT_EQ(r.out, "---\n\tkept " + a + "\n\tlinked " + b + "\n\tlinked " + c2 + "\n---\n");
    } else {
      EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "1 groups, 2 duplicate files, 8 bytes\n");
    }
    EXPECT_EQ(state_of(b).ino == state_of(a).ino, c.acts);
    EXPECT_EQ(state_of(c2).ino == state_of(a).ino, c.acts);
    expect_nothing_left();
  }
}

// Under -m each file system that holds a group is watched with a
// descriptor of its own. One that cannot be watched for lack of
// descriptors is said (status 1), and the actions still run.
TEST_F(Actions, FileSystemsNotWatchedForFreeSpaceAreSaid) {
  fs_image other("tmpfs");
  if (!other.mounted) GTEST_SKIP() << other.why_not;
  for (int limit : {9, 10}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    std::vector<std::string> names;
    for (const std::string& dir : {tree.at(""), other.at("")}) {
      for (const char* name : {"a", "b"}) {
        unlink((dir + name).c_str());
        write_file(dir + name, dir);
        names.push_back(dir + name);
      }
    }
    run_options o;
    o.args = {"-m", "--link"};
    o.input = lines(names);
    o.env = {"TMP=" + tmp.path};
    o.open_files_limit = limit;
    run_result r = run_sorv(o);
    bool short_of_descriptors = limit == 9;
    EXPECT_EQ(r.err, short_of_descriptors ? "cannot measure the space freed on every file system: too few file descriptors\n" : "");
    EXPECT_EQ(r.status, short_of_descriptors ? 1 : 0);
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1, 17), "2 linked, 0 left,");
    EXPECT_EQ(state_of(names[0]).ino, state_of(names[1]).ino);
    EXPECT_EQ(state_of(names[2]).ino, state_of(names[3]).ino);
  }
}

// Under any address-space limit a dry run of --link over one large group
// either gives the whole account or says why it stopped, with status 1;
// it never ends by a signal.
TEST_F(Actions, MemoryLimitsGiveTheWholeAccountOrSayWhy) {
  if (under_address_sanitizer()) GTEST_SKIP() << "ASan and TSan cannot start under ulimit -v";
  std::vector<std::string> names;
  for (int i = 0; i < 3000; i++) names.push_back(file("e" + std::to_string(i), ""));
  const std::string list = lines(names);
  run_result full = run({"--link", "--dry-run"}, list);
  ASSERT_EQ(full.status, 0) << full.err;
  long start_kib = 512;
  for (;; start_kib += 256) {
    ASSERT_LT(start_kib, 256 * 1024) << "the program never starts";
    run_options o;
    o.args = {"-?"};
    o.address_space_kib = start_kib;
    if (run_sorv(o).status == 0) break;
  }
  int complete = 0;
  for (long kib = start_kib; kib < start_kib + 40 * 1024; kib += kib < start_kib + 8192 ? 256 : 4096) {
    SCOPED_TRACE("ulimit -v " + std::to_string(kib));
    run_options o;
    o.args = {"--link", "--dry-run"};
    o.input = list;
    o.env = {"TMP=" + tmp.path};
    o.address_space_kib = kib;
    run_result r = run_sorv(o);
    ASSERT_EQ(r.signal, 0);
    if (r.status == 0) {
      EXPECT_EQ(r.out, full.out);
      complete++;
    } else {
      EXPECT_EQ(r.status, 1);
      ASSERT_FALSE(r.err.empty());
      EXPECT_EQ(r.err.back(), '\n');
    }
    for (const std::string& name : list_files_in(tmp.path)) unlink(tmp.at(name).c_str());
  }
  EXPECT_GT(complete, 0);
  for (const std::string& n : names) EXPECT_EQ(state_of(n).size, 0);
}

// A FIFO that sorv writes "KEPT\tMEMBER\n" to before each member's checks
// and then waits on (the seam of test builds).
struct pause_fifo {
  scratch_dir dir;
  std::string path = dir.at("pause");
  pause_fifo() { EXPECT_EQ(mkfifo(path.c_str(), 0600), 0); }
  std::string wait_line() {
    int fd = open(path.c_str(), O_RDONLY);
    std::string line;
    char c;
    while (fd >= 0 && read(fd, &c, 1) == 1) line += c;
    if (fd >= 0) close(fd);
    return line;
  }
  void release() {
    int fd = open(path.c_str(), O_WRONLY);
    if (fd >= 0) close(fd);
  }
};

// Whatever changes between the comparison and the action is left as it
// is: the member, the kept file, or the member's directory swapped for a
// link to a directory with a twin in it.
TEST_F(Actions, ChangedBetweenComparisonAndActionIsLeft) {
  struct change_case {
    const char* what;
    void (*change)(const std::string& kept, const std::string& member, const std::string& root);
  };
  const change_case changes[] = {
      {"member rewritten", [](const std::string&, const std::string& m, const std::string&) { write_file(m, "SAME\n"); }},
      {"member touched",
       [](const std::string&, const std::string& m, const std::string&) {
         timespec t[2] = {{1, 0}, {1, 0}};
         utimensat(AT_FDCWD, m.c_str(), t, 0);
       }},
      {"kept rewritten", [](const std::string& k, const std::string&, const std::string&) { write_file(k, "SAME\n"); }},
      {"directory swapped",
       [](const std::string&, const std::string&, const std::string& root) {
         rename((root + "/sub").c_str(), (root + "/sub.old").c_str());
         symlink((root + "/elsewhere").c_str(), (root + "/sub").c_str());
       }},
  };
  for (const char* act : {"--link", "--remove", "--reflink"}) {
    for (const change_case& cc : changes) {
      SCOPED_TRACE(std::string(act) + ", " + cc.what);
      scratch_dir root;
      make_dir(root.at("sub"));
      make_dir(root.at("elsewhere"));
      std::string k = root.at("k"), m = root.at("sub/m"), decoy = root.at("elsewhere/m");
      write_file(k, "same\n");
      write_file(m, "same\n");
      write_file(decoy, "same\n");
      pause_fifo fifo;
      std::string line;
      std::thread changer([&] {
        line = fifo.wait_line();
        cc.change(k, m, root.path);
        fifo.release();
      });
      run_result r = run({act}, lines({k, m}), {"SORV_TEST_PAUSE=" + fifo.path});
      changer.join();
      EXPECT_EQ(line, k + "\t" + m + "\n");
      // The checks of the status come first, also where blocks cannot be shared.
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "---\n\tkept " + k + "\n\tleft " + m + ": changed since it was compared\n---\n");
      EXPECT_EQ(read_file(decoy), "same\n");
      EXPECT_EQ(state_of(decoy).size, 5);
      struct stat st;
      EXPECT_EQ(stat(decoy.c_str(), &st), 0);
      EXPECT_EQ(st.st_nlink, 1u);  // the decoy never became a link
      std::string real_m = std::string(cc.what) == "directory swapped" ? root.at("sub.old/m") : m;
      EXPECT_TRUE(state_of(real_m).exists);
      EXPECT_EQ(entries_starting(root.at("sub"), ".sorv-"), std::vector<std::string>{});
    }
  }
}

// Directories are checked by what they are, not by the shape of the path:
// one replaced after the statuses were taken (a link retargeted, a middle
// component swapped for a link, another directory put in its place)
// leaves the member as it is and the other tree untouched, even where the
// other tree holds hard links of the very files (the files' own checks
// pass there); a link put in a directory's place that leads back to that
// same directory changes nothing of what is acted on.
TEST_F(Actions, DirectoryReplacedAfterTheStatusesRedirectsNothing) {
  struct replace_case {
    const char* what;
    const char *kept, *member;              // as listed, under the case's tree
    const char *kept_after, *member_after;  // where they are after the change
    void (*change)(const std::string& root);
    bool acted;
  };
  auto retarget_home = [](const std::string& root) {
    unlink((root + "/home").c_str());
    symlink("other", (root + "/home").c_str());
  };
  const replace_case cases[] = {
      {"the member's linked directory retargeted", "k", "home/b/m", "k", "real/b/m", retarget_home, false},
      {"the kept file's linked directory retargeted", "home/a/k", "real/b/m", "real/a/k", "real/b/m", retarget_home,
       false},
      {"a middle directory swapped for a link", "k", "real/b/m", "k", "real.old/b/m",
       [](const std::string& root) {
         rename((root + "/real").c_str(), (root + "/real.old").c_str());
         symlink("other", (root + "/real").c_str());
       },
       false},
      {"another directory put in its place", "k", "real/b/m", "k", "real/b.old/m",
       [](const std::string& root) {
         rename((root + "/real/b").c_str(), (root + "/real/b.old").c_str());
         make_dir(root + "/real/b");
         write_file(root + "/real/b/m", "same\n");
       },
       false},
      {"a link back to the same directory", "k", "real/b/m", "k", "real/b.old/m",
       [](const std::string& root) {
         rename((root + "/real/b").c_str(), (root + "/real/b.old").c_str());
         symlink("b.old", (root + "/real/b").c_str());
       },
       true},
  };
  for (const char* act : {"--link", "--remove", "--reflink"}) {
    for (const replace_case& c : cases) {
      SCOPED_TRACE(std::string(act) + ", " + c.what);
      scratch_dir root;
      for (const char* dir : {"real", "real/a", "real/b", "other", "other/a", "other/b"}) make_dir(root.at(dir));
      for (const char* f : {"k", "real/a/k", "real/b/m"}) write_file(root.at(f), "same\n");
      ASSERT_EQ(link(root.at("real/a/k").c_str(), root.at("other/a/k").c_str()), 0);
      ASSERT_EQ(link(root.at("real/b/m").c_str(), root.at("other/b/m").c_str()), 0);
      ASSERT_EQ(symlink("real", root.at("home").c_str()), 0);
      auto decoys = snapshot({root.at("other/a/k"), root.at("other/b/m")});
      const std::string k = root.at(c.kept), m = root.at(c.member);
      pause_fifo fifo;
      std::thread changer([&] {
        fifo.wait_line();
        c.change(root.path);
        fifo.release();
      });
      run_result r = run({act}, lines({k, m}), {"SORV_TEST_PAUSE=" + fifo.path});
      changer.join();
      std::string outcome = "left " + m + ": changed since it was compared";
      if (c.acted && std::string(act) == "--reflink")
        outcome = r.out.find("shared ") != std::string::npos ? "shared " + m
                                                             : "left " + m + ": cannot share blocks here";
      else if (c.acted)
        outcome = (std::string(act) == "--link" ? "linked " : "removed ") + m;
      EXPECT_EQ(r.out, "---\n\tkept " + k + "\n\t" + outcome + "\n---\n");
      EXPECT_EQ(r.status, outcome.rfind("left ", 0) == 0 ? 1 : 0);
      const std::string kept_now = root.at(c.kept_after), member_now = root.at(c.member_after);
      EXPECT_EQ(read_file(kept_now), "same\n");
      if (!c.acted || std::string(act) == "--reflink") {
        EXPECT_EQ(read_file(member_now), "same\n");
      } else if (std::string(act) == "--link") {
        EXPECT_EQ(state_of(member_now).ino, state_of(kept_now).ino);
      } else {
        EXPECT_FALSE(state_of(member_now).exists);
      }
      // The other tree's names: neither replaced nor removed.
      for (const auto& [decoy, was] : decoys) {
        EXPECT_TRUE(state_of(decoy).exists) << decoy;
        EXPECT_EQ(state_of(decoy).ino, was.ino) << decoy;
        EXPECT_EQ(read_file(decoy), "same\n");
      }
      for (const char* dir : {"real/a", "real/b", "other/a", "other/b"})
        EXPECT_EQ(entries_starting(root.at(dir), ".sorv-"), std::vector<std::string>{}) << dir;
    }
  }
}

// SIGTERM, SIGINT or SIGHUP at any moment of a run of many actions: no
// fresh name survives, no name is missing, no content is lost.
TEST_F(Actions, SignalsLeaveNoFreshNameAndLoseNoName) {
  std::mt19937 rng(19);
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  int ended_by_signal = 0;
  for (int round = 0; round < 18; round++) {
    scratch_dir root;
    std::vector<std::string> names;
    for (int i = 0; i < 300; i++) {
      names.push_back(root.at("f" + std::to_string(i)));
      write_file(names.back(), "one content for all\n");
    }
    const bool linking = round % 2 == 1;
    live_run r({linking ? "--link" : "--remove"}, tmp.path);
    r.send(lines(names));
    close(r.in);
    r.in = -1;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    kill(r.pid, signals[round % 3]);
    int status = r.finish();
    if (WIFSIGNALED(status)) ended_by_signal++;
    EXPECT_EQ(entries_starting(root.path, ".sorv-"), std::vector<std::string>{}) << round;
    int present = 0;
    for (const std::string& n : names) {
      if (!state_of(n).exists) continue;
      present++;
      EXPECT_EQ(read_file(n), "one content for all\n");
    }
    if (linking) {
      EXPECT_EQ(present, 300);
    }
    EXPECT_TRUE(state_of(names[0]).exists);  // the kept file
  }
  EXPECT_GT(ended_by_signal, 0);  // some signals came while it ran
  EXPECT_EQ(list_files_in(tmp.path), std::vector<std::string>{});
}

// The directory of a name as its own open reaches it: links on the way
// followed, the identity the one the directory itself has.
TEST(SafePath, OpensTheDirectoryAsTheNameReachesIt) {
  scratch_dir d;
  make_dir(d.at("real"));
  write_file(d.at("real/f"), "x");
  ASSERT_EQ(symlink(d.at("real").c_str(), d.at("link").c_str()), 0);
  ASSERT_EQ(symlink("link", d.at("link2").c_str()), 0);
  struct stat real;
  ASSERT_EQ(stat(d.at("real").c_str(), &real), 0);
  for (const std::string& p : {d.at("real/f"), d.at("real") + "//./f", d.at("link/f"), d.at("link2/f"),
                               d.at("real/../link/f"), d.at("link/../real/f")}) {
    SCOPED_TRACE(p);
    const char* base = nullptr;
    dir_identity id = {};
    int fd = open_parent_dir(p.c_str(), &base, &id);
    ASSERT_GE(fd, 0);
    EXPECT_STREQ(base, "f");
    EXPECT_TRUE(same_dir(id, {uint64_t(real.st_dev), uint64_t(real.st_ino)}));
    struct stat st;
    EXPECT_EQ(fstatat(fd, base, &st, AT_SYMLINK_NOFOLLOW), 0);
    close(fd);
  }
  const char* base = nullptr;
  dir_identity id = {};
  int fd = open_parent_dir("relative-name", &base, &id);
  struct stat cwd;
  ASSERT_EQ(stat(".", &cwd), 0);
  EXPECT_GE(fd, 0);
  EXPECT_STREQ(base, "relative-name");
  EXPECT_TRUE(same_dir(id, {uint64_t(cwd.st_dev), uint64_t(cwd.st_ino)}));
  if (fd >= 0) close(fd);
  struct fail_case {
    std::string path;
    int error;
  };
  const fail_case fails[] = {
      {"/", EISDIR},
      {d.at("real/"), EISDIR},
      {d.at("real/f/g"), ENOTDIR},
      {d.at("missing/f"), ENOENT},
      {"/" + std::string(600, 'x') + "/f", ENAMETOOLONG},
  };
  for (const fail_case& f : fails) {
    errno = 0;
    EXPECT_EQ(open_parent_dir(f.path.c_str(), &base, &id), -1) << f.path;
    EXPECT_EQ(errno, f.error) << f.path;
  }
}

}  // namespace
