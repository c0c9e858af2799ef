#include "main/options.h"

#include <cstdio>
#include <cstring>

#include "base/settings.h"
#include "groups/report_out.h"

namespace {

// The path operands, gathered at the front of argv's own array of
// pointers (from argv[1] on, as getopt permutes it): nothing is
// allocated, so that no run ends for want of memory before it starts.
char** operands = nullptr;
int operand_count = 0;

// Adds argv[i], an operand, at the front: never past argv[i] itself.
void add_operand(char** argv, int i) { operands[operand_count++] = argv[i]; }

struct flag_option {
  const char* text;
  int* setting;
  int value;
};

const flag_option flag_options[] = {
    {"-r", &vertical, STYLE_VERTICAL}, {"-l", &vertical, STYLE_INLINE}, {"-v", &verbose, 1},
    {"-0", &null_separated, 1}, {"-p", &one_name, 1},  {"-n", &skip_empty, 1},
    {"-e", &name_failures, 1}, {"-m", &summary_only, 1}, {"-x", &one_file_system, 1},
    {"--json", &vertical, STYLE_JSON},
};

// Sets the setting of a flag option; 0 when `arg` is none.
int take_flag(const char* arg) {
  for (const flag_option& f : flag_options) {
    if (strcmp(arg, f.text) != 0) continue;
    *f.setting = f.value;
    return 1;
  }
  return 0;
}

// "--cache" and "--cache=FILE"; 0 when `arg` is neither.
int take_cache(const char* arg) {
  if (strcmp(arg, "--cache") == 0) {
    use_cache = 1;
    cache_file = nullptr;
    return 1;
  }
  if (strncmp(arg, "--cache=", 8) != 0) return 0;
  use_cache = 1;
  cache_file = arg + 8;
  return 1;
}

struct action_option {
  const char* text;
  int value;
};

const action_option action_options[] = {
    {"--link", ACTION_LINK}, {"--reflink", ACTION_REFLINK}, {"--remove", ACTION_REMOVE}};

// The action an argument names; ACTION_NONE when it names none.
int action_named(const char* arg) {
  for (const action_option& a : action_options)
    if (strcmp(arg, a.text) == 0) return a.value;
  return ACTION_NONE;
}

bool is_dry_run(const char* arg) { return strcmp(arg, "--dry-run") == 0; }

// "--NAME" alone or "--NAME=..." for the options that take a value.
bool is_valued(const char* arg, const char* name) {
  size_t n = strlen(name);
  return strncmp(arg, name, n) == 0 && (arg[n] == '\0' || arg[n] == '=');
}

bool is_reference(const char* arg) { return is_valued(arg, "--reference"); }

// Whether any argument is an action, "--dry-run", or one of the options
// that say what to keep or act on: the command line is then examined
// whole, so that none of them can be dropped unseen.
bool needs_whole_line(int argc, char** argv) {
  for (int i = 1; i < argc; i++)
    if (action_named(argv[i]) != ACTION_NONE || is_dry_run(argv[i]) || is_reference(argv[i]) ||
        is_valued(argv[i], "--keep") || is_valued(argv[i], "--from"))
      return true;
  return false;
}

const char* const KEEP_RULES[] = {"first", "last", "newest", "oldest", "shortest"};

const char USAGE_LINE[] = "usage: sorv [options] [path ...]\n";

// Says `reason`, then `arg` (which may be empty), on one line, then the
// usage line.
int usage_error(const char* reason, const char* arg) {
  fprintf(stderr, "%s%s\n%s", reason, arg, USAGE_LINE);
  return USAGE_ERROR;
}

// "--keep=RULE" and "--from=REPORT"; 0 when `arg` is neither, -1 (said)
// when its value is missing or wrong.
int take_valued(const char* arg) {
  if (is_valued(arg, "--keep")) {
    const char* rule = arg[6] == '=' ? arg + 7 : "";
    for (int k = 0; k < int(sizeof KEEP_RULES / sizeof *KEEP_RULES); k++)
      if (strcmp(rule, KEEP_RULES[k]) == 0) return keep_rule = k, keep_given = 1, 1;
    if (*rule == '\0') return usage_error("--keep needs a rule: first, last, newest, oldest or shortest", ""), -1;
    return usage_error("unknown --keep rule ", rule), -1;
  }
  if (!is_valued(arg, "--from")) return 0;
  if (arg[6] != '=' || arg[7] == '\0') return usage_error("--from needs a report, or - for standard input", ""), -1;
  if (from_report != nullptr) return usage_error("only one --from can be given", ""), -1;
  from_report = arg + 7;
  return 1;
}

// The references, moved to the front of argv's array in their order
// (the rest keeps its order); 0 when one has no path.
int take_references(int argc, char** argv) {
  // Moved in place, one at a time: nothing is allocated before the run
  // starts (std::stable_partition would take a buffer, and end the run
  // where there is no memory for it).
  reference_count = 0;
  for (int i = 1; i < argc; i++) {
    if (!is_reference(argv[i])) continue;
    char* ref = argv[i];
    memmove(argv + 2 + reference_count, argv + 1 + reference_count, size_t(i - 1 - reference_count) * sizeof(char*));
    argv[1 + reference_count++] = ref;
  }
  for (int i = 1; i <= reference_count; i++) {
    if (argv[i][11] != '=' || argv[i][12] == '\0') return usage_error("--reference needs a path", ""), 0;
    argv[i] += 12;
  }
  reference_paths = argv + 1;
  return 1;
}

// Every argument an option or a path, wherever it stands. The first of
// "-?", "--help" and "--version" decides as without an action, once the
// whole line is known to be sound.
int examine_whole(int argc, char** argv) {
  int shown = RUN_LIST;
  if (!take_references(argc, argv)) return USAGE_ERROR;
  operands = argv + 1 + reference_count;
  for (int i = 1 + reference_count; i < argc; i++) {
    const char* arg = argv[i];
    int valued = take_valued(arg);
    if (valued < 0) return USAGE_ERROR;
    if (valued > 0) continue;
    int named = action_named(arg);
    if (named != ACTION_NONE) {
      if (action != ACTION_NONE && action != named)
        return usage_error("only one of --link, --reflink and --remove can be given", "");
      action = named;
    } else if (is_dry_run(arg)) {
      dry_run = 1;
    } else if (strcmp(arg, "-?") == 0 || strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0 ||
               strcmp(arg, "--version") == 0) {
      if (shown == RUN_LIST) shown = arg[1] == '?' ? SHOW_USAGE : strcmp(arg, "--version") == 0 ? SHOW_VERSION : SHOW_HELP;
    } else if (take_cache(arg) || take_flag(arg)) {
    } else if (arg[0] == '-') {
      return usage_error("unknown option ", arg);
    } else if (arg[0] == '\0') {
      return usage_error("an empty argument names no path", "");
    } else {
      add_operand(argv, i);
    }
  }
  if (dry_run && action == ACTION_NONE) return usage_error("--dry-run needs --link, --reflink or --remove", "");
  if (from_report != nullptr && operand_count > 0) return usage_error("--from takes no path operands", "");
  return shown;
}

const char HELP[] =
    "usage: sorv [options] [path ...]\n"
    "       sorv [options] < file-list\n"
    "  path    a file, or a directory to search through (a link here is followed);\n"
    "          without any, the list is read from standard input, one path a line\n"
    "  -r      report each group between \"---\" lines, one path a line (default)\n"
    "  -l      report one group a line\n"
    "  --json  report as JSON, {\"groups\": [{\"size\": N, \"files\": [NAME, ...]}, ...]};\n"
    "          a byte of a name that is not UTF-8 as \\udc80-\\udcff (os.fsdecode)\n"
    "  -0      file list and report separated by zero bytes (find -print0, xargs -0);\n"
    "          with --json only the file list\n"
    "  -p      one name per file: leave out a file already listed under another name\n"
    "  -n      leave out empty files\n"
    "  -e      name each file that could not be checked; exit status 1 then\n"
    "  -m      one summary line instead of the groups\n"
    "  -x      walk each path on its own file system only, as find -xdev does\n"
    "  -v      show each listed path, checksum and comparison on standard error\n"
    "  --cache keep what was read for the next run, in ~/.cache/sorv (--cache=FILE: in FILE)\n"
    "  --link     make each member but a group's kept file a hard link to it\n"
    "  --reflink  make each such member share the kept file's data blocks\n"
    "  --remove   remove each such member\n"
    "  --dry-run  with one of the three: say what would be done, change nothing\n"
    "             (the kept file: the first member whose name is no symbolic link)\n"
    "  --reference=PATH  search PATH too, and never act on its files: report only\n"
    "             the groups that tie one of them to a file outside, and keep it\n"
    "             (sorv --remove --reference=photos /media/card)\n"
    "  --keep=RULE  the file to keep: first (default), last, newest, oldest, shortest;\n"
    "             reported first in its group (sorv --keep=oldest --link DIR)\n"
    "  --from=REPORT  act on a report written with -0 or --json (- for standard\n"
    "             input) instead of matching again; each member compared again\n"
    "             (sorv --json DIR > r.json; edit it; sorv --remove --from=r.json)\n"
    "  -?      short usage\n"
    "  --help  this text\n"
    "  --version  the version of sorv\n";

}  // namespace

