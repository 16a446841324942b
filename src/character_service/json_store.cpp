#include "character_service/json_store.hpp"

#include <span>

#include "support/encoding.hpp"

namespace tovarindle::character_service {

namespace fs = std::filesystem;

namespace {

tl::unexpected<CharacterServiceError> failed() { return tl::unexpected(CharacterServiceError::Character); }

bool means_absent(const std::error_code& code) {
  return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
}

// Whether the file exists, following links.
ServiceResult<bool> exists(FileOps& ops, const fs::path& path) {
  auto kind = ops.entry_kind(path, true);
  if (kind) return true;
  if (means_absent(kind.error())) return false;
  return failed();
}

ServiceResult<fs::path> parent_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return failed();
  return parent;
}

ServiceResult<void> rename(FileOps& ops, const fs::path& from, const fs::path& to) {
  if (!ops.rename(from, to)) return failed();
  return {};
}

}  // namespace

ServiceResult<fs::path> journal_path(const fs::path& path, std::string_view suffix) {
  if (!path.has_filename() || !support::is_utf8(path.filename().native())) return failed();
  fs::path sibling = path;
  sibling.replace_filename(path.filename().string() + "." + std::string(suffix));
  return sibling;
}

ServiceResult<void> sync_directory(FileOps& ops, const fs::path& directory) {
  if (!ops.sync(directory)) return failed();
  return {};
}

ServiceResult<void> remove_recovery_file(FileOps& ops, const fs::path& path) {
  auto removed = ops.remove_file(path);
  if (!removed && removed.error() != std::errc::no_such_file_or_directory) return failed();
  return {};
}

ServiceResult<std::optional<std::string>> read_store_file(FileOps& ops, const fs::path& path) {
  auto present = exists(ops, path);
  if (!present) return tl::unexpected(present.error());
  if (!*present) return std::optional<std::string>();
  auto content = ops.read_file(path, kStoreFileLimit, true);
  if (!content || !content->regular || content->size > kStoreFileLimit || content->bytes.size() > kStoreFileLimit)
    return failed();
  return std::optional<std::string>(std::in_place, content->bytes.begin(), content->bytes.end());
}

ServiceResult<void> persist_json_bytes(FileOps& ops, const fs::path& path, std::string_view bytes) {
  auto folder = parent_of(path);
  if (!folder) return tl::unexpected(folder.error());
  auto next = journal_path(path, "next");
  if (!next) return tl::unexpected(next.error());
  auto backup = journal_path(path, "backup");
  if (!backup) return tl::unexpected(backup.error());

  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (!ops.write_new_file(*next, data)) return failed();
  auto had_main = exists(ops, path);
  if (!had_main) return tl::unexpected(had_main.error());
  if (*had_main) {
    if (auto r = rename(ops, path, *backup); !r) return r;
    if (auto r = character_service::sync_directory(ops, *folder); !r) return r;
  }
  if (auto r = rename(ops, *next, path); !r) return r;
  if (auto r = character_service::sync_directory(ops, *folder); !r) return r;
  if (*had_main) {
    // The backup made above must be there: its absence is a failure too.
    if (!ops.remove_file(*backup)) return failed();
    if (auto r = character_service::sync_directory(ops, *folder); !r) return r;
  }
  return {};
}

ServiceResult<void> set_aside_store_files(FileOps& ops, const fs::path& path, support::Instant now) {
  auto folder = parent_of(path);
  if (!folder) return tl::unexpected(folder.error());
  const std::string suffix = "invalid-" + std::to_string(support::to_unix_ms(now));
  bool moved = false;
  for (const char* sibling : {"", "next", "backup"}) {
    fs::path file = path;
    if (*sibling != '\0') {
      auto named = journal_path(path, sibling);
      if (!named) return tl::unexpected(named.error());
      file = *named;
    }
    auto kind = ops.entry_kind(file, false);
    if (!kind) {
      if (means_absent(kind.error())) continue;
      return failed();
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

ServiceResult<void> promote(FileOps& ops, const fs::path& path, const fs::path& chosen, const fs::path& other) {
  if (auto r = remove_recovery_file(ops, path); !r) return r;
  if (auto r = rename(ops, chosen, path); !r) return r;
  auto folder = parent_of(path);
  if (!folder) return tl::unexpected(folder.error());
  if (auto r = character_service::sync_directory(ops, *folder); !r) return r;
  return remove_recovery_file(ops, other);
}

}  // namespace detail

}  // namespace tovarindle::character_service
