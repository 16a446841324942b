/*
 * Turns the list of pending import completions into compact JSON and back, and ties that format to
 * the generic store routines. Parsing settles the shape of the text, validation the rules on its
 * values, and both sit with the serializer in one table that reading, recovering and persisting
 * hand on. The three wrappers keep no state; they report a failure with its path before it shrinks
 * to the service's general error.
 */
#include "character_service/import_journal.hpp"

#include <unordered_set>

#include "support/json.hpp"
#include "support/uuid.hpp"

namespace tovarindle::character_service {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

json::ReadResult<ImportCompletion> read_completion(const json::Value& v) {
  ImportCompletion c;
  // The order of these fields is part of the format, because a record may also arrive as an array
  // whose values are matched by position.
  auto r = json::read_record(v, {"struct ImportCompletion", json::UnknownKeys::Reject, true},
                             {json::field("characterId", c.character_id), json::field("installationId", c.installation_id)});
  if (!r) return tl::unexpected(r.error());
  return c;
}

json::ReadResult<ImportCompletionStore> read_store(const json::Value& v) {
  ImportCompletionStore s;
  auto r = json::read_record(v, {"struct ImportCompletionStore", json::UnknownKeys::Reject, true},
                             {
                                 json::field("schemaVersion", s.schema_version),
                                 json::field("pending", s.pending,
                                             [](const json::Value& list) { return json::read_array(list, read_completion); }),
                             });
  if (!r) return tl::unexpected(r.error());
  return s;
}

constexpr StoreFormat<ImportCompletionStore> kFormat{parse_import_completion_store, validate_import_completion_store,
                                                     to_json};

}  // namespace

std::string to_json(const ImportCompletionStore& store) {
  std::string out = "{\"schemaVersion\":" + std::to_string(store.schema_version) + ",\"pending\":[";
  for (std::size_t i = 0; i < store.pending.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"characterId\":";
    // The unchecked append relies on ids that are plain UUID text, which persisting ensures by
    // validating before it serializes.
    json::append_json_string_unchecked(out, store.pending[i].character_id);
    out += ",\"installationId\":";
    json::append_json_string_unchecked(out, store.pending[i].installation_id);
    out += '}';
  }
  out += "]}";
  return out;
}

ServiceResult<ImportCompletionStore> parse_import_completion_store(std::string_view bytes) {
  // A well-formed text with schemaVersion 2 passes here and is refused only by the validation that
  // follows.
  auto store = json::parse_and_read(bytes, read_store);
  if (!store) return tl::unexpected(CharacterServiceError::Character);
  return std::move(*store);
}

ServiceResult<void> validate_import_completion_store(const ImportCompletionStore& store) {
  auto invalid = tl::unexpected(CharacterServiceError::Character);
  if (store.schema_version != 1) return invalid;
  std::unordered_set<std::string_view> ids;
  for (const auto& record : store.pending) {
    if (!support::is_uuid_text(record.character_id) || !support::is_uuid_text(record.installation_id)) return invalid;
    // Two records for one character fail even when their installation ids differ. The set holds
    // views into `store`, which outlives it.
    if (!ids.insert(record.character_id).second) return invalid;
  }
  return {};
}

ServiceResult<std::optional<ImportCompletionStore>> read_import_completion_store(FileOps& ops, const fs::path& path) {
  return told("failed to read", path, read_json_store(ops, path, kFormat));
}

// Unlike a plain read, this may delete or rename the file and its siblings.
ServiceResult<ImportCompletionStore> recover_import_completion_store(FileOps& ops, const fs::path& path) {
  return told("failed to recover", path, recover_json_store(ops, path, kFormat));
}

// Replaces the whole list without merging: a record left out of `store` is gone from the file
// afterwards.
ServiceResult<void> persist_import_completion_store(FileOps& ops, const fs::path& path,
                                                    const ImportCompletionStore& store) {
  return told("failed to save", path, persist_json_store(ops, path, store, kFormat));
}

}  // namespace tovarindle::character_service
