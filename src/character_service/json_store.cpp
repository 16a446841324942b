/*
 * Carries out the file-system steps beneath the store templates: naming siblings, bounded reads,
 * the replacing write, the promotion of a surviving copy and the setting aside of bad files. The
 * steps go through FileOps and stop at the first error without rolling back, so the order of
 * renames and flushes is what keeps a usable copy on disk. A write expects recovery to have run
 * first, since a leftover ".next" would block its exclusive creation.
 */
#include "character_service/json_store.hpp"

#include <span>

#include "support/encoding.hpp"
#include "support/fs.hpp"
#include "support/report.hpp"

namespace tovarindle::character_service {

namespace fs = std::filesystem;

namespace {

// "{operation} {path}: {the system's reason}".
tl::unexpected<support::Error> failed(std::string_view operation, const fs::path& path, std::error_code code) {
  return support::fail(support::IoError{std::string(operation), path, code}.detailed());
}

bool means_absent(const std::error_code& code) {
  // The second code arises when a parent in the path is itself a file, so nothing can exist below
  // it.
  return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
}

// Whether the file exists, following links.
StoreResult<bool> exists(FileOps& ops, const fs::path& path) {
  auto kind = ops.entry_kind(path, true);
  if (kind) return true;
  if (means_absent(kind.error())) return false;
  return failed("stat", path, kind.error());
}

StoreResult<fs::path> parent_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A bare name such as "store.json" has an empty parent and is refused, as there would be no
  // folder path to flush.
  if (parent.empty()) return support::fail(path.string() + " names no folder");
  return parent;
}

StoreResult<void> rename(FileOps& ops, const fs::path& from, const fs::path& to) {
  if (auto done = ops.rename(from, to); !done) return failed("rename " + from.string() + " to", to, done.error());
  return {};
}

}  // namespace

tl::unexpected<CharacterServiceError> store_failed(std::string_view what, const fs::path& path,
                                                   const support::Error& cause) {
  // The path and cause have to be told here, because the returned error no longer carries them.
  support::report(std::string(what) + " " + path.string() + ": ", cause);
  return tl::unexpected(CharacterServiceError::Character);
}

StoreResult<fs::path> journal_path(const fs::path& path, std::string_view suffix) {
  if (!path.has_filename() || !support::is_utf8(path.filename().native()))
    return support::fail(support::excerpt(path.string()) + " is not a store file's name");
  fs::path sibling = path;
  // The suffix goes after the existing extension: "store.json" with "next" gives
  // "store.json.next". Staying in the same folder lets one folder flush cover both names.
  sibling.replace_filename(path.filename().string() + "." + std::string(suffix));
  return sibling;
}

StoreResult<void> sync_directory(FileOps& ops, const fs::path& directory) {
  // Renames and removals change the folder's entries, not the file's data, so they need this flush
  // of their own to survive a power loss.
  if (auto done = ops.sync(directory); !done) return failed("sync", directory, done.error());
  return {};
}

StoreResult<void> remove_recovery_file(FileOps& ops, const fs::path& path) {
  auto removed = ops.remove_file(path);
  // Recovery calls this without looking first, hence the tolerance for a missing file. A parent
  // that is not a folder still fails here.
  if (!removed && removed.error() != std::errc::no_such_file_or_directory)
    return failed("remove", path, removed.error());
  return {};
}

StoreResult<std::optional<std::string>> read_store_file(FileOps& ops, const fs::path& path) {
  auto present = exists(ops, path);
  if (!present) return tl::unexpected(present.error());
  if (!*present) return std::optional<std::string>();
  auto content = ops.read_file(path, kStoreFileLimit, true);
  if (!content) return failed("read", path, content.error());
  if (!content->regular) return support::fail(path.string() + " is not a regular file");
  // Either count above the limit refuses the file; exactly 1,048,576 bytes still pass. An empty
  // file yields an empty string rather than none, leaving the verdict to the parser.
  if (content->size > kStoreFileLimit || content->bytes.size() > kStoreFileLimit)
    return support::fail(path.string() + " is larger than 1 MiB");
  return std::optional<std::string>(std::in_place, content->bytes.begin(), content->bytes.end());
}

StoreResult<void> persist_json_bytes(FileOps& ops, const fs::path& path, std::string_view bytes) {
  auto folder = parent_of(path);
  if (!folder) return tl::unexpected(folder.error());
  auto next = journal_path(path, "next");
  if (!next) return tl::unexpected(next.error());
  auto backup = journal_path(path, "backup");
  if (!backup) return tl::unexpected(backup.error());

  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // The old file is still in place while this is written, so a crash here costs only the new
  // content: recovery keeps the valid main file and deletes ".next".
  if (auto written = ops.write_new_file(*next, data); !written) return failed("write", *next, written.error());
  auto had_main = exists(ops, path);
  if (!had_main) return tl::unexpected(had_main.error());
  if (*had_main) {
    // Between this rename and the next one no main file exists. A crash in that gap leaves the new
    // content in ".next" and the old in ".backup", and recovery prefers ".next".
    if (auto r = rename(ops, path, *backup); !r) return r;
    if (auto r = character_service::sync_directory(ops, *folder); !r) return r;
  }
  if (auto r = rename(ops, *next, path); !r) return r;
  if (auto r = character_service::sync_directory(ops, *folder); !r) return r;
  if (*had_main) {
    // The backup made above must be there: its absence is a failure too.
    if (auto removed = ops.remove_file(*backup); !removed) return failed("remove", *backup, removed.error());
    if (auto r = character_service::sync_directory(ops, *folder); !r) return r;
  }
  return {};
}

StoreResult<void> set_aside_store_files(FileOps& ops, const fs::path& path, support::Instant now) {
  auto folder = parent_of(path);
  if (!folder) return tl::unexpected(folder.error());
  const std::string suffix = "invalid-" + std::to_string(support::to_unix_ms(now));
  bool moved = false;
  // The empty entry stands for the main file itself. All three share one suffix, so with a clock
  // at 5000 ms "store.json.next" becomes "store.json.next.invalid-5000".
  for (const char* sibling : {"", "next", "backup"}) {
    fs::path file = path;
    if (*sibling != '\0') {
      auto named = journal_path(path, sibling);
      if (!named) return tl::unexpected(named.error());
      file = *named;
    }
    // Links are not followed, so a dangling one, which a read counts as absent, is moved aside as
    // well.
    auto kind = ops.entry_kind(file, false);
    if (!kind) {
      if (means_absent(kind.error())) continue;
      return failed("stat", file, kind.error());
    }
    auto aside = journal_path(file, suffix);
    if (!aside) return tl::unexpected(aside.error());
    if (auto r = rename(ops, file, *aside); !r) return r;
    moved = true;
  }
  if (moved) return character_service::sync_directory(ops, *folder);
  return {};
}

namespace detail {

StoreResult<void> promote(FileOps& ops, const fs::path& path, const fs::path& chosen, const fs::path& other) {
  // Recovery comes here only when the main file is absent or unusable. A crash after this removal
  // loses nothing, as `chosen` is still there for the next recovery to pick.
  if (auto r = remove_recovery_file(ops, path); !r) return r;
  if (auto r = rename(ops, chosen, path); !r) return r;
  auto folder = parent_of(path);
  if (!folder) return tl::unexpected(folder.error());
  if (auto r = character_service::sync_directory(ops, *folder); !r) return r;
  // The other copy goes last, once the promotion has been flushed, so a second copy remains until
  // the first is durably in place.
  return remove_recovery_file(ops, other);
}

}  // namespace detail

}  // namespace tovarindle::character_service
