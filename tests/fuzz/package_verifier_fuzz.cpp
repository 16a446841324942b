// The signed character package verifier on any file. The keyring holds the
// fixed key that make_fuzz_seeds signs its seed package with, so mutations of
// a valid package reach past the signature.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <sodium.h>

#include "character/bundle.hpp"
#include "fuzz_key.hpp"

using namespace tovarindle;
using namespace tovarindle::character;

namespace {

const bundle::Keyring& keyring() {
  static const bundle::Keyring ring = [] {
    if (sodium_init() < 0) __builtin_trap();
    return bundle::Keyring{{std::string(bundle::kProductionKeyId), fuzzing::signing_key().public_key}};
  }();
  return ring;
}

const std::string& package_path() {
  static const std::string path = "/tmp/tovarindle-fuzz-package-" + std::to_string(::getpid()) + ".zip";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(package_path().c_str(), "wb");
  if (f == nullptr) __builtin_trap();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) __builtin_trap();
  std::fclose(f);
  (void)bundle::verify_bundle(package_path(), keyring());
  return 0;
}
