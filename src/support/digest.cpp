/*
 * Turns byte spans and string views into SHA-256 digests through libsodium, either in one call or
 * through a hasher fed piece by piece. Text is only viewed as bytes, so both argument types give
 * the same digest for the same content.
 */
#include "support/digest.hpp"

#include <sodium.h>

#include <new>

#include "support/encoding.hpp"

namespace tovarindle::support {
namespace {

// The header reserves 512 bytes without naming libsodium's type; a state that outgrew them would
// be built past the end of the buffer.
static_assert(sizeof(crypto_hash_sha256_state) <= 512);

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  Sha256 out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

Sha256 sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_encode(sha256(bytes)); }
std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }

Sha256Hasher::Sha256Hasher() {
  crypto_hash_sha256_init(new (state_) crypto_hash_sha256_state);
}

Sha256Hasher& Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_), bytes.data(), bytes.size());
  return *this;
}

Sha256Hasher& Sha256Hasher::update(std::string_view bytes) { return update(as_bytes(bytes)); }

// Finalising uses up the state, so the next digest needs a new hasher.
Sha256 Sha256Hasher::finish() {
  Sha256 out{};
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), out.data());
  return out;
}

}  // namespace tovarindle::support
