/*
 * Checks that one holder at a time owns a folder's lock, and that the lock ends with the process
 * that held it. The tests go through acquire, which either fails with an error text or succeeds
 * with a state: Held, HeldElsewhere or Unsupported. Where a second process is needed the test
 * forks one; the lingering-child cases learn over a pipe that the child holds the lock, and the
 * exec case reads the child's exit code. Error numbers a real file system rarely gives come from
 * replacement lock functions passed to acquire.
 */
#include "shell/services/folder_lock.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "testkit/temp_dir.hpp"

namespace fs = std::filesystem;
using tovarindle::shell::services::FolderLock;
using State = FolderLock::State;
using tovarindle::testkit::TempDir;

namespace {

// The lock is a local, so callers get its state and nothing to hold. A failed acquire is recorded
// as a test failure and then reads as Unsupported, which matches neither state the callers compare
// with.
State state_of(const fs::path& folder) {
  auto lock = FolderLock::acquire(folder);
  EXPECT_TRUE(lock) << lock.error();
  return lock ? lock->state() : State::Unsupported;
}

// A child that takes the lock (and, when asked, leaves a long-lived program of its own behind,
// as the web processes are), says so on the pipe, and then waits to be killed.
pid_t holder(const fs::path& folder, bool spawn_lingering_child, pid_t* lingering) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    auto lock = FolderLock::acquire(folder);
    if (!lock || lock->state() != State::Held) ::_exit(2);
    pid_t grandchild = 0;
    if (spawn_lingering_child) {
      // The pipe closes with the exec, so the holder reports only once the program runs.
      int execed[2];
      if (::pipe2(execed, O_CLOEXEC) != 0) ::_exit(3);
      grandchild = ::fork();
      if (grandchild == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(execed[1]);
      char c;
      // Nothing is ever written to this pipe, so the loop ends at end of file. That takes both
      // write ends gone: the holder's own, closed just above, and the grandchild's, closed by its
      // exec.
      while (::read(execed[0], &c, 1) > 0) {
      }
    }
    [[maybe_unused]] auto n = ::write(ready[1], &grandchild, sizeof grandchild);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  pid_t grandchild = 0;
  // The parent has closed its copy of the write end, so a child that exits early without reporting
  // gives end of file here: the read returns 0 and the check fails instead of blocking.
  EXPECT_EQ(::read(ready[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(ready[0]);
  if (lingering) *lingering = grandchild;
  return pid;
}

// SIGKILL cannot be caught, so the process gets no chance to unlock anything itself. Waiting for a
// direct child means its descriptors are closed before the caller tries the lock again.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

TEST(FolderLock, OneHolderPerFolderHoweverItIsReached) {
  TempDir t;
  const auto folder = t / "data" / "app.example";
  auto first = FolderLock::acquire(folder);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->state(), State::Held);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the missing folder is made private";

  // Another descriptor is another holder, in this process or through a linked path.
  fs::create_directory_symlink(folder, t / "other-name");
  for (const auto& path : {folder, t / "other-name", folder / "." }) {
    auto again = FolderLock::acquire(path);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->state(), State::HeldElsewhere) << path;
    EXPECT_NE(again->reason().find(".lock"), std::string::npos) << again->reason();
  }
  // The object lives on after this, so the call itself must free the folder, not the destructor.
  first->release();
  EXPECT_EQ(state_of(folder), State::Held);
}

TEST(FolderLock, AKilledHolderLeavesTheFolderFreeAtOnce) {
  for (const bool lingering_child : {false, true}) {
    TempDir t;
    const auto folder = t / "data";
    pid_t grandchild = 0;
    const pid_t pid = holder(folder, lingering_child, &grandchild);
    // Shows that the child's lock is seen from this process; without it, the check after the kill
    // would prove nothing.
    EXPECT_EQ(state_of(folder), State::HeldElsewhere);
    kill_and_reap(pid);
    // No wait: the kernel dropped the lock with the holder, whatever it started lives on.
    EXPECT_EQ(state_of(folder), State::Held) << "lingering child: " << lingering_child;
    if (grandchild > 0) kill_and_reap(grandchild);
  }
}

TEST(FolderLock, AProgramThatReplacesItselfFindsTheFolderFree) {
  // As the update's restart does: take the lock, then exec in place. The new image (here
  // flock(1)) must get the lock at once; a descriptor carried over would hold it.
  TempDir t;
  const auto folder = t / "data";
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = FolderLock::acquire(folder);
    if (!lock || lock->state() != State::Held) ::_exit(2);
    const std::string path = (folder / ".lock").string();
    ::execl("/usr/bin/flock", "flock", "--nonblock", "--conflict-exit-code", "7", path.c_str(), "/bin/true",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 0 means flock(1) got the lock and ran /bin/true; 2 means the child never held the lock, and
  // 127 that the exec failed.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "7: the new image found the lock still held";
}

namespace {
int fail_with(int error) {
  errno = error;
  return -1;
}
int no_locks(int, int) { return fail_with(ENOLCK); }
int not_supported(int, int) { return fail_with(EOPNOTSUPP); }
int not_implemented(int, int) { return fail_with(ENOSYS); }
// The static flag makes only the first call in the process fail; later ones reach the real flock.
// Acquire must therefore call again after EINTR to end up Held.
int interrupted_once(int fd, int op) {
  static bool interrupted = false;
  if (!interrupted) {
    interrupted = true;
    return fail_with(EINTR);
  }
  return ::flock(fd, op);
}
}  // namespace

TEST(FolderLock, AFileSystemWithoutLocksIsNamedNotTakenForAHolder) {
  struct Case {
    FolderLock::LockFunction lock;
    State want;
    const char* text;
  };
  const Case cases[] = {
      {&no_locks, State::Unsupported, "No locks available"},
      {&not_supported, State::Unsupported, "Operation not supported"},
      {&not_implemented, State::Unsupported, "not implemented"},
      {&interrupted_once, State::Held, ""},
  };
  for (const auto& c : cases) {
    TempDir t;
    auto lock = FolderLock::acquire(t / "data", c.lock);
    // Missing lock support is a state, not an error, so acquire has to succeed in all of these
    // cases.
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(lock->state(), c.want) << c.text;
    EXPECT_NE(lock->reason().find(c.text), std::string::npos) << lock->reason();
    if (c.want == State::Unsupported) {
      EXPECT_NE(lock->reason().find((t / "data" / ".lock").string()), std::string::npos) << lock->reason();
    }
  }
}

TEST(FolderLock, WhatCannotBeOpenedEndsTheStartWithItsPath) {
  TempDir t;
  { std::ofstream(t / "file") << "x"; }
  auto not_folder = FolderLock::acquire(t / "file");
  ASSERT_FALSE(not_folder);
  EXPECT_NE(not_folder.error().find("is not a directory"), std::string::npos) << not_folder.error();

  // The lock file is the folder's own: a link in its place is refused, not followed.
  fs::create_directories(t / "data");
  // The link dangles: an open that followed it and created the file would make the target, which
  // the last check of this test would find.
  fs::create_symlink(t / "elsewhere", t / "data" / ".lock");
  auto linked = FolderLock::acquire(t / "data");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find((t / "data" / ".lock").string()), std::string::npos) << linked.error();
  EXPECT_FALSE(fs::exists(t / "elsewhere"));
}

TEST(FolderLock, AFolderNobodyCanWriteStillLocksWhereItCan) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir t;
  const auto folder = t / "data";
  fs::create_directories(folder);
  // Read and search rights without write: the folder can be entered, but no file can be created in
  // it.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  auto bare = FolderLock::acquire(folder);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->state(), State::Unsupported) << "no lock file can be made: nobody can write the stores either";

  fs::permissions(folder, fs::perms::owner_all);
  { std::ofstream(folder / ".lock"); }
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  // The file can now be opened for reading only, which is enough for flock, as it needs no write
  // access.
  fs::permissions(folder / ".lock", fs::perms::owner_read);
  auto existing = FolderLock::acquire(folder);
  ASSERT_TRUE(existing) << existing.error();
  EXPECT_EQ(existing->state(), State::Held);
  EXPECT_EQ(state_of(folder), State::HeldElsewhere);
}
