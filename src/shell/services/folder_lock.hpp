#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace tovarindle::shell::services {

// The file in the data folder whose lock says which process writes the folder.
inline constexpr const char* kFolderLockName = ".lock";

// An exclusive advisory lock (flock) on "<folder>/.lock", held until release or destruction.
// The kernel drops it when the process dies, so a killed process never blocks the next
// start; the descriptor is close-on-exec, so a program that replaces itself takes it anew.
class FolderLock {
 public:
  enum class State {
    Held,         // this process is the folder's one writer
    HeldElsewhere,  // another process holds it
    Unsupported,  // the folder cannot be locked here (see reason)
  };
  // Stands in for flock(2), so tests can play a file system without locks.
  using LockFunction = int (*)(int fd, int operation);

  // Creates the folder (0700, with its parents) when it is missing. An error means the
  // folder or its lock file cannot be opened at all.
  static tl::expected<FolderLock, std::string> acquire(const std::filesystem::path& folder,
                                                       LockFunction lock = nullptr);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  State state() const { return state_; }
  // Why the lock is not ours: for HeldElsewhere and Unsupported.
  const std::string& reason() const { return reason_; }
  // Closes the descriptor, which drops the lock.
  void release();

 private:
  FolderLock(int fd, State state, std::string reason) : fd_(fd), state_(state), reason_(std::move(reason)) {}
  int fd_ = -1;
  State state_ = State::Unsupported;
  std::string reason_;
};

}  // namespace tovarindle::shell::services
