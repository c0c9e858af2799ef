/*
 * Gives the tests their surroundings: throwaway directories and mounts, files with reproducible
 * contents, capture of the test process's own output, runs of the built binary, and system calls
 * made to fail. Both kinds of run lay out argv and the environment with plan_exec before forking,
 * then wire the child to pipes. run_sorv feeds input and collects output in one poll loop until
 * the child ends. live_run keeps standard input open, so a test can send lines, watch standard
 * error and then call finish. Environment changes, captures and seccomp filters act on the calling
 * process itself and outlast the call that makes them.
 */
#include "support/fixture.h"

#include "groups/matching.h"
#include "listfile/make_list.h"

#include <dirent.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Uses lstat, so a symbolic link is unlinked as itself and what it points to stays untouched.
// Errors are ignored: a path already gone simply ends the call.
void remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A test may have taken its own permissions from a directory; without them the entries could
    // be neither listed nor removed.
    chmod(path.c_str(), 0700);
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") remove_tree(path + "/" + n);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

scratch_dir::scratch_dir() {
  const char* base = getenv("TEST_TMPDIR");
  // mkdtemp overwrites the six X characters in place, hence the writable, zero-terminated copy of
  // the template below.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/sorv-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) abort();
  path = buf.data();
}

scratch_dir::~scratch_dir() { remove_tree(path); }

std::string scratch_dir::at(const std::string& name) const { return path + "/" + name; }

test_mounts::~test_mounts() {
  // Last mounted goes first, since a later mount may lie on top of or inside an earlier one.
  // MNT_DETACH lets the unmount succeed even while something there is still in use.
  for (auto p = points.rbegin(); p != points.rend(); ++p)
    if (umount2(p->c_str(), MNT_DETACH) != 0) ADD_FAILURE() << "cannot unmount " << *p;
}

// A refused mount, as for an unprivileged user, returns false and records nothing, so the caller
// can skip and the destructor unmounts only what was mounted.
bool test_mounts::tmpfs(const std::string& on) {
  if (mount("sorv-test", on.c_str(), "tmpfs", 0, "size=16m") != 0) return false;
  points.push_back(on);
  return true;
}

bool test_mounts::bind(const std::string& from, const std::string& on) {
  if (mount(from.c_str(), on.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  points.push_back(on);
  return true;
}

bool test_mounts::overlay(const std::string& lower, const std::string& upper, const std::string& work,
                          const std::string& on) {
  const std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", on.c_str(), "overlay", 0, options.c_str()) != 0) return false;
  points.push_back(on);
  return true;
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(contents.data(), std::streamsize(contents.size()));
  if (!f) ADD_FAILURE() << "cannot write " << path;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// utimensat sets both times in one call, so the access time from `st` goes back too. The ctime
// cannot be set this way and moves to the present.
void restore_mtime(const std::string& path, const struct stat& st) {
  timespec times[2] = {st.st_atim, st.st_mtim};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) ADD_FAILURE() << "cannot put back the mtime of " << path;
}

void make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0) ADD_FAILURE() << "cannot make " << path;
}

// Returns a path of exactly `length` bytes, making the directories it needs but not the last name.
// With a `dir` of 10 bytes and length 500, two levels of 201 bytes bring it to 412, and the name
// takes the remaining 87 after its slash. `length` must exceed the size of `dir` by at least 2:
// the subtractions are unsigned.
std::string path_of_length(const std::string& dir, size_t length, char fill) {
  std::string p = dir;
  // A last name may have 255 bytes, plus its slash. A level takes 201 bytes from a remainder of at
  // least 257, so at least 56 are left for the name.
  while (length - p.size() > 1 + 255) {
    p += "/" + std::string(200, 'd');
    mkdir(p.c_str(), 0755);
  }
  return p + "/" + std::string(length - p.size() - 1, fill);
}

// Depends on size and seed alone, so equal arguments give equal files. With one seed, a shorter
// pattern is a prefix of a longer one.
std::string pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  unsigned x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < size; i++) {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the byte is taken from
    // higher up.
    s[i] = char(x >> 16);
  }
  return s;
}

