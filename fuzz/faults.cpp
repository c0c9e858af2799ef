/*
 * Each wrapper asks inject_fault whether to fail, and otherwise passes its arguments unchanged to
 * the real function; the counts live in the plan armed on the calling thread.
 */
#include "faults.h"

#include <unistd.h>

#include <cstdlib>

thread_local fault_plan* armed_plan = nullptr;

namespace {

// Counts the call; true when it is the one that must fail (errno is set).
bool inject_fault(fault_kind kind, int err) {
  fault_plan* p = armed_plan;
  if (p == nullptr) return false;
  // Counted before the kind is compared, so a FAULT_NONE plan still tallies calls of each kind.
  // With fail_at 2, n runs 0, 1, 2 and the third call fails; later ones pass.
  long n = p->calls[kind]++;
  if (p->kind != kind || n != p->fail_at) return false;
  p->fired = true;
  errno = err;
  return true;
}

}  // namespace

extern "C" {
// The linker's --wrap binds these to the real functions; C linkage keeps the names unmangled so
// they match.
ssize_t __real_read(int, void*, size_t);
ssize_t __real_pread(int, void*, size_t, off_t);
ssize_t __real_write(int, const void*, size_t);
ssize_t __real_pwrite(int, const void*, size_t, off_t);
void* __real_malloc(size_t);
void* __real_calloc(size_t, size_t);
void* __real_realloc(void*, size_t);
void* __real_aligned_alloc(size_t, size_t);

ssize_t __wrap_read(int fd, void* buf, size_t n) {
  return inject_fault(FAULT_READ, EIO) ? -1 : __real_read(fd, buf, n);
}
ssize_t __wrap_pread(int fd, void* buf, size_t n, off_t at) {
  return inject_fault(FAULT_RECORD_READ, EIO) ? -1 : __real_pread(fd, buf, n, at);
}
ssize_t __wrap_write(int fd, const void* buf, size_t n) {
  return inject_fault(FAULT_WRITE, EIO) ? -1 : __real_write(fd, buf, n);
}
// Shares one count with write, so fail_at indexes both in call order.
ssize_t __wrap_pwrite(int fd, const void* buf, size_t n, off_t at) {
  return inject_fault(FAULT_WRITE, EIO) ? -1 : __real_pwrite(fd, buf, n, at);
}
void* __wrap_malloc(size_t n) { return inject_fault(FAULT_ALLOC, ENOMEM) ? nullptr : __real_malloc(n); }
void* __wrap_calloc(size_t k, size_t n) {
  return inject_fault(FAULT_ALLOC, ENOMEM) ? nullptr : __real_calloc(k, n);
}
// On an injected failure p is untouched and still the caller's to free.
void* __wrap_realloc(void* p, size_t n) {
  return inject_fault(FAULT_ALLOC, ENOMEM) ? nullptr : __real_realloc(p, n);
}
void* __wrap_aligned_alloc(size_t a, size_t n) {
  return inject_fault(FAULT_ALLOC, ENOMEM) ? nullptr : __real_aligned_alloc(a, n);
}
}
