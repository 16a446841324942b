#pragma once

// The crash-safe store files of the character service: small compact JSON
// files that are replaced through a ".next" sibling while the old content
// stays as ".backup", and a recovery that settles whatever an interrupted
// write left behind. It runs when a store is opened and before every write.
// Every failure is `Character`; the file-system detail is dropped.
//
// Only "no such file" and "not a folder" make a file absent. Any other failed
// look-up (permission, link loop, I/O) is a failure, so that a write never
// renames its new content over a file it could not read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "character/durable.hpp"
#include "character_service/service_error.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

namespace tovarindle::character_service {

using character::library::FileOps;

// A store file, and the serialized content of a write, is at most this long.
inline constexpr std::uint64_t kStoreFileLimit = 1'048'576;

template <class T>
using StoreResult = support::Result<T>;

// Tells a store's failure on standard error, as "{what} {path}: {cause}",
// and answers the service's general error.
tl::unexpected<CharacterServiceError> store_failed(std::string_view what, const std::filesystem::path& path,
                                                   const support::Error& cause);
// The same for a result: a success passes.
template <class T>
ServiceResult<T> told(std::string_view what, const std::filesystem::path& path, StoreResult<T> result) {
  if (!result) return store_failed(what, path, result.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The sibling of `path` named by its file name, a dot and `suffix`. Fails
// when `path` has no file name.
StoreResult<std::filesystem::path> journal_path(const std::filesystem::path& path, std::string_view suffix);
// Opens the folder read-only and flushes it to stable storage. (Qualify the
// call: the character library's function of the same name is found by ADL.)
StoreResult<void> sync_directory(FileOps& ops, const std::filesystem::path& directory);
// Unlinks the file; a missing one is fine.
StoreResult<void> remove_recovery_file(FileOps& ops, const std::filesystem::path& path);
// The bytes of a store file (following a link), or none when it is absent.
// A file that is not regular or is longer than kStoreFileLimit fails.
StoreResult<std::optional<std::string>> read_store_file(FileOps& ops, const std::filesystem::path& path);
// Replaces the file at `path` by `bytes`: an exclusive ".next" written and
// flushed, the old file renamed to ".backup", ".next" renamed into place, the
// backup removed, each rename and removal followed by a folder flush. A
// failure stops where it happens and undoes nothing; recovery settles it.
StoreResult<void> persist_json_bytes(FileOps& ops, const std::filesystem::path& path, std::string_view bytes);
// Renames whichever of the file and its two siblings exist (of any kind) to
// their own name followed by ".invalid-<now in Unix ms>", then flushes the folder.
StoreResult<void> set_aside_store_files(FileOps& ops, const std::filesystem::path& path, support::Instant now);

// How one kind of store is read, checked and written. Store has the fields
// `schema_version` and `pending`; its default content is version 1, empty.
template <class Store>
struct StoreFormat {
  ServiceResult<Store> (*parse)(std::string_view bytes);
  ServiceResult<void> (*validate)(const Store& store);
  std::string (*serialize)(const Store& store);
};

namespace detail {
// Deletes the main file, renames `chosen` into its place, flushes the folder
// and deletes `other`.
StoreResult<void> promote(FileOps& ops, const std::filesystem::path& path, const std::filesystem::path& chosen,
                            const std::filesystem::path& other);
}  // namespace detail

// Absent (none), a valid store, or the reason it is neither.
template <class Store>
StoreResult<std::optional<Store>> read_json_store(FileOps& ops, const std::filesystem::path& path,
                                                  const StoreFormat<Store>& format) {
  auto bytes = read_store_file(ops, path);
  if (!bytes) return tl::unexpected(bytes.error());
  if (!*bytes) return std::optional<Store>();
  auto store = format.parse(**bytes);
  if (!store) return support::fail(path.string() + " is not a valid store");
  if (auto valid = format.validate(*store); !valid) return support::fail(path.string() + " breaks the store's rules");
  return std::optional<Store>(std::move(*store));
}

// A valid main file wins and both siblings are deleted unread; otherwise a
// valid ".next", else a valid ".backup", is promoted; with no file at all the
// content is the default store and nothing is written, and so it is when a
// bad ".next" is the only file (it is deleted). Anything else fails and
// leaves the files as they are.
template <class Store>
StoreResult<Store> recover_json_store(FileOps& ops, const std::filesystem::path& path,
                                      const StoreFormat<Store>& format) {
  auto next = journal_path(path, "next");
  if (!next) return tl::unexpected(next.error());
  auto backup = journal_path(path, "backup");
  if (!backup) return tl::unexpected(backup.error());

  auto main = read_json_store(ops, path, format);
  if (main && *main) {
    if (auto r = remove_recovery_file(ops, *next); !r) return tl::unexpected(r.error());
    if (auto r = remove_recovery_file(ops, *backup); !r) return tl::unexpected(r.error());
    return std::move(**main);
  }
  auto from_next = read_json_store(ops, *next, format);
  auto from_backup = read_json_store(ops, *backup, format);
  const std::filesystem::path* chosen = nullptr;
  const std::filesystem::path* other = nullptr;
  std::optional<Store> content;
  if (from_next && *from_next) {
    chosen = &*next, other = &*backup, content = std::move(*from_next);
  } else if (from_backup && *from_backup) {
    chosen = &*backup, other = &*next, content = std::move(*from_backup);
  } else if (main && from_next && from_backup) {
    return Store{1, {}};
  } else if (main && !*main && from_backup && !*from_backup) {
    // A bad ".next" alone is a first write cut short: nothing of it was
    // ever committed, so dropping it loses nothing.
    if (auto r = remove_recovery_file(ops, *next); !r) return tl::unexpected(r.error());
    return Store{1, {}};
  } else {
    // The main file's reason first: it is the one that was in use.
    for (const auto* read : {&main, &from_next, &from_backup}) {
      if (!*read) return support::fail(read->error().context("no copy of the store can be used"));
    }
    return support::fail("no copy of the store can be used");
  }
  if (auto r = detail::promote(ops, path, *chosen, *other); !r) return tl::unexpected(r.error());
  return std::move(*content);
}

// Validates and serializes `store` (nothing is touched when either fails),
// recovers the files, then writes.
template <class Store>
StoreResult<void> persist_json_store(FileOps& ops, const std::filesystem::path& path, const Store& store,
                                     const StoreFormat<Store>& format) {
  if (auto valid = format.validate(store); !valid) return support::fail("the store to be written breaks its rules");
  const std::string bytes = format.serialize(store);
  if (bytes.size() > kStoreFileLimit) return support::fail("the store to be written is larger than 1 MiB");
  if (auto recovered = recover_json_store(ops, path, format); !recovered) return tl::unexpected(recovered.error());
  return persist_json_bytes(ops, path, bytes);
}

}  // namespace tovarindle::character_service
