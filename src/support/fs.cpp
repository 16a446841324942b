#include "support/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tovarindle::support {
namespace {

tl::unexpected<IoError> io_fail(std::string operation, const std::filesystem::path& path, int err) {
  return tl::unexpected<IoError>(IoError{std::move(operation), path, std::error_code(err, std::generic_category())});
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string IoError::describe() const {
  return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

std::string IoError::detailed() const {
  std::string out = operation;
  if (!path.empty()) out += " " + path.string();
  return out + ": " + describe();
}

IoResult<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(open_retrying(path.c_str(), O_RDONLY));
  if (fd.get() < 0) return io_fail("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_fail("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return io_fail("read", path, EISDIR);
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail("read", path, errno);
    }
    if (n == 0) break;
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
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<void> sync_fd(int fd, const std::filesystem::path& path_for_errors) {
  while (::fsync(fd) != 0) {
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
  if (!std::filesystem::is_directory(dir, ec)) {
    return tl::unexpected<IoError>(IoError{"create directory", dir, ec ? ec : std::make_error_code(std::errc::not_a_directory)});
  }
  return {};
}

IoResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 const AtomicWriteOptions& options) {
  std::filesystem::path temp = path;
  temp += options.temp_suffix;
  UniqueFd fd(open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, options.mode));
  if (fd.get() < 0) return io_fail("open", temp, errno);
  if (auto ec = write_all(fd.get(), bytes)) return tl::unexpected<IoError>(IoError{"write", temp, ec});
  if (auto r = sync_fd(fd.get(), temp); !r) return r;
  if (::rename(temp.c_str(), path.c_str()) != 0) return io_fail("rename", path, errno);
  int raw = fd.release();
  if (::close(raw) != 0 && errno != EINTR) return io_fail("close", temp, errno);
  if (options.sync_directory) {
    std::filesystem::path dir = path.parent_path();
    if (auto r = sync_directory(dir.empty() ? std::filesystem::path(".") : dir); !r) return r;
  }
  return {};
}

}  // namespace tovarindle::support
