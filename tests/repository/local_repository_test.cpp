/*
 * Exercises the repository that keeps settings, logs and scheduler state as three JSON files in
 * one directory, using real files in a temporary directory. A load takes settings, logs and
 * scheduler in that order; content it cannot accept is set aside under a new name and replaced by
 * defaults with a warning, while an I/O failure ends the load. Appends need a load first, because
 * they extend a cached log. Writes go through a `.tmp` file that is renamed over the target, so
 * the tests compare the cache, the target and the temporary file after injected failures.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "domain/json_forms.hpp"
#include "repository/local_repository.hpp"
#include "support/fs.hpp"
#include "testkit/report_capture.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/write_fault.hpp"

namespace tovarindle::repository {
namespace {

namespace fs = std::filesystem;
using domain::LogsStore;
using domain::SchedulerPersistence;
using domain::Settings;

const std::string kDefaultSettings = *domain::to_json(Settings::defaults());
const std::string kDefaultLogs = "{\n  \"schemaVersion\": 1,\n  \"logs\": []\n}";
const std::string kDefaultScheduler = "{\n  \"schemaVersion\": 1,\n  \"pausedUntilMs\": null\n}";

// Each call draws a new random ID while the other fields are fixed, so two entries of the same
// quantity are distinct yet equally long in JSON. The size arithmetic in logs_of_size depends on
// that. A quantity other than 10 makes an entry that fails validation.
domain::SquatLog entry(std::uint8_t quantity = 10) {
  domain::SquatLog e;
  e.id = support::Uuid::random_v4();
  e.timestamp_ms = 1'700'000'000'000;
  e.local_date = "2024-01-02";
  e.quantity = quantity;
  return e;
}

// Finds the set-aside copies of a damaged file by their prefix, for example `logs.json.invalid-`
// followed by any ending; rfind with position 0 matches only at the start of the name.
std::vector<fs::path> kept_copies(const fs::path& dir, const std::string& file) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(file + ".invalid-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

TEST(LocalRepository, FreshDirectoryGetsTheDefaultFilesByteForByte) {
  testkit::TempDir tmp;
  LocalRepository repo(tmp / "a" / "b");
  auto loaded = repo.load();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(loaded->warnings.empty());
  EXPECT_EQ(loaded->settings, Settings::defaults());
  EXPECT_EQ(tmp.read("a/b/settings.json"), kDefaultSettings);
  EXPECT_EQ(tmp.read("a/b/logs.json"), kDefaultLogs);
  EXPECT_EQ(tmp.read("a/b/scheduler.json"), kDefaultScheduler);
}

TEST(LocalRepository, DamagedFilesAreResetWithWarningsAndTheirBytesKept) {
  testkit::TempDir tmp;
  std::string settings = kDefaultSettings;
  // The 18 characters replaced are exactly the key with its quotes, the colon, the space and the
  // digit, so the schema number is the only difference from the default text and the sole cause of
  // the reset.
  settings.replace(settings.find("\"schemaVersion\": 1"), 18, "\"schemaVersion\": 2");
  LogsStore logs;
  logs.logs = {entry(), entry(9)};
  const std::string bad_logs = *domain::to_json(logs);
  tmp.write("settings.json", settings);
  tmp.write("logs.json", bad_logs);
  tmp.write("scheduler.json", "");

  LocalRepository repo(tmp.path());
  auto loaded = repo.load();
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_EQ(loaded->warnings.size(), 3u);
  EXPECT_EQ(loaded->warnings[0], "settings.json was invalid and has been reset to defaults: unsupported settings schema");
  EXPECT_EQ(loaded->warnings[1], "logs.json was invalid and has been reset to defaults: quantity must be 10");
  EXPECT_EQ(loaded->warnings[2].rfind("scheduler.json was invalid and has been reset to defaults: ", 0), 0u);
  EXPECT_NE(loaded->warnings[2].find(" at line "), std::string::npos) << loaded->warnings[2];
  EXPECT_EQ(loaded->settings, Settings::defaults());
  EXPECT_TRUE(loaded->logs.logs.empty());
  EXPECT_EQ(tmp.read("settings.json"), kDefaultSettings);
  EXPECT_EQ(tmp.read("logs.json"), kDefaultLogs);
  EXPECT_EQ(tmp.read("scheduler.json"), kDefaultScheduler);

  // The user's history survives beside the reset file.
  auto copies = kept_copies(tmp.path(), "logs.json");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(tmp.read(copies[0].filename().string()), bad_logs);
  EXPECT_EQ(kept_copies(tmp.path(), "settings.json").size(), 1u);
}

TEST(LocalRepository, EveryFileItWritesIsPrivateWhateverTheUmask) {
  // A data folder made earlier with 0755 would otherwise let other users read the log.
  testkit::TempDir tmp;
  // The broken log forces a reset, so the permission check also covers the kept copy, which holds
  // the user's data just as the live file does.
  tmp.write("logs.json", "{");
  // With this mask a file created with mode 0666 would end up as 0644. The old mask is put back
  // before the first ASSERT, since a failed ASSERT returns from the test and would leave the
  // changed mask to later tests in the process.
  const mode_t old_mask = ::umask(022);
  LocalRepository repo(tmp.path());
  auto loaded = repo.load();
  auto appended = repo.append_log(entry());
  ::umask(old_mask);
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_TRUE(appended) << appended.error().text();
  std::vector<fs::path> files = kept_copies(tmp.path(), "logs.json");
  ASSERT_EQ(files.size(), 1u);
  for (const char* name : {"settings.json", "logs.json", "scheduler.json"}) files.push_back(tmp / name);
  for (const fs::path& file : files) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST(LocalRepository, UnreadableFileFailsTheLoadAfterEarlierResets) {
  testkit::TempDir tmp;
  tmp.write("settings.json", "{");
  // A directory under the file's name cannot be read as a file, so the load stops here: the
  // settings were already reset, and the scheduler file, which comes later, is not created.
  fs::create_directory(tmp / "logs.json");
  LocalRepository repo(tmp.path());
  auto loaded = repo.load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), RepositoryError::Kind::Io);
  EXPECT_EQ(loaded.error().text().rfind("repository I/O failed: ", 0), 0u);
  EXPECT_EQ(tmp.read("settings.json"), kDefaultSettings);
  EXPECT_FALSE(fs::exists(tmp / "scheduler.json"));
}

TEST(LocalRepository, OperationErrorsAndTheirTexts) {
  testkit::TempDir tmp;
  LocalRepository repo(tmp.path());
  auto early = repo.append_log(entry());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "logs are not loaded; call LocalRepository::load first");
  EXPECT_EQ(early.error().debug(), "LogsNotLoaded");
  ASSERT_TRUE(repo.load());

  domain::SquatLog v1 = entry();
  // The third group starts with 1 instead of 4, which makes this a well-formed UUID of version 1.
  // It parses, and the append must turn it down before touching the file.
  v1.id = *support::Uuid::parse("0b3c7a9e-5f0d-1c1e-9a2b-3c4d5e6f7a8b");
  EXPECT_EQ(repo.append_log(v1).error().text(), "squat log failed validation: id must be a UUID v4");
  EXPECT_EQ(tmp.read("logs.json"), kDefaultLogs);

  Settings s;
  s.interval_minutes = 30;
  auto saved = repo.save_settings(s);
  EXPECT_EQ(saved.error().text(), "settings.json failed validation: intervalMinutes must be 45 or 60");
  EXPECT_EQ(saved.error().debug(),
            "Validation { store: \"settings.json\", message: \"intervalMinutes must be 45 or 60\" }");
  SchedulerPersistence p;
  p.schema_version = 0;
  EXPECT_EQ(repo.save_scheduler(p).error().text(), "scheduler.json failed validation: unsupported scheduler schema");
  EXPECT_EQ(RepositoryError::state_poisoned().text(), "repository state lock is poisoned");
  EXPECT_EQ(RepositoryError::json("x").text(), "repository JSON failed: x");
  EXPECT_EQ(RepositoryError::io("x").to_error().chain(), "repository I/O failed: x");
  EXPECT_EQ(RepositoryError::json("x").to_error().chain(), "repository JSON failed: x");
}

TEST(LocalRepository, AppendsKeepCacheAndFileEqualAndAFailedWriteChangesNeither) {
  testkit::TempDir tmp;
  LocalRepository repo(tmp.path());
  ASSERT_TRUE(repo.load());
  auto first = repo.append_log(entry());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->logs.size(), 1u);
  const std::string one = tmp.read("logs.json");
  EXPECT_EQ(domain::read_logs_store(one).value(), *first);

  // A directory where the temporary file goes makes the write fail.
  fs::create_directory(tmp / "logs.json.tmp");
  auto failed = repo.append_log(entry());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), RepositoryError::Kind::Io);
  EXPECT_EQ(tmp.read("logs.json"), one);
  fs::remove(tmp / "logs.json.tmp");

  // A stale temporary file is overwritten, and the cache still held one entry.
  tmp.write("logs.json.tmp", "garbage that is never read");
  auto second = repo.append_log(entry());
  ASSERT_TRUE(second);
  // Two, not three: had the failed append left its entry in the cache, this write would have put
  // it on disk as well.
  EXPECT_EQ(second->logs.size(), 2u);
  EXPECT_EQ(domain::read_logs_store(tmp.read("logs.json")).value(), *second);
  EXPECT_FALSE(fs::exists(tmp / "logs.json.tmp"));

  fs::create_directory(tmp / "settings.json.tmp");
  Settings big;
  big.character_size = domain::CharacterSize::Big;
  EXPECT_FALSE(repo.save_settings(big));
  EXPECT_EQ(tmp.read("settings.json"), kDefaultSettings);
}

TEST(LocalRepository, AppendsFollowTheDiskWhateverStepOfTheWriteFails) {
  struct Case {
    const char* step;
    bool appended;  // the write is on disk (a failed folder sync comes after the rename)
  };
  // Write, sync, close and rename fail before the target changes, so the append fails and b is
  // absent. A failed directory sync comes when the new file is already in place; returning an
  // error there would leave the cache behind the disk, so the append succeeds and leaves one
  // report line.
  for (const Case c : {Case{"write", false}, Case{"sync", false}, Case{"close", false}, Case{"rename", false},
                       Case{"sync directory", true}}) {
    SCOPED_TRACE(c.step);
    testkit::TempDir tmp;
    testkit::ReportCapture reports;
    LocalRepository repo(tmp.path());
    ASSERT_TRUE(repo.load());
    const domain::SquatLog a = entry(), b = entry(), d = entry();
    ASSERT_TRUE(repo.append_log(a));
    {
      testkit::WriteFault fault(c.step, EIO);
      auto faulted = repo.append_log(b);
      EXPECT_EQ(static_cast<bool>(faulted), c.appended);
    }
    EXPECT_FALSE(fs::exists(tmp / "logs.json.tmp"));
    EXPECT_EQ(reports.lines().size(), c.appended ? 1u : 0u);
    // The next append neither loses nor repeats an entry.
    auto next = repo.append_log(d);
    ASSERT_TRUE(next);
    const std::vector<domain::SquatLog> expected =
        c.appended ? std::vector<domain::SquatLog>{a, b, d} : std::vector<domain::SquatLog>{a, d};
    EXPECT_EQ(next->logs, expected);
    EXPECT_EQ(domain::read_logs_store(tmp.read("logs.json")).value().logs, expected);
  }
}

TEST(LocalRepository, AFileThatIsNotRegularFailsTheLoadAndAnOversizedOneIsReset) {
  testkit::TempDir tmp;
  // Opening a FIFO for reading normally blocks until a writer appears, so a repository that simply
  // opened the path would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((tmp / "settings.json").c_str(), 0600), 0);
  auto blocked = LocalRepository(tmp.path()).load();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(),
            "repository I/O failed: read " + (tmp / "settings.json").string() + ": not a regular file");
  fs::remove(tmp / "settings.json");

  // Sparse: no disk space, and never read.
  tmp.write("logs.json", "");
  // One byte over the limit is the smallest size that must be rejected. The kept copy is later
  // checked for this full size, which shows that the reset did not truncate it.
  fs::resize_file(tmp / "logs.json", kMaxStoreFileBytes + 1);
  auto loaded = LocalRepository(tmp.path()).load();
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_EQ(loaded->warnings.size(), 1u);
  EXPECT_EQ(loaded->warnings[0], "logs.json was invalid and has been reset to defaults: the file is larger than 64 MiB");
  EXPECT_EQ(tmp.read("logs.json"), kDefaultLogs);
  auto copies = kept_copies(tmp.path(), "logs.json");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(fs::file_size(copies[0]), kMaxStoreFileBytes + 1);
}

// Settings whose pretty form is exactly `bytes` long: one day repeated, and the digits of the
// window's two ends for the rest.
Settings settings_of_size(std::size_t bytes) {
  Settings s = Settings::defaults();
  // Both ends start at 0, one digit each, so the base size is measured at the narrowest width and
  // each extra digit adds one byte.
  s.start_minutes = s.end_minutes = 0;
  const auto size = [&](std::size_t days) {
    s.active_days.assign(days, 1);
    return domain::to_json(s)->size();
  };
  // Each further day adds a fixed number of bytes, so two measurements give both the fixed part
  // and the step. The subtractions below are unsigned: bytes must be at least the one-day size.
  const std::size_t base = size(1), per_day = size(2) - base;
  std::size_t rest = (bytes - base) % per_day;
  constexpr std::uint16_t kWidened[] = {0, 10, 100, 1000};  // one more digit each
  s.start_minutes = kWidened[std::min<std::size_t>(rest, 3)];
  // The remainder is shared between the two ends, at most three digits each. With rest 5, start
  // gets kWidened[3] = 1000 and end gets kWidened[2] = 100, which adds 3 + 2 bytes. Index 3 is the
  // last one, so this works only while a day takes at most 7 bytes and rest is at most 6.
  s.end_minutes = kWidened[rest - std::min<std::size_t>(rest, 3)];
  s.active_days.assign(1 + (bytes - base) / per_day, 1);
  return s;
}

// A log whose pretty form is exactly `bytes` long; its last entry is an ordinary one, so that
// the log without it and an append of it make that size again.
LogsStore logs_of_size(std::size_t bytes) {
  LogsStore store;
  const auto size = [&](std::size_t entries) {
    // The measurement repeats one entry, ID included; the loop further down gives every slot its
    // own ID.
    store.logs.assign(entries, entry());
    return domain::to_json(store)->size();
  };
  const std::size_t base = size(1), per_entry = size(2) - base;
  const std::size_t count = 1 + (bytes - base) / per_entry, rest = (bytes - base) % per_entry;
  store.logs.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    store.logs[i] = entry();
    // Multiplying by ten turns the 13-digit 1700000000000 into a 14-digit number, one byte more.
    // The remainder is spread over the first entries, so the log must have more than rest entries;
    // near the file limit it does, and the last entry stays unwidened.
    if (i < rest) store.logs[i].timestamp_ms *= 10;  // one digit wider
  }
  return store;
}

// A write never makes a file that the next start would refuse: one that would cross the
// limit is refused before anything is written, one that lands on it is read back. (Every
// store writes through the same check; the log is the one that grows.)
TEST(LocalRepository, AWriteAboveTheReadLimitIsRefusedAndOneAtTheLimitIsReadBack) {
  struct Case {
    const char* name;
    const char* file;
    std::size_t bytes;
  };
  for (const Case c : {Case{"settings at the limit", kSettingsFile, kMaxStoreFileBytes},
                       Case{"settings one byte over", kSettingsFile, kMaxStoreFileBytes + 1},
                       Case{"an append one byte over", kLogsFile, kMaxStoreFileBytes + 1}}) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const bool settings = std::string(c.file) == kSettingsFile;
    LogsStore logs;
    std::optional<domain::SquatLog> appended;
    if (!settings) {
      logs = logs_of_size(c.bytes);
      // The file on disk is one entry short and therefore loads without a reset; appending the
      // removed entry would bring it to exactly c.bytes.
      appended = logs.logs.back();
      logs.logs.pop_back();
      tmp.write(kLogsFile, *domain::to_json(logs));
    }
    LocalRepository repo(tmp.path());
    ASSERT_TRUE(repo.load());
    const std::string before = tmp.read(c.file);
    const Settings big = settings ? settings_of_size(c.bytes) : Settings{};
    const auto write = [&]() -> RepoResult<void> {
      if (settings) return repo.save_settings(big);
      auto next = repo.append_log(*appended);
      if (!next) return tl::unexpected(next.error());
      return {};
    };
    auto written = write();
    if (c.bytes <= kMaxStoreFileBytes) {
      ASSERT_TRUE(written) << written.error().text();
      EXPECT_EQ(fs::file_size(tmp / c.file), c.bytes);
      auto again = LocalRepository(tmp.path()).load();
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_TRUE(again->warnings.empty());
      EXPECT_EQ(again->settings, big);
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), RepositoryError::Kind::Io);
    EXPECT_EQ(written.error().text(), "repository I/O failed: write " + (tmp / c.file).string() + ": the file would be " +
                                          std::to_string(c.bytes) + " bytes, more than the 64 MiB that a start reads");
    EXPECT_EQ(tmp.read(c.file), before);
    EXPECT_FALSE(fs::exists(tmp / (std::string(c.file) + ".tmp")));
    // The cached log kept its length: the same append would make the same file again.
    if (!settings) {
      // A cache that had kept the refused entry would make a longer file, and the byte count in
      // the second message would differ.
      EXPECT_EQ(write().error(), written.error());
    }
  }
}

TEST(LocalRepository, UnknownKeysAreDroppedByTheNextWrite) {
  testkit::TempDir tmp;
  tmp.write("scheduler.json", "{\"schemaVersion\":1,\"pausedUntilMs\":5,\"extra\":[1]}");
  LocalRepository repo(tmp.path());
  auto loaded = repo.load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->warnings.empty());
  EXPECT_EQ(loaded->scheduler.paused_until_ms, 5);
  // A load that finds nothing wrong leaves the file alone, unknown key included; the save below
  // rewrites it from the known fields.
  EXPECT_EQ(tmp.read("scheduler.json"), "{\"schemaVersion\":1,\"pausedUntilMs\":5,\"extra\":[1]}");
  ASSERT_TRUE(repo.save_scheduler(SchedulerPersistence{}));
  EXPECT_EQ(tmp.read("scheduler.json"), kDefaultScheduler);
}

}  // namespace
}  // namespace tovarindle::repository
