#pragma once

// Ed25519 public keys in PEM SubjectPublicKeyInfo text, strict Ed25519
// verification, over libsodium.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovarindle::character::crypto {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// Parses exactly "-----BEGIN PUBLIC KEY-----\n", 60 characters of padded
// standard Base64 of the 44-byte DER SubjectPublicKeyInfo of an Ed25519 key
// (algorithm 1.3.101.112, no parameters), "\n-----END PUBLIC KEY-----\n".
// The text must be valid UTF-8; nothing else is accepted.
std::optional<Ed25519PublicKey> parse_ed25519_spki_pem(std::string_view pem);

// The PEM text of `key` in exactly the form the parser accepts.
std::string ed25519_spki_pem(const Ed25519PublicKey& key);

// RFC 8032 verification that also rejects a non-canonical S and small-order
// or non-canonically encoded points R and A.
bool ed25519_verify(const Ed25519Signature& signature, std::span<const std::uint8_t> message,
                    const Ed25519PublicKey& key);

}  // namespace tovarindle::character::crypto
