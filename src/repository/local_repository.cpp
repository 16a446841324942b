/*
 * Loads the settings, the squat log and the scheduler state from one directory and writes each
 * back as a whole file. On load, a missing file is created from defaults, a damaged one is kept
 * aside, reset and reported as a warning, and other I/O errors stop the load. Loading and saving
 * hold the state lock during their disk work, so calls on one repository do not interleave, and
 * they refuse to run once that lock is poisoned. An append needs an earlier successful load,
 * because it extends the log cached there.
 */
#include "repository/local_repository.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "domain/json_forms.hpp"
#include "support/fs.hpp"
#include "support/time.hpp"

namespace tovarindle::repository {

namespace fs = std::filesystem;
using domain::LogsStore;
using domain::SchedulerPersistence;
using domain::Settings;

namespace {

RepositoryError io_error(const support::IoError& e) { return RepositoryError::io(e.detailed()); }

// The load resets a file above the limit, so a write that would make one is refused before
// anything touches the disk: the change fails and the data stays.
RepositoryError too_large(const fs::path& path, std::size_t bytes) {
  // The shift by 20 turns bytes into MiB, so 64 << 20 prints as 64.
  return RepositoryError::io("write " + path.string() + ": the file would be " + std::to_string(bytes) +
                             " bytes, more than the " + std::to_string(kMaxStoreFileBytes >> 20) +
                             " MiB that a start reads");
}

template <class Record>
RepoResult<void> write_record(const fs::path& path, const Record& record) {
  auto text = domain::to_json(record, domain::Style::Pretty);
  if (!text) return tl::unexpected(RepositoryError::json(text.error().chain()));
  // The limit itself is allowed: 67108864 bytes pass and one more is refused.
  if (text->size() > kMaxStoreFileBytes) return tl::unexpected(too_large(path, text->size()));
  if (auto w = support::write_file_atomic(path, *text); !w) return tl::unexpected(io_error(w.error()));
  return {};
}

RepoResult<void> create_root(const fs::path& root) {
  if (auto r = support::create_directories(root); !r) return tl::unexpected(io_error(r.error()));
  return {};
}

// Keeps the damaged bytes beside the file before it is reset, so that a reset
// never loses the user's data. Best effort: a failure here does not stop the
// reset. Without the bytes in memory (a file over the size limit) the file
// itself is moved aside.
void keep_damaged_copy(const fs::path& path, std::optional<std::string_view> bytes) {
  // The += below joins text without a separator, so logs.json becomes logs.json.invalid-1000 at
  // 1000 ms after the epoch. The copy stays in the same directory, and so on the same filesystem,
  // as link and rename require.
  fs::path kept = path;
  kept += ".invalid-" + std::to_string(support::to_unix_ms(support::now()));
  // A hard link gives the damaged bytes a second name without copying them. The reset later
  // renames a new file over `path`, so the kept name still leads to the old data.
  if (::link(path.c_str(), kept.c_str()) == 0) {
    // The damaged file may come from a time when stores were made readable to all.
    (void)::chmod(kept.c_str(), 0600);
    return;
  }
  // The name is already taken, so the file there is left as it is; the fallbacks below could
  // replace it.
  if (errno == EEXIST) return;
  // Other link failures, such as a filesystem without hard links, end up here. The rename leaves
  // nothing at `path` until the reset writes the defaults there.
  if (bytes) {
    (void)support::write_file_atomic(kept, *bytes);
  } else {
    (void)::rename(path.c_str(), kept.c_str());
  }
}

// Ties a record type to its file name, reader and rule check, so that load_one treats the stores
// alike. The general template has no body, so a type without a specialisation does not compile.
template <class Record>
struct RecordTraits;

template <>
struct RecordTraits<Settings> {
  static constexpr const char* file = kSettingsFile;
  static domain::ReadResult<Settings> read(std::string_view b) { return domain::read_settings(b); }
  static domain::Validation validate(const Settings& s) { return Settings::validate(s); }
};
template <>
struct RecordTraits<LogsStore> {
  static constexpr const char* file = kLogsFile;
  static domain::ReadResult<LogsStore> read(std::string_view b) { return domain::read_logs_store(b); }
  static domain::Validation validate(const LogsStore& s) { return LogsStore::validate(s); }
};
template <>
struct RecordTraits<SchedulerPersistence> {
  static constexpr const char* file = kSchedulerFile;
  static domain::ReadResult<SchedulerPersistence> read(std::string_view b) {
    return domain::read_scheduler_persistence(b);
  }
  static domain::Validation validate(const SchedulerPersistence& s) { return SchedulerPersistence::validate(s); }
};

// Returns a record that was both parsed and validated, or the defaults.
template <class Record>
RepoResult<Record> load_one(const fs::path& root, std::vector<std::string>& warnings) {
  using Traits = RecordTraits<Record>;
  const fs::path path = root / Traits::file;
  auto bytes = support::read_file(path, {.max_bytes = kMaxStoreFileBytes});
  std::optional<std::string> reason;
  if (!bytes) {
    // A missing file is not treated as damage: the defaults are written and no warning is added.
    if (bytes.error().code == std::errc::no_such_file_or_directory) {
      Record record = Record::defaults();
      if (auto w = atomic_write(path, record); !w) return tl::unexpected(w.error());
      return record;
    }
    // Other failures, such as a denied permission, say nothing about the contents, so the file is
    // not reset and the load fails.
    if (bytes.error().code != support::FileError::TooLarge) return tl::unexpected(io_error(bytes.error()));
    reason = "the file is larger than " + std::to_string(kMaxStoreFileBytes >> 20) + " MiB";
    keep_damaged_copy(path, std::nullopt);
  } else {
    auto record = Traits::read(*bytes);
    // Validation needs a parsed record, so it runs only when the read succeeded. `reason` stays
    // empty only if both pass.
    if (!record) {
      reason = record.error().text();
    } else if (auto v = Traits::validate(*record); !v) {
      reason = v.error();
    }
    if (!reason) return std::move(*record);
    keep_damaged_copy(path, *bytes);
  }

  // Both branches have tried to keep the damaged data by now, which has to come first because the
  // reset replaces the file.
  auto reset = reset_store<Record>(path, *reason);
  if (!reset) return tl::unexpected(reset.error());
  warnings.push_back(std::move(reset->second));
  return std::move(reset->first);
}

}  // namespace

RepoResult<void> atomic_write(const fs::path& path, const Settings& record) { return write_record(path, record); }
RepoResult<void> atomic_write(const fs::path& path, const LogsStore& record) { return write_record(path, record); }
RepoResult<void> atomic_write(const fs::path& path, const SchedulerPersistence& record) {
  return write_record(path, record);
}

template <class Record>
RepoResult<std::pair<Record, std::string>> reset_store(const fs::path& path, const std::string& reason) {
  Record record = Record::defaults();
  // Defaults that break the settings rules would be rejected at the next load, so they are refused
  // before the write.
  if constexpr (std::is_same_v<Record, Settings>) {
    if (auto v = Settings::validate(record); !v) {
      return tl::unexpected(RepositoryError::validation(kSettingsFile, v.error()));
    }
  }
  if (auto w = atomic_write(path, record); !w) return tl::unexpected(w.error());
  std::string warning = path.filename().string() + " was invalid and has been reset to defaults: " + reason;
  return std::make_pair(std::move(record), std::move(warning));
}

// The template's body is visible only in this file, so callers elsewhere link against these
// instantiations; a new record type needs its own.
template RepoResult<std::pair<Settings, std::string>> reset_store<Settings>(const fs::path&, const std::string&);
template RepoResult<std::pair<LogsStore, std::string>> reset_store<LogsStore>(const fs::path&, const std::string&);
template RepoResult<std::pair<SchedulerPersistence, std::string>> reset_store<SchedulerPersistence>(
    const fs::path&, const std::string&);

LocalRepository::LocalRepository(fs::path root) : root_(std::move(root)) {}

RepoResult<LoadedStores> LocalRepository::load() {
  auto state = state_.lock();
  // An exception that unwound through an earlier holder may have left the state half changed, so
  // the call fails instead of using it.
  if (state.poisoned()) return tl::unexpected(RepositoryError::state_poisoned());
  if (auto r = create_root(root_); !r) return tl::unexpected(r.error());

  LoadedStores loaded;
  auto settings = load_one<Settings>(root_, loaded.warnings);
  if (!settings) return tl::unexpected(settings.error());
  loaded.settings = std::move(*settings);
  auto logs = load_one<LogsStore>(root_, loaded.warnings);
  if (!logs) return tl::unexpected(logs.error());
  loaded.logs = std::move(*logs);
  auto scheduler = load_one<SchedulerPersistence>(root_, loaded.warnings);
  if (!scheduler) return tl::unexpected(scheduler.error());
  loaded.scheduler = std::move(*scheduler);

  // The cache is filled only after all three stores have loaded. If the first load fails,
  // append_log still answers logs_not_loaded.
  state->logs = loaded.logs;
  return loaded;
}

RepoResult<LogsStore> LocalRepository::append_log(const domain::SquatLog& entry) {
  if (auto v = domain::SquatLog::validate(entry); !v) {
    return tl::unexpected(RepositoryError::validation("squat log", v.error()));
  }
  // Held until the return, across the file write; otherwise two appends could start from the same
  // cached log and one entry would be lost.
  auto state = state_.lock();
  if (state.poisoned()) return tl::unexpected(RepositoryError::state_poisoned());
  if (!state->logs) return tl::unexpected(RepositoryError::logs_not_loaded());

  // Works on a copy, so a failed validation or write leaves the cached log as it was. A valid
  // entry is not enough: the log that contains it must pass too.
  LogsStore next = *state->logs;
  next.logs.push_back(entry);
  if (auto v = LogsStore::validate(next); !v) {
    return tl::unexpected(RepositoryError::validation(kLogsFile, v.error()));
  }
  if (auto r = create_root(root_); !r) return tl::unexpected(r.error());
  if (auto w = atomic_write(root_ / kLogsFile, next); !w) return tl::unexpected(w.error());
  // The next append rewrites the whole file from this cache, so an entry missing here would vanish
  // from disk then.
  state->logs = next;
  return next;
}

RepoResult<void> LocalRepository::save_settings(const Settings& settings) {
  if (auto v = Settings::validate(settings); !v) {
    return tl::unexpected(RepositoryError::validation(kSettingsFile, v.error()));
  }
  // Settings are not cached, but the lock still keeps two saves from writing the same temporary
  // file at once.
  auto state = state_.lock();
  if (state.poisoned()) return tl::unexpected(RepositoryError::state_poisoned());
  // Creating the directory here lets a save work without an earlier load.
  if (auto r = create_root(root_); !r) return tl::unexpected(r.error());
  return atomic_write(root_ / kSettingsFile, settings);
}

RepoResult<void> LocalRepository::save_scheduler(const SchedulerPersistence& persistence) {
  // Only schema 1 is written; another version is refused before the lock or the disk is touched.
  if (persistence.schema_version != 1) {
    return tl::unexpected(RepositoryError::validation(kSchedulerFile, "unsupported scheduler schema"));
  }
  auto state = state_.lock();
  if (state.poisoned()) return tl::unexpected(RepositoryError::state_poisoned());
  if (auto r = create_root(root_); !r) return tl::unexpected(r.error());
  return atomic_write(root_ / kSchedulerFile, persistence);
}

}  // namespace tovarindle::repository
