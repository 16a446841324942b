// The package verifier: every rule, checked in its order, on packages made by
// the test package builder.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>

#include "character/bundle.hpp"
#include "character/package_builder.hpp"

namespace tovarindle::character::bundle {
namespace {

using testing::Bytes;
using testing::PackageBuilder;
using testing::ZipEntry;
using testing::ZipLayout;
using Kind = BundleVerificationError::Kind;

struct Expect {
  Kind kind;
  std::string message;  // Invalid only
};
Expect ok() { return {Kind::Invalid, "<ok>"}; }
Expect invalid(std::string m) { return {Kind::Invalid, std::move(m)}; }
Expect io() { return {Kind::Io, ""}; }

std::string describe(const tl::expected<model::VerifiedBundle, BundleVerificationError>& r) {
  if (r) return "<ok>";
  switch (r.error().kind) {
    case Kind::Io: return "Io(" + r.error().detail + ")";
    case Kind::Archive: return "Archive(" + r.error().detail + ")";
    case Kind::Invalid: return r.error().detail;
    case Kind::InvalidPublicKey: return "InvalidPublicKey";
    case Kind::DuplicateKeyId: return "DuplicateKeyId";
  }
  return "?";
}

bool matches(const tl::expected<model::VerifiedBundle, BundleVerificationError>& r, const Expect& e) {
  if (e.message == "<ok>") return r.has_value();
  if (r) return false;
  return r.error().kind == e.kind && (e.kind != Kind::Invalid || r.error().detail == e.message);
}

// Edits of a package: of the builder (re-signed), of the zip entries, or of
// the finished bytes.
using BuilderEdit = std::function<void(PackageBuilder&)>;
using EntriesEdit = std::function<void(std::vector<ZipEntry>&)>;
using BytesEdit = std::function<void(ZipLayout&)>;

struct Case {
  std::string what;
  Expect expected;
  BuilderEdit builder = {};
  EntriesEdit entries = {};
  BytesEdit bytes = {};
  std::uint32_t frame = 64;
};

ZipEntry& entry(std::vector<ZipEntry>& entries, std::string_view name) {
  for (auto& e : entries)
    if (e.name == name) return e;
  throw std::runtime_error("no entry " + std::string(name));
}

std::size_t record_of(const ZipLayout& z, std::size_t index) { return z.central_records.at(index); }

void run_cases(const std::vector<Case>& cases) {
  testing::TempDir dir;
  for (const auto& c : cases) {
    PackageBuilder p(c.frame);
    const Keyring ring = p.keyring();  // as built, whatever the edit names
    if (c.builder) c.builder(p);
    auto entries = p.entries();
    if (c.entries) c.entries(entries);
    ZipLayout zip = testing::write_zip(entries);
    if (c.bytes) c.bytes(zip);
    const auto path = testing::write_file(dir.path() / "package.zip", zip.bytes);
    const auto r = verify_bundle(path, ring);
    EXPECT_TRUE(matches(r, c.expected)) << c.what << ": got " << describe(r) << ", expected "
                                        << (c.expected.kind == Kind::Io ? "Io" : c.expected.message);
  }
}

std::string pretty(const std::string& canonical) {
  std::string out;
  for (char ch : canonical) {
    out.push_back(ch);
    if (ch == ',' || ch == '{') out += "\n  ";
  }
  return out;
}

TEST(VerifyBundle, ValidPackagesYieldManifestAndImages) {
  testing::TempDir dir;
  for (std::uint32_t frame : {64u, 256u}) {
    PackageBuilder p(frame);
    auto r = verify_bundle(p.write(dir.path()), p.keyring());
    ASSERT_TRUE(r) << describe(r);
    EXPECT_EQ(r->manifest, p.manifest);
    EXPECT_EQ(r->assets, p.images);
    std::vector<std::string> keys;
    for (const auto& [k, v] : r->assets) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"character", "idle", "squat", "walk"}));
  }
  // The order of the entries in the archive is free.
  PackageBuilder p;
  auto entries = p.entries();
  std::reverse(entries.begin(), entries.end());
  const auto path = testing::write_file(dir.path() / "reversed.zip", testing::write_zip(entries).bytes);
  EXPECT_TRUE(verify_bundle(path, p.keyring()));
}

