/*
 * Declares SHA-256 digests as 32-byte arrays or hex text, computed at once or incrementally:
 * construct a hasher, update it in input order, then finish once.
 */
#pragma once

// SHA-256 over libsodium.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tovarindle::support {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::string_view bytes);
Sha256 sha256(std::span<const std::uint8_t> bytes);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Incremental hashing for large inputs.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher& update(std::string_view bytes);
  Sha256Hasher& update(std::span<const std::uint8_t> bytes);
  Sha256 finish();

 private:
  // Raw storage keeps sodium.h out of this header; the constructor builds the real state in it.
  alignas(64) unsigned char state_[512];
};

}  // namespace tovarindle::support
