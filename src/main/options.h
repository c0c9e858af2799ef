// The command line: options into the run settings, then the path operands.
// Options are examined left to right, each compared whole; the first
// argument that is none of them ends the options, and from it on every
// non-empty argument that does not begin with "-" is a path operand (the
// others are ignored without a word).
//
// An action ("--link", "--reflink", "--remove") or "--dry-run" anywhere on
// the command line makes every argument count, wherever it stands: each is
// an option or a path, so that no argument can be dropped and turn a dry
// run into a real one. An unknown argument beginning with "-", an empty
// one, a second, different action, or "--dry-run" without an action is
// then a usage error.
#pragma once

enum { RUN_LIST, SHOW_USAGE, SHOW_HELP, SHOW_VERSION, USAGE_ERROR };

// Sets the run settings from the options. Returns SHOW_USAGE for "-?",
// SHOW_HELP for "--help" or "-h" and SHOW_VERSION for "--version" (met
// among the options), else RUN_LIST. With an action, returns USAGE_ERROR
// after writing the reason and the usage line to standard error.
int examine_arguments(int argc, char** argv);

// The path operands found by examine_arguments, in command-line order:
// gathered at the front of argv's array of pointers, which it reorders.
const char* const* path_operands();
int path_operand_count();

// Writes the short usage of "-?", the whole one of "--help", or the line
// "sorv VERSION" of "--version" (the version the program was built from)
// to standard output. Returns 1 when it was written.
int write_usage();
int write_help();
int write_version();
