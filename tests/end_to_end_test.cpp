// Runs the built binary on fixture trees and checks its exact output,
// error lines, exit status and what it leaves in TMP.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

const char* const USAGE = "sorv [options] < file-list\t-l - report in line\n\t-r - report in vertical\n";
const char* const VERSION = "sorv " SORV_VERSION "\n";  // the project's version in the build files

class EndToEnd : public ::testing::Test {
 protected:
  scratch_dir tmp, tree;
  std::string a, b, c, x, e1, e2;
  void SetUp() override {
    a = file("a", "same contents\n");
    b = file("b", "same contents\n");
    c = file("c", "same contents\n");
    x = file("x", "diff contents\n");
    e1 = file("e1", "");
    e2 = file("e2", "");
  }
  std::string file(const std::string& name, const std::string& contents) {
    write_file(tree.at(name), contents);
    return tree.at(name);
  }
  run_result run(const std::vector<std::string>& args, const std::string& input) {
    return run_sorv(args, input, tmp.path);
  }
  std::vector<std::string> left_in_tmp() { return entries_starting(tmp.path, "srv"); }
};

TEST_F(EndToEnd, Options) {
  const std::string input = a + "\n" + x + "\n" + b + "\n";
  const std::string vertical_report = "---\n\t" + a + "\n\t" + b + "\n---\n";
  const std::string inline_report = a + " " + b + " \n";
  const std::string json_report = "{\"groups\": [\n  {\"size\": 14, \"files\": [\"" + a + "\", \"" + b + "\"]}\n]}\n";
  const std::string json_summary = "{\"summary\": {\"groups\": 1, \"duplicate_files\": 1, \"bytes\": 14}}\n";
  // Checksums as zlib.crc32 gives them for the two contents.
  const std::string verbose_err = "<" + a + "> siz 14\n<" + x + "> siz 14\n<" + b + "> siz 14\n" +
                                  "1459139709 " + a + "\n3891540915 " + x + "\n1459139709 " + b + "\n" +
                                  "comparing " + a + " / " + b + " ... identical\n";
  struct option_case {
    std::vector<std::string> args;
    std::string out, err;
  };
  const std::vector<option_case> cases = {
      {{}, vertical_report, ""},
      {{"-r"}, vertical_report, ""},
      {{"-l"}, inline_report, ""},
      {{"-l", "-r"}, vertical_report, ""},
      {{"-r", "-l"}, inline_report, ""},
      {{"-v"}, vertical_report, verbose_err},
      {{"-l", "-v", "-l"}, inline_report, verbose_err},
      {{"-?"}, USAGE, ""},
      {{"-v", "-?"}, USAGE, ""},
      {{"-l", "-?", "-x"}, USAGE, ""},
      // An argument that is no option ends the options: -v and -? are ignored.
      {{"-y", "-v"}, vertical_report, ""},
      {{"-y", "-?"}, vertical_report, ""},
      // -x is an option, which changes nothing of a list on standard input.
      {{"-x"}, vertical_report, ""},
      {{"-x", "-v"}, vertical_report, verbose_err},
      {{"-x", "-?"}, USAGE, ""},
      {{"-l", "-x"}, inline_report, ""},
      {{"-x", "-m"}, "1 groups, 1 duplicate files, 14 bytes\n", ""},
      {{"-x", "-0"}, "", ""},  // the whole input one name that is no file
      {{"-x", "--version"}, VERSION, ""},
      {{"-y", "--version"}, vertical_report, ""},
      {{"-l", "--", "--version"}, inline_report, ""},
      {{"--version-"}, vertical_report, ""},
      {{"-version"}, vertical_report, ""},
      {{"--Version"}, vertical_report, ""},
      {{"-rv"}, vertical_report, ""},
      {{"-R", "-l"}, vertical_report, ""},
      {{"--", "-l"}, vertical_report, ""},
      {{"-V"}, vertical_report, ""},
      {{"-h-"}, vertical_report, ""},
      {{"--help-"}, vertical_report, ""},
      {{"-0x", "-l"}, vertical_report, ""},
      {{"-xl"}, vertical_report, ""},
      {{"-y", "-0"}, vertical_report, ""},
      {{"-y", "-m"}, vertical_report, ""},
      {{"-"}, vertical_report, ""},
      {{"-l", "-", "-r"}, inline_report, ""},
      {{""}, vertical_report, ""},
      {{"", "-l"}, vertical_report, ""},
      {{"-l", "", ""}, inline_report, ""},
      // Of -r, -l and --json the last wins; --json is compared whole and,
      // after an argument that ends the options, ignored.
      {{"--json"}, json_report, ""},
      {{"-r", "--json"}, json_report, ""},
      {{"-l", "--json"}, json_report, ""},
      {{"--json", "-r"}, vertical_report, ""},
      {{"--json", "-l"}, inline_report, ""},
      {{"--json", "-l", "--json"}, json_report, ""},
      {{"--json", "-v"}, json_report, verbose_err},
      {{"-x", "--json"}, json_report, ""},
      {{"--json", "-m"}, json_summary, ""},
      {{"-m", "-l", "--json"}, json_summary, ""},
      {{"--json", "-m", "-r"}, "1 groups, 1 duplicate files, 14 bytes\n", ""},
      {{"--json", "-?"}, USAGE, ""},
      {{"--json", "--version"}, VERSION, ""},
      {{"-y", "--json"}, vertical_report, ""},
      {{"-l", "-", "--json"}, inline_report, ""},
      {{"--JSON"}, vertical_report, ""},
      {{"-json"}, vertical_report, ""},
      {{"--json="}, vertical_report, ""},
      {{"--jsonl", "-l"}, vertical_report, ""},
      {{"--js"}, vertical_report, ""},
  };
  for (const option_case& oc : cases) {
    std::string shown;
    for (const std::string& s : oc.args) shown += "'" + s + "' ";
    SCOPED_TRACE(shown);
    run_result r = run(oc.args, input);
    EXPECT_EQ(r.out, oc.out);
    EXPECT_EQ(r.err, oc.err);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(left_in_tmp().empty());
  }
}

