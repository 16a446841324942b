// Writes one seed input per fuzz target into <dir>/<target>/: a valid package
// signed with the fuzzing key, a feed, a PEM key and a reminder file.

#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "character/crypto.hpp"
#include "character/package_builder.hpp"
#include "fuzz_key.hpp"

namespace fs = std::filesystem;
using namespace tovarindle;

namespace {

void put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || sodium_init() < 0) {
    std::fprintf(stderr, "usage: make_fuzz_seeds <corpus-dir>\n");
    return 2;
  }
  const fs::path root = argv[1];
  character::testing::PackageBuilder package;
  const auto key = fuzzing::signing_key();
  package.key.public_key = key.public_key;
  package.key.secret_key = key.secret_key;
  const auto zip = package.build();
  put(root / "package_verifier", "valid.zip", std::string(zip.begin(), zip.end()));
  // The seed is only worth its bytes if it gets through the whole verifier.
  const character::bundle::Keyring ring{{std::string(character::bundle::kProductionKeyId), key.public_key}};
  if (auto verified = character::bundle::verify_bundle(root / "package_verifier" / "valid.zip", ring); !verified) {
    std::fprintf(stderr, "make_fuzz_seeds: the seed package does not verify: %s\n", verified.error().detail.c_str());
    return 1;
  }

  put(root / "feed_parser", "feed.json",
      R"({"version":"v0.2.0","notes":"Faster.","pub_date":"2026-01-02T03:04:05.5+01:00",)"
      R"("platforms":{"linux-x86_64":{"url":"https://updates.example/t.bin","signature":"c2ln"}}})");
  put(root / "feed_parser", "date.txt", "2026-03-01T09:05:00.120Z");
  put(root / "pem_parser", "key.pem", character::crypto::ed25519_spki_pem(key.public_key));
  put(root / "json_reader", "logs.json",
      "{\n  \"schemaVersion\": 1,\n  \"logs\": [\n    {\n      \"id\": \"0b3c7a9e-5f0d-4c1e-9a2b-3c4d5e6f7a8b\",\n"
      "      \"timestampMs\": 1767225600000,\n      \"localDate\": \"2026-01-01\",\n      \"quantity\": 10,\n"
      "      \"source\": \"reminder\",\n      \"extra\": [1, -2.5e3, {\"x\": null}]\n    }\n  ]\n}");
  // A page's message with numbers at the edges of a double, a step from those beyond it.
  put(root / "json_reader", "message.json",
      R"({"command":"save_settings","args":{"settings":{"startMinutes":1.7976931348623157e308,)"
      R"("endMinutes":-4.9e-324,"intervalMinutes":18446744073709551616,"activeDays":[1,-0,1e308]}}})");
  return 0;
}
