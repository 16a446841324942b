#pragma once

// Counts the memory a benchmark takes: malloc and its relatives, and mmap and
// munmap called from outside the C library (large image buffers), are
// replaced by wrappers that keep the bytes in use and the highest figure since
// the last reset. C libraries (the image codecs) allocate through malloc and
// are counted with the rest; malloc's own mappings are counted once, through
// malloc. Include it in exactly one file of a benchmark.

#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace memory_peak {

inline std::atomic<std::size_t> g_in_use{0};
inline std::atomic<std::size_t> g_peak{0};

inline void add(std::size_t n) {
  const std::size_t now = g_in_use.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
inline void sub(std::size_t n) { g_in_use.fetch_sub(n); }
inline void grew(void* p) {
  if (p != nullptr) add(malloc_usable_size(p));
}
inline void shrank(void* p) {
  if (p != nullptr) sub(malloc_usable_size(p));
}

// Bytes in use now.
inline std::size_t in_use() { return g_in_use.load(); }
// Starts a new peak from what is in use now.
inline void reset_peak() { g_peak.store(g_in_use.load()); }
inline std::size_t peak() { return g_peak.load(); }

}  // namespace memory_peak

extern "C" {
void* malloc(std::size_t n) {
  void* p = __libc_malloc(n);
  memory_peak::grew(p);
  return p;
}
void* calloc(std::size_t n, std::size_t size) {
  void* p = __libc_calloc(n, size);
  memory_peak::grew(p);
  return p;
}
void* realloc(void* old, std::size_t n) {
  memory_peak::shrank(old);
  void* p = __libc_realloc(old, n);
  if (p == nullptr && old != nullptr && n != 0) memory_peak::grew(old);  // the old block stays
  memory_peak::grew(p);
  return p;
}
void free(void* p) {
  memory_peak::shrank(p);
  __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t n) {
  void* p = __libc_memalign(alignment, n);
  memory_peak::grew(p);
  return p;
}
void* aligned_alloc(std::size_t alignment, std::size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  void* p = memalign(alignment, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
  void* p = reinterpret_cast<void*>(syscall(SYS_mmap, address, length, protection, flags, fd, offset));
  if (p != MAP_FAILED && (flags & MAP_ANONYMOUS) != 0) memory_peak::add(length);
  return p;
}
int munmap(void* address, std::size_t length) {
  const int rc = static_cast<int>(syscall(SYS_munmap, address, length));
  if (rc == 0) memory_peak::sub(length);
  return rc;
}
}
