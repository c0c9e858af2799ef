// The statuses of a bucket matched with the cache (cached_bucket.h): each
// member's before its bucket is read, as listed (list_file.h) or asked by
// its path or of the file opened, and each read member's as its reads saw
// it (reading/read_watch.h). The statuses before are asked by the
// bucket's thread alone, or for a large bucket by spare reading threads
// beside it (budget.h), each through a window of records of its own: a
// status costs a system call or three, and one thread over a bucket of
// many thousands of files would leave the others idle.
#pragma once

#include <cstdint>

#include "cached/cached_groups.h"
#include "reading/ring.h"

enum status_pass {
  STATUS_LISTED,   // `before` of each member as listed, where its record keeps it whole; else asked
  STATUS_BY_PATH,  // `before` of each member, by its path
  STATUS_OPENED,   // `before` of each member, of the file opened and closed (`opened` set)
  STATUS_AFTER,    // of each member read, as its reads saw it: `storable` kept only where it is settled
};

// Asks the pass's status of members [first, end). For the passes
// before the reading, 1 when each is a regular file of the bucket's size,
// else 0 (the others may then be asked or not). For STATUS_AFTER, 1 when
// no member read changed meanwhile.
int ask_statuses(bucket_state& b, uint32_t first, uint32_t end, status_pass pass);

// Calls visit(ctx, source, k) for each k in [first, end): on the
// caller's thread through `source`, and for many members on spare
// reading threads beside it too, each through a window of its own. 1 when
// every visit returned 1; under stop_at_failure the members after one
// that returned 0 may be left unvisited.
typedef int (*member_visit)(void* ctx, member_source& source, uint32_t k);
int share_members(uint32_t first, uint32_t end, member_source& source, member_visit visit, void* ctx,
                  bool stop_at_failure);

// Whether a bucket of `members` is large enough for share_members to ask
// for spare threads.
int members_shared(uint32_t members);

// STATUS_LISTED's status of member k alone, through `source`.
int ask_listed(bucket_state& b, member_source& source, uint32_t k);

// Calls visit(ctx, source, first, last, files) for claims [first, last)
// of [first, end) as share_members calls its visits (stopping at the
// first that returns 0), `files` the thread's ring: the caller's `files`
// on its own thread, one each helper makes where it can; null where none.
typedef int (*claim_visit)(void* ctx, member_source& source, uint32_t first, uint32_t last, ring* files);
int share_claims(uint32_t first, uint32_t end, member_source& source, claim_visit visit, void* ctx, ring* files);

// Opens the file at `path` as the cache's looks at a member: read-only,
// without waiting or becoming a controlling terminal; counted (reader.h).
int open_member_file(const char* path);
