// The cache of --cache inside the process: runs with it give the links
// and "failed" lines of runs without it, read nothing of an unchanged
// tree and only what changed of a changed one, and trust no entry the
// unchanged rule does not allow.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/settings.h"
#include "cache/identity.h"
#include "cache/store.h"
#include "cached/cached_bucket.h"
#include "content/split.h"
#include "engine/engine.h"
#include "groups/matching.h"
#include "listfile/list_file.h"
#include "reading/read_watch.h"
#include "reading/ring.h"
#include "support/fixture.h"

namespace {

// The racy margin of these tests: a few ticks of the kernel's coarse
// clock, so that a file written after a run has a later ctime than any
// the run stored. Each run waits it out after the last write.
constexpr int64_t MARGIN_NS = 50'000'000;
void wait_out_margin() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

// How the engine reads: the stage loop's ways that note keys differently.
struct tuning {
  const char* what;
  uint64_t memory;  // too little for side by side (but for the cache's state): every set hashed
  uint64_t mask;    // 0: every hash collides, only bytes and classes tell apart
  int threads;
};
const tuning tunings[] = {
    {"default", 0, ~0ull, 0},
    {"streaming", 128 << 10, ~0ull, 1},
    {"colliding hashes", 0, 0, 1},
    {"streaming, colliding", 128 << 10, 0, 4},
};

void apply(const tuning& t) {
  set_engine_memory_budget(t.memory);
  set_hash_mask(t.mask);
  set_engine_threads(t.threads);
}

struct matched {
  std::vector<int> twins;
  std::string err;
  uint64_t bytes;  // read of the files
};

class Cache : public ::testing::Test {
 protected:
  scratch_dir tmp, tree, home;
  std::string db;
  void SetUp() override {
    set_tmp(tmp.path);
    verbose = 0;
    db = home.at("cache.sqlite");
    set_cache_racy_margin(MARGIN_NS);
    use_cache = 1;  // lists keep the files' statuses, as the program's do
  }
  void TearDown() override {
    use_cache = 0;
    close_list();
    apply(tunings[0]);
    set_cache_racy_margin(2'000'000'000);
    set_store_busy_ms(10000);
  }
  std::string file(const std::string& name, const std::string& contents) {
    write_file(tree.at(name), contents);
    return tree.at(name);
  }
  matched match(bool cached) {
    match_engine = MATCH_READING;
    if (cached) set_engine_cache(store_open(db.c_str()));
    uint64_t before = engine_bytes_read();
    start_capture(2);
    EXPECT_EQ(find_duplicates(), 1);
    set_engine_cache(0);
    store_close();
    matched m{twin_indices(), stop_capture(2), engine_bytes_read() - before};
    match_engine = MATCH_AUTO;
    return m;
  }
  // Lists `paths`, matches them without the cache and then with it, and
  // expects the same links and lines; returns the cached run.
  matched run(const std::vector<std::string>& paths, uint64_t* plain_bytes = nullptr) {
    close_list();
    make_list_of(paths);
    wait_out_margin();
    matched plain = match(false);
    matched cached = match(true);
    EXPECT_EQ(cached.twins, plain.twins);
    EXPECT_EQ(cached.err, plain.err);
    if (plain_bytes != nullptr) *plain_bytes += plain.bytes;
    return cached;
  }
};

// Same-size files the ways the engine reads them: tiny and small whole,
// up to 16 KiB by their first 4 KiB, larger ones by their edges and then
// their middles (equal edges, a middle that differs), empty ones, and one
// file under two names.
std::vector<std::string> mixed_tree(const std::function<std::string(const std::string&, const std::string&)>& f) {
  std::vector<std::string> p;
  for (int i = 0; i < 6; i++) p.push_back(f("tiny" + std::to_string(i), i % 3 == 0 ? "abc" : i % 3 == 1 ? "abd" : "abc"));
  for (int i = 0; i < 5; i++) p.push_back(f("small" + std::to_string(i), pattern(3000, i % 2)));
  std::string head = pattern(4096, 7);
  for (int i = 0; i < 5; i++) p.push_back(f("mid" + std::to_string(i), head + pattern(6000, i < 3 ? 1 : unsigned(i))));
  std::string large = pattern(300000, 9);
  for (int i = 0; i < 6; i++) {
    std::string x = large;
    if (i >= 4) x[150000] = char('a' + i);
    p.push_back(f("large" + std::to_string(i), x));
  }
  p.push_back(f("empty0", ""));
  p.push_back(f("empty1", ""));
  p.push_back(p[0]);
  return p;
}

TEST_F(Cache, UnchangedTreeReadsNothing) {
  auto f = [this](const std::string& n, const std::string& s) { return file(n, s); };
  std::vector<std::string> paths = mixed_tree(f);
  for (const tuning& t : tunings) {
    SCOPED_TRACE(t.what);
    apply(t);
    unlink(db.c_str());
    matched first = run(paths);
    EXPECT_GT(first.bytes, 0u);
    matched again = run(paths);
    EXPECT_EQ(again.bytes, 0u);
    EXPECT_EQ(run(paths).bytes, 0u);
  }
}

TEST_F(Cache, FilesChangedBehindItsBack) {
  std::string same = pattern(200000, 1), other = pattern(200000, 2);
  // A changed file and the one stored file it is matched against, each
  // read twice at most (hashed, then verified) and the changed one keyed
  // first: far less than the tree's 2 MB.
  const uint64_t CHANGED_MOST = 4 * 200000 + 16384;
  struct change_case {
    const char* what;
    std::function<void(std::vector<std::string>&)> change;
    uint64_t most_bytes;  // the rerun reads at most this much
  };
  auto rewrite = [](const std::string& path, const std::string& contents) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    write_file(path, contents);
    restore_mtime(path, st);
  };
  const std::vector<change_case> cases = {
      {"rewritten to differ, size and mtime restored", [&](std::vector<std::string>& p) { rewrite(p[0], other); },
       CHANGED_MOST},
      {"rewritten to equal another, size and mtime restored", [&](std::vector<std::string>& p) { rewrite(p[3], same); },
       CHANGED_MOST},
      {"a middle byte changed, size and mtime restored",
       [&](std::vector<std::string>& p) {
         std::string x = same;
         x[100000] ^= 1;
         rewrite(p[1], x);
       },
       CHANGED_MOST},
      {"replaced by a new inode of the same size",
       [&](std::vector<std::string>& p) {
         write_file(p[2] + ".new", other);
         ASSERT_EQ(rename((p[2] + ".new").c_str(), p[2].c_str()), 0);
       },
       CHANGED_MOST},
      {"appended", [&](std::vector<std::string>& p) { write_file(p[0], same + "x"); }, 0},
      {"removed", [&](std::vector<std::string>& p) {
         unlink(p[1].c_str());
         p.erase(p.begin() + 1);
       }, 0},
      // A rename sets the file's ctime: it is read as a changed one.
      {"renamed",
       [&](std::vector<std::string>& p) {
         ASSERT_EQ(rename(p[0].c_str(), (p[0] + ".moved").c_str()), 0);
         p[0] += ".moved";
       },
       CHANGED_MOST},
      {"a new copy of a stored file",
       [&](std::vector<std::string>& p) {
         write_file(p[0] + ".copy", same);
         p.push_back(p[0] + ".copy");
       },
       CHANGED_MOST},
  };
  for (const tuning& t : tunings) {
    for (const change_case& cc : cases) {
      SCOPED_TRACE(std::string(t.what) + ": " + cc.what);
      apply(t);
      unlink(db.c_str());
      std::vector<std::string> p = {file("a", same), file("b", same), file("c", same), file("d", other)};
      for (unsigned i = 0; i < 6; i++) p.push_back(file("e" + std::to_string(i), pattern(200000, 3 + i)));
      run(p);
      cc.change(p);
      uint64_t plain = 0;
      uint64_t bytes = run(p, &plain).bytes;
      // Colliding keys tell no stored class from the changed file's: all
      // are matched again, one member each.
      if (t.mask != 0) {
        EXPECT_LE(bytes, cc.most_bytes);
      } else {
        EXPECT_LT(bytes, plain);
      }
      EXPECT_EQ(run(p).bytes, 0u);  // and what it found is stored
    }
  }
}

// Files changed after the list was made and before they are read: the
// reading finds them as they are now, as without the cache, no entry is
// made of a file that changed since it was listed, and what was stored
// lets the run after the next read nothing.
TEST_F(Cache, FilesChangedBetweenTheirListingAndTheirReading) {
  std::string same = pattern(200000, 1), other = pattern(200000, 2);
  struct change_case {
    const char* what;
    std::function<void(const std::vector<std::string>&)> change;
    bool read_next;  // the next run reads the changed file again
  };
  const std::vector<change_case> cases = {
      {"rewritten to differ, size and mtime restored",
       [&](const std::vector<std::string>& p) {
         struct stat st;
         ASSERT_EQ(stat(p[0].c_str(), &st), 0);
         write_file(p[0], other);
         restore_mtime(p[0], st);
       },
       true},
      {"replaced by a new inode of the same size",
       [&](const std::vector<std::string>& p) {
         write_file(p[2] + ".new", same);
         ASSERT_EQ(rename((p[2] + ".new").c_str(), p[2].c_str()), 0);
       },
       true},
      {"appended", [&](const std::vector<std::string>& p) { write_file(p[1], same + "x"); }, false},
      {"removed", [&](const std::vector<std::string>& p) { unlink(p[3].c_str()); }, false},
  };
  for (const tuning& t : tunings) {
    for (const change_case& cc : cases) {
      SCOPED_TRACE(std::string(t.what) + ": " + cc.what);
      apply(t);
      unlink(db.c_str());
      std::vector<std::string> p = {file("a", same), file("b", same), file("c", same), file("d", other)};
      close_list();
      make_list_of(p);
      cc.change(p);
      wait_out_margin();
      matched plain = match(false);
      matched cached = match(true);
      EXPECT_EQ(cached.twins, plain.twins);
      EXPECT_EQ(cached.err, plain.err);
      uint64_t next = run(p).bytes;
      if (cc.read_next) {
        EXPECT_GT(next, 0u);
      }
      EXPECT_EQ(run(p).bytes, 0u);
    }
  }
}

// Members the cache knows, changed after they were listed and before their
// bucket is matched. Such a member is looked up by its listed status, so
// the run takes it as it was listed: one that can no longer be opened is
// failed as without the cache (its batch opened through the ring, or one
// file at a time without a ring), and one replaced by another inode of the
// same size is matched as its listed self. No entry is made of what the
// listing did not see, so the next run reads it and matches as without.
TEST_F(Cache, KnownMembersChangedAfterTheirListing) {
  std::string same = pattern(100000, 1), other = pattern(100000, 2);
  struct change_case {
    const char* what;
    std::function<void(const std::vector<std::string>&)> change;
    bool failed;  // a member cannot be opened: the run finds it as without the cache
  };
  const std::vector<change_case> cases = {
      {"removed", [](const std::vector<std::string>& p) { unlink(p[1].c_str()); }, true},
      {"replaced by another inode of the same size",
       [&](const std::vector<std::string>& p) {
         write_file(p[0] + ".new", other);
         ASSERT_EQ(rename((p[0] + ".new").c_str(), p[0].c_str()), 0);
       },
       false},
  };
  for (int rings : {1, 0}) {
    for (const change_case& cc : cases) {
      SCOPED_TRACE(std::string(rings ? "ring: " : "no ring: ") + cc.what);
      set_engine_rings(rings);
      unlink(db.c_str());
      std::vector<std::string> p = {file("a", same), file("b", same), file("c", same), file("d", other)};
      matched listed_as = run(p);  // stores every member
      close_list();
      make_list_of(p);
      cc.change(p);
      wait_out_margin();
      uint64_t batches = ring_open_batches();
      matched cached = match(true);
      EXPECT_EQ(ring_open_batches() > batches, rings == 1);
      if (cc.failed) {
        matched plain = match(false);
        EXPECT_EQ(cached.twins, plain.twins);
        EXPECT_EQ(cached.err, plain.err);
        EXPECT_NE(plain.twins, listed_as.twins);  // it is in no group now
      } else {
        EXPECT_EQ(cached.bytes, 0u);  // every member known
        EXPECT_EQ(cached.twins, listed_as.twins);
        EXPECT_EQ(cached.err, "");
      }
      if (cc.failed) continue;
      EXPECT_GT(run(p).bytes, 0u);  // the new inode, read and stored
      EXPECT_EQ(run(p).bytes, 0u);
    }
  }
  set_engine_rings(1);
}

// A member whose path leaves no room in its record for its listed status
// has no status from before its first read: it is matched as any other,
// stored by the run after (which asks its own), and read by no run after
// that.
TEST_F(Cache, AMemberListedWithoutItsStatusIsMatchedAndStored) {
  const size_t SIZE = 60000;
  std::string same = pattern(SIZE, 4);
  std::string long_name = path_of_length(tree.path, MAX_PATH_LEN - 10, 'q');
  write_file(long_name, same);
  std::vector<std::string> p = {file("a", same), long_name, file("b", pattern(SIZE, 5))};
  for (const tuning& t : tunings) {
    SCOPED_TRACE(t.what);
    apply(t);
    unlink(db.c_str());
    EXPECT_GT(run(p).bytes, 0u);
    run(p);
    EXPECT_EQ(run(p).bytes, 0u);
  }
}

// A bucket of a size the store holds nothing of takes little memory
// beside what the stage loop takes without the cache: a member's key,
// class and listed status, where the state of a bucket the store may
// know takes more than twice that.
TEST_F(Cache, ANewBucketTakesLittleMoreMemoryThanWithout) {
  const uint32_t MEMBERS = 6000;
  std::vector<std::string> p;
  make_dir(tree.at("many"));
  for (uint32_t i = 0; i < MEMBERS; i++) p.push_back(file("many/" + std::to_string(i), "x" + std::to_string(i % 7)));
  close_list();
  make_list_of(p);
  wait_out_margin();
  set_engine_threads(1);
  matched plain = match(false);
  uint64_t without = engine_peak_memory();
  unlink(db.c_str());
  matched first = match(true);
  uint64_t with = engine_peak_memory();
  EXPECT_EQ(first.twins, plain.twins);
  EXPECT_LE(with, without + MEMBERS * 64) << without;
  EXPECT_EQ(run(p).bytes, 0u);  // and the first run stored it whole
}

// More entries than the writer's queue holds: every one is written (the
// reading waits for the writer), so that the next run reads nothing.
TEST_F(Cache, EveryEntryOfALargeRunIsWritten) {
  make_dir(tree.at("many"));
  std::vector<std::string> p;
  for (int i = 0; i < 9000; i++)
    p.push_back(file("many/" + std::to_string(i), std::string(8, char('a' + i % 20)) + std::to_string(i % 3)));
  matched first = run(p);
  EXPECT_GT(first.bytes, 0u);
  EXPECT_EQ(run(p).bytes, 0u);
}

// A bucket large enough that its members' statuses are asked by several
// threads: members changed behind its back (the same size, mtime put
// back), removed and copied anew anywhere in it are found as without the
// cache, on one thread or several, hashes colliding or not, and the next
// run reads nothing. (With a small memory budget so large a bucket is
// matched without the cache, lean.h.)
TEST_F(Cache, LargeBucketsSharedAmongThreadsMatchAsWithout) {
  make_dir(tree.at("big"));
  auto contents = [](int i) { return std::string(6, char('a' + i % 23)) + std::to_string(i % 7 + 10); };
  std::vector<std::string> p;
  for (int i = 0; i < 5000; i++) p.push_back(file("big/" + std::to_string(i), contents(i)));
  const tuning shared[] = {{"default", 0, ~0ull, 0}, {"one thread", 0, ~0ull, 1}, {"four, colliding", 0, 0, 4}};
  for (const tuning& t : shared) {
    SCOPED_TRACE(t.what);
    apply(t);
    unlink(db.c_str());
    run(p);
    EXPECT_EQ(run(p).bytes, 0u);
    std::vector<std::string> now = p;
    for (int i = 37; i < 5000; i += 211) {
      struct stat st;
      ASSERT_EQ(stat(p[i].c_str(), &st), 0);
      write_file(p[i], contents(i + 1));
      restore_mtime(p[i], st);
    }
    for (int i = 101; i < 5000; i += 997) now.erase(std::find(now.begin(), now.end(), p[i]));
    for (int i = 0; i < 5; i++) now.push_back(file("big/new" + std::to_string(i), contents(i * 3)));
    matched changed = run(now);
    EXPECT_GT(changed.bytes, 0u);
    EXPECT_EQ(run(now).bytes, 0u);
    for (int i = 0; i < 5000; i++) write_file(p[i], contents(i));
    for (int i = 0; i < 5; i++) unlink(tree.at("big/new" + std::to_string(i)).c_str());
  }
}

// Buckets whose keying is shared among threads: every member is watched
// to its last close, whichever thread closes it, so the first run
// stores each bucket whole.
TEST_F(Cache, BucketsKeyedByManyThreadsAreStoredWhole) {
  make_dir(tree.at("wide"));
  std::vector<std::string> p;
  std::mt19937_64 rng(7);
  for (size_t size : {16383, 16386})
    for (int i = 0; i < 2000; i++) {
      std::string x(size, '\0');
      for (char& c : x) c = char(rng());
      p.push_back(file("wide/" + std::to_string(size) + "-" + std::to_string(i), x));
    }
  for (int rings : {1, 0})
    for (int threads : {0, 2}) {
      SCOPED_TRACE(testing::Message() << "rings " << rings << ", threads " << threads);
      set_engine_rings(rings);
      set_engine_threads(threads);
      unlink(db.c_str());
      run(p);
      EXPECT_EQ(run(p).bytes, 0u);
    }
  set_engine_rings(1);
}

// Writers that times alone cannot see, on files younger than the lease
// margin: a writer that holds the file open for writing (a write()
// stamps ctime at its start and may copy its pages long after), and one
// that opens it while the run reads it. Neither file is stored, so the
// next run reads it again; a file old enough for no lease is stored.
TEST_F(Cache, YoungFilesHeldByAWriterAreNotStored) {
  std::string same = pattern(20000, 4);
  std::vector<std::string> p = {file("a", same), file("b", same), file("c", same)};
  int writer = open(p[0].c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  run(p);
  EXPECT_GT(run(p).bytes, 0u);  // a again
  close(writer);
  run(p);
  EXPECT_EQ(run(p).bytes, 0u);

  // A writer that comes while a member is open: its open breaks the lease.
  static std::string victim;
  victim = p[1];
  static int broke = 0;
  broke = 0;
  unlink(db.c_str());
  set_watch_after_open([](int) {
    int w = open(victim.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) close(w);
    else broke += errno == EWOULDBLOCK;
  });
  run(p);
  set_watch_after_open(nullptr);
  EXPECT_GT(broke, 0);
  EXPECT_GT(run(p).bytes, 0u);  // b again
  run(p);
  EXPECT_EQ(run(p).bytes, 0u);

  // Older than the margin, the same writer cannot keep a file from the store.
  set_cache_lease_margin(0);
  writer = open(p[2].c_str(), O_WRONLY);
  unlink(db.c_str());
  run(p);
  EXPECT_EQ(run(p).bytes, 0u);
  close(writer);
  set_cache_lease_margin(600'000'000'000);
}

// Stores through a writable shared mapping into a page already dirty
// change no time at all: the file mapped while the first run reads it is
// not stored, so the run after the store below reads it and tells it
// apart from its former twin (run() compares with a run without the cache).
TEST_F(Cache, AFileMappedWritableIsReadAgain) {
  std::string same = pattern(8192, 5);
  std::vector<std::string> p = {file("a", same), file("b", same)};
  int fd = open(p[0].c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* at = mmap(nullptr, same.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(at, MAP_FAILED);
  close(fd);
  char* page = static_cast<char*>(at);
  page[100] = same[100];  // dirty, its times stamped now
  wait_out_margin();
  matched first = run(p);
  EXPECT_EQ(first.twins, run(p).twins);
  page[200] = char(same[200] ^ 1);  // into the dirty page: no time changes
  matched after = run(p);
  EXPECT_NE(after.twins, first.twins);
  munmap(at, same.size());
}

// Files stored by runs over different lists were never compared with each
// other: equal or not, they are read when they meet.
TEST_F(Cache, FilesStoredByDifferentRunsAreComparedWhenTheyMeet) {
  std::string same = pattern(100000, 1);
  std::string other = same;
  other[50000] ^= 1;  // the same edges: the same key
  std::vector<std::string> first = {file("a", same), file("x", other)};
  std::vector<std::string> second = {file("b", same), file("y", other)};
  for (const tuning& t : tunings) {
    SCOPED_TRACE(t.what);
    apply(t);
    unlink(db.c_str());
    run(first);
    run(second);
    matched both = run({first[0], first[1], second[0], second[1]});
    EXPECT_EQ(both.twins, (std::vector<int>{2, 3, -1, -1}));
    EXPECT_GT(both.bytes, 0u);
    EXPECT_EQ(run({first[0], first[1], second[0], second[1]}).bytes, 0u);
  }
}

// Files that cannot be opened any more once the cache's look-up has
// opened them, just before the stage loop reads them: the bucket is
// matched again as without the cache, and its "failed" line (of the pair
// of files that cannot be opened) is written once.
std::vector<std::string> vanishing;
void remove_vanishing() {
  for (const std::string& p : vanishing) unlink(p.c_str());
  vanishing.clear();
}

TEST_F(Cache, FilesGoneBeforeTheStageLoopAreFailedOnce) {
  std::string same = pattern(100000, 3);
  std::vector<std::string> stored = {file("a", same), file("b", same)};
  for (const tuning& t : tunings) {
    SCOPED_TRACE(t.what);
    apply(t);
    unlink(db.c_str());
    std::vector<std::string> late = {file("c", same), file("d", same)};
    run(stored);
    make_list_of({stored[0], stored[1], late[0], late[1]});
    wait_out_margin();
    vanishing = late;
    set_cache_before_stage_loop(remove_vanishing);
    matched cached = match(true);
    set_cache_before_stage_loop(nullptr);
    EXPECT_TRUE(vanishing.empty());  // the stage loop was reached
    matched plain = match(false);
    EXPECT_EQ(cached.twins, plain.twins);
    EXPECT_EQ(cached.err, plain.err);
    EXPECT_EQ(plain.err, "failed\n");
    close_list();
  }
}

TEST_F(Cache, RacyEntriesAreNotTrusted) {
  std::vector<std::string> p = {file("a", pattern(50000, 1)), file("b", pattern(50000, 1)),
                                file("c", pattern(50000, 2))};
  // Files changed within the margin of the read: nothing is trusted next time.
  set_cache_racy_margin(3600'000'000'000);
  matched first = run(p);
  EXPECT_EQ(run(p).bytes, first.bytes);
  set_cache_racy_margin(MARGIN_NS);
  run(p);
  EXPECT_EQ(run(p).bytes, 0u);
}

TEST_F(Cache, FreshFilesAreNotTrustedUnderTheRealMargin) {
  set_cache_racy_margin(2'000'000'000);
  std::vector<std::string> p = {file("a", pattern(50000, 1)), file("b", pattern(50000, 1))};
  matched first = run(p);
  EXPECT_EQ(run(p).bytes, first.bytes);
}

// Runs the SQL on the store's file from a connection of the test's own.
void sql(const std::string& db, const char* statement) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(h, statement, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  sqlite3_close(h);
}

TEST_F(Cache, DamagedRowsAreNotTrusted) {
  std::string same = pattern(30000, 1);
  std::vector<std::string> p = {file("a", same), file("b", same), file("c", pattern(30000, 2)),
                                file("d", pattern(30000, 3))};
  for (const char* damage : {"UPDATE files SET cls = cls + 1", "UPDATE files SET key = zeroblob(16)",
                             "UPDATE files SET gen = 1, cls = 1", "UPDATE files SET key = x'00'"}) {
    SCOPED_TRACE(damage);
    unlink(db.c_str());
    run(p);
    sql(db, damage);
    EXPECT_GT(run(p).bytes, 0u);  // and the same links as without
    EXPECT_EQ(run(p).bytes, 0u);
  }
}

TEST_F(Cache, UnusableStoresAreSaidOnceAndLeftAlone) {
  std::vector<std::string> p = {file("a", "same"), file("b", "same"), file("c", "diff")};
  write_file(db, std::string(8192, 'x'));
  close_list();
  make_list_of(p);
  start_capture(2);
  EXPECT_EQ(store_open(db.c_str()), 0);
  EXPECT_EQ(stop_capture(2), "cannot use cache " + db + ": file is not a database\n");
  EXPECT_EQ(store_usable(), 0);
  // Lookups find nothing and writes go nowhere, without another word.
  cache_entry e{};
  EXPECT_EQ(store_lookup(1, 1, 1, &e), 0);
  start_capture(2);
  store_put(e);
  store_close();
  EXPECT_EQ(stop_capture(2), "");
  EXPECT_EQ(read_file(db), std::string(8192, 'x'));
}

TEST_F(Cache, AStoreLockedTooLongIsLeftAndTheRunGoesOn) {
  std::string same = pattern(30000, 1);
  std::vector<std::string> p = {file("a", same), file("b", same), file("c", pattern(30000, 2))};
  run(p);  // makes the store
  set_store_busy_ms(100);
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  close_list();
  write_file(tree.at("d"), same);
  p.push_back(tree.at("d"));
  make_list_of(p);
  wait_out_margin();
  matched plain = match(false);
  matched cached = match(true);
  sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(h);
  EXPECT_EQ(cached.twins, plain.twins);
  EXPECT_EQ(cached.err, "cannot use cache " + db + ": database is locked\n");
}

// Random trees of a few sizes, changed between runs in every way a tree
// changes; each run with the cache gives the links of a run without it.
TEST_F(Cache, RandomTreesChangedBetweenRunsMatchAsWithout) {
  std::mt19937 rng(20);
  const std::vector<size_t> sizes = {0, 5, 3000, 9000, 70000};
  const int names = 40;
  std::vector<std::string> contents;  // a pool of contents per size, so files coincide
  auto contents_of = [&](size_t size, unsigned which) {
    std::string x = pattern(size, which / 2);
    if (which % 2 && size > 0) x[size / 2] ^= 1;  // the same edges, another middle
    return x;
  };
  auto random_file = [&](int i) {
    size_t size = sizes[rng() % sizes.size()];
    write_file(tree.at("f" + std::to_string(i)), contents_of(size, unsigned(rng() % 6)));
  };
  for (int i = 0; i < names; i++) random_file(i);
  for (const tuning& t : tunings) {
    SCOPED_TRACE(t.what);
    apply(t);
    unlink(db.c_str());
    uint64_t plain_bytes = 0, cached_bytes = 0;
    for (int round = 0; round < 6; round++) {
      SCOPED_TRACE(round);
      std::vector<std::string> p;
      // Most rounds list a part of the tree, as runs over one folder do.
      for (int i = 0; i < names; i++)
        if (access(tree.at("f" + std::to_string(i)).c_str(), F_OK) == 0 && (round % 3 == 2 || rng() % 4 != 0))
          p.push_back(tree.at("f" + std::to_string(i)));
      std::shuffle(p.begin(), p.end(), rng);
      if (!p.empty()) p.push_back(p[rng() % p.size()]);  // a name twice
      cached_bytes += run(p, &plain_bytes).bytes;
      for (int k = 0; k < 6; k++) {
        int i = int(rng() % names);
        std::string path = tree.at("f" + std::to_string(i));
        struct stat st;
        bool exists = stat(path.c_str(), &st) == 0;
        switch (rng() % 5) {
          case 0: random_file(i); break;
          case 1:  // the same size, other contents, mtime put back
            if (exists) {
              write_file(path, contents_of(size_t(st.st_size), unsigned(rng() % 6)));
              restore_mtime(path, st);
            }
            break;
          case 2: unlink(path.c_str()); break;
          case 3:
            if (exists) rename(path.c_str(), tree.at("f" + std::to_string(rng() % names)).c_str());
            break;
          default:
            if (exists) link(path.c_str(), tree.at("f" + std::to_string(rng() % names)).c_str());
            break;
        }
      }
    }
    EXPECT_LT(cached_bytes, plain_bytes);  // the cache was used
    // And once the tree rests, a run of all of it reads nothing.
    std::vector<std::string> all;
    for (int i = 0; i < names; i++)
      if (access(tree.at("f" + std::to_string(i)).c_str(), F_OK) == 0) all.push_back(tree.at("f" + std::to_string(i)));
    run(all);
    EXPECT_EQ(run(all).bytes, 0u);
  }
}

}  // namespace