std::vector<std::string> descriptor_tree(const scratch_dir& tree) {
  std::vector<std::string> paths;
  for (int d = 0; d < 30; d++) make_dir(tree.at("d" + std::to_string(d)));
  auto add = [&](int i, const char* kind, std::string body) {
    paths.push_back(tree.at("d" + std::to_string(i % 30) + "/" + kind + std::to_string(i)));
    write_file(paths.back(), body);
  };
  // Files 0 to 19 equal files 40 to 59, as both the size and the seed repeat after 40. Files 20 to
  // 39 share their size with others but not their contents.
  for (int i = 0; i < 60; i++) add(i, "s", pattern(100 + size_t(i % 20), unsigned(i % 40)));
  // All have one size, and the seeds repeat after 1100: files 0 to 99 equal files 1100 to 1199,
  // and the other 1000 have no twin.
  for (int i = 0; i < 1200; i++) add(i, "m", pattern(4000, unsigned(1000 + i % 1100)));
  const size_t large = (1 << 20) + 5000;
  const std::string common = pattern(large, 5000);
  for (int i = 0; i < 24; i++) {
    std::string body = common;
    // Every large file has the same start and end; only this block in the middle tells the eight
    // variants apart. File i shares its block with i + 8 and i + 16.
    body.replace(large / 2, 4096, pattern(4096, unsigned(5000 + i % 8)));
    // Files 16 and 17 leave their variants by a single byte just past the block, and file 23 by
    // its very last byte, so only a comparison reaching those places separates them.
    if (i == 16 || i == 17) body[large / 2 + 4096] = char(body[large / 2 + 4096] ^ (i == 16 ? 1 : 2));
    if (i == 23) body[large - 1] = char(body[large - 1] ^ 1);
    add(i, "l", body);
  }
  std::string deep = tree.at("deep");
  make_dir(deep);
  // Each directory lies inside the one before, and holds one pair of equal files. Levels 0 to 9
  // give files of 8 bytes, so those pairs share a size but differ in the digit.
  for (int level = 0; level < 14; level++) {
    deep += "/" + std::to_string(level);
    make_dir(deep);
    for (const char* name : {"a", "b"}) {
      paths.push_back(deep + "/" + name);
      write_file(paths.back(), "level " + std::to_string(level) + "\n");
    }
  }
  return paths;
}

// Names come in the order readdir gives, not sorted. A directory that cannot be opened gives an
// empty result, like one without a match.
std::vector<std::string> entries_starting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

void set_tmp(const std::string& dir) { setenv("TMP", dir.c_str(), 1); }

std::vector<std::string> list_files_in(const std::string& dir) { return entries_starting(dir, "srv"); }

namespace {

// In a child about to run the program: only the descriptors the test
// gives it stay open, so that limits on descriptors count from 3.
void close_inherited_descriptors() {
  for (int fd = 3; fd < 1024; fd++) close(fd);
}

// In a child about to run the program: limits and signal dispositions.
void set_child_limits(const run_options& o) {
  auto limit = [](int resource, rlim_t soft, rlim_t hard) {
    rlimit lim = {soft, hard};
    if (setrlimit(resource, &lim) != 0) _exit(126);
  };
  if (o.file_size_limit >= 0) limit(RLIMIT_FSIZE, rlim_t(o.file_size_limit), rlim_t(o.file_size_limit));
  if (o.open_files_limit >= 0) limit(RLIMIT_NOFILE, rlim_t(o.open_files_limit), rlim_t(o.open_files_limit));
  // Only the soft limit is lowered here and the hard one is kept, so the program can still raise
  // its own limit; the settings above fix both.
  if (o.open_files_soft >= 0) {
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    limit(RLIMIT_NOFILE, rlim_t(o.open_files_soft), lim.rlim_max);
  }
  if (o.address_space_kib >= 0) limit(RLIMIT_AS, rlim_t(o.address_space_kib) * 1024, rlim_t(o.address_space_kib) * 1024);
  // An ignored signal stays ignored across execve, which is how the program comes to start with
  // it.
  for (int sig : o.ignored_signals) signal(sig, SIG_IGN);
}

}  // namespace

namespace {
// Where each standard descriptor led before its capture. There is one slot per descriptor, so a
// capture must be stopped before another of the same descriptor starts.
int saved_fd[3] = {-1, -1, -1};
std::string capture_path(int fd) { return "/tmp/sorv-capture-" + std::to_string(getpid()) + "-" + std::to_string(fd); }
}  // namespace

