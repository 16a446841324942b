/*
 * Holds secret text in memory from sodium_malloc and gives it back through sodium_free. Each
 * non-empty SecretBuffer owns one allocation of size_ + 1 bytes; an empty one has a null data_ and
 * size_ 0, and clear returns to that state. Copies allocate again from view(), while moves pass
 * the pointer on and leave the source empty.
 */
#include "support/secret.hpp"

#include <sodium.h>

#include <cstring>
#include <new>
#include <utility>

namespace tovarindle::support {
namespace {

bool sodium_ready() {
  // sodium_init returns 0 the first time and 1 when already done, so just a negative result is a
  // failure. The static makes one thread-safe attempt and keeps its result.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Guarded memory for `size` bytes and the NUL after them.
char* guarded_alloc(std::size_t size) {
  if (!sodium_ready()) throw std::bad_alloc();
  auto* p = static_cast<char*>(sodium_malloc(size + 1));
  if (p == nullptr) throw std::bad_alloc();
  p[size] = '\0';
  return p;
}

}  // namespace

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

SecretBuffer::SecretBuffer(std::string_view text) {
  if (text.empty()) return;
  data_ = guarded_alloc(text.size());
  std::memcpy(data_, text.data(), text.size());
  size_ = text.size();
}

SecretBuffer SecretBuffer::concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (auto part : parts) size += part.size();
  SecretBuffer out;
  if (size == 0) return out;
  out.data_ = guarded_alloc(size);
  out.size_ = size;
  std::size_t at = 0;
  for (auto part : parts) {
    // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!part.empty()) std::memcpy(out.data_ + at, part.data(), part.size());
    at += part.size();
  }
  return out;
}

SecretBuffer::SecretBuffer(const SecretBuffer& other) : SecretBuffer(other.view()) {}

SecretBuffer& SecretBuffer::operator=(const SecretBuffer& other) {
  // The new copy is complete before the move frees the old text, so a failed allocation leaves
  // this buffer as it was.
  if (this != &other) *this = SecretBuffer(other.view());
  return *this;
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { clear(); }

void SecretBuffer::clear() noexcept {
  // sodium_free wipes before it unmaps.
  if (data_ != nullptr) sodium_free(data_);
  data_ = nullptr;
  size_ = 0;
}

bool operator==(const SecretBuffer& a, const SecretBuffer& b) noexcept {
  if (a.size_ != b.size_) return false;
  if (a.size_ == 0) return true;
  return sodium_memcmp(a.data_, b.data_, a.size_) == 0;
}

}  // namespace tovarindle::support
