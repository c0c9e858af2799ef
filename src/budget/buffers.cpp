#include "budget/buffers.h"

#include <sys/mman.h>

#include <atomic>

namespace {

std::atomic<uint64_t> mapped_count{0};

// A buffer of at least a huge page, on huge-page boundaries and asked to
// be backed by huge pages where the system allows: its pages are put in
// place hundreds at a time rather than one by one.
unsigned char* map_huge(size_t bytes) {
  size_t span = bytes + HUGE_PAGE;
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  uintptr_t start = (uintptr_t(p) + HUGE_PAGE - 1) & ~uintptr_t(HUGE_PAGE - 1);
  size_t before = start - uintptr_t(p);
  if (before > 0) munmap(p, before);
  munmap(reinterpret_cast<void*>(start + bytes), span - before - bytes);
  madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);
  madvise(reinterpret_cast<void*>(start), bytes, MADV_POPULATE_WRITE);
  return reinterpret_cast<unsigned char*>(start);
}

}  // namespace

// Buffers that reads fill are mapped straight from the system (the
// kernel fills some of them through a ring, unseen by the allocator and by
// memory checkers). The ranges side by side are mapped with their pages in
// place: the reads write every page at once, and taking them one fault at
// a time cost more than reading the edges of large files.
unsigned char* map_buffer(size_t bytes, bool populate) {
  mapped_count.fetch_add(1, std::memory_order_relaxed);
  if (populate && bytes >= HUGE_PAGE)
    if (unsigned char* huge = map_huge(bytes)) return huge;  // else as any other
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
}

void unmap_buffer(unsigned char* p, size_t bytes) {
  if (p != nullptr) munmap(p, bytes);
}

uint64_t buffers_mapped() { return mapped_count.load(std::memory_order_relaxed); }