TEST(VerifyBundle, FileSizeAndKind) {
  testing::TempDir dir;
  PackageBuilder p;
  const Keyring ring = p.keyring();
  auto sized = [&](std::size_t n) {
    return testing::write_file(dir.path() / ("f" + std::to_string(n)), Bytes(n, 0));
  };
  // Exactly 16 MiB is read (and then fails on its content); one byte more is
  // refused before reading.
  EXPECT_EQ(describe(verify_bundle(sized(16'777'216), ring)), "archive structure");
  EXPECT_EQ(describe(verify_bundle(sized(16'777'217), ring)), "archive size");
  EXPECT_EQ(describe(verify_bundle(sized(0), ring)), "archive structure");
  EXPECT_EQ(describe(verify_bundle(sized(21), ring)), "archive structure");
  EXPECT_EQ(describe(verify_bundle(dir.path(), ring)), "archive size");
  // A FIFO at the path must not block the open (nobody writes to it).
  const auto fifo = dir.path() / "fifo.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(describe(verify_bundle(fifo, ring)), "archive size");
  // A missing file is an I/O failure; a link to a package is followed.
  const auto missing = verify_bundle(dir.path() / "missing.zip", ring);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Io);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  const auto real = p.write(dir.path());
  std::filesystem::create_symlink(real, dir.path() / "link.zip");
  EXPECT_TRUE(verify_bundle(dir.path() / "link.zip", ring));
}

TEST(VerifyBundle, ContainerRules) {
  const std::vector<Case> cases = {
      {"archive comment", invalid("archive structure"), {}, {},
       [](ZipLayout& z) {
         testing::put_u16(z.bytes, z.end_record + 20, 2);
         z.bytes.push_back('h');
         z.bytes.push_back('i');
       }},
      {"byte in front", invalid("archive structure"), {}, {}, [](ZipLayout& z) { z.bytes.insert(z.bytes.begin(), 0); }},
      {"end record signature", invalid("archive structure"), {}, {},
       [](ZipLayout& z) { z.bytes[z.end_record] = 0; }},
      {"disk number", invalid("archive structure"), {}, {}, [](ZipLayout& z) { testing::put_u16(z.bytes, z.end_record + 4, 1); }},
      {"directory disk", invalid("archive structure"), {}, {},
       [](ZipLayout& z) { testing::put_u16(z.bytes, z.end_record + 6, 1); }},
      {"records on disk", invalid("entry count"), {}, {}, [](ZipLayout& z) { testing::put_u16(z.bytes, z.end_record + 8, 5); }},
      {"records in total", invalid("entry count"), {}, {},
       [](ZipLayout& z) { testing::put_u16(z.bytes, z.end_record + 10, 7); }},
      {"comment length checked before counts", invalid("archive structure"), {}, {},
       [](ZipLayout& z) {
         testing::put_u16(z.bytes, z.end_record + 8, 5);
         testing::put_u16(z.bytes, z.end_record + 20, 1);
         z.bytes.push_back('x');
       }},
      {"directory size", invalid("archive structure"), {}, {},
       [](ZipLayout& z) { testing::put_u32(z.bytes, z.end_record + 12, static_cast<std::uint32_t>(z.end_record - z.central_directory - 1)); }},
      {"directory offset", invalid("archive structure"), {}, {},
       [](ZipLayout& z) { testing::put_u32(z.bytes, z.end_record + 16, static_cast<std::uint32_t>(z.central_directory + 1)); }},
      {"central record signature", invalid("archive structure"), {}, {},
       [](ZipLayout& z) { z.bytes[record_of(z, 2)] = 'X'; }},
      {"central record disk", invalid("archive structure"), {}, {},
       [](ZipLayout& z) { testing::put_u16(z.bytes, record_of(z, 3) + 34, 1); }},
      {"name runs past the directory", invalid("archive structure"), {}, {},
       [](ZipLayout& z) { testing::put_u16(z.bytes, record_of(z, 5) + 28, 200); }},
      {"local header offset at the directory", invalid("archive entry"), {}, {},
       [](ZipLayout& z) { testing::put_u32(z.bytes, record_of(z, 1) + 42, static_cast<std::uint32_t>(z.central_directory)); }},
      {"stored entry", invalid("archive entry"), {}, [](auto& e) { entry(e, "manifest.sig").method = 0; }},
      {"version needed 45", invalid("archive entry"), {}, [](auto& e) { entry(e, "character.png").version_needed = 45; }},
      {"UTF-8 name flag", invalid("archive entry"), {}, [](auto& e) { entry(e, "manifest.json").flags = 0x800; }},
      {"data descriptor flag", invalid("archive entry"), {}, [](auto& e) { entry(e, "manifest.json").flags = 0x8; }},
      {"encrypted flag", invalid("archive entry"), {}, [](auto& e) { entry(e, "manifest.json").flags = 0x1; }},
      {"ZIP64 uncompressed size", invalid("archive entry"), {}, [](auto& e) { entry(e, "animations/idle.png").uncompressed_size = 0xFFFFFFFFu; }},
      {"ZIP64 compressed size", invalid("archive entry"), {}, {},
       [](ZipLayout& z) { testing::put_u32(z.bytes, record_of(z, 4) + 20, 0xFFFFFFFFu); }},
      {"extra field", invalid("archive entry"), {}, [](auto& e) { entry(e, "animations/walk.png").extra = {0x55, 0x54, 1, 0, 0}; }},
      {"file comment", invalid("archive entry"), {}, [](auto& e) { entry(e, "manifest.sig").comment = "c"; }},
      {"seventh entry, a directory", invalid("entry count"), {},
       [](auto& e) {
         ZipEntry dir;
         dir.name = "animations/";
         e.push_back(dir);
       }},
      {"an entry missing", invalid("entry count"), {}, [](auto& e) { e.pop_back(); }},
      {"manifest.json twice", invalid("archive entry"), {}, [](auto& e) { entry(e, "manifest.sig").name = "manifest.json"; }},
      {"other name", invalid("archive entry"), {}, [](auto& e) { entry(e, "manifest.sig").name = "manifest.sgi"; }},
      {"parent step in front", invalid("archive entry"), {}, [](auto& e) { entry(e, "character.png").name = "../character.png"; }},
      {"leading slash", invalid("archive entry"), {}, [](auto& e) { entry(e, "character.png").name = "/character.png"; }},
      {"dot step", invalid("archive entry"), {}, [](auto& e) { entry(e, "animations/walk.png").name = "animations/./walk.png"; }},
      {"invalid UTF-8 name", invalid("archive entry"), {}, [](auto& e) { entry(e, "character.png").name = "character\xff.png"; }},
  };
  run_cases(cases);
}

