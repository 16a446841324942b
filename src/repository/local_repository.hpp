#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "domain/logs.hpp"
#include "domain/settings.hpp"
#include "repository/guarded.hpp"
#include "repository/repository_error.hpp"

namespace tovarindle::repository {

template <class T>
using RepoResult = tl::expected<T, RepositoryError>;

inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kLogsFile = "logs.json";
inline constexpr const char* kSchedulerFile = "scheduler.json";

// No valid reminder file comes near this: ten years of ten sets a day make a
// log of about 7 MB, and even a set at every possible reminder slot (32 a
// day) for twenty-five years stays below it. A larger file is damaged, and a
// write that would make one is refused (Io) with nothing written.
inline constexpr std::size_t kMaxStoreFileBytes = 64u << 20;

struct LoadedStores {
  domain::Settings settings;
  domain::LogsStore logs;
  domain::SchedulerPersistence scheduler;
  // Reset warnings in file order: settings, logs, scheduler.
  std::vector<std::string> warnings;
};

// The three reminder files in the application data directory. Every write is
// atomic; the squat log is cached so that an append does not read the file.
class LocalRepository {
 public:
  explicit LocalRepository(std::filesystem::path root);
  LocalRepository(const LocalRepository&) = delete;
  LocalRepository& operator=(const LocalRepository&) = delete;

  const std::filesystem::path& root() const { return root_; }

  RepoResult<LoadedStores> load();
  RepoResult<domain::LogsStore> append_log(const domain::SquatLog& entry);
  RepoResult<void> save_settings(const domain::Settings& settings);
  RepoResult<void> save_scheduler(const domain::SchedulerPersistence& persistence);

 private:
  struct RepositoryState {
    std::optional<domain::LogsStore> logs;
  };

  std::filesystem::path root_;
  Guarded<RepositoryState> state_;
};

// Writes the record's pretty form to "<path>.tmp", syncs it, renames it over
// `path` and syncs the directory.
RepoResult<void> atomic_write(const std::filesystem::path& path, const domain::Settings& record);
RepoResult<void> atomic_write(const std::filesystem::path& path, const domain::LogsStore& record);
RepoResult<void> atomic_write(const std::filesystem::path& path, const domain::SchedulerPersistence& record);

// Writes the record's default to `path`; returns it with the warning
// "{file} was invalid and has been reset to defaults: {reason}".
template <class Record>
RepoResult<std::pair<Record, std::string>> reset_store(const std::filesystem::path& path, const std::string& reason);

}  // namespace tovarindle::repository
