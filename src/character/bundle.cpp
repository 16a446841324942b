/*
 * Verifies a signed character package and returns its manifest and images, or the first rule it
 * breaks. The file is read once into memory, and all later stages work on those bytes: a direct
 * check of the zip records, a second check through the zip reader, then the manifest, its
 * signature and the images. The signature covers the manifest bytes alone; the images are bound to
 * it by the lengths and SHA-256 digests the manifest lists. No partial bundle is returned. The
 * keyring functions build the map from which verify_bundle picks the key.
 */
#include "character/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <vector>

#include "character/library.hpp"
#include "character/model.hpp"
#include "character/png.hpp"
#include "character/zip.hpp"
#include "support/digest.hpp"
#include "support/encoding.hpp"
#include "support/fs.hpp"
#include "support/time.hpp"

namespace tovarindle::character::bundle {

namespace {

using model::CharacterManifest;
using Bytes = std::vector<std::uint8_t>;
template <class T>
using Result = tl::expected<T, BundleVerificationError>;
using Status = tl::expected<void, BundleVerificationError>;

// The message becomes `detail` unchanged and is_invalid compares it exactly, so rewording one
// changes what callers can match.
tl::unexpected<BundleVerificationError> invalid(std::string_view message) {
  return tl::unexpected(BundleVerificationError{BundleVerificationError::Kind::Invalid, std::string(message), {}});
}

// The caller passes errno by value, so building the message here cannot overwrite it first.
tl::unexpected<BundleVerificationError> os_error(std::string_view what, int err) {
  std::error_code code(err, std::generic_category());
  return tl::unexpected(
      BundleVerificationError{BundleVerificationError::Kind::Io, std::string(what) + ": " + code.message(), code});
}

// The error code stays empty even for Io, so it is set for failures of this file's own system
// calls but not for those of the zip reader.
tl::unexpected<BundleVerificationError> from_zip(const zip::Error& e) {
  return tl::unexpected(BundleVerificationError{
      e.kind == zip::Error::Kind::Io ? BundleVerificationError::Kind::Io : BundleVerificationError::Kind::Archive,
      e.message,
      {}});
}

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kSignatureName = "manifest.sig";
constexpr std::array<std::string_view, 6> kEntryNames = {
    kManifestName, kSignatureName, "character.png", "animations/walk.png", "animations/idle.png",
    "animations/squat.png"};
constexpr std::size_t kEntryCount = kEntryNames.size();

struct AssetPath {
  std::string_view key;
  std::string_view path;
};
// The order in which images are verified and returned.
constexpr std::array<AssetPath, 4> kAssets = {{{"character", "character.png"},
                                               {"idle", "animations/idle.png"},
                                               {"squat", "animations/squat.png"},
                                               {"walk", "animations/walk.png"}}};

bool is_entry_name(std::string_view name) {
  for (auto n : kEntryNames)
    if (n == name) return true;
  return false;
}

// A name other than the two manifest entries gets the image cap, so callers must have checked it
// with is_entry_name first, as validate_archive_entries does.
std::size_t cap_for(std::string_view name) {
  if (name == kSignatureName) return kSignatureBytes;
  if (name == kManifestName) return kMaxManifestBytes;
  return kMaxImageBytes;
}

// Steps 1 and 2: the whole file, read once, never more than the cap plus one
// byte. O_NONBLOCK keeps a FIFO (or a device) at the path from blocking the
// open; it is then refused as not a regular file.
Result<Bytes> read_package(const std::filesystem::path& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return os_error("open package", errno);
  support::UniqueFd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return os_error("examine package", errno);
  // The type is tested first because st_size is meaningful as a length for regular files. The
  // unsigned cast makes a negative size huge, so it is refused too.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxPackageBytes) return invalid("archive size");
  // A regular file: ordinary blocking reads from here on.
  if (const int flags = ::fcntl(fd.get(), F_GETFL); flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return os_error("examine package", errno);
  const auto size = static_cast<std::size_t>(st.st_size);
  // The spare byte reveals a file that grew after fstat. With a size of 1000 the buffer holds 1001
  // bytes: a grown file fills all 1001, a shrunken one stops below 1000, and both fail the
  // comparison after the loop.
  Bytes bytes(size + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      // An interrupted read has moved no data, so the loop repeats it at the same offset.
      if (errno == EINTR) continue;
      return os_error("read package", errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != size) return invalid("archive size");
  bytes.resize(size);
  return bytes;
}

struct Container {
  std::size_t cd_offset = 0;  // O
  std::size_t cd_size = 0;    // S
};

// Steps 3 and 4: the end record and the central directory, parsed in place.
Result<Container> check_container(std::span<const std::uint8_t> b) {
  if (b.size() < zip::kEndRecordSize) return invalid("archive structure");
  // The end record is expected in the last bytes of the file and is not searched for backwards, so
  // anything appended after it fails the signature test. The next checks refuse an archive comment
  // and archives split over several disks.
  const std::size_t end = b.size() - zip::kEndRecordSize;
  if (zip::get_u32(b, end) != zip::kEndSignature) return invalid("archive structure");
  if (zip::get_u16(b, end + 20) != 0) return invalid("archive structure");
  if (zip::get_u16(b, end + 4) != 0 || zip::get_u16(b, end + 6) != 0) return invalid("archive structure");
  // The zip format stores the count twice, for this disk and for the whole archive; both must be
  // six.
  if (zip::get_u16(b, end + 8) != kEntryCount) return invalid("entry count");
  if (zip::get_u16(b, end + 10) != kEntryCount) return invalid("entry count");
  Container c;
  c.cd_size = zip::get_u32(b, end + 12);
  c.cd_offset = zip::get_u32(b, end + 16);
  // The directory must end exactly where the end record starts: offset 1000 with size 400 needs
  // the end record at 1400. This leaves no gap for hidden bytes and keeps the subspan below in
  // range. The sum is 64-bit, so two large 32-bit fields cannot wrap.
  if (static_cast<std::uint64_t>(c.cd_offset) + c.cd_size != end) return invalid("archive structure");

  const auto cd = b.subspan(c.cd_offset, c.cd_size);
  std::set<std::string_view> seen;
  std::size_t pos = 0;
  std::size_t records = 0;
  while (pos < cd.size()) {
    // The length test must stay first, since it makes the field reads after it stay inside the
    // directory. Offset 34 is the starting disk number.
    if (pos + zip::kCentralRecordSize > cd.size() || zip::get_u32(cd, pos) != zip::kCentralSignature ||
        zip::get_u16(cd, pos + 34) != 0)
      return invalid("archive structure");
    // In order: the local header lies before the directory, version needed is 2.0, no flags are
    // set (so no encryption and no trailing data descriptor), the method is deflate, neither size
    // is the zip64 marker, and there is no extra field or entry comment.
    if (zip::get_u32(cd, pos + 42) >= c.cd_offset || zip::get_u16(cd, pos + 6) != 20 ||
        zip::get_u16(cd, pos + 8) != 0 || zip::get_u16(cd, pos + 10) != 8 ||
        zip::get_u32(cd, pos + 20) == 0xFFFFFFFFu || zip::get_u32(cd, pos + 24) == 0xFFFFFFFFu ||
        zip::get_u16(cd, pos + 30) != 0 || zip::get_u16(cd, pos + 32) != 0)
      return invalid("archive entry");
    const std::size_t n = zip::get_u16(cd, pos + 28);
    if (pos + zip::kCentralRecordSize + n > cd.size()) return invalid("archive structure");
    // The name is a view into the package bytes, and so are the entries of `seen`; nothing is
    // copied.
    const std::string_view name(reinterpret_cast<const char*>(cd.data() + pos + zip::kCentralRecordSize), n);
    if (!support::is_utf8(name) || !is_entry_name(name) || !seen.insert(name).second) return invalid("archive entry");
    ++records;
    // With extra field and comment known to be empty, the next record follows the name directly:
    // for manifest.json that is the fixed part plus 13 bytes.
    pos += zip::kCentralRecordSize + n;
  }
  // The end record's count is a mere claim, so the records actually walked are compared as well;
  // this catches a directory that holds fewer.
  if (records != kEntryCount) return invalid("entry count");
  return c;
}

std::vector<std::string_view> components(std::string_view path) {
  // Split on "/" keeping "." and empty steps, so that any step the reader
  // normalised away makes the two lists differ.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The bound includes path.size(), so a trailing slash still gives a last empty step: "walk/"
  // becomes "walk" and "". An empty path gives one empty step.
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    out.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// These are octal Unix mode bits. A regular file, 0100644, has none of the 0070000 bits and
// passes. A directory, 0040755, has 0040000 set and is refused, and so is a symlink, whose type is
// 0120000.
constexpr std::uint32_t kSymlinkBits = 0120000;
constexpr std::uint32_t kFileTypeBits = 0070000;

// Step 6: the per-entry rules, seen through the zip reader.
Status validate_archive_entries(const zip::Archive& archive) {
  if (archive.entries().size() != kEntryCount) return invalid("entry count");
  std::set<std::string_view> seen;
  std::uint64_t total = 0;
  for (const auto& entry : archive.entries()) {
    const auto enclosed = entry.enclosed_name();
    if (!enclosed) return invalid("unsafe archive path");
    // A name such as animations/./walk.png has three steps as written but two once normalised, so
    // the lists differ and the entry is refused.
    if (components(*enclosed) != components(entry.name)) return invalid("archive entry");
    if (!is_entry_name(entry.name) || !seen.insert(entry.name).second || entry.is_directory())
      return invalid("archive entry");
    if (entry.encrypted()) return invalid("archive entry");
    if (const auto mode = entry.unix_mode()) {
      if ((*mode & kSymlinkBits) == kSymlinkBits || (*mode & kFileTypeBits) != 0) return invalid("archive entry");
    }
    // These are the declared sizes; read_entry later holds the inflated data to them.
    if (entry.uncompressed_size > cap_for(entry.name)) return invalid("entry size");
    total += entry.uncompressed_size;
    // Four images at their cap of 8388608 bytes already make 33554432, the whole allowance, so
    // with a non-empty manifest they cannot all be that large. Testing inside the loop stops at
    // the first entry that goes over.
    if (total > kMaxTotalUncompressed) return invalid("uncompressed size");
  }
  if (seen.size() != kEntryCount) return invalid("missing archive entry");
  return {};
}

Result<Bytes> read_entry(const zip::Archive& archive, std::string_view name, std::size_t cap) {
  auto entry = archive.find(name);
  if (!entry) return from_zip(entry.error());
  if ((*entry)->uncompressed_size > cap) return invalid("entry size");
  // The limit is one byte above the cap, so an entry that inflates too far shows up as too long
  // instead of looking like one of exactly cap bytes. The result must then also match the declared
  // size.
  auto bytes = archive.read(**entry, cap + 1);
  if (!bytes) return from_zip(bytes.error());
  if (bytes->size() > cap || bytes->size() != (*entry)->uncompressed_size) return invalid("entry size");
  return std::move(*bytes);
}

// The library's id rule, which leaves the built-in ids to its callers.
bool valid_manifest_id(std::string_view id) {
  return library::valid_character_id(id) && !model::is_builtin_character_id(id);
}

// Accepts a single spelling for each instant by formatting the parsed time again and comparing. A
// time with a +02:00 offset may parse but comes back in UTC, so it is refused.
bool canonical_utc_ms(std::string_view text) {
  const auto instant = support::parse_rfc3339(text);
  return instant && support::format_rfc3339_utc_ms(*instant) == text;
}

// The grid is fixed at 4 by 4, which gives the 16 frames required. The frame duration is free
// apart from zero.
Status validate_animation(const model::AnimationMetadata& sheet, std::string_view path) {
  if (sheet.path != path || sheet.columns != 4 || sheet.rows != 4 || sheet.frame_count != 16 ||
      sheet.frame_duration_ms == 0)
    return invalid("animation metadata");
  return {};
}

Status validate_manifest(const CharacterManifest& m) {
  const bool frame_ok = (m.frame.width == 256 && m.frame.height == 256) || (m.frame.width == 64 && m.frame.height == 64);
  if (m.schema_version != 2 || !valid_manifest_id(m.character_id) || m.display_name != "Custom Character" ||
      !canonical_utc_ms(m.created_at) || !frame_ok)
    return invalid("manifest metadata");
  if (auto r = validate_animation(m.animations.walk, "animations/walk.png"); !r) return r;
  if (auto r = validate_animation(m.animations.idle, "animations/idle.png"); !r) return r;
  if (auto r = validate_animation(m.animations.squat, "animations/squat.png"); !r) return r;
  // An equal count together with the presence of all four keys rules out extra keys, and it makes
  // the at() calls in the second loop unable to throw.
  if (m.assets.size() != kAssets.size()) return invalid("asset manifest");
  for (const auto& [key, path] : kAssets)
    if (!m.assets.contains(std::string(key))) return invalid("asset manifest");
  for (const auto& [key, path] : kAssets) {
    const auto& asset = m.assets.at(std::string(key));
    if (asset.path != path || asset.bytes < 1 || asset.bytes > kMaxImageBytes ||
        !library::is_sha256_hex(asset.sha256))
      return invalid("asset manifest");
  }
  return {};
}

Status verify_asset_bytes(const model::ManifestAsset& asset, std::string_view path, std::span<const std::uint8_t> bytes) {
  // The length is compared before the digest, so data of the wrong size is refused without being
  // hashed.
  if (asset.path != path || asset.bytes != bytes.size()) return invalid("asset length");
  if (support::sha256_hex(bytes) != asset.sha256) return invalid("asset digest");
  return {};
}

Status verify_png(std::span<const std::uint8_t> bytes, Dimensions size) {
  switch (png::check_rgba8(bytes, size.width, size.height)) {
    case png::ImageCheck::Ok: return {};
    case png::ImageCheck::Undecodable: return invalid("PNG");
    case png::ImageCheck::WrongGeometry: return invalid("PNG geometry");
  }
  // A result that matches no case above is refused, not accepted.
  return invalid("PNG");
}

}  // namespace

Dimensions expected_asset_dimensions(const CharacterManifest& m, std::string_view key) {
  const model::AnimationMetadata* sheet = nullptr;
  if (key == "character") return {m.frame.width, m.frame.height};
  if (key == "walk") sheet = &m.animations.walk;
  else if (key == "idle") sheet = &m.animations.idle;
  else if (key == "squat") sheet = &m.animations.squat;
  else return {};
  // A sheet of 4 by 4 frames of 256 pixels must be 1024 by 1024, and one of 64 pixels 256 by 256.
  // Within verify_bundle the manifest has passed validate_manifest by then, so the products cannot
  // overflow.
  return {m.frame.width * sheet->columns, m.frame.height * sheet->rows};
}

tl::expected<model::VerifiedBundle, BundleVerificationError> verify_bundle(const std::filesystem::path& path,
                                                                           const Keyring& keyring) {
  auto file = read_package(path);
  if (!file) return tl::unexpected(file.error());
  const std::span<const std::uint8_t> bytes(*file);

  auto container = check_container(bytes);
  if (!container) return tl::unexpected(container.error());

  auto archive = zip::Archive::open(bytes);
  if (!archive) return from_zip(archive.error());
  // The zip reader must find the same directory as check_container, with no bytes in front of the
  // archive. Otherwise the two checks could be looking at different entries.
  if (archive->archive_offset() != 0 || archive->central_directory_position() != container->cd_offset)
    return invalid("archive structure");
  if (auto r = validate_archive_entries(*archive); !r) return tl::unexpected(r.error());

  auto manifest_bytes = read_entry(*archive, kManifestName, kMaxManifestBytes);
  if (!manifest_bytes) return tl::unexpected(manifest_bytes.error());
  auto manifest = model::read_manifest(std::span<const std::uint8_t>(*manifest_bytes));
  if (!manifest) return invalid("manifest schema");
  const std::string canonical = model::canonical_manifest(*manifest);
  // The manifest is serialised again and must match byte for byte, so extra spaces or another key
  // order are refused even when the meaning is the same. Sizes are compared first because this
  // form of std::equal would read past a shorter second range.
  if (canonical.size() != manifest_bytes->size() ||
      !std::equal(canonical.begin(), canonical.end(), manifest_bytes->begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
    return invalid("manifest is not canonical JCS");

  // The key id is read before the signature is checked, but it merely selects a key from the ring;
  // naming the wrong one makes the verification below fail.
  const auto key = keyring.find(manifest->signing_key_id);
  if (key == keyring.end()) return invalid("unknown signing key");
  auto signature = read_entry(*archive, kSignatureName, kSignatureBytes);
  if (!signature) return tl::unexpected(signature.error());
  // read_entry sets just an upper bound, so a 10-byte signature gets this far. The copy into the
  // fixed array needs exactly 64.
  if (signature->size() != kSignatureBytes) return invalid("signature length");
  crypto::Ed25519Signature sig;
  std::copy(signature->begin(), signature->end(), sig.begin());
  if (!crypto::ed25519_verify(sig, *manifest_bytes, key->second)) return invalid("signature");

  // Runs after the signature check, so a metadata error is reported for signed manifests alone.
  if (auto r = validate_manifest(*manifest); !r) return tl::unexpected(r.error());

  model::VerifiedBundle bundle;
  for (const auto& [asset_key, asset_path] : kAssets) {
    const auto entry = manifest->assets.find(std::string(asset_key));
    if (entry == manifest->assets.end()) return invalid("asset manifest");
    auto image = read_entry(*archive, asset_path, kMaxImageBytes);
    if (!image) return tl::unexpected(image.error());
    if (auto r = verify_asset_bytes(entry->second, asset_path, *image); !r) return tl::unexpected(r.error());
    // The PNG check comes after the length and digest match, so it works on the image the signed
    // manifest describes.
    if (auto r = verify_png(*image, expected_asset_dimensions(*manifest, asset_key)); !r)
      return tl::unexpected(r.error());
    bundle.assets.emplace(std::string(asset_key), std::move(*image));
  }
  // Moved last because the loop above reads the manifest for each image.
  bundle.manifest = std::move(*manifest);
  return bundle;
}

// Stops at the first bad text and reports its id in `detail`. An empty list gives an empty keyring
// and no error, with which verify_bundle refuses any package as having an unknown signing key.
tl::expected<Keyring, BundleVerificationError> keyring_from_texts(std::span<const KeyText> texts) {
  Keyring ring;
  for (const auto& text : texts) {
    const auto key = support::is_utf8(text.pem) ? crypto::parse_ed25519_spki_pem(text.pem) : std::nullopt;
    if (!key)
      return tl::unexpected(
          BundleVerificationError{BundleVerificationError::Kind::InvalidPublicKey, std::string(text.id), {}});
    // emplace leaves an existing key in place, so a repeated id is reported and does not replace
    // the earlier key.
    if (!ring.emplace(std::string(text.id), *key).second)
      return tl::unexpected(
          BundleVerificationError{BundleVerificationError::Kind::DuplicateKeyId, std::string(text.id), {}});
  }
  return ring;
}

tl::expected<Keyring, BundleVerificationError> production_keyring() { return keyring_from_texts(builtin_key_texts()); }

}  // namespace tovarindle::character::bundle
