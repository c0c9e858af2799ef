// The reads of a bucket's members watched for the cache: an entry of a
// file rests on the status of the very descriptors its bytes came from.
// While a thread has a watch set, every member it opens is looked up in
// the watch, and every descriptor of one is asked its status (statx of
// the descriptor, no path walk) just before it is closed, which is after
// its last read through it. A member stays `sound` only while each of
// those statuses is its listed one in every field. A member whose listed
// ctime is young (cache/identity.h: identity_young) is read only under a
// read lease taken right after the open and found unbroken at the close:
// no process had the file open for writing or mapped writable, and none
// opened it so meanwhile. The rings' own descriptors take no status, so a
// watched thread reads file by file (worker_ring gives none).
#pragma once

#include <cstdint>

#include "cache/identity.h"

// 40 bytes a member: a bucket of a million-file list holds thousands.
struct watched_member {
  uint64_t ino;                 // as listed
  int64_t mtime, ctime, btime;  // as listed; btime 0 until a status says it
  uint32_t fs;                  // as listed; 0: no entry can be made of it
  uint8_t unlisted : 1;         // the listed status still to be taken at its first open
  uint8_t young : 1;            // read only under a lease
  uint8_t seen : 1;             // a descriptor of it was asked its status at its close
  uint8_t sound : 1;            // every status asked was the listed one, every lease held
  uint8_t differs : 1;          // a status asked was not the listed one: the file changed
  uint8_t open;                 // descriptors of it open now
};

// Sets `m` from the member's listed status: not sound until read.
void watch_listed(watched_member& m, const file_identity& listed, int64_t bucket_start);
// Sets `m` to take its listed status from the status its record keeps
// after the path it is first opened by (list_file.h), which costs no read
// of the list: not sound until read.
void watch_unlisted(watched_member& m);

// The identity the member's reads rest on: as listed, its btime as the
// statuses said.
file_identity watched_identity(const watched_member& m, uint64_t size);

// 1 when an entry may rest on what the member's reads saw: read through
// one descriptor at least, none open now, every status the listed one.
int watch_settled(const watched_member& m);

// What a thread's reads are watched by: the member of a record, or null
// for a record the owner does not watch.
struct read_watch {
  watched_member* (*find)(void* owner, uint32_t record);
  void* owner;
  uint64_t size;  // of the bucket's files
};

// The calling thread's watch (null: none). Threads that help a watched
// thread read its members take its watch as they start.
void set_read_watch(const read_watch* watch);
const read_watch* current_read_watch();

// Called by the reader with `fd` of member `record` just opened by
// `path` (as the member's source gave it), and just before it is
// closed. Nothing when the thread has no watch.
void watch_opened(uint32_t record, int fd, const char* path);
void watch_closing(uint32_t record, int fd);

// The same for a member read outside the reader (the cache's own reads
// of a key): `m` itself.
void watch_member_opened(watched_member& m, int fd, const char* path, uint64_t size);
void watch_member_closing(watched_member& m, int fd, uint64_t size);

// For tests: called with the descriptor once a watched member is opened
// (and leased when young), before anything is read of it (null: nothing).
void set_watch_after_open(void (*hook)(int fd));