TEST(VerifyBundle, EntryRulesThroughTheReader) {
  const std::vector<Case> cases = {
      {"Unix symbolic link", invalid("archive entry"), {},
       [](auto& e) { entry(e, "character.png").external_attributes = 0120777u << 16; }},
      {"Unix directory", invalid("archive entry"), {},
       [](auto& e) { entry(e, "character.png").external_attributes = 0040755u << 16; }},
      {"Unix block device", invalid("archive entry"), {},
       [](auto& e) { entry(e, "character.png").external_attributes = 0060644u << 16; }},
      {"Unix mode without file type", ok(), {}, [](auto& e) { entry(e, "character.png").external_attributes = 0644u << 16; }},
      {"MS-DOS directory attribute", invalid("archive entry"), {},
       [](auto& e) {
         entry(e, "manifest.json").version_made_by = 20;
         entry(e, "manifest.json").external_attributes = 0x10;
       }},
      {"MS-DOS read-only file", ok(), {},
       [](auto& e) {
         entry(e, "manifest.json").version_made_by = 20;
         entry(e, "manifest.json").external_attributes = 0x01;
       }},
      {"other host ignores attributes", ok(), {},
       [](auto& e) {
         entry(e, "manifest.json").version_made_by = (19u << 8) | 20;
         entry(e, "manifest.json").external_attributes = 0120777u << 16;
       }},
      {"zero attributes", ok(), {}, [](auto& e) { entry(e, "manifest.json").external_attributes = 0; }},
      {"signature of 65 bytes", invalid("entry size"), [](PackageBuilder& p) { p.signature = Bytes(65, 1); }},
      {"signature of 63 bytes", invalid("signature length"), [](PackageBuilder& p) { p.signature = Bytes(63, 1); }},
      {"manifest declared over 64 KiB", invalid("entry size"), {},
       [](auto& e) { entry(e, "manifest.json").uncompressed_size = 65'537; }},
      {"image declared over 8 MiB", invalid("entry size"), {},
       [](auto& e) { entry(e, "animations/squat.png").uncompressed_size = 8'388'609; }},
      {"total over 32 MiB", invalid("uncompressed size"), {},
       [](auto& e) {
         for (const char* n : {"character.png", "animations/walk.png", "animations/idle.png", "animations/squat.png"})
           entry(e, n).uncompressed_size = 8'388'608;
       }},
      {"manifest shorter than declared", invalid("entry size"), {},
       [](auto& e) { entry(e, "manifest.json").uncompressed_size = static_cast<std::uint32_t>(entry(e, "manifest.json").data.size() + 1); }},
      {"manifest longer than declared", invalid("entry size"), {},
       [](auto& e) { entry(e, "manifest.json").uncompressed_size = static_cast<std::uint32_t>(entry(e, "manifest.json").data.size() - 1); }},
      {"CRC-32 mismatch", io(), {}, [](auto& e) { entry(e, "manifest.json").crc32 = 1; }},
      {"image CRC-32 mismatch", io(), {}, [](auto& e) { entry(e, "animations/walk.png").crc32 = 1; }},
      {"corrupt deflate stream", io(), {}, [](auto& e) { entry(e, "manifest.json").compressed = Bytes{0xFF, 0xFF, 0xFF, 0xFF}; }},
      {"truncated deflate stream", io(), {},
       [](auto& e) {
         auto& m = entry(e, "manifest.json");
         auto full = testing::deflate_raw(m.data);
         full.resize(full.size() / 2);
         m.compressed = full;
       }},
  };
  run_cases(cases);
}

TEST(VerifyBundle, ManifestFormAndSignature) {
  const std::vector<Case> cases = {
      {"not JSON", invalid("manifest schema"), [](PackageBuilder& p) { p.manifest_bytes = "not json"; }},
      {"byte-order mark", invalid("manifest schema"),
       [](PackageBuilder& p) { p.manifest_bytes = "\xEF\xBB\xBF" + model::canonical_manifest(p.manifest); }},
      {"unknown key", invalid("manifest schema"),
       [](PackageBuilder& p) {
         auto m = model::canonical_manifest(p.manifest);
         p.manifest_bytes = m.substr(0, m.size() - 1) + ",\"zz\":1}";
       }},
      {"pretty-printed and signed", invalid("manifest is not canonical JCS"),
       [](PackageBuilder& p) { p.manifest_bytes = pretty(model::canonical_manifest(p.manifest)); }},
      {"final line feed", invalid("manifest is not canonical JCS"),
       [](PackageBuilder& p) { p.manifest_bytes = model::canonical_manifest(p.manifest) + "\n"; }},
      {"escaped slash", invalid("manifest is not canonical JCS"),
       [](PackageBuilder& p) {
         auto m = model::canonical_manifest(p.manifest);
         p.manifest_bytes = m.replace(m.find("animations/idle.png"), 19, "animations\\/idle.png");
       }},
      {"repeated asset name", invalid("manifest is not canonical JCS"),
       [](PackageBuilder& p) {
         auto m = model::canonical_manifest(p.manifest);
         const auto at = m.find("\"character\":{");
         const auto end = m.find('}', at) + 1;
         p.manifest_bytes = m.substr(0, end) + "," + m.substr(at, end - at) + m.substr(end);
       }},
      {"unknown signing key", invalid("unknown signing key"), [](PackageBuilder& p) {
         p.manifest.signing_key_id = "vrn-staging-2026-01";
       }},
      {"signature by another key", invalid("signature"),
       [](PackageBuilder& p) {
         const auto other = testing::SigningKey::generate();
         p.signature = other.sign(testing::to_bytes(model::canonical_manifest(p.manifest)));
       }},
      {"flipped bit in the signature", invalid("signature"),
       [](PackageBuilder& p) {
         auto sig = p.key.sign(testing::to_bytes(model::canonical_manifest(p.manifest)));
         sig[10] ^= 0x04;
         p.signature = sig;
       }},
      {"S + L", invalid("signature"),
       [](PackageBuilder& p) {
         // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
         static constexpr std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
         auto sig = p.key.sign(testing::to_bytes(model::canonical_manifest(p.manifest)));
         unsigned carry = 0;
         for (int i = 0; i < 32; ++i) {
           const unsigned sum = sig[32 + i] + L[i] + carry;
           sig[32 + i] = static_cast<std::uint8_t>(sum);
           carry = sum >> 8;
         }
         p.signature = sig;
       }},
      {"manifest changed after signing", invalid("signature"),
       [](PackageBuilder& p) {
         p.signature = p.key.sign(testing::to_bytes(model::canonical_manifest(p.manifest)));
         p.manifest.character_id = "test-characted";
       }},
      // The first failure decides.
      {"unknown key comes before the signature's length", invalid("unknown signing key"),
       [](PackageBuilder& p) {
         p.manifest.signing_key_id = "nobody";
         p.signature = Bytes(10, 0);
       }},
      {"signature comes before the manifest rules", invalid("signature"),
       [](PackageBuilder& p) {
         p.manifest.schema_version = 3;
         p.signature = Bytes(64, 0);
       }},
  };
  run_cases(cases);
}

TEST(VerifyBundle, ManifestRules) {
  auto id = [](std::string v) { return [v](PackageBuilder& p) { p.manifest.character_id = v; }; };
  auto created = [](std::string v) { return [v](PackageBuilder& p) { p.manifest.created_at = v; }; };
  const std::vector<Case> cases = {
      {"schema 1", invalid("manifest metadata"), [](PackageBuilder& p) { p.manifest.schema_version = 1; }},
      {"one-letter id", ok(), id("a")},
      {"digit, hyphen, letter", ok(), id("1-a")},
      {"com0", ok(), id("com0")},
      {"com10", ok(), id("com10")},
      {"128-byte id", ok(), id(std::string(128, 'x'))},
      {"129-byte id", invalid("manifest metadata"), id(std::string(129, 'x'))},
      {"empty id", invalid("manifest metadata"), id("")},
      {"leading hyphen", invalid("manifest metadata"), id("-abc")},
      {"leading underscore", invalid("manifest metadata"), id("_abc")},
      {"upper case", invalid("manifest metadata"), id("abC")},
      {"dot", invalid("manifest metadata"), id("a.b")},
      {"com1", invalid("manifest metadata"), id("com1")},
      {"lpt9", invalid("manifest metadata"), id("lpt9")},
      {"nul", invalid("manifest metadata"), id("nul")},
      {"built-in id", invalid("manifest metadata"), id("tovarindle-athlete-two")},
      {"display name", invalid("manifest metadata"), [](PackageBuilder& p) { p.manifest.display_name = "Custom character"; }},
      {"created without fraction", invalid("manifest metadata"), created("2026-01-31T08:15:00Z")},
      {"created with six digits", invalid("manifest metadata"), created("2026-01-31T08:15:00.250000Z")},
      {"created with +00:00", invalid("manifest metadata"), created("2026-01-31T08:15:00.250+00:00")},
      {"created with lower-case z", invalid("manifest metadata"), created("2026-01-31T08:15:00.250z")},
      {"created on 30 February", invalid("manifest metadata"), created("2026-02-30T08:15:00.250Z")},
      {"created on a leap day", ok(), created("2024-02-29T23:59:59.999Z")},
      {"frame 128", invalid("manifest metadata"), [](PackageBuilder& p) { p.manifest.frame = {128, 128}; }},
      {"frame 64 x 256", invalid("manifest metadata"), [](PackageBuilder& p) { p.manifest.frame = {64, 256}; }},
      {"walk path", invalid("animation metadata"), [](PackageBuilder& p) { p.manifest.animations.walk.path = "animations/idle.png"; }},
      {"idle columns", invalid("animation metadata"), [](PackageBuilder& p) { p.manifest.animations.idle.columns = 5; }},
      {"squat rows", invalid("animation metadata"), [](PackageBuilder& p) { p.manifest.animations.squat.rows = 2; }},
      {"frame count", invalid("animation metadata"), [](PackageBuilder& p) { p.manifest.animations.walk.frame_count = 15; }},
      {"zero duration", invalid("animation metadata"), [](PackageBuilder& p) { p.manifest.animations.idle.frame_duration_ms = 0; }},
      {"extra asset", invalid("asset manifest"), [](PackageBuilder& p) { p.manifest.assets["extra"] = p.manifest.assets["walk"]; }},
      {"missing asset", invalid("asset manifest"), [](PackageBuilder& p) { p.manifest.assets.erase("walk"); }},
      {"asset path", invalid("asset manifest"), [](PackageBuilder& p) { p.manifest.assets["idle"].path = "animations/walk.png"; }},
      {"zero bytes", invalid("asset manifest"), [](PackageBuilder& p) { p.manifest.assets["idle"].bytes = 0; }},
      {"over 8 MiB", invalid("asset manifest"), [](PackageBuilder& p) { p.manifest.assets["idle"].bytes = 8'388'609; }},
      {"upper-case digest", invalid("asset manifest"),
       [](PackageBuilder& p) {
         auto& s = p.manifest.assets["squat"].sha256;
         for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
      {"short digest", invalid("asset manifest"), [](PackageBuilder& p) { p.manifest.assets["squat"].sha256.pop_back(); }},
      {"metadata comes before sheets", invalid("manifest metadata"),
       [](PackageBuilder& p) {
         p.manifest.animations.walk.rows = 1;
         p.manifest.display_name = "x";
       }},
  };
  run_cases(cases);
}

TEST(VerifyBundle, ImagesAgainstTheManifest) {
  const std::vector<Case> cases = {
      {"byte count", invalid("asset length"), [](PackageBuilder& p) { p.manifest.assets["walk"].bytes += 1; }},
      {"digest", invalid("asset digest"), [](PackageBuilder& p) { p.manifest.assets["walk"].sha256 = std::string(64, 'a'); }},
      {"not a PNG", invalid("PNG"), [](PackageBuilder& p) { p.set_image("idle", testing::to_bytes("not a png image")); }},
      {"sheet of 256 x 255", invalid("PNG geometry"), [](PackageBuilder& p) { p.set_image("squat", testing::rgba_png(256, 255)); }},
      {"sheet of 1024 x 1023", invalid("PNG geometry"),
       [](PackageBuilder& p) { p.set_image("walk", testing::rgba_png(1024, 1023)); }, {}, {}, 256},
      {"RGB sheet", invalid("PNG geometry"), [](PackageBuilder& p) { p.set_image("walk", testing::png_of_format(256, 256, 2, 8)); }},
      {"palette sheet with tRNS", ok(),
       [](PackageBuilder& p) { p.set_image("walk", testing::png_of_format(256, 256, 3, 8, true)); }},
      {"64 frame with a 256 portrait", invalid("PNG geometry"),
       [](PackageBuilder& p) { p.set_image("character", testing::rgba_png(256, 256)); }},
      {"256 frame with 256 sheets", invalid("PNG geometry"),
       [](PackageBuilder& p) { p.set_image("idle", testing::rgba_png(256, 256)); }, {}, {}, 256},
      {"damaged image data", invalid("PNG"),
       [](PackageBuilder& p) {
         auto png = p.images.at("character");
         png[png.size() - 20] ^= 0xFF;
         p.set_image("character", png);
       }},
      // Images are checked in the order character, idle, squat, walk.
      {"character fails before walk", invalid("asset digest"),
       [](PackageBuilder& p) {
         p.set_image("walk", testing::to_bytes("broken"));
         p.manifest.assets["character"].sha256 = std::string(64, '0');
       }},
  };
  run_cases(cases);
}

TEST(VerifyBundle, SevenCentralRecordsUnderASixCount) {
  // Counts say six, the directory holds seven records: the walk catches it.
  PackageBuilder p;
  auto entries = p.entries();
  ZipEntry seventh;
  seventh.name = "manifest.sig";
  seventh.data = Bytes(64, 0);
  entries.push_back(seventh);
  auto zip = testing::write_zip(entries);
  testing::put_u16(zip.bytes, zip.end_record + 8, 6);
  testing::put_u16(zip.bytes, zip.end_record + 10, 6);
  testing::TempDir dir;
  const auto r = verify_bundle(testing::write_file(dir.path() / "p.zip", zip.bytes), p.keyring());
  EXPECT_EQ(describe(r), "archive entry");  // the repeated name is met first

  entries.back().name = "animations/";
  zip = testing::write_zip(entries);
  testing::put_u16(zip.bytes, zip.end_record + 8, 6);
  testing::put_u16(zip.bytes, zip.end_record + 10, 6);
  EXPECT_EQ(describe(verify_bundle(testing::write_file(dir.path() / "p.zip", zip.bytes), p.keyring())), "archive entry");
}

TEST(VerifyBundle, RunsOnSeveralThreadsAtOnce) {
  testing::TempDir dir;
  PackageBuilder good;
  PackageBuilder bad;
  bad.set_image("squat", testing::rgba_png(256, 255));
  const auto good_path = good.write(dir.path(), "good.zip");
  const auto bad_path = bad.write(dir.path(), "bad.zip");
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        const auto r = i % 2 == 0 ? verify_bundle(good_path, good.keyring()) : verify_bundle(bad_path, bad.keyring());
        if (describe(r) != (i % 2 == 0 ? "<ok>" : "PNG geometry")) results[i] = describe(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "");
}

}  // namespace
}  // namespace tovarindle::character::bundle
