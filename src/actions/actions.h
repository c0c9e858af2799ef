// The actions on the groups after the whole matching (--link, --reflink,
// --remove, each with or without --dry-run), and their account on
// standard output in place of the report (account.h).
//
// Per group the kept file is the first member in report order whose name
// is not a symbolic link. Members count per file (device, inode): a name of
// the kept file or of a file already acted on is left as "same file"; a
// name that is a symbolic link is left ("same file" when it leads to the
// kept file, else "symbolic link"); under --remove a file that a symbolic
// link of the group leads to is left, "linked from the group". Every other
// member is checked and acted on by act.h. A member left for any other
// reason is said on standard error as "cannot link NAME: REASON" (share,
// remove) and makes the run short.
//
// The status each check compares with is taken here, before any action,
// once per grouped name, after the matching (so it is taken before the
// comparison each action rests on: its own for --link and --remove, the
// kernel's for --reflink), with the identity of the directory the name was
// found in: 80 bytes per grouped name while the actions run.
#pragma once

// Runs on the program's one thread (every reading thread has ended with
// the matching), so the signals that fresh_name.h holds back are held for
// the whole process.
//
// Acts on every group of node_list and writes the account. Returns 1 when
// the account was written whole (see out_error).
int run_actions();
