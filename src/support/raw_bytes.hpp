#pragma once

// Byte buffers that a codec fills whole: growing one does not zero the new
// bytes first (tens of MiB for a large image), and a large one is mapped so
// that huge pages can back it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovarindle::support {

namespace detail {
void* allocate_raw(std::size_t bytes);
void free_raw(void* p, std::size_t bytes) noexcept;
}  // namespace detail

template <class T>
struct DefaultInitAllocator {
  static_assert(std::is_trivially_destructible_v<T>);
  using value_type = T;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() noexcept = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(detail::allocate_raw(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { detail::free_raw(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const DefaultInitAllocator<U>&) const noexcept {
    return true;
  }

  // Value-initialisation (zeroing) becomes default-initialisation.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using RawBytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

}  // namespace tovarindle::support
