/*
 * Builds signed character packages in memory for tests, and the PNG images and zip containers they
 * consist of. PackageBuilder's constructor makes a key, a manifest and four images; set_image
 * keeps the manifest entry in line with each image. On build, entries() serialises the manifest,
 * signs those same bytes and hands six entries to write_zip, which lays out local headers, central
 * directory and end record. Nothing is cached between calls, so edits to the public fields take
 * effect on the next build. Overrides in the builder and in each ZipEntry replace computed values
 * without further checks, which lets a test produce faulty packages.
 */
#include "character/package_builder.hpp"

#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include <sodium.h>
#include <spng.h>
#include <unistd.h>
#include <zlib.h>

#include "character/png.hpp"
#include "support/digest.hpp"

namespace tovarindle::character::testing {

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

SigningKey SigningKey::generate() {
  // Must come before the key pair is made. It returns 1 when the library was already initialised,
  // so only a negative result is a failure and repeated calls are fine.
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  SigningKey k;
  crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
  return k;
}

Bytes SigningKey::sign(std::span<const std::uint8_t> message) const {
  Bytes sig(crypto_sign_BYTES);
  // The length output may be null because a detached Ed25519 signature has a fixed size,
  // crypto_sign_BYTES, which the buffer already has.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_key.data());
  return sig;
}

Bytes rgba_png(std::uint32_t width, std::uint32_t height, std::uint32_t seed, bool noise) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    const std::size_t px = i / 4;
    if (noise) {
      // One 32-bit draw fills all four channels, alpha included. The generator's sequence is fixed
      // by the C++ standard, so a seed gives the same draws on each run.
      const std::uint32_t r = rng();
      std::memcpy(&pixels[i], &r, 4);
    } else {
      // With width 64 and seed 1, pixel 70 lies in column 6 of row 1 and gets red 7, green 1, blue
      // 37 and alpha 255. Sums above 255 wrap.
      pixels[i] = static_cast<std::uint8_t>(px % width + seed);
      pixels[i + 1] = static_cast<std::uint8_t>(px / width);
      pixels[i + 2] = static_cast<std::uint8_t>(seed * 37);
      pixels[i + 3] = 255;
    }
  }
  auto png = png::encode_rgba8(width, height, pixels);
  if (!png) throw std::runtime_error(png.error().message);
  return *png;
}