void start_capture(int fd) {
  // Text still in the stdio buffers belongs to the time before the capture; unflushed, it would
  // land in the capture file.
  fflush(stdout);
  fflush(stderr);
  int file = open(capture_path(fd).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  saved_fd[fd] = dup(fd);
  dup2(file, fd);
  close(file);
}

std::string stop_capture(int fd) {
  // Flushed while the descriptor still leads to the file, or the last output would miss the
  // capture and appear on the restored stream.
  fflush(stdout);
  fflush(stderr);
  dup2(saved_fd[fd], fd);
  close(saved_fd[fd]);
  std::string s = read_file(capture_path(fd));
  unlink(capture_path(fd).c_str());
  return s;
}

// Returns the read end of a pipe, which the caller closes. A thread of its own writes the data,
// because input larger than the pipe's buffer would block a writer until someone reads. The thread
// holds a copy of `data`, since it may outlive the call.
int input_fd(const std::string& data) {
  signal(SIGPIPE, SIG_IGN);  // the reader may stop before the end
  int p[2];
  if (pipe(p) != 0) abort();
  std::thread([fd = p[1], data] {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    close(fd);
  }).detach();
  return p[0];
}

void make_list_of(const std::vector<std::string>& paths) {
  std::string input;
  for (const std::string& p : paths) input += p + "\n";
  int fd = input_fd(input);
  if (make_list(fd) != 1) ADD_FAILURE() << "make_list failed";
  close(fd);
}

std::vector<int> twin_indices() {
  std::vector<int> t;
  for (uint32_t n = 0; n < node_count; n++) t.push_back(node_list[n].twin != NO_NODE ? int(node_list[n].twin) : -1);
  return t;
}

namespace {

// Each thread of process `pid` and the kernel function it waits in.
std::string where_threads_wait(pid_t pid) {
  std::string where;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::string wchan = read_file(tasks + "/" + e->d_name + "/wchan");
    where += std::string(e->d_name) + ": " + (wchan.empty() ? "running" : wchan) + "\n";
  }
  if (d) closedir(d);
  return where.empty() ? "no thread found\n" : where;
}

}  // namespace

// Fills `plan` with the strings and the pointers into them for execve. Variables in `env` replace
// inherited ones of the same name; the rest of the environment is passed on.
void plan_exec(exec_plan* plan, const std::string& binary, const std::vector<std::string>& args,
               const std::vector<std::string>& env) {
  plan->strings.clear();
  plan->strings.push_back(binary);
  plan->strings.insert(plan->strings.end(), args.begin(), args.end());
  size_t argc = plan->strings.size();
  auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; *e != nullptr; e++) {
    bool replaced = false;
    for (const std::string& o : env) replaced = replaced || name_of(o) == name_of(*e);
    if (!replaced) plan->strings.push_back(*e);
  }
  plan->strings.insert(plan->strings.end(), env.begin(), env.end());
  plan->argv.clear();
  plan->envp.clear();
  // Pointers are taken only once `strings` is complete: a later push_back could move the strings
  // and leave the pointers dangling. The first `argc` strings go to argv, the others to envp.
  for (size_t i = 0; i < plan->strings.size(); i++)
    (i < argc ? plan->argv : plan->envp).push_back(plan->strings[i].data());
  plan->argv.push_back(nullptr);
  plan->envp.push_back(nullptr);
}

