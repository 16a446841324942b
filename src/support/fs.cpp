/*
 * Reads whole files, creates and syncs directories, and replaces files atomically, returning
 * failures as IoError values. System calls interrupted by a signal are retried, except close. An
 * atomic write goes through a temporary sibling in a fixed order: open, write, sync, close,
 * rename, then directory sync. Before each step it asks an optional process-wide hook whether to
 * fail there.
 */
#include "support/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "support/report.hpp"

namespace tovarindle::support {
namespace {

tl::unexpected<IoError> io_fail(std::string operation, const std::filesystem::path& path, int err) {
  return tl::unexpected<IoError>(IoError{std::move(operation), path, std::error_code(err, std::generic_category())});
}

class FileErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file"; }
  std::string message(int code) const override {
    switch (static_cast<FileError>(code)) {
      case FileError::NotRegular: return "not a regular file";
      case FileError::TooLarge: return "larger than the size limit";
    }
    return "file error";
  }
};

// Error categories are compared by address, so all FileError codes must share this one instance;
// describe() relies on that to recognise them.
const std::error_category& file_category() {
  static const FileErrorCategory category;
  return category;
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
WriteFaultHook& hook_slot() {
  static WriteFaultHook hook;
  return hook;
}
// Lets writes skip the mutex while no hook is set. The slot itself is read and changed only under
// the mutex.
std::atomic<bool> hook_installed{false};

// The errno that the test hook chooses for this step, or 0.
int injected_fault(std::string_view step) {
  if (!hook_installed.load(std::memory_order_acquire)) return 0;
  // The hook runs with this mutex held, so it must not itself call write_file_atomic or
  // set_write_fault_hook. The slot is tested again because the hook may have been removed since
  // the flag was read.
  std::lock_guard lock(hook_mutex());
  return hook_slot() ? hook_slot()(step) : 0;
}

// O_CLOEXEC keeps the descriptor from being inherited by programs that the process starts.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// After release() the value is -1, so a descriptor that was given up is not closed a second time.
UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code make_error_code(FileError e) { return {static_cast<int>(e), file_category()}; }

std::string IoError::describe() const {
  // FileError codes are not errno values, so no "os error" number is added to their text.
  if (code.category() == file_category()) return code.message();
  return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

std::string IoError::detailed() const {
  std::string out = operation;
  if (!path.empty()) out += " " + path.string();
  return out + ": " + describe();
}

IoResult<std::string> read_file(const std::filesystem::path& path, const ReadOptions& options) {
  const int flags = O_RDONLY | O_NONBLOCK | (options.follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd(open_retrying(path.c_str(), flags));
  if (fd.get() < 0) {
    // With O_NOFOLLOW, a link as the last path component fails with ELOOP, which is reported as
    // NotRegular. When links are followed, ELOOP means a real loop and stays a system error.
    if (errno == ELOOP && !options.follow_links) {
      return tl::unexpected<IoError>(IoError{"open", path, make_error_code(FileError::NotRegular)});
    }
    return io_fail("open", path, errno);
  }
  struct stat st {};
  // Examines the open descriptor, not the path, so the checks apply to the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return io_fail("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return io_fail("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return tl::unexpected<IoError>(IoError{"read", path, make_error_code(FileError::NotRegular)});
  auto too_large = [&] { return tl::unexpected<IoError>(IoError{"read", path, make_error_code(FileError::TooLarge)}); };
  // Checked before the reserve below, so an oversized file does not cause a large allocation.
  if (static_cast<std::uint64_t>(st.st_size) > options.max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  // Reads until end of file instead of trusting st_size, which is only a hint for the reservation.
  // Exactly max_bytes is still accepted.
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail("read", path, errno);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > options.max_bytes) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    // A write may take only part of the data: if 4 of 10 bytes were accepted, the next round
    // offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<void> sync_fd(int fd, const std::filesystem::path& path_for_errors) {
  while (::fsync(fd) != 0) {
    // Other errors are final: after a failed fsync, a second call can succeed although the data
    // never reached the disk.
    if (errno != EINTR) return io_fail("sync", path_for_errors, errno);
  }
  return {};
}

IoResult<void> sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(open_retrying(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) return io_fail("open", dir, errno);
  return sync_fd(fd.get(), dir);
}

IoResult<void> create_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return tl::unexpected<IoError>(IoError{"create directory", dir, ec});
  // Confirms that a directory really is there. If something else has the name and the query itself
  // succeeded, ec is empty, so not_a_directory is supplied.
  if (!std::filesystem::is_directory(dir, ec)) {
    return tl::unexpected<IoError>(IoError{"create directory", dir, ec ? ec : std::make_error_code(std::errc::not_a_directory)});
  }
  return {};
}

IoResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 const AtomicWriteOptions& options) {
  // Appending to the full name keeps the temporary file in the target's directory, hence normally
  // on the same file system, which rename needs.
  std::filesystem::path temp = path;
  temp += options.temp_suffix;
  int fault = injected_fault("open");
  UniqueFd fd(fault ? -1 : open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, options.mode));
  // Nothing was opened, so this returns without removing anything.
  if (fd.get() < 0) return io_fail("open", temp, fault ? fault : errno);
  // From here on every failure removes the temporary file, which would
  // otherwise hold its space on a full disk.
  auto abandon = [&](std::string operation, const std::filesystem::path& where, std::error_code code) {
    // Ownership is given up first so that the destructor does not close the descriptor again.
    // After the close step this yields -1 and only the unlink remains.
    int raw = fd.release();
    if (raw >= 0) ::close(raw);
    ::unlink(temp.c_str());
    return tl::unexpected<IoError>(IoError{std::move(operation), where, code});
  };
  // Evaluated as an argument, so errno is captured before the close and unlink inside abandon can
  // overwrite it.
  auto step_error = [](int injected) { return std::error_code(injected ? injected : errno, std::generic_category()); };

  if ((fault = injected_fault("write")) != 0) return abandon("write", temp, step_error(fault));
  if (auto ec = write_all(fd.get(), bytes)) return abandon("write", temp, ec);
  if ((fault = injected_fault("sync")) != 0) return abandon("sync", temp, step_error(fault));
  if (auto r = sync_fd(fd.get(), temp); !r) return abandon("sync", temp, r.error().code);
  // Closed before the rename: a failed close can still fail the write while
  // the target keeps its old content. Linux closes the descriptor even when
  // close reports EINTR.
  fault = injected_fault("close");
  // Runs even when a fault is injected, so a simulated failure does not leak the descriptor.
  const bool closed = ::close(fd.release()) == 0 || errno == EINTR;
  if (fault != 0 || !closed) return abandon("close", temp, step_error(fault));
  // An injected fault short-circuits the rename, so the target stays untouched just as in a real
  // failure.
  if ((fault = injected_fault("rename")) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    return abandon("rename", path, step_error(fault));
  }
  // Syncing the file does not cover its directory entry; this step makes the rename itself survive
  // a power loss. A bare file name has an empty parent, which stands for the current directory.
  if (options.sync_directory) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    fault = injected_fault("sync directory");
    auto synced = fault ? tl::unexpected<IoError>(IoError{"sync", dir, step_error(fault)}) : sync_directory(dir);
    if (!synced) {
      report("durable write: " + path.string() + " was replaced but its folder was not synced: ",
             synced.error().detailed());
    }
  }
  return {};
}

WriteFaultHook set_write_fault_hook(WriteFaultHook hook) {
  std::lock_guard lock(hook_mutex());
  // After the swap the parameter holds the previous hook, which the caller can pass back later to
  // restore it. The flag is updated after the slot, while the mutex is still held.
  std::swap(hook_slot(), hook);
  hook_installed.store(static_cast<bool>(hook_slot()), std::memory_order_release);
  return hook;
}

}  // namespace tovarindle::support
