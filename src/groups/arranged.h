// The groups as they are reported and acted on. Without references, a
// --keep rule or a report read back, they are matching's chains as they
// stand (groups in the order of their first members, members in list
// order). Otherwise they are arranged once, after the matching, into
// arrays of record indices (4 bytes a grouped name, 8 a group):
// - with references (--reference) a group is kept only when it holds a
//   reference file and a file that is none; its reference files come
//   first, in list order, then the others;
// - the kept file, chosen by keep_rule among the reference files when
//   there are any (else among all), never a name that is a symbolic link,
//   ties to report order, comes first;
// - every other member keeps its order, and the groups theirs.
// Every report style, the summary and the actions read the groups through
// this module, so a report says what an action would keep.
#pragma once

#include <cstdint>

// Whether groups must be arranged for this run's settings.
bool groups_need_arranging();

// Arranges matching's chains (node_list), with the references when there
// are any; 0 when there is no memory for it (nothing is arranged then).
// A member whose record cannot be read (said) is left out.
int arrange_chains();

// Arranges the groups given as runs of record indices: group g holds
// records[starts[g]] to records[starts[g + 1] - 1] (a group of fewer than
// two is not reported). Takes the arrays over (they are freed with the
// arrangement); `with_references` says whether the records' reference
// marks count. 0 without memory.
int arrange_given(uint32_t* records, uint32_t* starts, uint32_t group_count, int with_references);

// Whether the arrangement counts reference files (--reference, or a
// report read back that names them).
bool groups_with_references();

// Whether the groups are arranged (else they are the chains).
bool groups_arranged();

// Frees the arrangement.
void release_arranged();

// A cursor over the groups to report and their members, whichever way
// they were made. Under chains, each member is marked reported as the
// cursor moves past it, so that where a record cannot be read and its
// group is left there, the rest of the chain is met again as a group.
struct group_cursor {
  uint32_t group;   // the arranged group's number, or the chain's first node
  uint32_t member;  // the current member's record index; NO_NODE past the last
  uint32_t at;      // the member's place in the group
};

// The first group, or the next; false when there is none. The cursor's
// member is then the group's first.
bool first_group(group_cursor* c);
bool next_group(group_cursor* c);
// Moves to the group's next member (NO_NODE past the last).
void next_member(group_cursor* c);

// Of the cursor's group: how many of its first members are reference
// files (0 without references), and its member count.
uint32_t group_references(const group_cursor& c);
