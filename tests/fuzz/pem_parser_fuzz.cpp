// Ed25519 public keys in PEM text: exactly one text reads as each key, so
// whatever parses is the writer's own form of the key it gives.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "character/crypto.hpp"

using namespace tovarindle::character;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto key = crypto::parse_ed25519_spki_pem(text)) {
    if (crypto::ed25519_spki_pem(*key) != text) __builtin_trap();
  }
  return 0;
}
