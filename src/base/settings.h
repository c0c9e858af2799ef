// Run settings: set once by the driver from the command line, only read
// afterwards by every stage.
#pragma once

extern int verbose;          // 1: diagnostic lines on standard error ("-v")
extern int vertical;         // the report style: one of the STYLE_ values below
extern int null_separated;   // 1: list, and the report of -r or -l, separated by NUL bytes ("-0")
extern int one_name;         // 1: a file already recorded under another name is not recorded ("-p")
extern int skip_empty;       // 1: files of size 0 are not recorded ("-n")
extern int name_failures;    // 1: name each file that could not be checked ("-e")
extern int summary_only;     // 1: one summary line instead of the groups ("-m")
extern int one_file_system;  // 1: the walk of an operand stays on its file system ("-x")
extern int use_cache;          // 1: matching keeps and uses what it learned between runs ("--cache")
extern const char* cache_file;  // the cache's file ("--cache=FILE"), or null for the default place

// The styles of `vertical`: one path per line ("-r", the default), one
// group per line ("-l"), or one JSON document ("--json").
enum { STYLE_INLINE = 0, STYLE_VERTICAL = 1, STYLE_JSON = 2 };

// The action taken on each group after the matching ("--link", "--reflink",
// "--remove"), and whether it is only said ("--dry-run").
enum { ACTION_NONE, ACTION_LINK, ACTION_REFLINK, ACTION_REMOVE };
extern int action;
extern int dry_run;

// Which member of a group is kept ("--keep=RULE"): the first in report
// order (the default), the last, the newest or oldest by mtime, or the one
// of fewest path components, then fewest bytes. Ties go to report order.
enum { KEEP_FIRST, KEEP_LAST, KEEP_NEWEST, KEEP_OLDEST, KEEP_SHORTEST };
extern int keep_rule;
extern int keep_given;  // 1: --keep was on the command line (or a report read back records a rule)

// The folders and files whose files no action touches ("--reference=PATH",
// each searched as an operand is), in command-line order.
extern const char* const* reference_paths;
extern int reference_count;

// The report acted on instead of matching again ("--from=REPORT", "-" for
// standard input), or null.
extern const char* from_report;
