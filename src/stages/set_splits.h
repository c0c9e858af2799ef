// Splitting a set: its members' ranges read side by side into slots, or
// keyed, and the set split by what they read into runs of equal members.
// Each run of two or more goes on as a set (a class once its last stage
// is done), a lone member is out of the running and closed; a member that
// fails a read is ruled out. Survivors keep their record order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stages/worker.h"

// Opens member k for reading now; READ_OK or the outcome that rules it out.
read_outcome open_for_read(worker_state& w, uint32_t k, uint64_t size);

// Hands members [begin, end) to the sink as the bucket's next class and
// closes them.
void emit_class(worker_state& w, uint32_t begin, uint32_t end);

// A set whose last stage is done: a class when its splits compared bytes,
// else its members are verified next. 0 when memory runs out.
int finish_set(worker_state& w, const set_work& set);

// Sorts members [begin, end) by their part, then by record.
void sort_by_part(worker_state& w, uint32_t begin, uint32_t end);

// The distance of slots that hold `len` bytes side by side: page
// boundaries for a page or more, packed tighter below.
size_t stride_for(uint64_t len);

// Reads the range of every member of the set into its slot side by side;
// the members that fail are ruled out. Returns the survivors, which are
// then [begin, begin + count) in record order, survivor j in slot j. The
// edges of a large set may be read by helpers, and small files whole in
// batches of rings (read_slots); the chunks of a lockstep (held
// descriptors, a few members) are read by the caller alone, one by one.
uint32_t read_side_by_side(worker_state& w, const set_work& set, uint64_t size, const range& r, size_t stride,
                           descriptor_use use);

// Splits the survivors [begin, begin + kept) by their slots' bytes and
// pushes the parts on as `next`.
int split_side_by_side(worker_state& w, uint32_t begin, uint32_t kept, uint64_t len, size_t stride,
                       const set_work& next, bool done);

// Keys the range of every member of the set and pushes the runs of equal
// keys on as `next`, no longer exact unless the keys are the bytes
// themselves.
int split_by_hashes(worker_state& w, const set_work& set, uint64_t size, const range& r, set_work next, bool done,
                    descriptor_use use);