int examine_arguments(int argc, char** argv) {
  operands = argv + 1;
  operand_count = 0;
  if (needs_whole_line(argc, argv)) return examine_whole(argc, argv);
  int i = 1;
  for (; i < argc; i++) {
    const char* arg = argv[i];
    if (strcmp(arg, "-?") == 0) return SHOW_USAGE;
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) return SHOW_HELP;
    if (strcmp(arg, "--version") == 0) return SHOW_VERSION;
    if (take_cache(arg)) continue;
    if (!take_flag(arg)) break;
  }
  for (; i < argc; i++)
    if (argv[i][0] != '\0' && argv[i][0] != '-') add_operand(argv, i);
  return RUN_LIST;
}

const char* const* path_operands() { return operands; }

int path_operand_count() { return operand_count; }

int write_usage() {
  out_write("sorv [options] < file-list", 26);
  out_write("\t-l - report in line\n", 21);
  out_write("\t-r - report in vertical\n", 25);
  return out_flush();
}

int write_help() {
  out_write(HELP, sizeof HELP - 1);
  return out_flush();
}

int write_version() {
  static const char VERSION_LINE[] = "sorv " SORV_VERSION "\n";
  out_write(VERSION_LINE, sizeof VERSION_LINE - 1);
  return out_flush();
}
