#pragma once

// The verifier of signed character packages: a zip file of six entries whose
// canonical manifest is signed with Ed25519 by a key of a keyring, and whose
// four PNG images match the manifest. Reads the file and nothing else.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "character/crypto.hpp"
#include "character/manifest.hpp"

namespace tovarindle::character::bundle {

inline constexpr std::uint64_t kMaxPackageBytes = 16'777'216;
inline constexpr std::uint64_t kMaxTotalUncompressed = 33'554'432;
inline constexpr std::size_t kMaxManifestBytes = 65'536;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kMaxImageBytes = 8'388'608;

inline constexpr std::string_view kProductionKeyId = "vrn-2026-01";
inline constexpr std::string_view kStagingKeyId = "vrn-staging-2026-01";

// Key id -> Ed25519 public key.
using Keyring = std::map<std::string, crypto::Ed25519PublicKey>;

// Why a package (or the built-in keyring) was refused. It has no display text
// of its own: callers map it to an error of theirs.
struct BundleVerificationError {
  enum class Kind : std::uint8_t {
    Io,                // opening, examining or reading the file, or inflating an entry
    Archive,           // the zip reader refused the archive or found no such entry
    Invalid,           // a package rule was broken; `detail` is its fixed message
    InvalidPublicKey,  // a built-in key text is no PEM Ed25519 public key
    DuplicateKeyId,    // the built-in keyring lists a key id twice
  };
  Kind kind;
  std::string detail;  // Io: the I/O error; Archive: the reader's error; Invalid: the message
  std::error_code code;  // Io from the operating system

  bool is_invalid(std::string_view message) const { return kind == Kind::Invalid && detail == message; }
  bool operator==(const BundleVerificationError&) const = default;
};

tl::expected<model::VerifiedBundle, BundleVerificationError> verify_bundle(const std::filesystem::path& path,
                                                                           const Keyring& keyring);

// One built-in key: its id and its PEM SubjectPublicKeyInfo text.
struct KeyText {
  std::string_view id;
  std::string_view pem;
};

// The built-in key texts: the production key, and the staging key only in a
// build configured with TOVARINDLE_TRUST_STAGING_KEY=1.
std::span<const KeyText> builtin_key_texts();

// Parses the texts in order into a keyring (InvalidPublicKey, DuplicateKeyId).
tl::expected<Keyring, BundleVerificationError> keyring_from_texts(std::span<const KeyText> texts);

// keyring_from_texts(builtin_key_texts()).
tl::expected<Keyring, BundleVerificationError> production_keyring();

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Dimensions&) const = default;
};

// The pixel size an image must have: the frame for "character", the frame
// times the sheet's columns and rows for "walk", "idle" and "squat" (32-bit
// arithmetic), zero for any other key.
Dimensions expected_asset_dimensions(const model::CharacterManifest& manifest, std::string_view asset_key);

}  // namespace tovarindle::character::bundle
