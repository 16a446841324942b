/*
 * Exercises the file helpers on real files in a fresh temporary directory for each test. An atomic
 * write fills a temporary sibling, renames it over the target and then syncs the folder. Failures
 * are provoked either by placing an obstacle at a path or by a WriteFault that makes one named
 * step fail with a chosen errno. The tests then look at the operation or code in the error and at
 * what is left on disk.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "support/fs.hpp"
#include "testkit/report_capture.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/write_fault.hpp"

namespace tovarindle::support {
namespace {

using testkit::TempDir;

TEST(AtomicWrite, CreatesReplacesAndOverwritesAStaleTemporary) {
  TempDir dir;
  auto target = dir / "logs.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  EXPECT_EQ(dir.read("logs.json"), "first");

  // The leftover is longer than "second", so a temporary that was reused without being truncated
  // would leave its tail in the target.
  dir.write("logs.json.tmp", "stale bytes from an interrupted write, longer than the new content");
  ASSERT_TRUE(write_file_atomic(target, "second"));
  EXPECT_EQ(dir.read("logs.json"), "second");
  EXPECT_FALSE(std::filesystem::exists(dir / "logs.json.tmp"));

  AtomicWriteOptions other;
  other.temp_suffix = ".partial";
  other.mode = 0600;
  // The explicit length of 5 keeps the zero bytes at both ends, which shows that content is
  // handled as bytes and not as a C string.
  ASSERT_TRUE(write_file_atomic(dir / "key", std::string("\0bin\0", 5), other));
  EXPECT_EQ(dir.read("key"), std::string("\0bin\0", 5));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "key").c_str(), &st), 0);
  // Only the group and other bits are tested. They must be clear for mode 0600, whatever the umask
  // of the test run.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(AtomicWrite, AFailedStepLeavesThePreviousFileIntact) {
  TempDir dir;
  auto target = dir / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "old"));

  // The temporary sibling cannot be created: a directory stands in its place.
  std::filesystem::create_directory(dir / "settings.json.tmp");
  auto blocked = write_file_atomic(target, "new");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().operation, "open");
  EXPECT_EQ(dir.read("settings.json"), "old");

  // The rename fails: the target is a non-empty directory.
  std::filesystem::create_directories(dir / "taken" / "child");
  // By the time the rename fails the temporary has been fully written, so it has to be cleaned up
  // as well, which is checked below.
  auto renamed = write_file_atomic(dir / "taken", "x");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().operation, "rename");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken" / "child"));
  EXPECT_FALSE(std::filesystem::exists(dir / "taken.tmp"));

  auto missing_parent = write_file_atomic(dir / "no" / "such" / "file", "x");
  ASSERT_FALSE(missing_parent);
  // Comparing with std::errc matches the portable condition, while the text below carries the raw
  // number, 2 being ENOENT.
  EXPECT_EQ(missing_parent.error().code, std::errc::no_such_file_or_directory);
  EXPECT_NE(missing_parent.error().describe().find("(os error 2)"), std::string::npos);
}

TEST(AtomicWrite, EveryFailedStepRemovesTheTemporaryAndKeepsTheTarget) {
  for (const char* step : {"write", "sync", "close", "rename"}) {
    TempDir dir;
    auto target = dir / "logs.json";
    ASSERT_TRUE(write_file_atomic(target, "old"));
    // The fault is set after the first write, which must succeed, and ends with the iteration.
    // Since every step gets the same ENOSPC, only the operation name tells which one failed.
    testkit::WriteFault fault(step, ENOSPC);
    auto failed = write_file_atomic(target, "new");
    ASSERT_FALSE(failed) << step;
    EXPECT_EQ(failed.error().operation, step);
    EXPECT_EQ(failed.error().code, std::errc::no_space_on_device) << step;
    EXPECT_EQ(dir.read("logs.json"), "old") << step;
    EXPECT_FALSE(std::filesystem::exists(dir / "logs.json.tmp")) << step;
  }
}

TEST(AtomicWrite, AFolderThatFailsToSyncAfterTheRenameIsReportedAndTheWriteStands) {
  TempDir dir;
  testkit::ReportCapture reports;
  testkit::WriteFault fault("sync directory", EIO);
  // The rename has already replaced the target when the folder sync fails, so the call still
  // succeeds and the problem shows up only as a report.
  ASSERT_TRUE(write_file_atomic(dir / "logs.json", "new"));
  EXPECT_EQ(dir.read("logs.json"), "new");
  ASSERT_EQ(reports.lines().size(), 1u);
  // rfind with position 0 tests for a prefix, which leaves the system's error text at the end of
  // the line unchecked.
  EXPECT_EQ(reports.lines()[0].rfind("durable write: " + (dir / "logs.json").string() +
                                         " was replaced but its folder was not synced: sync ",
                                     0),
            0u)
      << reports.lines()[0];
}

TEST(Files, ReadRefusesWhatIsNotARegularFileOrTooLargeWithoutBlocking) {
  TempDir dir;
  dir.write("data", "0123456789");
  // Opening a pipe for reading normally waits for a writer, so a reader that did so would hang
  // here instead of failing.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "data", dir / "link");
  struct Case {
    std::filesystem::path path;
    ReadOptions options;
    std::error_code expected;  // none: reads "0123456789"
  };
  // The size limit is inclusive: the file has 10 bytes, so a limit of 10 reads it and 9 refuses
  // it.
  const Case cases[] = {
      {dir / "data", {}, {}},
      {dir / "data", {.max_bytes = 10}, {}},
      {dir / "data", {.max_bytes = 9}, FileError::TooLarge},
      {dir / "pipe", {}, FileError::NotRegular},        // a writer never comes
      {"/dev/zero", {}, FileError::NotRegular},         // endless
      {dir / "link", {}, FileError::NotRegular},        // no link where none is expected
      {dir / "link", {.follow_links = true}, {}},
  };
  for (const Case& c : cases) {
    auto r = read_file(c.path, c.options);
    // A default error_code converts to false, which marks the rows that expect a successful read.
    if (!c.expected) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().detailed();
      EXPECT_EQ(*r, "0123456789");
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().code, c.expected) << c.path;
    }
  }
  EXPECT_EQ(read_file(dir / "pipe").error().detailed(), "read " + (dir / "pipe").string() + ": not a regular file");
  EXPECT_EQ(read_file(dir / "data", {.max_bytes = 2}).error().describe(), "larger than the size limit");
}

TEST(Files, ReadDistinguishesAbsentFromUnreadable) {
  TempDir dir;
  auto absent = read_file(dir / "nothing");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code, std::errc::no_such_file_or_directory);

  std::filesystem::create_directory(dir / "folder");
  auto folder = read_file(dir / "folder");
  ASSERT_FALSE(folder);
  // A directory gets its own code instead of the NotRegular given for pipes and devices.
  EXPECT_EQ(folder.error().code, std::errc::is_a_directory);

  std::string big(200'000, 'x');
  dir.write("big", big);
  EXPECT_EQ(read_file(dir / "big").value(), big);

  ASSERT_TRUE(support::create_directories(dir / "a" / "b"));
  ASSERT_TRUE(support::create_directories(dir / "a" / "b"));  // existing is fine
  // "big" is a regular file, so no directory can be created beneath it.
  EXPECT_FALSE(support::create_directories(dir / "big" / "c"));
  EXPECT_TRUE(sync_directory(dir.path()));
}

TEST(Files, WriteAllWritesEveryByteAndTheOwnerClosesTheDescriptor) {
  TempDir dir;
  const std::string big(300'000, 'x');
  // The number is kept outside the block so that it can be examined after its owner is gone.
  int raw = -1;
  {
    UniqueFd fd(::open((dir / "big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    raw = fd.get();
    // write_all returns an error_code, so false means success here, the reverse of the read and
    // write results above.
    EXPECT_FALSE(write_all(fd.get(), big));
  }
  // F_GETFD fails on a closed descriptor. Open nothing between the block and this check, because
  // the system could hand out the same number again.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(dir.read("big"), big);

  UniqueFd read_only(::open((dir / "big").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(read_only.get(), 0);
  // The write fails because the descriptor was opened for reading only, and the errno comes back
  // unchanged.
  EXPECT_EQ(write_all(read_only.get(), "more"), std::error_code(EBADF, std::generic_category()));
}

}  // namespace
}  // namespace tovarindle::support
