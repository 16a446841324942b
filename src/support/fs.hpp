#pragma once

// File helpers with operating-system errors as values.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "support/result.hpp"

namespace tovarindle::support {

struct IoError {
  std::string operation;        // "open", "write", "sync", "rename", ...
  std::filesystem::path path;
  std::error_code code;

  // The operating system's description, e.g. "Permission denied (os error 13)".
  std::string describe() const;
  // "{operation} {path}: {describe()}".
  std::string detailed() const;
  Error to_error() const { return Error(detailed()); }
};
inline Error to_error(const IoError& e) { return e.to_error(); }

template <class T = void>
using IoResult = tl::expected<T, IoError>;

// Owns an open descriptor (or -1) and closes it on every path out of a scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  // Gives up ownership, e.g. to close it and check the result.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The whole file; code std::errc::no_such_file_or_directory when it is absent.
IoResult<std::string> read_file(const std::filesystem::path& path);

// Writes every byte, retrying after EINTR; the error of a failed write.
std::error_code write_all(int fd, std::string_view bytes);

// fsync of an open descriptor, retried on EINTR only.
IoResult<void> sync_fd(int fd, const std::filesystem::path& path_for_errors);
// Opens the directory and syncs it.
IoResult<void> sync_directory(const std::filesystem::path& dir);

// Creates the directory and its missing parents (0777 before the umask).
// Call it qualified: a path argument also finds std::filesystem's by ADL.
IoResult<void> create_directories(const std::filesystem::path& dir);

struct AtomicWriteOptions {
  std::string temp_suffix = ".tmp";  // the temporary sibling: name + suffix
  mode_t mode = 0666;                // before the umask
  bool sync_directory = true;        // sync the parent after the rename
};

// Writes `bytes` to the temporary sibling (created or truncated), syncs it,
// renames it over `path` and syncs the directory. On failure `path` keeps its
// previous content (the temporary file may remain).
IoResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 const AtomicWriteOptions& options = {});

}  // namespace tovarindle::support
