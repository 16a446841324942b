/*
 * Drives the failure path of code that uses character operations, without any character work. All
 * results come from one shared helper, and the two operations that can carry a generation input
 * record it before failing, so a test can tell what reached the service.
 */
#pragma once

// A character service that answers every operation with `Character` and
// keeps the draft inputs it was handed.

#include <optional>
#include <string_view>
#include <vector>

#include "character_service/service.hpp"

namespace tovarindle::testkit {

struct RefusingCharacterService final : character_service::CharacterOperations {
  template <class T>
  using R = character_service::ServiceResult<T>;
  using Place = support::LockTicket;
  // Returns the bare error rather than a full result, so the same helper converts to each result
  // type below, whatever its value.
  static tl::unexpected<character_service::CharacterServiceError> fail() {
    return tl::unexpected(character_service::CharacterServiceError::Character);
  }
  // Has no result to fail through, so it hands out a default ticket; the operations here ignore
  // the ticket they get.
  Place reserve_operation() override { return {}; }
  R<character::model::CharacterSnapshot> get_snapshot() override { return fail(); }
  R<character::model::CharacterStatus> submit_inputs(std::string_view, character::model::CharacterGenerationInput input,
                                                     Place) override {
    submitted.push_back(std::move(input));
    return fail();
  }
  R<character::model::CharacterStatus> refresh_status(std::string_view, Place) override { return fail(); }
  R<character::model::CharacterStatus> request_reroll(std::string_view,
                                                      std::optional<character::model::CharacterGenerationInput> input,
                                                      Place) override {
    // Keeps just whether an input was present, unlike submit_inputs, which stores the input
    // itself.
    rerolls.push_back(input.has_value());
    return fail();
  }
  R<character::model::CharacterStatus> select_candidate(std::string_view, std::string_view, Place) override {
    return fail();
  }
  R<void> select_installed_character(std::string_view, Place) override { return fail(); }
  R<character::model::CharacterAssetLoad> get_selected_character_assets() override { return fail(); }
  R<std::vector<character::model::InstalledCharacterPreview>> get_installed_character_previews() override {
    return fail();
  }

  std::vector<bool> rerolls;  // whether each reroll came with an input
  std::vector<character::model::CharacterGenerationInput> submitted;
};

}  // namespace tovarindle::testkit
