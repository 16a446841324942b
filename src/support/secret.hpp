#pragma once

// Memory for secrets and for bytes that came with them: wiped before it is
// given back, whatever path releases it.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tovarindle::support {

// Overwrites a range with zeros in a way the optimiser keeps.
void wipe(void* data, std::size_t size);

// Zeroes the whole allocation before it is released, so a growing or shrinking
// container leaves no copy behind either.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Response bodies and other bulk bytes.
using WipingBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// A secret text (token, capability, header value) in guarded memory: locked
// against swapping, fenced by inaccessible pages, wiped when released or
// replaced. It never converts to std::string by itself.
class SecretBuffer {
 public:
  SecretBuffer() noexcept = default;
  explicit SecretBuffer(std::string_view text);
  SecretBuffer(const SecretBuffer& other);
  SecretBuffer& operator=(const SecretBuffer& other);
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  ~SecretBuffer();

  // The parts one after the other, joined straight in guarded memory.
  static SecretBuffer concat(std::initializer_list<std::string_view> parts);

  std::string_view view() const noexcept { return {data_, size_}; }
  // The bytes followed by a NUL, for C interfaces ("" when empty).
  const char* c_str() const noexcept { return data_ != nullptr ? data_ : ""; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept;

  // Constant time for equal lengths.
  friend bool operator==(const SecretBuffer& a, const SecretBuffer& b) noexcept;

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tovarindle::support
