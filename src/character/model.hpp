#pragma once

// Records of the character library's files, the character views that the
// pages receive, the pending-draft journal and the user's draft input, with
// their compact JSON writers and strict readers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "character/manifest.hpp"
#include "support/json.hpp"
#include "support/json_stream.hpp"

namespace tovarindle::character::model {

inline constexpr std::string_view kAthleteOneId = "tovarindle-athlete-one";
inline constexpr std::string_view kAthleteTwoId = "tovarindle-athlete-two";

// True exactly for the two built-in ids, byte for byte.
bool is_builtin_character_id(std::string_view id);

// "installation.json".
struct InstallationStore {
  std::uint32_t schema_version = 0;
  std::string installation_id;
  bool operator==(const InstallationStore&) const = default;
};

// One installed custom character of "library.json".
struct InstalledCharacter {
  std::string id;
  std::string display_name;
  std::uint32_t package_version = 0;
  std::string manifest_sha256;
  std::string relative_root;
  std::string installed_at;
  bool operator==(const InstalledCharacter&) const = default;
};

// "library.json", also the value of a library snapshot.
struct CharacterLibraryStore {
  std::uint32_t schema_version = 0;
  std::string selected_character_id;
  std::vector<InstalledCharacter> characters;
  bool operator==(const CharacterLibraryStore&) const = default;
};

// The selected character's images as a page receives them.
struct CharacterAssets {
  enum class Kind : std::uint8_t { Builtin, Custom };
  Kind kind = Kind::Builtin;
  std::string character_id;
  // Custom only: the display name and PNG data URLs of the four images.
  std::string display_name;
  std::string canonical_url;
  std::string walk_url;
  std::string idle_url;
  std::string squat_url;
  bool operator==(const CharacterAssets&) const = default;

  static CharacterAssets builtin(std::string_view id) {
    CharacterAssets a;
    a.character_id = std::string(id);
    return a;
  }
};

struct CharacterAssetLoad {
  CharacterAssets assets;
  std::optional<std::string> warning;
  bool operator==(const CharacterAssetLoad&) const = default;
};

struct InstalledCharacterPreview {
  std::string character_id;
  std::string preview_url;
  bool operator==(const InstalledCharacterPreview&) const = default;
};

// Draft status vocabulary.
enum class DraftStatus : std::uint8_t {
  Draft,
  GeneratingBase,
  AwaitingSelection,
  GeneratingAnimations,
  Packaging,
  Ready,
  Failed,
  ActionRequired,
  UnderReview,
};

std::string_view draft_status_text(DraftStatus status);
// The fixed public message of a status.
std::string_view draft_status_message(DraftStatus status);
std::optional<DraftStatus> parse_draft_status(std::string_view text);

inline constexpr std::string_view kInstalledCharacterMessage = "Character imported and ready to use.";
inline constexpr std::string_view kProviderRejectedInputMessage =
    "The provider did not accept these character details. Revise them and try again.";

struct PendingDraftSummary {
  std::string character_id;
  std::string created_at;
  std::string last_public_status;
  std::optional<std::string> last_checked_at;
  bool operator==(const PendingDraftSummary&) const = default;
};

// "pending-drafts.json".
struct PendingDraftStore {
  std::uint32_t schema_version = 0;
  std::vector<PendingDraftSummary> pending;
  bool operator==(const PendingDraftStore&) const = default;
};

struct CandidateSummary {
  std::string id;
  std::string label;
  std::string image_url;  // empty when the image is not at hand, never null
  bool selected = false;
  bool operator==(const CandidateSummary&) const = default;
};

struct CharacterStatus {
  std::string character_id;
  std::string status;
  std::string message;
  std::optional<std::string> input_error;
  std::vector<CandidateSummary> candidates;
  bool reroll_available = false;
  std::optional<std::string> selected_candidate_id;
  bool ready = false;
  std::string updated_at;
  bool operator==(const CharacterStatus&) const = default;
};

struct CharacterSnapshot {
  std::string selected_character_id;
  std::vector<InstalledCharacter> installed;
  std::vector<PendingDraftSummary> pending;
  bool vault_available = false;
  std::optional<std::string> warning;
  bool operator==(const CharacterSnapshot&) const = default;
};

struct CharacterGenerationInput {
  std::optional<std::string> prompt;
  std::optional<std::vector<std::uint8_t>> reference_bytes;
  std::optional<std::string> reference_content_type;
  bool rights_confirmed = false;
  bool operator==(const CharacterGenerationInput&) const = default;
};

// Compact JSON (no whitespace), keys in declaration order, none as null.
std::string to_json(const InstallationStore& value);
std::string to_json(const InstalledCharacter& value);
std::string to_json(const CharacterLibraryStore& value);
std::string to_json(const CharacterAssets& value);
std::string to_json(const CharacterAssetLoad& value);
std::string to_json(const InstalledCharacterPreview& value);
std::string to_json(const std::vector<InstalledCharacterPreview>& value);
std::string to_json(const PendingDraftSummary& value);
std::string to_json(const PendingDraftStore& value);
std::string to_json(const CandidateSummary& value);
std::string to_json(const CharacterStatus& value);
std::string to_json(const CharacterSnapshot& value);
std::string to_json(const CharacterGenerationInput& value);

// The JSON reader's own wording of why a record did not read.
struct ModelReadError {
  std::string message;
};

// Strict readers: exactly one JSON value (whitespace around it allowed),
// unknown, repeated and missing keys rejected, integers plain unsigned numbers
// of the field's width, and each record also accepted as the array of its
// field values in declaration order.
tl::expected<InstallationStore, ModelReadError> read_installation_store(std::string_view bytes);
tl::expected<CharacterLibraryStore, ModelReadError> read_library_store(std::string_view bytes);
tl::expected<PendingDraftStore, ModelReadError> read_pending_draft_store(std::string_view bytes);

// The most bytes of `referenceBytes` a reader keeps: one more than any
// reference image may have, so that a longer array still reads as too large.
inline constexpr std::size_t kReferenceBytesKept = 8'388'609;

// A draft input from the JSON text of a command argument, read without a tree
// (an 8 MiB image is a list of eight million numbers). Every element of
// `referenceBytes` is checked, but only the first kReferenceBytesKept are kept.
support::json::ReadResult<CharacterGenerationInput> read_generation_input(std::string_view text);
// The same for the value at the cursor, which is left after it.
support::json::ReadResult<CharacterGenerationInput> read_generation_input(support::json::Cursor& in);

}  // namespace tovarindle::character::model
