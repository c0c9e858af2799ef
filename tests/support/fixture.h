// Helpers shared by the tests: scratch directories, files of given
// contents, and runs of the built binary with exact captured output.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
struct scratch_dir {
  std::string path;  // no trailing '/'
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  // path + "/" + name
  std::string at(const std::string& name) const;
};

// File systems a test mounts inside its scratch directories (root only),
// unmounted, last first, when the object goes away: declare it after the
// scratch directories it mounts in.
struct test_mounts {
  std::vector<std::string> points;
  test_mounts() = default;
  ~test_mounts();
  test_mounts(const test_mounts&) = delete;
  test_mounts& operator=(const test_mounts&) = delete;
  // A fresh tmpfs on the directory `on`; false when it cannot be mounted.
  bool tmpfs(const std::string& on);
  // The file or directory `from` bound on `on`; false when it cannot be.
  bool bind(const std::string& from, const std::string& on);
  // An overlay of `upper` (with `work`, on one file system) over `lower`
  // on `on`; false when it cannot be mounted.
  bool overlay(const std::string& lower, const std::string& upper, const std::string& work, const std::string& on);
};

// Writes `contents` to `path`, creating or truncating it.
void write_file(const std::string& path, const std::string& contents);
std::string read_file(const std::string& path);
void make_dir(const std::string& path);
// Puts back the atime and mtime of `st` after a change, as a program
// covering its tracks would: only ctime shows the change.
void restore_mtime(const std::string& path, const struct stat& st);

// A file of `size` bytes of a repeatable pattern seeded by `seed`.
std::string pattern(size_t size, unsigned seed);

// A path of exactly `length` bytes under `dir`, through directories of
// 200-byte names (made here) and a file name of `fill`.
std::string path_of_length(const std::string& dir, size_t length, char fill);

// Files in 30 folders of `tree`, in buckets of several sizes: 60 small
// files of 20 sizes, 20 pairs alike; 1200 files of 4000 bytes, 100 pairs
// alike (read whole side by side, in batches of a ring, by helpers too);
// 24 files of a little over 1 MiB with the same edges, alike in threes
// but for two that differ in the middle and one in its last byte (a set
// too large to read side by side under a low open-file limit: their
// middles are keyed by helpers); and a pair alike in each of 14 folders
// one inside the other (deeper than a low limit lets a walk keep open).
// Returns their paths in the order made, which goes from folder to folder.
std::vector<std::string> descriptor_tree(const scratch_dir& tree);

// The names of the entries of `dir` that start with `prefix`.
std::vector<std::string> entries_starting(const std::string& dir, const std::string& prefix);

// What a child of a test runs, all made before the fork: after a fork in
// a process with threads (a test's own, the sanitizers'), the child may
// call nothing that allocates, as another thread may have held the
// allocator's lock at that moment and the child would wait for it forever.
struct exec_plan {
  std::vector<std::string> strings;  // what argv and envp point into
  std::vector<char*> argv, envp;
};
// `binary` with `args`, in this process's environment with each
// "NAME=value" of `env` in place of NAME's own.
void plan_exec(exec_plan* plan, const std::string& binary, const std::vector<std::string>& args,
               const std::vector<std::string>& env);

struct run_result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it, 0 when it exited
  std::string hung;  // under kill_after_seconds: where each thread waited when it was killed
};

struct run_options {
  std::vector<std::string> args;            // after the program name
  std::string input;                        // standard input, written whole then closed
  std::vector<std::string> env;             // extra NAME=value entries
  std::string cwd;                          // "" = the test's own
  std::string stdin_path;                   // when set, standard input is opened from it
  std::string stdout_path;                  // when set, standard output goes there
  int close_stdout_after_bytes = -1;        // >= 0: read this many bytes of stdout, then close it
  int uid = -1;                             // >= 0: run as this user (and group)
  std::string binary;                       // "" = the built sorv
  long file_size_limit = -1;                // >= 0: RLIMIT_FSIZE in bytes
  long open_files_limit = -1;               // >= 0: RLIMIT_NOFILE, soft and hard
  long open_files_soft = -1;                // >= 0: the soft RLIMIT_NOFILE alone
  long address_space_kib = -1;              // >= 0: RLIMIT_AS in KiB, as ulimit -v
  std::vector<int> closed_fds;              // standard descriptors closed at start (0<&- 1>&- 2>&-)
  std::vector<int> ignored_signals;         // set to SIG_IGN before the program starts
  int close_stderr_after_bytes = -1;        // >= 0: read this many bytes of stderr, then close it
  int kill_after_seconds = -1;              // >= 0: a run still going then is killed (hung)
};

// Runs the sorv binary and waits for it.
run_result run_sorv(const run_options& options);

// The common case: `args`, standard input `input`, TMP set to `tmp`.
run_result run_sorv(const std::vector<std::string>& args, const std::string& input, const std::string& tmp);

// From now on every stat-family call of this process fails with `error`
// (a seccomp filter: use it in a child process only). False when the
// filter cannot be installed.
bool fail_stat_calls(int error);

// Makes every call of system call `number` fail with `error` in this
// process (a seccomp filter: in a child process only). False when it cannot.
bool fail_system_call(long number, int error);

// Makes every io_uring_setup fail with `error` in this process, as a
// kernel that turned rings off or a container that forbids them does (a
// seccomp filter: in a child process only). False when it cannot.
bool fail_ring_setup(int error);

// Points TMP at `dir` for the rest of the process.
void set_tmp(const std::string& dir);

// The files of `dir` whose names start with "srv": list files left behind.
std::vector<std::string> list_files_in(const std::string& dir);

// Captures what the code under test writes to a descriptor (2 = standard
// error, 1 = standard output) until the matching stop.
void start_capture(int fd);
std::string stop_capture(int fd);

// Builds the list file from `paths` (one line each) with make_list; a
// failure is a test failure.
void make_list_of(const std::vector<std::string>& paths);

// The twin of each node of node_list as a record index, -1 for none.
std::vector<int> twin_indices();

// A descriptor from which `data` can be read to its end (a pipe fed by a
// helper thread, so large inputs do not fill the pipe).
int input_fd(const std::string& data);

// A running sorv whose standard input is a pipe the test feeds; standard
// output goes to `stdout_path` (/dev/null when empty); standard error is
// collected in err_text by wait_for and finish.
struct live_run {
  pid_t pid = -1;
  int in = -1, err = -1;
  std::string err_text;
  unsigned long sent = 0, baseline = 0;
  bool started = false;

  live_run(const std::vector<std::string>& args, const std::string& tmp, const std::string& stdout_path = "",
           const std::vector<int>& ignored_signals = {});
  void send(const std::string& s);
  // Reads standard error until it holds `text`; false after 20 s without it.
  bool wait_for(const std::string& text);
  // Waits until the process has read everything sent and waits in a read
  // of standard input again, so every whole line sent is handled; false
  // after 20 s.
  bool wait_until_idle();
  // Closes standard input, reads standard error to its end and waits for
  // the process; returns the wait status.
  int finish();
};

// Whether these tests run under AddressSanitizer or ThreadSanitizer, which
// cannot start under an address-space limit (ulimit -v) and start threads
// of their own.
inline bool under_address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#endif
#endif
  return false;
}
