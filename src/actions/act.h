// One member of a group acted on: checked against the group's kept file
// at that moment, then made a hard link of it, made to share its blocks,
// or removed (the run setting `action`); under `dry_run` checked only.
//
// The checks, right before acting: both names are opened without
// following links, each in its directory, which must still be the one
// recorded with the status (safe_path.h); both must still be the files
// whose status was taken after the matching (device, inode, size, mtime,
// ctime; the kept file's as this module's own last step left it), and
// must take a read
// lease (F_SETLEASE), which no file open for writing elsewhere takes. For
// --link and --remove the member's bytes are then compared with the kept
// file's; the kernel's dedupe call compares them itself. The leases stay
// until the step is done, so a writer's open waits for it, and a lease
// found broken before the last step undoes it. --remove also looks the
// kept file's name up again once the member is renamed aside (steps.h):
// two runs at once that each keep the file the other removes never
// remove both.
//
// Test seam, in test builds only (SORV_TEST_SEAMS): when the environment
// variable SORV_TEST_PAUSE names a FIFO, before each member's checks the
// program opens it for writing, writes "KEPT\tMEMBER\n" (the two names as
// listed) and closes it, then opens it for reading and waits for its end
// of file. A test reads the line, changes what it wants (the member, the
// kept file, a directory), then opens the FIFO for writing and closes it.
#pragma once

#include <cstdint>

#include "actions/safe_path.h"

// A name's status as the checks compare it: its file's, and the identity
// of the directory it was found in.
struct file_status {
  uint64_t dev, ino, size;
  int64_t mtime_ns, ctime_ns;
  uint32_t nlink;
  dir_identity dir;
};

// Why a member was left; REASON_DONE when it was acted on (or would be).
enum {
  REASON_DONE,
  REASON_SAME_FILE,
  REASON_SYMLINK,
  REASON_LINKED_FROM_GROUP,
  REASON_CHANGED,
  REASON_OPEN_FOR_WRITING,
  REASON_OTHER_FS,
  REASON_CANNOT_SHARE,
  REASON_OWNER_MODE,
  REASON_REFERENCE,    // a reference file other than the kept one
  REASON_CANNOT_TELL,  // where a device and inode may not name one file
  REASON_NO_REFERENCE_KEPT,  // the group's reference files are all symbolic links
  REASON_SYSTEM,  // the system's error text for `error`
};

struct act_outcome {
  int reason;
  int error;  // errno behind REASON_SYSTEM
};

// Checks and acts on the member `member_path`, whose status was `member`,
// against the kept file `kept_path`, whose status is *kept (updated to
// what the step left). Leaves no fresh name behind (fresh_name.h).
act_outcome act_on_member(const char* kept_path, file_status* kept, const char* member_path, const file_status& member);

// The reason's text: "same file", ..., or strerror(error).
const char* reason_text(const act_outcome& outcome);

// Fills *status from `st`, all but its directory.
struct stat;
void status_of(const struct stat& st, file_status* status);
