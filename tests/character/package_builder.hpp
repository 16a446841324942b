#pragma once

// Test-only builder of character packages.
//
//   PackageBuilder p;                      // valid package, 64 x 64 frames
//   p.manifest.display_name = "Other";     // bend the manifest (re-signed on build)
//   auto file = p.write(dir.path());         // package file on disk
//   verify_bundle(file, p.keyring());      // the builder's throwaway key
//
// Anything can be bent: `images` and `set_image` (keeps the manifest entry in
// step), `manifest_bytes` (signed as given), `signature` (stored as given),
// and `entries()` -> edit -> `write_zip` for container faults; `ZipLayout`
// tells where each header landed so single fields can be patched with put_u16
// and put_u32. Keys are made with libsodium and never leave the test.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "character/bundle.hpp"
#include "character/manifest.hpp"
#include "testkit/temp_dir.hpp"

namespace tovarindle::character::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(std::string_view text);

// A throwaway Ed25519 key pair.
struct SigningKey {
  crypto::Ed25519PublicKey public_key{};
  std::array<std::uint8_t, 64> secret_key{};

  static SigningKey generate();
  Bytes sign(std::span<const std::uint8_t> message) const;
};

// An 8-bit RGBA PNG. `noise` fills it with pseudo-random pixels (hardly
// compressible, as big as such an image gets); otherwise a small gradient.
Bytes rgba_png(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1, bool noise = false);

// A PNG of any colour type and bit depth (palette images get a 2-entry
// palette), optionally with a tRNS chunk.
Bytes png_of_format(std::uint32_t width, std::uint32_t height, std::uint8_t color_type, std::uint8_t bit_depth,
                    bool with_trns = false);

// One zip entry; every field the container rules look at can be set.
struct ZipEntry {
  std::string name;
  Bytes data;  // uncompressed content
  std::uint16_t method = 8;
  std::uint16_t version_made_by = (3u << 8) | 20u;  // Unix
  std::uint16_t version_needed = 20;
  std::uint16_t flags = 0;
  std::uint32_t external_attributes = 0100644u << 16;
  Bytes extra;          // written in both headers
  std::string comment;  // file comment of the central record
  std::optional<std::uint32_t> crc32;              // in place of the real one
  std::optional<std::uint32_t> uncompressed_size;  // in place of data.size()
  std::optional<Bytes> compressed;                 // stored as given in place of deflate(data)
  std::optional<std::string> local_name;           // local header's name in place of `name`
};

struct ZipOptions {
  Bytes prefix;  // bytes in front of the archive
  std::string archive_comment;
};

struct ZipLayout {
  Bytes bytes;
  std::vector<std::size_t> local_headers;    // position of each entry's local header
  std::vector<std::size_t> central_records;  // position of each central-directory record
  std::size_t central_directory = 0;
  std::size_t end_record = 0;
};

// Raw deflate (no zlib header), as zip entries hold it.
Bytes deflate_raw(std::span<const std::uint8_t> data);

ZipLayout write_zip(const std::vector<ZipEntry>& entries, const ZipOptions& options = {});

void put_u16(Bytes& bytes, std::size_t at, std::uint16_t value);
void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value);

class PackageBuilder {
 public:
  // A valid package: frames of `frame` x `frame` pixels (64 or 256), sheets
  // four times that, signed under the key id "vrn-2026-01" by a fresh key.
  explicit PackageBuilder(std::uint32_t frame = 64, bool noise = false);

  model::CharacterManifest manifest;
  std::map<std::string, Bytes> images;  // by asset key
  SigningKey key;
  std::optional<std::string> manifest_bytes;  // signed and stored in place of the canonical form
  std::optional<Bytes> signature;             // stored in place of the signature

  // Replaces an image and its manifest entry's size and digest.
  void set_image(const std::string& asset_key, Bytes png);

  std::string stored_manifest() const;
  // The six entries: manifest.json, manifest.sig, character.png, then the sheets.
  std::vector<ZipEntry> entries() const;
  Bytes build() const;
  std::filesystem::path write(const std::filesystem::path& dir, std::string_view name = "package.zip") const;
  // The builder's key under the manifest's signing key id.
  bundle::Keyring keyring() const;
};

// Manifest and image paths of a package by asset key.
std::string_view asset_path(std::string_view asset_key);

std::filesystem::path write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// The whole file as text ("" when it cannot be read).
std::string read_text_file(const std::filesystem::path& path);

using testkit::TempDir;

}  // namespace tovarindle::character::testing