TEST_F(EndToEnd, UsageReadsNoInputAndMakesNoListFile) {
  run_options o;
  o.args = {"-?"};
  o.env = {"TMP=" + tmp.at("missing")};
  o.stdin_path = "/";  // reading it would fail
  run_result r = run_sorv(o);
  EXPECT_EQ(r.out, USAGE);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// "--version" among the options: one line, status 0, nothing read; the
// first of --version, --help and -? met decides.
TEST_F(EndToEnd, VersionReadsNoInputAndMakesNoListFile) {
  ASSERT_TRUE(std::regex_match(VERSION, std::regex("sorv [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << VERSION;
  const std::string help = run({"--help"}, "").out;
  ASSERT_EQ(help.find("usage: sorv "), 0u);
  struct version_case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<version_case> cases = {
      {{"--version"}, VERSION},           {{"-l", "-v", "--version"}, VERSION}, {{"--version", "-?"}, VERSION},
      {{"--version", "--help"}, VERSION}, {{"-?", "--version"}, USAGE},         {{"--help", "--version"}, help},
  };
  for (const version_case& vc : cases) {
    std::string shown;
    for (const std::string& s : vc.args) shown += "'" + s + "' ";
    SCOPED_TRACE(shown);
    run_options o;
    o.args = vc.args;
    o.env = {"TMP=" + tmp.at("missing")};
    o.stdin_path = "/";  // reading it would fail
    run_result r = run_sorv(o);
    EXPECT_EQ(r.out, vc.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(EndToEnd, WholeRunBothStyles) {
  // Groups in the order of their earliest members, members in list order;
  // missing lines, directories and unique files drop out.
  const std::string input = e1 + "\n" + a + "\n" + tree.at("missing") + "\n" + tree.path + "\n" + x + "\n" + b +
                            "\n" + e2 + "\n" + c + "\n";
  run_result r = run({}, input);
  EXPECT_EQ(r.out, "---\n\t" + e1 + "\n\t" + e2 + "\n---\n\t" + a + "\n\t" + b + "\n\t" + c + "\n---\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  r = run({"-l"}, input);
  EXPECT_EQ(r.out, e1 + " " + e2 + " \n" + a + " " + b + " " + c + " \n");
  EXPECT_TRUE(left_in_tmp().empty());
}

TEST_F(EndToEnd, RelativePathsAndBareNames) {
  run_options o;
  o.cwd = tree.path;
  o.env = {"TMP=" + tmp.path};
  o.input = "a\n./b\r\nx\n../" + tree.path.substr(tree.path.rfind('/') + 1) + "/c\n";
  o.args = {"-l"};
  run_result r = run_sorv(o);
  EXPECT_EQ(r.out, "a ./b ../" + tree.path.substr(tree.path.rfind('/') + 1) + "/c \n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(EndToEnd, EmptyListGivesNoOutput) {
  for (const char* style : {"-r", "-l"}) {
    run_result r = run({style}, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// The JSON report is a document also when there is no group; under -0
// the list is read separated by zero bytes and the report stays JSON.
TEST_F(EndToEnd, JsonOfAnyListAndSeparator) {
  const std::string no_group = "{\"groups\": []}\n";
  const std::string one_group = "{\"groups\": [\n  {\"size\": 0, \"files\": [\"" + e1 + "\", \"" + e2 +
                                "\"]},\n  {\"size\": 14, \"files\": [\"" + a + "\", \"" + b + "\", \"" + c + "\"]}\n]}\n";
  struct json_case {
    std::vector<std::string> args;
    std::string input, out;
  };
  const std::vector<json_case> cases = {
      {{"--json"}, "", no_group},
      {{"--json"}, a + "\n" + x + "\n", no_group},
      {{"--json", "-0"}, "", no_group},
      {{"--json"}, e1 + "\n" + a + "\n" + x + "\n" + e2 + "\n" + b + "\n" + c + "\n", one_group},
      {{"--json", "-0"}, e1 + '\0' + a + '\0' + x + '\0' + e2 + '\0' + b + '\0' + c, one_group},
      {{"-0", "--json"}, e1 + '\0' + a + '\0' + x + '\0' + e2 + '\0' + b + '\0' + c + '\0', one_group},
      {{"-0", "--json", "-n"}, a + '\0' + e1 + '\0' + e2 + '\0' + b + '\0',
       "{\"groups\": [\n  {\"size\": 14, \"files\": [\"" + a + "\", \"" + b + "\"]}\n]}\n"},
  };
  for (const json_case& jc : cases) {
    std::string shown;
    for (const std::string& s : jc.args) shown += "'" + s + "' ";
    SCOPED_TRACE(shown + std::to_string(jc.input.size()) + " bytes of input");
    run_result r = run(jc.args, jc.input);
    EXPECT_EQ(r.out, jc.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(EndToEnd, ListFileThatCannotBeCreated) {
  for (const std::string& dir : {tmp.at("missing"), a, tmp.path + "/" + std::string(498, 'l')}) {
    run_options o;
    o.input = a + "\n" + b + "\n";
    o.env = {"TMP=" + dir};
    run_result r = run_sorv(o);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "failed to create list file\nfailed to make file list\n");
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(EndToEnd, UnreadableInputFailsAndLeavesTheListFile) {
  run_options o;
  o.stdin_path = tree.path;  // a directory: read() fails
  o.env = {"TMP=" + tmp.path};
  run_result r = run_sorv(o);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "cannot read file list\nfailed to make file list\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(left_in_tmp().size(), 1u);
}

// The skipped line may name a file, so the run is incomplete: the whole
// report still, then exit status 1.
TEST_F(EndToEnd, OverlongLineIsReportedAndSkipped) {
  std::string line = std::string(600, 'z');
  run_result r = run({"-l"}, a + "\n" + line + "\n" + b + "\n");
  EXPECT_EQ(r.out, a + " " + b + " \n");
  EXPECT_EQ(r.err, "path too long: " + std::string(503, 'z') + "...\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(left_in_tmp().empty());
}

TEST_F(EndToEnd, ReportToFullDevice) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--json"}, {"--json", "-m"}}) {
    SCOPED_TRACE(args.empty() ? "-r" : args.back());
    run_options o;
    o.args = args;
    o.input = a + "\n" + b + "\n";
    o.env = {"TMP=" + tmp.path};
    o.stdout_path = "/dev/full";
    run_result r = run_sorv(o);
    EXPECT_EQ(r.err, "cannot write report\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(left_in_tmp().empty());
  }
  // The JSON document of no group is written, and said when it cannot be.
  run_options o;
  o.args = {"--json"};
  o.stdout_path = "/dev/full";
  o.env = {"TMP=" + tmp.path};
  run_result r = run_sorv(o);
  EXPECT_EQ(r.err, "cannot write report\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(EndToEnd, ReportIntoClosedPipeEndsQuietly) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--json"}}) {
    SCOPED_TRACE(args.empty() ? "-r" : args.back());
    run_options o;
    o.args = args;
    o.input = a + "\n" + b + "\n";
    o.env = {"TMP=" + tmp.path};
    o.close_stdout_after_bytes = 0;
    run_result r = run_sorv(o);
    EXPECT_EQ(r.signal, 0) << "killed by SIGPIPE";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(left_in_tmp().empty());
  }
}

// A JSON report far larger than the output buffer (names of control
// bytes, six bytes each in the report, so that the list file stays under
// the limit the report meets), cut by the file-size limit part-way or by
// a reader that stops after its first byte: said (quiet for the pipe),
// status 1.
TEST_F(EndToEnd, LongJsonReportCutPartWay) {
  std::string input;
  for (int i = 0; i < 500; i++) {
    std::string name = std::string(200, '\x01') + std::to_string(i), contents = "group " + std::to_string(i) + "\n";
    input += file(name + "a", contents) + "\n" + file(name + "b", contents) + "\n";
  }
  run_result whole = run({"--json"}, input);
  ASSERT_EQ(whole.status, 0);
  ASSERT_GT(whole.out.size(), 1200000u);
  run_options o;
  o.args = {"--json"};
  o.input = input;
  o.env = {"TMP=" + tmp.path};
  o.file_size_limit = 800000;
  o.stdout_path = tmp.at("report.json");
  write_file(o.stdout_path, "");
  run_result r = run_sorv(o);
  EXPECT_EQ(r.err, "cannot write report\n");
  EXPECT_EQ(r.status, 1);
  std::string cut = read_file(o.stdout_path);
  EXPECT_GT(cut.size(), 0u);
  EXPECT_LT(cut.size(), whole.out.size());
  EXPECT_TRUE(whole.out.compare(0, cut.size(), cut) == 0) << "not the document's first bytes";
  o.file_size_limit = -1;
  o.stdout_path = "";
  o.close_stdout_after_bytes = 1;
  r = run_sorv(o);
  EXPECT_EQ(r.signal, 0) << "killed by SIGPIPE";
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(r.out.size(), whole.out.size());
}

// What the options that answer at once write is said when it cannot be
// written; a closed pipe ends the run quietly, as for a report.
TEST_F(EndToEnd, UsageHelpAndVersionIntoFullDeviceOrClosedPipe) {
  for (const char* arg : {"-?", "--help", "-h", "--version"}) {
    SCOPED_TRACE(arg);
    run_options o;
    o.args = {arg};
    o.stdout_path = "/dev/full";
    run_result r = run_sorv(o);
    EXPECT_EQ(r.err, "cannot write report\n");
    EXPECT_EQ(r.status, 1);
    o.stdout_path = "";
    o.close_stdout_after_bytes = 0;
    r = run_sorv(o);
    EXPECT_EQ(r.signal, 0) << "killed by SIGPIPE";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(EndToEnd, EachLineIsLookedUpAsItArrives) {
  live_run run({"-v"}, tmp.path);
  run.send(a + "\n");
  EXPECT_TRUE(run.wait_for("<" + a + "> siz 14\n")) << "first line not handled before the input ended";
  run.send(b + "\n");
  EXPECT_TRUE(run.wait_for("<" + b + "> siz 14\n"));
  int status = run.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(left_in_tmp().empty());
}

// Each signal whose default action ends the process ends it the same way,
// after the list file is removed.
TEST_F(EndToEnd, SignalsRemoveTheListFile) {
  const std::vector<int> ending = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,  SIGALRM,
                                   SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSYS,   SIGABRT,
                                   SIGSEGV,   SIGBUS,  SIGTRAP, SIGFPE,  SIGILL,  SIGSTKFLT, SIGRTMIN,
                                   SIGRTMIN + 5, SIGRTMAX};
  for (int sig : ending) {
    SCOPED_TRACE(sig);
    live_run run({"-v"}, tmp.path);
    run.send(a + "\n");
    ASSERT_TRUE(run.wait_for("siz 14\n"));
    EXPECT_EQ(left_in_tmp().size(), 1u);
    kill(run.pid, sig);
    int status = run.finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(left_in_tmp().empty());
  }
}

// A signal ignored when the program starts (nohup, a background job)
// stays ignored: the run goes on to its full report.
TEST_F(EndToEnd, SignalsIgnoredAtStartStayIgnored) {
  const std::vector<int> ignored = {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1};
  live_run run({"-l", "-v"}, tmp.path, tmp.at("report"), ignored);
  run.send(a + "\n");
  ASSERT_TRUE(run.wait_for("siz 14\n"));
  for (int sig : ignored) kill(run.pid, sig);
  run.send(b + "\n");
  ASSERT_TRUE(run.wait_for("<" + b + "> siz 14\n"));
  int status = run.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(tmp.at("report")), a + " " + b + " \n");
  unlink(tmp.at("report").c_str());
  EXPECT_TRUE(left_in_tmp().empty());
}

// Standard descriptors closed at start (0<&- 1>&- 2>&-): the list file
// never takes their numbers. Without standard input or output the run
// cannot be done and says so; without standard error it is done whole.
TEST_F(EndToEnd, ClosedStandardDescriptors) {
  const std::string too_long = std::string(600, 'z');
  const std::string input = a + "\n" + x + "\n" + b + "\n";
  const std::string vertical_report = "---\n\t" + a + "\n\t" + b + "\n---\n";
  const std::string no_input = "cannot read file list\nfailed to make file list\n";
  struct closed_case {
    std::vector<int> closed;
    std::vector<std::string> args;
    std::string input, out, err;
    int status;
  };
  const std::vector<closed_case> cases = {
      {{0}, {}, "", "", no_input, 1},
      {{0}, {"-v"}, "", "", no_input, 1},
      {{0}, {"-?"}, "", USAGE, "", 0},
      {{1}, {}, input, "", "cannot write report\n", 1},
      {{1}, {"-?"}, "", "", "cannot write report\n", 1},
      {{0}, {"--version"}, "", VERSION, "", 0},
      {{1}, {"--version"}, "", "", "cannot write report\n", 1},
      {{0, 1}, {}, "", "", "cannot write report\n", 1},
      {{2}, {}, input, vertical_report, "", 0},
      {{2}, {"-v"}, input, vertical_report, "", 0},
      {{2}, {"-v", "-l"}, input, a + " " + b + " \n", "", 0},
      {{2}, {}, too_long + "\n" + input + too_long + "\n", vertical_report, "", 1},
      {{0, 2}, {}, "", "", "", 1},
  };
  for (const closed_case& cc : cases) {
    std::string shown;
    for (int fd : cc.closed) shown += std::to_string(fd) + "<&- ";
    for (const std::string& arg : cc.args) shown += arg + " ";
    SCOPED_TRACE(shown);
    run_options o;
    o.args = cc.args;
    o.input = cc.input;
    o.env = {"TMP=" + tmp.path};
    o.closed_fds = cc.closed;
    run_result r = run_sorv(o);
    EXPECT_EQ(r.out, cc.out);
    EXPECT_EQ(r.err, cc.err);
    EXPECT_EQ(r.status, cc.status);
    EXPECT_EQ(r.signal, 0);
    EXPECT_TRUE(left_in_tmp().empty());
  }
}

// `sorv -v 2>&1 | head -1`: the reader of the trace goes away; the run
// ends quietly at its next line, with nothing more written, as for a
// closed report pipe.
TEST_F(EndToEnd, ClosedTracePipeEndsTheRunQuietly) {
  std::string input;
  for (int i = 0; i < 20000; i++) input += (i % 2 ? a : b) + "\n";
  run_options o;
  o.args = {"-v"};
  o.input = input;
  o.env = {"TMP=" + tmp.path};
  o.close_stderr_after_bytes = 1;
  auto start = std::chrono::steady_clock::now();
  run_result r = run_sorv(o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.signal, 0) << "killed by SIGPIPE";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(left_in_tmp().empty());
}

}  // namespace
