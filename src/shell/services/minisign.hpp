#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/api/types.hpp"

namespace tovarindle::shell::services {

// A minisign public key: its 8-byte key id and Ed25519 key.
struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// Reads the two-line public-key file ("untrusted comment: …" then the key line), or that
// file as base64 text (the form the configuration stores).
Result<MinisignKey> parse_minisign_key(std::string_view text);

// Checks a minisign signature file (also accepted as base64 text) over `data`: the key id,
// the signature ("Ed" over the data, "ED" over its BLAKE2b-512 digest) and the trusted
// comment's global signature. Returns the trusted comment.
Result<std::string> verify_minisign(const MinisignKey& key, std::string_view signature_file, std::string_view data);

}  // namespace tovarindle::shell::services
