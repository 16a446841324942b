#include "support/raw_bytes.hpp"

#include <sys/mman.h>

#include <new>

namespace tovarindle::support::detail {

namespace {

// Large buffers get their own mapping, which on Linux may use huge pages: a
// decoded image of tens of MiB is then faulted in a few hundred times
// instead of some ten thousand, which costs more than decoding on some
// virtual machines.
constexpr std::size_t kOwnMapping = std::size_t{4} << 20;

}  // namespace

void* allocate_raw(std::size_t bytes) {
  if (bytes < kOwnMapping) return ::operator new(bytes);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  (void)::madvise(p, bytes, MADV_HUGEPAGE);  // a hint; without it the pages are small
#endif
  return p;
}

void free_raw(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kOwnMapping) {
    ::operator delete(p);
  } else {
    ::munmap(p, bytes);
  }
}

}  // namespace tovarindle::support::detail