run_result run_sorv(const run_options& o) {
  signal(SIGPIPE, SIG_IGN);  // the child may stop reading its input early
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) abort();
  const std::string binary = o.binary.empty() ? SORV_BINARY : o.binary;
  exec_plan plan;
  // Done before the fork, so the child need not allocate for it: in a process with threads,
  // another thread may hold the allocator's lock at the fork.
  plan_exec(&plan, binary, o.args, o.env);
  pid_t pid = fork();
  if (pid == 0) {
    if (!o.stdin_path.empty()) {
      int fd = open(o.stdin_path.c_str(), O_RDONLY);
      dup2(fd, 0);
    } else {
      dup2(in[0], 0);
    }
    if (!o.stdout_path.empty()) {
      int fd = open(o.stdout_path.c_str(), O_WRONLY);
      dup2(fd, 1);
    } else {
      dup2(out[1], 1);
    }
    dup2(err[1], 2);
    close_inherited_descriptors();
    // After the redirections, so a test can start the program with standard descriptors closed.
    for (int fd : o.closed_fds) close(fd);
    signal(SIGPIPE, SIG_DFL);
    // Another user runs the binary opened here, so that a checkout under
    // a folder only its owner may enter (mktemp -d) still serves.
    int binary_fd = o.uid >= 0 ? open(binary.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    // The group changes first, because once the user is changed the right to change the group is
    // gone. The same number serves as user and group.
    if (o.uid >= 0 && (binary_fd < 0 || setgid(gid_t(o.uid)) != 0 || setuid(uid_t(o.uid)) != 0)) _exit(126);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(127);
    set_child_limits(o);  // last: the limits could keep the steps above from working
    if (binary_fd >= 0) fexecve(binary_fd, plan.argv.data(), plan.envp.data());
    else execve(binary.c_str(), plan.argv.data(), plan.envp.data());
    _exit(127);
  }
  // The parent must drop the child's ends: while it held a write end open, reading the child's
  // output would never reach its end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Feed stdin and drain stdout/stderr together so that no pipe fills.
  size_t fed = 0;
  if (o.input.empty()) {
    close(in[1]);
    in[1] = -1;
  } else {
    // poll reports room for some bytes, not for all that remain. A blocking write could then stall
    // here while the child waits for its output to be drained.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  run_result r;
  bool out_open = true, err_open = true;
  if (o.close_stdout_after_bytes == 0) {
    close(out[0]);
    out[0] = -1;
    out_open = false;
  }
  const auto started = std::chrono::steady_clock::now();
  while (out_open || err_open) {
    if (o.kill_after_seconds >= 0 &&
        std::chrono::steady_clock::now() - started > std::chrono::seconds(o.kill_after_seconds)) {
      // Recorded before the kill, while the threads are still waiting where they got stuck.
      r.hung = where_threads_wait(pid);
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) { out_i = n; fds[n++] = {out[0], POLLIN, 0}; }
    if (err_open) { err_i = n; fds[n++] = {err[0], POLLIN, 0}; }
    if (in[1] >= 0) { in_i = n; fds[n++] = {in[1], POLLOUT, 0}; }
    // With a time limit, poll returns at least every 200 ms so that the deadline is checked even
    // when the child is silent.
    if (poll(fds, nfds_t(n), o.kill_after_seconds >= 0 ? 200 : -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[65536];
    if (in_i >= 0 && fds[in_i].revents) {
      ssize_t w = write(in[1], o.input.data() + fed, o.input.size() - fed);
      if (w > 0) fed += size_t(w);
      // An error other than a full pipe, such as EPIPE from a child that closed its input, counts
      // as everything fed, so the pipe is closed and no longer polled.
      if (w < 0 && errno != EAGAIN) fed = o.input.size();
      if (fed == o.input.size()) { close(in[1]); in[1] = -1; }
    }
    if (out_i >= 0 && fds[out_i].revents) {
      ssize_t k = read(out[0], buf, sizeof buf);
      if (k <= 0) { out_open = false; }
      else {
        r.out.append(buf, size_t(k));
        // A read may bring up to 64 KiB, so `out` can hold more than the requested number of bytes
        // when the pipe is closed.
        if (o.close_stdout_after_bytes >= 0 && r.out.size() >= size_t(o.close_stdout_after_bytes)) {
          close(out[0]);
          out_open = false;
          out[0] = -1;
        }
      }
    }
    if (err_i >= 0 && fds[err_i].revents) {
      ssize_t k = read(err[0], buf, sizeof buf);
      if (k <= 0) err_open = false;
      else {
        r.err.append(buf, size_t(k));
        if (o.close_stderr_after_bytes >= 0 && r.err.size() >= size_t(o.close_stderr_after_bytes)) {
          close(err[0]);
          err_open = false;
          err[0] = -1;
        }
      }
    }
  }
  // Closed before waitpid: a child still running then sees the end of its input or a broken pipe,
  // instead of blocking on a pipe nobody serves.
  if (in[1] >= 0) close(in[1]);
  if (out[0] >= 0) close(out[0]);
  if (err[0] >= 0) close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

live_run::live_run(const std::vector<std::string>& args, const std::string& tmp, const std::string& stdout_path,
                   const std::vector<int>& ignored_signals) {
  signal(SIGPIPE, SIG_IGN);
  int pin[2], perr[2];
  if (pipe(pin) != 0 || pipe(perr) != 0) abort();
  exec_plan plan;
  plan_exec(&plan, SORV_BINARY, args, {"TMP=" + tmp});
  pid = fork();
  if (pid == 0) {
    dup2(pin[0], 0);
    dup2(perr[1], 2);
    int out = stdout_path.empty() ? open("/dev/null", O_WRONLY)
                                  : open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    // If the child kept its copy of the write end of its own standard input, it would never see
    // the end of that input.
    for (int fd : {pin[0], pin[1], perr[0], perr[1], out}) close(fd);
    close_inherited_descriptors();
    signal(SIGPIPE, SIG_DFL);
    // Comes after SIGPIPE is reset, so a test may list SIGPIPE itself among the ignored signals.
    for (int sig : ignored_signals) signal(sig, SIG_IGN);
    execve(SORV_BINARY, plan.argv.data(), plan.envp.data());
    _exit(127);
  }
  close(pin[0]);
  close(perr[1]);
  in = pin[1];
  err = perr[0];
}

namespace {

// Bytes the process has read so far, and whether it waits in read(0, ...):
// /proc/PID/syscall starts with the number of the call it is blocked in
// and its first argument, the number being this processor's own.
unsigned long bytes_read_by(pid_t pid, bool* reading_stdin) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::string io = read_file(proc + "/io");
  size_t at = io.find("rchar: ");
  // On x86-64, where read is call 0, the text sought is "0 0x0 "; the space at the end keeps other
  // descriptors from matching.
  static const std::string read_of_stdin = std::to_string(SYS_read) + " 0x0 ";
  *reading_stdin = read_file(proc + "/syscall").rfind(read_of_stdin, 0) == 0;
  return at == std::string::npos ? 0 : strtoul(io.c_str() + at + 7, nullptr, 10);
}

bool wait_idle(pid_t pid, unsigned long bytes) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    bool reading = false;
    // Both conditions are needed: a process waiting for input may not have received the latest
    // lines yet, and one that has read them may still be working on them.
    if (bytes_read_by(pid, &reading) >= bytes && reading) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

void live_run::send(const std::string& s) {
  if (!started) {
    // What the start-up read (the loader, say) before the first line.
    ASSERT_TRUE(wait_idle(pid, 0));
    bool reading;
    // Taken while the program waits for its first line, so that later counts can be compared with
    // this figure plus the bytes sent.
    baseline = bytes_read_by(pid, &reading);
    started = true;
  }
  ASSERT_EQ(write(in, s.data(), s.size()), ssize_t(s.size()));
  sent += s.size();
}

bool live_run::wait_until_idle() { return wait_idle(pid, baseline + sent); }

// Searches all of standard error gathered so far, so text that arrived during an earlier wait is
// found at once. Gives up after 20 seconds, or when the stream ends without the text.
bool live_run::wait_for(const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (err_text.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p = {err, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = read(err, buf, sizeof buf);
      if (n <= 0) return err_text.find(text) != std::string::npos;
      err_text.append(buf, size_t(n));
    }
  }
  return true;
}

// Closing the input lets the program run to its end; standard error is drained before the wait so
// that a full pipe cannot block it. Returns the raw wait status, to be read with WIFEXITED and its
// kin.
int live_run::finish() {
  if (in >= 0) close(in);
  in = -1;
  char buf[4096];
  ssize_t n;
  while ((n = read(err, buf, sizeof buf)) > 0) err_text.append(buf, size_t(n));
  int status = 0;
  waitpid(pid, &status, 0);
  close(err);
  return status;
}

run_result run_sorv(const std::vector<std::string>& args, const std::string& input, const std::string& tmp) {
  run_options o;
  o.args = args;
  o.input = input;
  o.env = {"TMP=" + tmp};
  return run_sorv(o);
}

namespace {

// Installs a seccomp filter that fails each of `numbers` with `error`.
bool fail_calls(std::initializer_list<long> numbers, int error) {
  const unsigned fail = SECCOMP_RET_ERRNO | (unsigned(error) & SECCOMP_RET_DATA);
  // The program loads the call's number, compares it with each entry, then allows or fails it. For
  // three numbers, the checks at 1, 2 and 3 jump 3, 2 and 1 instructions ahead, all landing on the
  // failing return at 5; no match falls through to the allowing one at 4.
  std::vector<sock_filter> filter = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  unsigned left = unsigned(numbers.size());
  for (long number : numbers)  // a match jumps over the checks left and the allowing return
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(number), (unsigned char)(left--), 0));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, fail));
  sock_fprog program = {(unsigned short)filter.size(), filter.data()};
  // Without privileges, the kernel accepts a filter only after no_new_privs is set. Neither can be
  // undone, and both pass to threads and children created later, so call this in a process that
  // ends with the test.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

bool fail_system_call(long number, int error) { return fail_calls({number}, error); }

bool fail_ring_setup(int error) { return fail_calls({SYS_io_uring_setup}, error); }

bool fail_stat_calls(int error) {
#ifdef SYS_stat
  // Which of these calls stands behind stat() depends on the C library, so all are failed. Some
  // processors have no SYS_stat, hence the condition.
  return fail_calls({SYS_newfstatat, SYS_statx, SYS_stat}, error);
#else
  return fail_calls({SYS_newfstatat, SYS_statx}, error);
#endif
}
