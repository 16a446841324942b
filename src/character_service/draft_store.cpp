/*
 * Reads, checks, recovers and writes the list of pending drafts. The generic JSON store functions
 * do the file work; kFormat hands them the parser, the validator and the serializer for this kind
 * of store, and told is given each result together with the action and path. Start-up uses
 * recover_pending_store_or_start_empty, which replaces files that cannot be recovered with an
 * empty store.
 */
#include "character_service/draft_store.hpp"

#include <string_view>
#include <unordered_set>

#include "character_service/protocol.hpp"
#include "support/uuid.hpp"

namespace tovarindle::character_service {

namespace fs = std::filesystem;
using character::model::PendingDraftStore;

namespace {

ServiceResult<PendingDraftStore> parse(std::string_view bytes) {
  auto store = character::model::read_pending_draft_store(bytes);
  // The parser's own error is dropped: callers see `Character` for unreadable text just as for a
  // store that breaks the rules below.
  if (!store) return tl::unexpected(CharacterServiceError::Character);
  return std::move(*store);
}

std::string serialize(const PendingDraftStore& store) { return character::model::to_json(store); }

constexpr StoreFormat<PendingDraftStore> kFormat{parse, validate_pending_store, serialize};

}  // namespace

ServiceResult<void> validate_pending_store(const PendingDraftStore& store) {
  auto invalid = tl::unexpected(CharacterServiceError::Character);
  if (store.schema_version != 1) return invalid;
  // The views point into store.pending, which outlives the set, so no id is copied.
  std::unordered_set<std::string_view> ids;
  for (const auto& draft : store.pending) {
    if (!support::is_uuid_text(draft.character_id)) return invalid;
    // insert reports false in `second` when the same text is already there, so the second of two
    // equal ids fails the store.
    if (!ids.insert(draft.character_id).second) return invalid;
    if (!is_stamp(draft.created_at)) return invalid;
    if (!character::model::parse_draft_status(draft.last_public_status)) return invalid;
    if (draft.last_checked_at && !is_stamp(*draft.last_checked_at)) return invalid;
  }
  return {};
}

ServiceResult<std::optional<PendingDraftStore>> read_pending_store(FileOps& ops, const fs::path& path) {
  return told("failed to read", path, read_json_store(ops, path, kFormat));
}

ServiceResult<PendingDraftStore> recover_pending_store(FileOps& ops, const fs::path& path) {
  return told("failed to recover", path, recover_json_store(ops, path, kFormat));
}

ServiceResult<void> persist_pending_store(FileOps& ops, const fs::path& path, const PendingDraftStore& store) {
  return told("failed to save", path, persist_json_store(ops, path, store, kFormat));
}

ServiceResult<PendingDraftStore> recover_pending_store_or_start_empty(FileOps& ops, const fs::path& path,
                                                                     support::Instant now) {
  auto recovered = recover_pending_store(ops, path);
  if (recovered) return recovered;
  // This has to come before the write, so that the unrecoverable files are moved away and not
  // overwritten. If moving fails, nothing is written.
  if (auto aside = set_aside_store_files(ops, path, now); !aside) return store_failed("failed to set aside", path, aside.error());
  // Schema version 1 is needed even with no drafts, because validate_pending_store refuses other
  // versions.
  const PendingDraftStore empty{1, {}};
  if (auto written = persist_pending_store(ops, path, empty); !written) return tl::unexpected(written.error());
  return empty;
}

}  // namespace tovarindle::character_service
