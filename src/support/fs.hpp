#pragma once

// File helpers with operating-system errors as values.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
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

  // The operating system's description, e.g. "Permission denied (os error 13)",
  // or one of FileError's texts.
  std::string describe() const;
  // "{operation} {path}: {describe()}".
  std::string detailed() const;
  Error to_error() const { return Error(detailed()); }
};
inline Error to_error(const IoError& e) { return e.to_error(); }

template <class T = void>
using IoResult = tl::expected<T, IoError>;

// Refusals of read_file that the operating system has no code for.
enum class FileError {
  NotRegular = 1,  // "not a regular file" (a link, a pipe, a device, a socket)
  TooLarge,        // "larger than the size limit"
};
std::error_code make_error_code(FileError e);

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

struct ReadOptions {
  std::size_t max_bytes = 64u << 20;
  bool follow_links = false;  // a link where none is expected is not read
};

// The whole of a regular file of at most max_bytes: code
// std::errc::no_such_file_or_directory when it is absent, std::errc::is_a_directory
// for a folder, FileError::NotRegular for anything else that is not a regular
// file (opened without blocking, so a pipe never hangs the reader) and
// FileError::TooLarge above the limit.
IoResult<std::string> read_file(const std::filesystem::path& path, const ReadOptions& options = {});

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
  mode_t mode = 0600;                // user data: private unless asked; before the umask
  bool sync_directory = true;        // sync the parent after the rename
};

// Writes `bytes` to the temporary sibling (created or truncated), syncs and
// closes it, renames it over `path` and syncs the directory. On failure `path`
// keeps its previous content and the temporary file is removed. Once the rename
// has succeeded the new content is what readers see, so a failed sync of the
// directory is reported on standard error and the write still succeeds.
IoResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 const AtomicWriteOptions& options = {});

// Test hook: called with the name of each step of write_file_atomic ("open",
// "write", "sync", "close", "rename", "sync directory") before it runs; a
// non-zero errno it returns fails that step. An empty hook restores the normal
// behaviour. Returns the previous hook.
using WriteFaultHook = std::function<int(std::string_view step)>;
WriteFaultHook set_write_fault_hook(WriteFaultHook hook);

}  // namespace tovarindle::support

template <>
struct std::is_error_code_enum<tovarindle::support::FileError> : std::true_type {};