Bytes png_of_format(std::uint32_t width, std::uint32_t height, std::uint8_t color_type, std::uint8_t bit_depth,
                    bool with_trns) {
  // Samples per pixel for each PNG colour type; grey and palette images have one.
  int channels = 1;
  switch (color_type) {
    case 2: channels = 3; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: channels = 1;
  }
  const std::size_t row_bits = static_cast<std::size_t>(width) * channels * bit_depth;
  // PNG rows start on a whole byte, so the bits are rounded up. A palette image 5 pixels wide at 4
  // bits needs 20 bits, hence 3 bytes a row. The encoder expects a buffer of exactly row * height
  // bytes.
  const std::size_t row = (row_bits + 7) / 8;
  std::vector<std::uint8_t> raw(row * height);
  // Palette images use index 0 throughout, because the palette below has two entries and a larger
  // index would point past it.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = color_type == 3 ? 0 : static_cast<std::uint8_t>(i * 7);
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = bit_depth;
  ihdr.color_type = color_type;
  spng_set_ihdr(ctx, &ihdr);
  if (color_type == 3) {
    spng_plte plte{};
    plte.n_entries = 2;
    plte.entries[0] = {10, 20, 30, 0};
    plte.entries[1] = {200, 100, 50, 0};
    spng_set_plte(ctx, &plte);
  }
  if (with_trns) {
    spng_trns trns{};
    if (color_type == 3) {
      trns.n_type3_entries = 2;
      trns.type3_alpha[0] = 0;
      trns.type3_alpha[1] = 128;
    } else if (color_type == 0) {
      trns.gray = 1;
    } else {
      trns.red = 1;
      trns.green = 2;
      trns.blue = 3;
    }
    spng_set_trns(ctx, &trns);
  }
  const int rc = spng_encode_image(ctx, raw.data(), raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  std::size_t len = 0;
  int err = 0;
  // The finished buffer now belongs to the caller, so it outlives spng_ctx_free() and is released
  // with free() after the copy.
  void* buf = rc == 0 ? spng_get_png_buffer(ctx, &len, &err) : nullptr;
  spng_ctx_free(ctx);
  if (buf == nullptr) throw std::runtime_error(std::string("spng: ") + spng_strerror(rc ? rc : err));
  Bytes out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  std::free(buf);
  return out;
}

Bytes deflate_raw(std::span<const std::uint8_t> data) {
  z_stream z{};
  // Negative window bits select raw deflate, without zlib header and checksum.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound() gives the worst-case size, so a single deflate() call with Z_FINISH can
  // complete; total_out then trims the unused rest.
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Overwrites in place, low byte first, and never grows the buffer; at() throws for a position
// outside it. A big-endian field, as in PNG, needs its value byte-swapped beforehand.
void put_u16(Bytes& b, std::size_t at, std::uint16_t v) {
  b.at(at) = static_cast<std::uint8_t>(v);
  b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  put_u16(b, at, static_cast<std::uint16_t>(v));
  put_u16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

namespace {

void append_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void append_u32(Bytes& b, std::uint32_t v) {
  append_u16(b, static_cast<std::uint16_t>(v));
  append_u16(b, static_cast<std::uint16_t>(v >> 16));
}
void append(Bytes& b, std::span<const std::uint8_t> more) { b.insert(b.end(), more.begin(), more.end()); }
void append(Bytes& b, std::string_view more) { b.insert(b.end(), more.begin(), more.end()); }

// The date sits in the high half. Written low half first, the value yields the time field and then
// the date field, the order zip headers use. Being constant, it keeps the output independent of
// the clock.
constexpr std::uint32_t kDosTime = 0x5C3A4000;  // 2026-01-26 08:00:00

}  // namespace

// Positions in the returned layout count from the start of the bytes, prefix included, while
// offsets stored in the archive count from the end of the prefix. With a 10-byte prefix the first
// local header is at 10 in the layout but recorded as 0.
ZipLayout write_zip(const std::vector<ZipEntry>& entries, const ZipOptions& options) {
  ZipLayout layout;
  Bytes& out = layout.bytes;
  append(out, options.prefix);
  const std::size_t base = out.size();
  struct Written {
    Bytes compressed;
    std::uint32_t crc;
    std::uint32_t size;
    std::uint32_t offset;
  };
  std::vector<Written> written;
  for (const auto& e : entries) {
    Written w;
    // An explicit compressed body wins; otherwise method 0 stores the data as it is and any other
    // method number gets deflated data.
    w.compressed = e.compressed ? *e.compressed : (e.method == 0 ? e.data : deflate_raw(e.data));
    w.crc = e.crc32 ? *e.crc32 : static_cast<std::uint32_t>(::crc32(0, e.data.data(), static_cast<uInt>(e.data.size())));
    w.size = e.uncompressed_size ? *e.uncompressed_size : static_cast<std::uint32_t>(e.data.size());
    w.offset = static_cast<std::uint32_t>(out.size() - base);
    // Affects the local header alone. The central record uses e.name, so the two can be made to
    // disagree.
    const std::string& local_name = e.local_name ? *e.local_name : e.name;
    layout.local_headers.push_back(out.size());
    // The fixed part is 30 bytes, with flags at +6, method at +8 and CRC at +14 from the recorded
    // position. Patches made with put_u16 and put_u32 rely on these distances.
    append_u32(out, 0x04034B50);
    append_u16(out, e.version_needed);
    append_u16(out, e.flags);
    append_u16(out, e.method);
    append_u32(out, kDosTime);
    append_u32(out, w.crc);
    append_u32(out, static_cast<std::uint32_t>(w.compressed.size()));
    append_u32(out, w.size);
    append_u16(out, static_cast<std::uint16_t>(local_name.size()));
    append_u16(out, static_cast<std::uint16_t>(e.extra.size()));
    append(out, local_name);
    append(out, e.extra);
    append(out, w.compressed);
    written.push_back(std::move(w));
  }
  layout.central_directory = out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const auto& w = written[i];
    layout.central_records.push_back(out.size());
    // The fixed part is 46 bytes. The version_made_by field comes first here, so flags, method and
    // CRC sit two bytes later than in the local header, at +8, +10 and +16.
    append_u32(out, 0x02014B50);
    append_u16(out, e.version_made_by);
    append_u16(out, e.version_needed);
    append_u16(out, e.flags);
    append_u16(out, e.method);
    append_u32(out, kDosTime);
    append_u32(out, w.crc);
    append_u32(out, static_cast<std::uint32_t>(w.compressed.size()));
    append_u32(out, w.size);
    append_u16(out, static_cast<std::uint16_t>(e.name.size()));
    append_u16(out, static_cast<std::uint16_t>(e.extra.size()));
    append_u16(out, static_cast<std::uint16_t>(e.comment.size()));
    append_u16(out, 0);  // disk
    append_u16(out, 0);  // internal attributes
    append_u32(out, e.external_attributes);
    append_u32(out, w.offset);
    append(out, e.name);
    append(out, e.extra);
    append(out, e.comment);
  }
  layout.end_record = out.size();
  append_u32(out, 0x06054B50);
  append_u16(out, 0);
  append_u16(out, 0);
  // Entry count for this disk and then for the whole archive. Both are 16-bit fields, so they hold
  // at most 65535.
  append_u16(out, static_cast<std::uint16_t>(entries.size()));
  append_u16(out, static_cast<std::uint16_t>(entries.size()));
  // Directory size, then its offset. The size is the distance between two layout positions, so the
  // prefix cancels out; the offset has to subtract it.
  append_u32(out, static_cast<std::uint32_t>(layout.end_record - layout.central_directory));
  append_u32(out, static_cast<std::uint32_t>(layout.central_directory - base));
  append_u16(out, static_cast<std::uint16_t>(options.archive_comment.size()));
  append(out, options.archive_comment);
  return layout;
}

std::string_view asset_path(std::string_view key) {
  if (key == "character") return "character.png";
  if (key == "walk") return "animations/walk.png";
  if (key == "idle") return "animations/idle.png";
  if (key == "squat") return "animations/squat.png";
  return {};
}

PackageBuilder::PackageBuilder(std::uint32_t frame, bool noise) : key(SigningKey::generate()) {
  manifest.schema_version = 2;
  manifest.character_id = "test-character";
  manifest.display_name = "Custom Character";
  manifest.created_at = "2026-01-31T08:15:00.250Z";
  manifest.signing_key_id = std::string(bundle::kProductionKeyId);
  manifest.frame = {frame, frame};
  auto sheet = [](std::string path) { return model::AnimationMetadata{std::move(path), 4, 4, 16, 100}; };
  manifest.animations = {sheet("animations/walk.png"), sheet("animations/idle.png"), sheet("animations/squat.png")};
  std::uint32_t seed = 1;
  // Each image gets its own seed, so the three sheets differ although they have the same size. A
  // frame of 64 gives a 64-pixel character image and 256-pixel sheets.
  for (const char* k : {"character", "idle", "squat", "walk"}) {
    const std::uint32_t side = std::string_view(k) == "character" ? frame : frame * 4;
    set_image(k, rgba_png(side, side, seed++, noise));
  }
}

// Size and digest are taken before the image is moved into the map. A key that asset_path() does
// not know still gets an entry, with an empty path, and entries() will not pack its image.
void PackageBuilder::set_image(const std::string& asset_key, Bytes png) {
  auto& entry = manifest.assets[asset_key];
  entry.path = std::string(asset_path(asset_key));
  entry.bytes = png.size();
  entry.sha256 = support::sha256_hex(std::span<const std::uint8_t>(png));
  images[asset_key] = std::move(png);
}

std::string PackageBuilder::stored_manifest() const {
  return manifest_bytes ? *manifest_bytes : model::canonical_manifest(manifest);
}

std::vector<ZipEntry> PackageBuilder::entries() const {
  const std::string stored = stored_manifest();
  const Bytes manifest_data = to_bytes(stored);
  auto entry = [](std::string_view name, Bytes data) {
    ZipEntry e;
    e.name = std::string(name);
    e.data = std::move(data);
    return e;
  };
  std::vector<ZipEntry> out;
  out.push_back(entry("manifest.json", manifest_data));
  // Signs the very bytes stored as manifest.json, whether canonical or given by the test, so an
  // edited manifest still carries a matching signature unless one is supplied.
  out.push_back(entry("manifest.sig", signature ? *signature : key.sign(manifest_data)));
  for (const char* k : {"character", "walk", "idle", "squat"}) {
    const auto it = images.find(k);
    // An image erased from the map becomes an empty entry, so the number and order of entries stay
    // the same.
    out.push_back(entry(asset_path(k), it == images.end() ? Bytes{} : it->second));
  }
  return out;
}

Bytes PackageBuilder::build() const { return write_zip(entries()).bytes; }

std::filesystem::path PackageBuilder::write(const std::filesystem::path& dir, std::string_view name) const {
  return write_file(dir / name, build());
}

// Uses the manifest's key id as it is at the time of the call. To get a ring that lacks the
// package's id, take the ring first and change the id afterwards.
bundle::Keyring PackageBuilder::keyring() const { return {{manifest.signing_key_id, key.public_key}}; }

std::filesystem::path write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Also catches a file that could not be opened, since writing to a failed stream leaves it
  // failed.
  if (!f) throw std::runtime_error("cannot write " + path.string());
  return path;
}

std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  // Binary mode keeps line ends as stored. On a stream that did not open, the iterator equals the
  // end at once, which gives the empty result.
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace tovarindle::character::testing
