#pragma once

// "import-completions.json": the characters installed here whose import the
// remote service has not acknowledged yet (see json_store.hpp for how the
// file is written).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "character_service/json_store.hpp"

namespace tovarindle::character_service {

inline constexpr std::string_view kImportCompletionsFile = "import-completions.json";

struct ImportCompletion {
  std::string character_id;
  std::string installation_id;  // the library's installation id at the install
  bool operator==(const ImportCompletion&) const = default;
};

struct ImportCompletionStore {
  std::uint32_t schema_version = 1;
  std::vector<ImportCompletion> pending;  // in the order given, never sorted
  bool operator==(const ImportCompletionStore&) const = default;
};

// {"schemaVersion":…,"pending":[{"characterId":…,"installationId":…},…]}, compact.
std::string to_json(const ImportCompletionStore& store);
// Strict: unknown, repeated and missing keys refused, each record also as the
// array of its values in order.
ServiceResult<ImportCompletionStore> parse_import_completion_store(std::string_view bytes);

// Schema version 1; both ids UUIDs, character ids not repeated byte for byte.
ServiceResult<void> validate_import_completion_store(const ImportCompletionStore& store);

ServiceResult<std::optional<ImportCompletionStore>> read_import_completion_store(FileOps& ops,
                                                                                 const std::filesystem::path& path);
ServiceResult<ImportCompletionStore> recover_import_completion_store(FileOps& ops, const std::filesystem::path& path);
ServiceResult<void> persist_import_completion_store(FileOps& ops, const std::filesystem::path& path,
                                                    const ImportCompletionStore& store);

}  // namespace tovarindle::character_service
