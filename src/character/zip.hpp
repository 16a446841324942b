#pragma once

// A small zip reader over a buffer held in memory: the end record, the
// central directory, and inflating (or copying) one entry with its CRC-32
// checked. It knows nothing of character packages; their stricter container
// rules are checked by the package verifier before this reader is used.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tovarindle::character::zip {

inline std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

inline constexpr std::uint32_t kEndSignature = 0x06054B50;
inline constexpr std::uint32_t kCentralSignature = 0x02014B50;
inline constexpr std::uint32_t kLocalSignature = 0x04034B50;
inline constexpr std::size_t kEndRecordSize = 22;
inline constexpr std::size_t kCentralRecordSize = 46;
inline constexpr std::size_t kLocalHeaderSize = 30;

struct Error {
  enum class Kind {
    Io,       // the entry's data is corrupt: a bad deflate stream or a CRC-32 mismatch
    Archive,  // the archive's structure is invalid or unsupported, or no such entry
  };
  Kind kind;
  std::string message;
};

struct Entry {
  std::string name;  // raw bytes of the central directory's name
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint32_t external_attributes = 0;
  std::uint32_t local_header_offset = 0;  // from the start of the archive

  bool encrypted() const { return (flags & 1u) != 0; }
  bool is_directory() const { return name.ends_with('/'); }
  // The name as a safe relative path ("/"-separated, without "." steps and
  // resolved ".." steps), or none when it holds a NUL, starts at a root or a
  // drive, or climbs above the archive's top.
  std::optional<std::string> enclosed_name() const;
  // The Unix mode that the external attributes give for MS-DOS (host 0) and
  // Unix (host 3) archivers; none when the attributes are 0 or the host is another.
  std::optional<std::uint32_t> unix_mode() const;
};

class Archive {
 public:
  // Finds the end record (searching back from the end) and reads the central
  // directory. Data in front of the archive is allowed and reported.
  static tl::expected<Archive, Error> open(std::span<const std::uint8_t> bytes);

  // Where the archive starts in the buffer (bytes in front of it: a prefix).
  std::size_t archive_offset() const { return archive_offset_; }
  // Where the central directory starts in the buffer.
  std::size_t central_directory_position() const { return central_position_; }

  const std::vector<Entry>& entries() const { return entries_; }
  // The first entry with exactly this name, or the reader's not-found error.
  tl::expected<const Entry*, Error> find(std::string_view name) const;

  // The entry's data, at most `max_bytes` of it. The CRC-32 is checked when the
  // whole entry has been read.
  tl::expected<std::vector<std::uint8_t>, Error> read(const Entry& entry, std::size_t max_bytes) const;

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t archive_offset_ = 0;
  std::size_t central_position_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace tovarindle::character::zip
