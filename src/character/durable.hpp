#pragma once

// File operations of the character library behind one interface, and the
// durable-write primitives built on them. Every sync is a full flush (fsync,
// repeated only while it fails with EINTR); a failed sync fails the operation.
// Tests wrap the interface to fail one operation or to stop ("crash") after a
// number of changes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "character/library_error.hpp"

namespace tovarindle::character::library {

template <class T>
using OsResult = tl::expected<T, std::error_code>;

enum class EntryKind : std::uint8_t { Regular, Directory, Symlink, Other };

// What read_file found. `bytes` holds at most cap + 1 bytes and is left empty
// when the entry is not a regular file or is larger than cap.
struct FileContent {
  bool regular = false;
  std::uint64_t size = 0;
  std::vector<std::uint8_t> bytes;
};

class FileOps {
 public:
  virtual ~FileOps() = default;

  // Reads; they may be called from several threads at once (the images of a
  // package are checked side by side). A missing entry is
  // std::errc::no_such_file_or_directory.
  virtual OsResult<EntryKind> entry_kind(const std::filesystem::path& path, bool follow_links) = 0;
  // Raw entry names, without "." and "..", in no particular order.
  virtual OsResult<std::vector<std::string>> list_directory(const std::filesystem::path& dir) = 0;
  // Without `follow_links`, a symbolic link reads as an entry that is not a regular file.
  virtual OsResult<FileContent> read_file(const std::filesystem::path& path, std::uint64_t cap,
                                          bool follow_links) = 0;
  virtual OsResult<std::filesystem::path> canonical(const std::filesystem::path& path) = 0;

  // Changes.
  // One directory level, permission bits 0777 before the umask.
  virtual OsResult<void> make_directory(const std::filesystem::path& path) = 0;
  // Exclusive creation (any existing entry, a link included, fails), 0666
  // before the umask, all bytes written, synced, closed.
  virtual OsResult<void> write_new_file(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes) = 0;
  // Opens a file or directory read-only and syncs it.
  virtual OsResult<void> sync(const std::filesystem::path& path) = 0;
  virtual OsResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Unlinks a file or a symbolic link (never its target).
  virtual OsResult<void> remove_file(const std::filesystem::path& path) = 0;
  // Removes a directory with its content; a symbolic link inside is unlinked,
  // never descended into.
  virtual OsResult<void> remove_tree(const std::filesystem::path& path) = 0;
};

// The operating system's file operations.
std::shared_ptr<FileOps> posix_file_ops();

bool is_not_found(const std::error_code& code);

using LibraryResult = tl::expected<void, CharacterLibraryError>;

// The durable-write primitives; paths are absolute.
LibraryResult write_synced_file(FileOps& ops, const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes);
LibraryResult sync_directory(FileOps& ops, const std::filesystem::path& path);
tl::expected<bool, CharacterLibraryError> path_exists_no_follow(FileOps& ops,
                                                                const std::filesystem::path& path);
// Absent: nothing; file or link: unlinked; directory: removed with its content;
// any other kind: Invalid "filesystem entry".
LibraryResult remove_entry_if_present(FileOps& ops, const std::filesystem::path& path);
// Absent: nothing; regular file: unlinked; any other kind: Invalid "transaction file".
LibraryResult prepare_transaction_file(FileOps& ops, const std::filesystem::path& path);

}  // namespace tovarindle::character::library
