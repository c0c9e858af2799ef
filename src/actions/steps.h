// The steps that change names and blocks, once act.h's checks have passed:
// each works from the directory descriptors and the two open files, holds
// back the ending signals while a fresh name exists (fresh_name.h), and
// undoes itself when what it swapped out is not the checked member or a
// lease was broken meanwhile.
#pragma once

#include "actions/act.h"

struct open_pair {
  int kept_fd;   // the kept file, open for reading, leased
  int kept_dir;  // the kept file's directory (O_PATH), as the checks found it
  const char* kept_base;
  int member_dir;  // the member's directory (O_PATH)
  const char* member_base;
  int member_fd;  // the member, open for reading, leased
  uint64_t kept_dev, kept_ino, member_dev, member_ino;
};

// The member's name becomes a link to the kept file; its file goes.
act_outcome link_step(const open_pair& p);

// The member's name goes: renamed aside to a fresh name, then removed,
// unless the kept file's name, looked up again in its directory without
// following a link, no longer is the kept file (device and inode); then
// the member is put back and left as changed. So two runs at once that
// each keep the file the other removes never remove both.
act_outcome remove_step(const open_pair& p);

// The member shares the kept file's blocks, FIDEDUPERANGE call after call
// until its whole `size` is shared.
act_outcome share_step(const open_pair& p, uint64_t size);

// Whether the kept file's file system can share blocks at all, asked of
// it without changing anything (a dedupe call with no destination): ext4
// and tmpfs cannot. A file system that can in general may still refuse
// (XFS made without reflink): only the real call tells.
bool blocks_can_be_shared(int kept_fd);

// Whether both leases still hold: no one has opened either file for
// writing since they were taken.
bool leases_hold(const open_pair& p);

// Test seam, in test builds only (SORV_TEST_SEAMS): when the environment
// variable `variable` names a FIFO, opens it for writing, writes
// "FIRST\tSECOND\n" and closes it, then opens it for reading and waits for
// its end of file (act.h tells of SORV_TEST_PAUSE). Else does nothing.
// remove_step stops in SORV_TEST_PAUSE_ASIDE's FIFO twice: before it
// renames the member aside ("KEPT\tMEMBER", base names) and after, before
// it looks at the kept file's name again ("KEPT\tFRESH").
#ifdef SORV_TEST_SEAMS
void pause_for_tests(const char* variable, const char* first, const char* second);
#else
inline void pause_for_tests(const char*, const char*, const char*) {}
#endif
