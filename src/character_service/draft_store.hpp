#pragma once

// "pending-drafts.json": the drafts in progress with the public status last
// reported for each (see json_store.hpp for how the file is written).

#include <filesystem>
#include <optional>
#include <string_view>

#include "character/model.hpp"
#include "character_service/json_store.hpp"

namespace tovarindle::character_service {

inline constexpr std::string_view kPendingDraftsFile = "pending-drafts.json";

// Schema version 1; each entry a UUID (any textual form) not repeated byte for
// byte, `createdAt` and a present `lastCheckedAt` RFC 3339 texts of at most 64
// bytes, `lastPublicStatus` one of the nine public statuses.
ServiceResult<void> validate_pending_store(const character::model::PendingDraftStore& store);

ServiceResult<std::optional<character::model::PendingDraftStore>> read_pending_store(FileOps& ops,
                                                                                      const std::filesystem::path& path);
ServiceResult<character::model::PendingDraftStore> recover_pending_store(FileOps& ops,
                                                                         const std::filesystem::path& path);
ServiceResult<void> persist_pending_store(FileOps& ops, const std::filesystem::path& path,
                                          const character::model::PendingDraftStore& store);

// For start-up: the recovered store, or, when the files cannot be recovered,
// the empty store, written after the files were set aside as
// "<name>.invalid-<now in Unix ms>". The drafts only make sense with the
// capabilities of the process that created them, so this loses nothing that
// could still be used, and a damaged file no longer keeps the application
// from starting. Fails only when the files cannot be moved or written.
ServiceResult<character::model::PendingDraftStore> recover_pending_store_or_start_empty(
    FileOps& ops, const std::filesystem::path& path, support::Instant now);

}  // namespace tovarindle::character_service
