/*
 * Answers character requests from the local library alone and supplies the texts for service
 * errors. Selection and the two asset reads are forwarded to the library, and whatever error it
 * returns is replaced by the general Character error. The snapshot and draft operations give that
 * same error at once, without looking at their arguments. Only selection takes the operation lock.
 */
#include "character/service.hpp"

#include <mutex>

namespace tovarindle::character::service {

namespace {
struct ErrorText {
  std::string_view name;
  std::string_view text;
};

// Indexed by the enum's numeric value, so rows must keep the order of CharacterServiceError.
// ReferenceTooLarge has value 4 and takes the fifth row; a new enumerator needs its row at the
// same position.
constexpr ErrorText kErrorTexts[] = {
    {"Validation", "the character request is invalid"},
    {"InvalidPrompt", "the character description is invalid"},
    {"UnsafeRequest", "the character request is not allowed"},
    {"InvalidReference", "the reference image is invalid"},
    {"ReferenceTooLarge", "the reference image is too large"},
    {"UnsupportedReferenceFormat", "the reference image format is unsupported"},
    {"InvalidReferenceDimensions", "the reference image dimensions are too large"},
    {"InputsLocked", "the character inputs can no longer be changed"},
    {"Vault", "secure character credential storage is unavailable"},
    {"Network", "the character service is temporarily unavailable"},
    {"Package", "the character package is invalid"},
    {"NotReady", "the character is not ready to import"},
    {"Character", "the character operation could not be completed"},
};

// Returns the bare unexpected value, which converts to a ServiceResult of whatever type the
// calling method declares, void included.
tl::unexpected<CharacterServiceError> general_error() {
  return tl::unexpected(CharacterServiceError::Character);
}
}  // namespace

std::string_view debug_name(CharacterServiceError error) { return kErrorTexts[static_cast<int>(error)].name; }
std::string_view display_text(CharacterServiceError error) { return kErrorTexts[static_cast<int>(error)].text; }

ServiceResult<model::CharacterSnapshot> LocalCharacterService::get_snapshot() { return general_error(); }

ServiceResult<model::CharacterStatus> LocalCharacterService::submit_inputs(std::string_view,
                                                                           model::CharacterGenerationInput) {
  return general_error();
}

ServiceResult<model::CharacterStatus> LocalCharacterService::refresh_status(std::string_view) {
  return general_error();
}

ServiceResult<model::CharacterStatus> LocalCharacterService::request_reroll(
    std::string_view, std::optional<model::CharacterGenerationInput>) {
  return general_error();
}

ServiceResult<model::CharacterStatus> LocalCharacterService::select_candidate(std::string_view, std::string_view) {
  return general_error();
}

ServiceResult<void> LocalCharacterService::select_installed_character(std::string_view character_id) {
  // Held until return, so the library's selection finishes before another one through this service
  // can begin.
  std::lock_guard lock(operation_lock_);
  if (!library_->select(character_id)) return general_error();
  return {};
}

ServiceResult<model::CharacterAssetLoad> LocalCharacterService::get_selected_character_assets() {
  auto load = library_->load_selected_assets();
  if (!load) return general_error();
  // Moves the loaded assets out of the library's result, which is a local about to be destroyed,
  // instead of copying them.
  return std::move(*load);
}

ServiceResult<std::vector<model::InstalledCharacterPreview>> LocalCharacterService::get_installed_character_previews() {
  auto previews = library_->load_installed_previews();
  if (!previews) return general_error();
  return std::move(*previews);
}

}  // namespace tovarindle::character::service
