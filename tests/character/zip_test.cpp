// The in-memory zip reader on its own: layout it reports, entry reading with
// its cap and CRC check, and how it sees names and attributes.

#include <gtest/gtest.h>

#include <functional>

#include "character/package_builder.hpp"
#include "character/zip.hpp"

namespace tovarindle::character::zip {
namespace {

using testing::Bytes;
using testing::ZipEntry;

// Method 8 is deflate and 0 is stored, as the zip format numbers them. The remaining fields keep
// the builder's defaults, so a test can override just the one it is about.
ZipEntry make(std::string name, std::string data, std::uint16_t method = 8) {
  ZipEntry e;
  e.name = std::move(name);
  e.data = testing::to_bytes(data);
  e.method = method;
  return e;
}

TEST(ZipReader, ReadsStoredAndDeflatedEntries) {
  // A long run of one letter deflates to very little, so the entry's compressed and uncompressed
  // sizes are far apart and a reader that confused them would return the wrong length.
  const std::string big(100'000, 'z');
  auto z = testing::write_zip({make("a.txt", "hello"), make("dir/b.bin", big), make("s", "stored", 0)});
  auto archive = Archive::open(z.bytes);
  ASSERT_TRUE(archive) << archive.error().message;
  EXPECT_EQ(archive->archive_offset(), 0u);
  EXPECT_EQ(archive->central_directory_position(), z.central_directory);
  ASSERT_EQ(archive->entries().size(), 3u);
  auto b = archive->find("dir/b.bin");
  ASSERT_TRUE(b);
  auto data = archive->read(**b, 1'000'000);
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(std::string(data->begin(), data->end()), big);
  // The read stops at the cap (and then cannot check the CRC).
  data = archive->read(**b, 10);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), 10u);
  // Entries keep the order in which they were written, so index 2 is the stored one.
  auto s = archive->read(archive->entries()[2], 100);
  ASSERT_TRUE(s);
  EXPECT_EQ(std::string(s->begin(), s->end()), "stored");
  // Names are matched with their case: "a.txt" exists, "A.TXT" does not. A missing name is
  // reported as an Archive error.
  EXPECT_EQ(archive->find("A.TXT").error().kind, Error::Kind::Archive);
}

TEST(ZipReader, ReportsDataInFrontOfTheArchive) {
  testing::ZipOptions options;
  options.prefix = Bytes(17, '#');
  // The comment follows the end record, so the reader has to search for that record and cannot
  // expect it in the last 22 bytes.
  options.archive_comment = "comment";
  auto z = testing::write_zip({make("a", "x")}, options);
  auto archive = Archive::open(z.bytes);
  ASSERT_TRUE(archive) << archive.error().message;
  EXPECT_EQ(archive->archive_offset(), 17u);
  EXPECT_EQ(archive->central_directory_position(), z.central_directory);
  auto data = archive->read(archive->entries()[0], 10);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, testing::to_bytes("x"));
}

