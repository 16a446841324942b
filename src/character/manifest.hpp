#pragma once

// Records of a character package's "manifest.json", their strict reader and
// their canonical (RFC 8785) writer, and the result of a verified package.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tovarindle::character::model {

struct FrameMetadata {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameMetadata&) const = default;
};

// One sprite sheet.
struct AnimationMetadata {
  std::string path;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::uint32_t frame_count = 0;
  std::uint32_t frame_duration_ms = 0;
  bool operator==(const AnimationMetadata&) const = default;
};

struct CharacterAnimations {
  AnimationMetadata walk;
  AnimationMetadata idle;
  AnimationMetadata squat;
  bool operator==(const CharacterAnimations&) const = default;
};

// One image file of a package.
struct ManifestAsset {
  std::string path;
  std::string sha256;  // 64 lower-case hex digits in a valid package
  std::uint64_t bytes = 0;
  bool operator==(const ManifestAsset&) const = default;
};

struct CharacterManifest {
  std::uint32_t schema_version = 0;
  std::string character_id;
  std::string display_name;
  std::string created_at;
  std::string signing_key_id;
  FrameMetadata frame;
  CharacterAnimations animations;
  std::map<std::string, ManifestAsset> assets;  // byte order of the names
  bool operator==(const CharacterManifest&) const = default;
};

// A package that passed verification: its manifest and the PNG bytes of its
// four images by asset name ("character", "idle", "squat", "walk"), exactly as
// the package stores them. Meant to be moved from the verifier to the install.
struct VerifiedBundle {
  CharacterManifest manifest;
  std::map<std::string, std::vector<std::uint8_t>> assets;
  bool operator==(const VerifiedBundle&) const = default;
};

// Why a manifest did not read. `message` is the JSON reader's own wording
// (for example "invalid length 7, expected struct CharacterManifest with 8
// elements"); callers that read files show fixed texts of their own instead.
struct ManifestReadError {
  std::string message;
};

// Reads exactly one JSON value (whitespace around it allowed) as a manifest,
// following the strict rules of every character record reader: unknown,
// repeated and missing keys are rejected, integers must be plain unsigned
// numbers of the field's width, and the array form of each record is accepted.
tl::expected<CharacterManifest, ManifestReadError> read_manifest(std::string_view bytes);
tl::expected<CharacterManifest, ManifestReadError> read_manifest(std::span<const std::uint8_t> bytes);

// The RFC 8785 canonical JSON of the record; depends only on its values.
std::string canonical_manifest(const CharacterManifest& manifest);

}  // namespace tovarindle::character::model
