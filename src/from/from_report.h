// Acting on a report read back (--from): its groups in place of
// matching's. The whole report is read and looked up before anything is
// acted on: a report that does not parse changes nothing.
//
// Each member name is looked up and listed as a listed line is (its place
// kept, as relative names from the current folder). Reference files are
// those of --reference, found by what they are, and those the report
// names in a group's "references"; the rule for the kept file is --keep's,
// else the one the report records, else the first member. With an action
// a member that is no regular file any more stays in its group, for the
// account to say what became of it. Without one, each group is compared
// again, file against file: the members that still hold the same bytes
// as one another are a group, the others are dropped.
#pragma once

// Reads the report at `path` ("-": standard input) and arranges its
// groups (groups/arranged.h). Returns 1 when they are ready for the report
// or the actions; 0 when the report cannot be read or does not parse
// ("cannot use report FILE: WHERE") or there is no memory for it (said);
// LOAD_LIST_FAILED when the list file cannot be made or written (its own
// line said). Nothing is acted on but after a 1.
constexpr int LOAD_LIST_FAILED = -1;
int load_report(const char* path);
