/*
 * Opens a zip archive held in memory and extracts single entries from it. Opening locates the end
 * record from the back, derives where the archive and its central directory begin, and copies each
 * directory record into an Entry. Reading an entry then goes to its local header, compares that
 * with the Entry, and copies or inflates the data up to the caller's limit. The Archive keeps only
 * a view of the buffer, so the buffer must outlive it.
 */
#include "character/zip.hpp"

#include <zlib.h>

namespace tovarindle::character::zip {

namespace {

Error archive_error(std::string message) { return Error{Error::Kind::Archive, std::move(message)}; }
Error io_error(std::string message) { return Error{Error::Kind::Io, std::move(message)}; }

}  // namespace

// Walks the name part by part, keeping a stack of accepted parts. "a/./b/../c" becomes "a/c",
// while "a/../../b" yields none because the second ".." finds the stack empty. A name that cancels
// out, such as "a/..", gives an empty string rather than none.
std::optional<std::string> Entry::enclosed_name() const {
  if (name.find('\0') != std::string::npos) return std::nullopt;
  if (name.starts_with('/') || name.starts_with('\\')) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return std::nullopt;
  // The parts are views into name, so nothing is copied until the result is joined.
  std::vector<std::string_view> parts;
  std::string_view rest = name;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

// The high byte of version_made_by names the host system whose attribute layout applies: 0x031E
// gives 3, Unix.
std::optional<std::uint32_t> Entry::unix_mode() const {
  if (external_attributes == 0) return std::nullopt;
  switch (version_made_by >> 8) {
    case 3:
      // Unix archivers keep the mode in the upper half: 0x81A40000 gives 0x81A4, which is octal
      // 0100644, a regular file.
      return external_attributes >> 16;
    case 0: {
      // MS-DOS attributes hold no Unix mode, so one is made up from the directory bit 0x10:
      // 0040775 for a directory, 0100664 for a file.
      std::uint32_t mode = (external_attributes & 0x10u) ? 0040775u : 0100664u;
      if (external_attributes & 0x01u) mode &= 0555u;
      return mode;
    }
    default:
      return std::nullopt;
  }
}

tl::expected<Archive, Error> Archive::open(std::span<const std::uint8_t> bytes) {
  // Also keeps the subtraction below from wrapping on a short buffer.
  if (bytes.size() < kEndRecordSize) return tl::unexpected(archive_error("invalid zip archive: no end record"));
  // The end record is followed by a comment of at most 65,535 bytes.
  std::size_t end_pos = bytes.size() - kEndRecordSize;
  const std::size_t lowest = end_pos > 65535 ? end_pos - 65535 : 0;
  bool found = false;
  // The decrement inside the condition tests every position from end_pos down to lowest inclusive,
  // and stays correct when lowest is 0.
  for (std::size_t p = end_pos + 1; p-- > lowest;) {
    // The signature could also occur inside a comment, so the record's comment length must reach
    // exactly to the end of the buffer as well.
    if (get_u32(bytes, p) == kEndSignature && p + kEndRecordSize + get_u16(bytes, p + 20) == bytes.size()) {
      end_pos = p;
      found = true;
      break;
    }
  }
  if (!found) return tl::unexpected(archive_error("invalid zip archive: no end record"));
  const std::uint16_t disk = get_u16(bytes, end_pos + 4);
  const std::uint16_t cd_disk = get_u16(bytes, end_pos + 6);
  const std::uint16_t on_disk = get_u16(bytes, end_pos + 8);
  const std::uint16_t total = get_u16(bytes, end_pos + 10);
  const std::uint32_t cd_size = get_u32(bytes, end_pos + 12);
  const std::uint32_t cd_offset = get_u32(bytes, end_pos + 16);
  if (disk != 0 || cd_disk != 0 || on_disk != total)
    return tl::unexpected(archive_error("unsupported zip archive: spans several disks"));
  // All-ones values mark fields whose real value sits in ZIP64 records, which this reader does not
  // parse.
  if (total == 0xFFFF || cd_size == 0xFFFFFFFFu || cd_offset == 0xFFFFFFFFu)
    return tl::unexpected(archive_error("unsupported zip archive: ZIP64"));
  // Added in 64 bits so that two large 32-bit values cannot wrap and slip past the test.
  if (static_cast<std::uint64_t>(cd_size) + cd_offset > end_pos)
    return tl::unexpected(archive_error("invalid zip archive: central directory outside the file"));

  Archive archive;
  archive.bytes_ = bytes;
  // The directory ends where the end record starts, and any surplus in front is the prefix. With
  // end_pos 1000, size 200 and offset 700, the directory starts at 800 and the archive at 100.
  archive.archive_offset_ = end_pos - cd_size - cd_offset;
  archive.central_position_ = end_pos - cd_size;
  std::size_t pos = archive.central_position_;
  archive.entries_.reserve(total);
  for (std::uint16_t i = 0; i < total; ++i) {
    // The fixed part must fit before its fields are read; the variable part is checked separately
    // once its three lengths are known.
    if (pos + kCentralRecordSize > end_pos || get_u32(bytes, pos) != kCentralSignature)
      return tl::unexpected(archive_error("invalid zip archive: bad central directory record"));
    Entry e;
    e.version_made_by = get_u16(bytes, pos + 4);
    e.flags = get_u16(bytes, pos + 8);
    e.method = get_u16(bytes, pos + 10);
    e.crc32 = get_u32(bytes, pos + 16);
    e.compressed_size = get_u32(bytes, pos + 20);
    e.uncompressed_size = get_u32(bytes, pos + 24);
    const std::size_t n = get_u16(bytes, pos + 28);
    const std::size_t m = get_u16(bytes, pos + 30);
    const std::size_t k = get_u16(bytes, pos + 32);
    e.external_attributes = get_u32(bytes, pos + 38);
    e.local_header_offset = get_u32(bytes, pos + 42);
    if (pos + kCentralRecordSize + n + m + k > end_pos)
      return tl::unexpected(archive_error("invalid zip archive: central directory record overruns"));
    if (e.compressed_size == 0xFFFFFFFFu || e.uncompressed_size == 0xFFFFFFFFu ||
        e.local_header_offset == 0xFFFFFFFFu)
      return tl::unexpected(archive_error("unsupported zip archive: ZIP64 entry"));
    e.name.assign(reinterpret_cast<const char*>(bytes.data() + pos + kCentralRecordSize), n);
    archive.entries_.push_back(std::move(e));
    pos += kCentralRecordSize + n + m + k;
  }
  return archive;
}

// The pointer refers into entries_, so it is usable only while the archive's entry list lives.
// With duplicate names the earliest directory record wins.
tl::expected<const Entry*, Error> Archive::find(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.name == name) return &e;
  return tl::unexpected(archive_error("specified file not found in archive"));
}

tl::expected<std::vector<std::uint8_t>, Error> Archive::read(const Entry& e, std::size_t max_bytes) const {
  // The local header must lie in the archive, in front of the central
  // directory, and agree with the central record on name, flags and method.
  const std::size_t local = archive_offset_ + e.local_header_offset;
  if (local + kLocalHeaderSize > central_position_ || get_u32(bytes_, local) != kLocalSignature)
    return tl::unexpected(archive_error("invalid zip archive: bad local file header"));
  // The data's start depends on the local header's own name and extra lengths, since the extra
  // field may differ in length from the central one.
  const std::size_t n = get_u16(bytes_, local + 26);
  const std::size_t m = get_u16(bytes_, local + 28);
  const std::size_t data = local + kLocalHeaderSize + n + m;
  if (data + e.compressed_size > central_position_)
    return tl::unexpected(archive_error("invalid zip archive: entry data overruns"));
  const std::string_view local_name(reinterpret_cast<const char*>(bytes_.data() + local + kLocalHeaderSize), n);
  if (local_name != e.name || get_u16(bytes_, local + 6) != e.flags || get_u16(bytes_, local + 8) != e.method)
    return tl::unexpected(archive_error("invalid zip archive: local header differs from the central directory"));
  if (e.encrypted()) return tl::unexpected(archive_error("unsupported zip archive: encrypted entry"));

  const std::uint8_t* in = bytes_.data() + data;
  std::vector<std::uint8_t> out;
  bool complete = false;
  if (e.method == 0) {
    // A limit below the stored size yields a prefix, which is marked incomplete so that its
    // checksum is not compared.
    const std::size_t take = std::min<std::size_t>(e.compressed_size, max_bytes);
    out.assign(in, in + take);
    complete = take == e.compressed_size;
  } else if (e.method == 8) {
    z_stream z{};
    // Negative window bits select raw deflate, the form zip entries use, without a zlib header or
    // trailer.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return tl::unexpected(io_error("inflate: out of memory"));
    // The declared size is only a first guess for the buffer. It is raised to at least 1 because
    // doubling 0 would never give the inflater any room.
    out.resize(std::min<std::size_t>(max_bytes, std::max<std::size_t>(e.uncompressed_size, 1)));
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = e.compressed_size;
    std::size_t produced = 0;
    int rc = Z_OK;
    while (produced < max_bytes) {
      // Doubles up to the limit: a guess of 100 with max_bytes 1000 grows through 200, 400 and 800
      // to 1000.
      if (produced == out.size()) out.resize(std::min(max_bytes, out.size() * 2));
      z.next_out = out.data() + produced;
      z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, 1u << 30));
      const uInt before = z.avail_out;
      rc = inflate(&z, Z_NO_FLUSH);
      produced += before - z.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK) break;
      // Input used up with output room left means nothing more can come. If the output is full
      // instead, inflate may still hold pending bytes, so the loop goes on.
      if (z.avail_in == 0 && z.avail_out != 0) {
        rc = Z_DATA_ERROR;  // the compressed data ended before the stream did
        break;
      }
    }
    inflateEnd(&z);
    // Z_OK here means max_bytes stopped the loop before the stream's end was seen; the output is
    // then returned as a prefix, without a checksum comparison.
    if (rc != Z_OK && rc != Z_STREAM_END)
      return tl::unexpected(io_error("corrupt deflate stream"));
    out.resize(produced);
    complete = rc == Z_STREAM_END;
  } else {
    return tl::unexpected(archive_error("unsupported zip archive: compression method"));
  }
  if (complete && ::crc32(0, out.data(), static_cast<uInt>(out.size())) != e.crc32)
    return tl::unexpected(io_error("invalid checksum"));
  return out;
}

}  // namespace tovarindle::character::zip
