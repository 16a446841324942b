/*
 * Carries out file operations with POSIX calls and builds the write, sync, look-up and removal
 * steps on top of them. PosixFileOps hands a failed call back as an errno-based error_code; the
 * free functions at the end take a FileOps and turn that code into a library error with the
 * operation and path. They report an absent entry as a normal answer where the caller can go on
 * without it. Removals and renames are not synced here, so a caller that needs them to survive a
 * crash calls sync_directory on the parent afterwards.
 */
#include "character/durable.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "support/fs.hpp"

namespace tovarindle::character::library {
namespace {

namespace fs = std::filesystem;

// Has to run directly after the failed call, because a later call such as close may overwrite
// errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

using Fd = support::UniqueFd;

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::Regular;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

// The duplicate shares its read offset with dir_fd, so the stream is rewound before reading;
// otherwise a descriptor that was already listed would yield no names.
OsResult<std::vector<std::string>> names_in(int dir_fd) {
  // fdopendir takes the descriptor; duplicate it so the caller keeps its own.
  int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return tl::unexpected(last_error());
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    auto err = last_error();
    ::close(dup_fd);
    return tl::unexpected(err);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only a changed errno tells them
    // apart, so it is cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        auto err = last_error();
        ::closedir(dir);
        return tl::unexpected(err);
      }
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

// Removes the directory `name` inside `parent_fd` with its content. Every
// level is opened with O_NOFOLLOW and entries are examined without following
// links, so a link (also one swapped in meanwhile) is never descended into.
std::error_code remove_tree_at(int parent_fd, const std::string& name) {
  // Children are reached relative to this descriptor, not by path, so renaming a parent directory
  // meanwhile cannot redirect the removal.
  Fd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  // All names are collected before the first unlink, so the directory is not changed while it is
  // being read.
  auto names = names_in(fd.get());
  if (!names) return names.error();
  for (const auto& child : *names) {
    struct stat st {};
    if (::fstatat(fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A child that disappeared since the listing is already in the wanted state.
      if (errno == ENOENT) continue;
      return last_error();
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto err = remove_tree_at(fd.get(), child)) return err;
    } else if (::unlinkat(fd.get(), child.c_str(), 0) != 0 && errno != ENOENT) {
      return last_error();
    }
  }
  // AT_REMOVEDIR needs an empty directory, so an entry added after the listing makes this fail
  // instead of being lost unseen.
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return last_error();
  return {};
}

class PosixFileOps final : public FileOps {
 public:
  OsResult<EntryKind> entry_kind(const fs::path& path, bool follow_links) override {
    struct stat st {};
    int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return tl::unexpected(last_error());
    return kind_of(st.st_mode);
  }

  OsResult<std::vector<std::string>> list_directory(const fs::path& dir) override {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return tl::unexpected(last_error());
    return names_in(fd.get());
  }

