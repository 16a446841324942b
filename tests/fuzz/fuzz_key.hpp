#pragma once

// The fixed signing key of the package fuzzer's seed and keyring. A fuzzing
// key only: it signs nothing but the seed package.

#include <sodium.h>

#include <array>
#include <cstdint>

#include "character/crypto.hpp"

namespace tovarindle::fuzzing {

struct FuzzKey {
  character::crypto::Ed25519PublicKey public_key{};
  std::array<std::uint8_t, 64> secret_key{};
};

inline FuzzKey signing_key() {
  FuzzKey key;
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x5a);
  crypto_sign_seed_keypair(key.public_key.data(), key.secret_key.data(), seed.data());
  return key;
}

}  // namespace tovarindle::fuzzing
