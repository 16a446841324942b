/*
 * Converts Ed25519 public keys between raw bytes and one exact PEM layout, and verifies detached
 * signatures with libsodium. Parsing and verifying both refuse when the library cannot start.
 */
#include "character/crypto.hpp"

#include <cstring>

#include <sodium.h>

#include "support/encoding.hpp"

namespace tovarindle::character::crypto {

namespace {

constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----\n";
constexpr std::string_view kEnd = "\n-----END PUBLIC KEY-----\n";
// The DER form is 12 prefix bytes plus a 32-byte key, 44 in all; Base64 turns 44 bytes into 15
// groups of 4 characters, hence 60.
constexpr std::size_t kBase64Length = 60;

// SEQUENCE { SEQUENCE { OID 1.3.101.112 } BIT STRING (0 unused bits) ... }
constexpr std::uint8_t kSpkiPrefix[12] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

bool sodium_ready() {
  // sodium_init returns 1 when already initialised, so just a negative value is a failure. The
  // static runs it once and keeps the outcome.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::optional<Ed25519PublicKey> parse_ed25519_spki_pem(std::string_view pem) {
  if (!sodium_ready()) return std::nullopt;
  if (pem.size() != kBegin.size() + kBase64Length + kEnd.size()) return std::nullopt;
  if (!pem.starts_with(kBegin) || !pem.ends_with(kEnd)) return std::nullopt;
  // The strict decoder takes only the Base64 alphabet with canonical padding,
  // so exactly one text reads as each key, and it is ASCII, so valid UTF-8.
  const auto der = support::base64_decode(pem.substr(kBegin.size(), kBase64Length));
  if (!der || der->size() != 44) return std::nullopt;
  // The prefix names the algorithm, so a 44-byte structure for another key type is refused.
  if (std::memcmp(der->data(), kSpkiPrefix, sizeof kSpkiPrefix) != 0) return std::nullopt;
  Ed25519PublicKey key;
  std::memcpy(key.data(), der->data() + sizeof kSpkiPrefix, key.size());
  return key;
}

std::string ed25519_spki_pem(const Ed25519PublicKey& key) {
  sodium_ready();
  std::uint8_t der[44];
  std::memcpy(der, kSpkiPrefix, sizeof kSpkiPrefix);
  std::memcpy(der + sizeof kSpkiPrefix, key.data(), key.size());
  // One extra byte for the terminating NUL, which the append below leaves out.
  char b64[kBase64Length + 1];
  sodium_bin2base64(b64, sizeof b64, der, sizeof der, sodium_base64_VARIANT_ORIGINAL);
  std::string out(kBegin);
  out.append(b64, kBase64Length);
  out += kEnd;
  return out;
}

bool ed25519_verify(const Ed25519Signature& signature, std::span<const std::uint8_t> message,
                    const Ed25519PublicKey& key) {
  if (!sodium_ready()) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace tovarindle::character::crypto
