#include "shell/services/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace tovarindle::shell::services {
namespace {

std::string describe(const std::string& what, int error) { return what + ": " + std::strerror(error); }

tl::expected<void, std::string> create_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return tl::unexpected("failed to create " + folder.parent_path().string() + ": " + ec.message());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(describe("failed to create " + folder.string(), errno));
  if (!std::filesystem::is_directory(folder, ec)) return tl::unexpected(folder.string() + " is not a directory");
  return {};
}

// A folder that this user cannot write: no process of the user can write its stores either.
bool unwritable(int error) { return error == EROFS || error == EACCES || error == EPERM; }

}  // namespace

tl::expected<FolderLock, std::string> FolderLock::acquire(const std::filesystem::path& folder, LockFunction lock) {
  if (!lock) lock = &::flock;
  if (auto made = create_folder(folder); !made) return tl::unexpected(made.error());
  const std::string path = (folder / kFolderLockName).string();
  // O_NOFOLLOW: the lock is on this folder's own file, never on one a link points to.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && unwritable(errno)) {
    // flock needs no write access, so an existing lock file still serves a read-only folder.
    const int first = errno;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return FolderLock(-1, State::Unsupported, describe("cannot create " + path, first));
  }
  if (fd < 0) return tl::unexpected(describe("failed to open " + path, errno));

  int locked;
  do {
    locked = lock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return FolderLock(fd, State::Held, {});
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return FolderLock(-1, State::HeldElsewhere, "another process holds " + path);
  // ENOLCK, EOPNOTSUPP, ENOSYS, EINVAL...: this file system keeps no locks.
  return FolderLock(-1, State::Unsupported, describe("cannot lock " + path, error));
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), state_(other.state_), reason_(std::move(other.reason_)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    state_ = other.state_;
    reason_ = std::move(other.reason_);
  }
  return *this;
}

FolderLock::~FolderLock() { release(); }

void FolderLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace tovarindle::shell::services
