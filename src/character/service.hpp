#pragma once

// The character service as the commands see it: the custom-character workflow
// and the library-backed reads and selection. LocalCharacterService is the
// version without the remote workflow: the draft operations and the snapshot
// answer `Character`, the library operations go to the CharacterLibrary.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "character/library.hpp"
#include "character/model.hpp"
#include "support/runtime.hpp"

namespace tovarindle::character::service {

enum class CharacterServiceError : std::uint8_t {
  Validation,
  InvalidPrompt,
  UnsafeRequest,
  InvalidReference,
  ReferenceTooLarge,
  UnsupportedReferenceFormat,
  InvalidReferenceDimensions,
  InputsLocked,
  Vault,
  Network,
  Package,
  NotReady,
  Character,
};

// The variant's name, e.g. "ReferenceTooLarge".
std::string_view debug_name(CharacterServiceError error);
// The service's own sentence, e.g. "the reference image is too large".
std::string_view display_text(CharacterServiceError error);

template <class T>
using ServiceResult = tl::expected<T, CharacterServiceError>;

class CharacterService {
 public:
  virtual ~CharacterService() = default;

  // Blocking operations run on the runtime's pool, never on the main thread.
  virtual ServiceResult<model::CharacterSnapshot> get_snapshot() = 0;
  virtual ServiceResult<model::CharacterStatus> submit_inputs(std::string_view character_id,
                                                              model::CharacterGenerationInput input) = 0;
  virtual ServiceResult<model::CharacterStatus> refresh_status(std::string_view character_id) = 0;
  virtual ServiceResult<model::CharacterStatus> request_reroll(
      std::string_view character_id, std::optional<model::CharacterGenerationInput> input) = 0;
  virtual ServiceResult<model::CharacterStatus> select_candidate(std::string_view character_id,
                                                                 std::string_view candidate_id) = 0;
  // Takes the operation lock around the library's selection.
  virtual ServiceResult<void> select_installed_character(std::string_view character_id) = 0;

  // Run at once on the caller's thread, without the operation lock.
  virtual ServiceResult<model::CharacterAssetLoad> get_selected_character_assets() = 0;
  virtual ServiceResult<std::vector<model::InstalledCharacterPreview>> get_installed_character_previews() = 0;
};

class LocalCharacterService final : public CharacterService {
 public:
  explicit LocalCharacterService(std::shared_ptr<library::CharacterLibrary> library) : library_(std::move(library)) {}

  ServiceResult<model::CharacterSnapshot> get_snapshot() override;
  ServiceResult<model::CharacterStatus> submit_inputs(std::string_view character_id,
                                                      model::CharacterGenerationInput input) override;
  ServiceResult<model::CharacterStatus> refresh_status(std::string_view character_id) override;
  ServiceResult<model::CharacterStatus> request_reroll(std::string_view character_id,
                                                       std::optional<model::CharacterGenerationInput> input) override;
  ServiceResult<model::CharacterStatus> select_candidate(std::string_view character_id,
                                                         std::string_view candidate_id) override;
  ServiceResult<void> select_installed_character(std::string_view character_id) override;
  ServiceResult<model::CharacterAssetLoad> get_selected_character_assets() override;
  ServiceResult<std::vector<model::InstalledCharacterPreview>> get_installed_character_previews() override;

 private:
  std::shared_ptr<library::CharacterLibrary> library_;
  // Serialises selections with the remote work a full service would run.
  support::FairMutex operation_lock_;
};

}  // namespace tovarindle::character::service