  OsResult<FileContent> read_file(const fs::path& path, std::uint64_t cap, bool follow_links) override {
    // O_NONBLOCK: a named pipe must not block the open.
    Fd fd(::open(path.c_str(), O_RDONLY | (follow_links ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC));
    FileContent content;
    if (fd.get() < 0) {
      // The default content has regular set to false, which is how the caller learns of the link;
      // it is not an error here.
      if (errno == ELOOP && !follow_links) return content;  // a symbolic link: not a regular file
      return tl::unexpected(last_error());
    }
    // The kind and size come from the open descriptor, so they describe the very file that is read
    // even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return tl::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return content;
    content.regular = true;
    content.size = static_cast<std::uint64_t>(st.st_size);
    // The caller recognises this case by size being above cap while bytes is empty.
    if (content.size > cap) return content;
    // Read one byte past the size to notice a file that grew meanwhile.
    std::uint64_t limit = content.size + 1;
    // For a size of 10 the buffer holds 11 bytes: a file that grew fills all 11, one that shrank
    // ends early. Either way bytes.size() differs from size, which read_capped rejects.
    content.bytes.resize(static_cast<std::size_t>(limit));
    std::size_t got = 0;
    while (got < limit) {
      ssize_t n = ::read(fd.get(), content.bytes.data() + got, static_cast<std::size_t>(limit - got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(last_error());
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    content.bytes.resize(got);
    return content;
  }

  OsResult<fs::path> canonical(const fs::path& path) override {
    // With a null buffer realpath allocates the result, which must be released with free.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return tl::unexpected(last_error());
    fs::path result(resolved);
    std::free(resolved);
    return result;
  }

  OsResult<void> make_directory(const fs::path& path) override {
    if (::mkdir(path.c_str(), 0777) != 0) return tl::unexpected(last_error());
    return {};
  }

  OsResult<void> write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) override {
    // O_EXCL makes an existing entry fail, so old content is never overwritten. If a later step
    // fails, the new file stays behind and is the caller's to remove.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return tl::unexpected(last_error());
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto ec = support::write_all(fd.get(), text)) return tl::unexpected(ec);
    if (auto synced = support::sync_fd(fd.get(), path); !synced) return tl::unexpected(synced.error().code);
    // Closed by hand after release, so that a close error is reported and the destructor does not
    // close the descriptor a second time.
    if (::close(fd.release()) != 0) return tl::unexpected(last_error());
    return {};
  }

  OsResult<void> sync(const fs::path& path) override {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return tl::unexpected(last_error());
    if (auto synced = support::sync_fd(fd.get(), path); !synced) return tl::unexpected(synced.error().code);
    return {};
  }

  OsResult<void> rename(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return tl::unexpected(last_error());
    return {};
  }

  OsResult<void> remove_file(const fs::path& path) override {
    if (::unlink(path.c_str()) != 0) return tl::unexpected(last_error());
    return {};
  }

  OsResult<void> remove_tree(const fs::path& path) override {
    fs::path parent = path.parent_path();
    // A bare name has an empty parent path, which stands for the current directory. The path has
    // to end in a name, since a trailing slash would leave filename() empty.
    Fd parent_fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent_fd.get() < 0) return tl::unexpected(last_error());
    if (auto err = remove_tree_at(parent_fd.get(), path.filename().string())) return tl::unexpected(err);
    return {};
  }
};

CharacterLibraryError io(std::string_view operation, const fs::path& path, const std::error_code& code) {
  return CharacterLibraryError::from_io(operation, path, code);
}

}  // namespace

// One instance serves all callers; it has no fields, so sharing it between threads shares no
// state.
std::shared_ptr<FileOps> posix_file_ops() {
  static const std::shared_ptr<FileOps> ops = std::make_shared<PosixFileOps>();
  return ops;
}

// Matches ENOENT alone. Other failures, such as a missing permission or a path leading through a
// regular file, stay errors and are not taken for absence.
bool is_not_found(const std::error_code& code) {
  return code == std::errc::no_such_file_or_directory;
}

LibraryResult write_synced_file(FileOps& ops, const fs::path& path, std::span<const std::uint8_t> bytes) {
  if (auto done = ops.write_new_file(path, bytes); !done) return tl::unexpected(io("write", path, done.error()));
  return {};
}

LibraryResult sync_directory(FileOps& ops, const fs::path& path) {
  if (auto done = ops.sync(path); !done) return tl::unexpected(io("sync", path, done.error()));
  return {};
}

tl::expected<bool, CharacterLibraryError> path_exists_no_follow(FileOps& ops, const fs::path& path) {
  auto kind = ops.entry_kind(path, false);
  // The link itself is examined, so a dangling symbolic link counts as existing.
  if (kind) return true;
  if (is_not_found(kind.error())) return false;
  return tl::unexpected(io("stat", path, kind.error()));
}

LibraryResult remove_entry_if_present(FileOps& ops, const fs::path& path) {
  auto kind = ops.entry_kind(path, false);
  if (!kind) {
    if (is_not_found(kind.error())) return {};
    return tl::unexpected(io("stat", path, kind.error()));
  }
  // An entry that vanishes between the look-up and this removal is reported as a "remove" error,
  // not as absent.
  OsResult<void> done;
  switch (*kind) {
    case EntryKind::Regular:
    case EntryKind::Symlink:
      done = ops.remove_file(path);
      break;
    case EntryKind::Directory:
      done = ops.remove_tree(path);
      break;
    case EntryKind::Other:
      return tl::unexpected(CharacterLibraryError::invalid("filesystem entry"));
  }
  if (!done) return tl::unexpected(io("remove", path, done.error()));
  return {};
}

LibraryResult prepare_transaction_file(FileOps& ops, const fs::path& path) {
  auto kind = ops.entry_kind(path, false);
  if (!kind) {
    if (is_not_found(kind.error())) return {};
    return tl::unexpected(io("stat", path, kind.error()));
  }
  // Stricter than remove_entry_if_present: a directory or link under a transaction file's name is
  // refused and left untouched.
  if (*kind != EntryKind::Regular) return tl::unexpected(CharacterLibraryError::invalid("transaction file"));
  if (auto done = ops.remove_file(path); !done) return tl::unexpected(io("remove", path, done.error()));
  return {};
}

}  // namespace tovarindle::character::library