TEST(ZipReader, Failures) {
  struct Case {
    const char* what;
    // Applied before the archive is written, so the headers are built from the changed entry. The
    // bytes function works on the finished archive instead, where it can make headers disagree
    // with each other.
    std::function<void(std::vector<ZipEntry>&)> entries;
    std::function<void(testing::ZipLayout&)> bytes;
    Error::Kind kind;
    // Tells whether open must already refuse the archive or whether the damage may go unnoticed
    // until the entry is read. Local headers and data are examined at reading, the end record and
    // central directory at opening.
    bool at_open;
  };
  // The offsets are fields of the zip records: 12 in the end record is the size of the central
  // directory, 20 in a central record the compressed size, and 8 in a local header the method.
  // Broken structure gives an Archive error, while data that fails to decode or has the wrong CRC
  // gives an Io error.
  const Case cases[] = {
      {"no end record", {}, [](auto& z) { z.bytes.resize(z.bytes.size() - 4); }, Error::Kind::Archive, true},
      {"directory overruns", {}, [](auto& z) { testing::put_u32(z.bytes, z.end_record + 12, 10'000); }, Error::Kind::Archive, true},
      {"bad central record", {}, [](auto& z) { z.bytes[z.central_records[0]] = 0; }, Error::Kind::Archive, true},
      {"bad local header", {}, [](auto& z) { z.bytes[z.local_headers[0]] = 0; }, Error::Kind::Archive, false},
      {"local name differs", [](auto& e) { e[0].local_name = "b.txt"; }, {}, Error::Kind::Archive, false},
      {"local method differs", {}, [](auto& z) { testing::put_u16(z.bytes, z.local_headers[0] + 8, 0); }, Error::Kind::Archive, false},
      {"data overruns", {}, [](auto& z) { testing::put_u32(z.bytes, z.central_records[0] + 20, 100'000); }, Error::Kind::Archive, false},
      {"unknown method", [](auto& e) { e[0].method = 12; e[0].compressed = e[0].data; }, {}, Error::Kind::Archive, false},
      {"encrypted", [](auto& e) { e[0].flags = 1; }, {}, Error::Kind::Archive, false},
      {"CRC-32 mismatch", [](auto& e) { e[0].crc32 = 0xDEADBEEF; }, {}, Error::Kind::Io, false},
      {"stored CRC-32 mismatch", [](auto& e) { e[0].method = 0; e[0].crc32 = 1; }, {}, Error::Kind::Io, false},
      {"corrupt deflate", [](auto& e) { e[0].compressed = Bytes{0x07, 0xFF}; }, {}, Error::Kind::Io, false},
  };
  for (const auto& c : cases) {
    std::vector<ZipEntry> entries = {make("a.txt", "hello hello hello")};
    // Either function may be empty, and calling an empty std::function throws, hence the tests
    // before both calls.
    if (c.entries) c.entries(entries);
    auto z = testing::write_zip(entries);
    if (c.bytes) c.bytes(z);
    auto archive = Archive::open(z.bytes);
    if (c.at_open) {
      ASSERT_FALSE(archive) << c.what;
      EXPECT_EQ(archive.error().kind, c.kind) << c.what;
      continue;
    }
    ASSERT_TRUE(archive) << c.what << ": " << archive.error().message;
    // The cap of 1000 is well above the 17 bytes of the text. A read cut short by its cap skips
    // the CRC check, and the mismatch cases would then succeed.
    auto data = archive->read(archive->entries()[0], 1000);
    ASSERT_FALSE(data) << c.what;
    EXPECT_EQ(data.error().kind, c.kind) << c.what << ": " << data.error().message;
  }
}

TEST(ZipEntryView, EnclosedName) {
  struct Case {
    // A std::string rather than a C string, so that the case with a NUL inside keeps all 9
    // characters; built from the literal alone it would end after "mani".
    std::string name;
    std::optional<std::string> enclosed;
  };
  // A ".." may cancel a part that came before it but may not climb above the start:
  // "a/../manifest.json" goes from depth 1 to 0 and is kept, while "a/../../b" would reach -1 and
  // has no enclosed name. Empty and "." parts are dropped; absolute paths and drive prefixes are
  // refused.
  const Case cases[] = {
      {"manifest.json", "manifest.json"},
      {"animations/walk.png", "animations/walk.png"},
      {"animations/./walk.png", "animations/walk.png"},
      {"animations//walk.png", "animations/walk.png"},
      {"a/../manifest.json", "manifest.json"},
      {"../manifest.json", std::nullopt},
      {"a/../../b", std::nullopt},
      {"/manifest.json", std::nullopt},
      {"C:manifest.json", std::nullopt},
      {"\\manifest.json", std::nullopt},
      {std::string("mani\0fest", 9), std::nullopt},
  };
  for (const auto& c : cases) {
    Entry e;
    e.name = c.name;
    EXPECT_EQ(e.enclosed_name(), c.enclosed) << c.name;
  }
}

TEST(ZipEntryView, UnixMode) {
  struct Case {
    std::uint16_t made_by;
    std::uint32_t attributes;
    std::optional<std::uint32_t> mode;
  };
  // The high byte of version_made_by names the host. For 3, Unix, the mode is the upper 16 bits of
  // the attributes, and attributes of 0 mean no mode. For 0, MS-DOS, it is derived from the
  // attribute bits: 0x21 is archive plus read-only, so 0100664 & 0555 gives 0444, which also drops
  // the file type bits.
  const Case cases[] = {
      {3u << 8, 0100644u << 16, 0100644u},
      {3u << 8, 0120777u << 16, 0120777u},
      {3u << 8, 0, std::nullopt},
      {0, 0x20, 0100664u},      // MS-DOS archive bit: a file
      {0, 0x10, 0040775u},      // directory
      {0, 0x21, 0444u},         // read-only file: masked with 0555
      {19u << 8, 0x10, std::nullopt},  // another host
  };
  for (const auto& c : cases) {
    // The entry is filled in by hand, since the mode depends on these two fields and needs no
    // archive.
    Entry e;
    e.version_made_by = c.made_by;
    e.external_attributes = c.attributes;
    EXPECT_EQ(e.unix_mode(), c.mode) << c.made_by << " " << c.attributes;
  }
}

}  // namespace
}  // namespace tovarindle::character::zip
