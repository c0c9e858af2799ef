// The list file: the on-disk table of accepted files, one 512-byte
// list_record per file, in the order of the file list. It owns the file
// for the whole run (creation, appends, reads by index, deletion); no path
// is kept in memory beyond the record a caller holds.
#pragma once

#include <cstddef>
#include <cstdint>

struct stat;

constexpr size_t RECORD_SIZE = 512;
constexpr size_t NAME_SIZE = 504;      // path and its zero terminator
constexpr size_t MAX_PATH_LEN = NAME_SIZE - 1;

// Bytes 0-3: size, low 32 bits, little-endian. Bytes 4-7: the high 32 bits
// (the original "reserved" word, 0 for every file under 4 GiB). Bytes
// 8-511: the path, zero-terminated; the bytes after the terminator are 0
// but for the listed status the cache may keep there (below).
struct list_record {
  unsigned char size_lo[4];
  unsigned char size_hi[4];
  char name[NAME_SIZE];
};
static_assert(sizeof(list_record) == RECORD_SIZE);

uint64_t record_size(const list_record& record);
void set_record_size(list_record& record, uint64_t size);

// With the cache in use (--cache, not under -v) a record whose path
// leaves room keeps the file's status as it was listed, right after the
// path's terminator: a byte 1, then its device, inode, mtime, ctime and
// btime (nanoseconds; btime 0 where the file system keeps none), 8 bytes
// each in the machine's order. Matching takes it for the status before
// the file is read, and looks the file up in the cache by it, which
// saves a status call.
constexpr size_t LISTED_STATUS_BYTES = 41;
struct listed_status {
  uint64_t dev, ino;
  int64_t mtime, ctime;
  int64_t btime;  // BTIME_UNKNOWN when the record keeps none (a place)
};
constexpr int64_t BTIME_UNKNOWN = INT64_MIN;

// Whether records keep the listed status.
int list_keeps_statuses();

// Puts `st` and its birth time after the terminator of the `len`-byte
// path in a record's name field, when records keep statuses and it fits.
void put_listed_status(char* name, size_t len, const struct stat& st, int64_t btime);

// The status kept after the terminator of a record's `name`: 1 when
// there is one. A place (below) begins with the same four fields and
// gives them with btime BTIME_UNKNOWN.
int listed_status_of(const char* name, listed_status* out);

// With places kept (an action, --reference, --keep or --from), every
// record also keeps where its file was found when it was listed: the
// file's identity (a followed link's target's), the directory's its name
// was found in (as the walk descended, or as the list's lookup reached it),
// its mtime and ctime, and what the listing learned of it. The later steps
// check a name against it: a name whose path has come to reach another
// file or directory since is not the file that was listed. A record whose
// path leaves room holds it after the terminator (a byte 2, then the
// fields); the others (paths of over 450 bytes) in memory, 64 bytes each.
enum {
  PLACE_REFERENCE = 1,  // a reference file (--reference)
  PLACE_LINK = 2,       // the name itself is a symbolic link
  PLACE_UNCERTAIN = 4,  // whether it is a reference file could not be told
};
struct listed_place {
  uint64_t dev, ino;
  int64_t mtime, ctime;
  uint64_t dir_dev, dir_ino;
  uint32_t flags;
};

// Whether records keep places; set by the driver before the list is made.
extern int list_keeps_places;

// Appends a record as append_record does, with the place of its file.
int append_placed_record(const list_record& record, const listed_place& place);

// The place of record `index`, read back as `record`; 0 when none was kept.
int place_of_record(uint32_t index, const list_record& record, listed_place* out);

// Creates the list file exclusively (mode 0600, never an existing name) in
// $TMP when set and non-empty, else $TMPDIR when set and non-empty, else
// /tmp, with a name starting "srv".
// On failure writes "failed to create list file\n" and returns 0.
int open_list();

// Appends one record (buffered). Returns 1 when it was taken, 0 when a
// write failed or the index space is exhausted; record_count then stays.
int append_record(const list_record& record);

// Writes out every buffered record. Returns 1 when all reached the file;
// on failure the file is cut back to its last whole record and 0 returned.
int flush_list();

// Reads record `index` into `buffer`. Returns `buffer`, or null when the
// index is not below record_count or the record cannot be read whole; the
// latter (a read error, or a file cut short) is a shortfall, said once per
// run as "cannot read list file %s: %s".
list_record* read_record(uint32_t index, list_record* buffer);

// Records first, first + 1, ... into `buffer`, up to `count` of them, in
// one read and without the shared read-ahead: safe to call from several
// threads at once, once no record is being appended. Returns how many
// were read whole.
uint32_t read_records_direct(uint32_t first, uint32_t count, list_record* buffer);

// Records read by read_records_direct since the start of the process,
// for tests and measurements.
uint64_t records_read_direct();

// As read_records_direct, but a record that cannot be read is not said:
// for reading ahead, where the caller reads that record again through
// read_records_direct when it needs it.
uint32_t read_records_unsaid(uint32_t first, uint32_t count, list_record* buffer);

// Closes the list file and deletes it.
void close_list();

// Number of records appended since open_list.
uint32_t list_record_count();

// The list file's path, or "" when no list file is open.
const char* list_file_path();

// Deletes the list file without closing it; async-signal-safe, for the
// driver's signal handlers, from any thread. Signals are blocked while the
// file exists unannounced (inside open_list and close_list), so a handler
// never misses it.
void remove_list_file_now();

// From now on the list file is left where it is, also by remove_list_file_now
// (a list that could not be made is kept for the user).
void keep_list_file();
