#pragma once

// The bodies of the update, character and window commands. None takes the
// command service's mutation lock.

#include <optional>
#include <string>
#include <vector>

#include "character/model.hpp"
#include "character/service.hpp"
#include "commands/command_error.hpp"
#include "shell/api/application.hpp"
#include "updates/controller.hpp"

namespace tovarindle::commands {

inline constexpr std::string_view kCharacterLibraryChangedEvent = "character-library-changed";
inline constexpr std::string_view kCharacterStateChangedEvent = "character-state-changed";

// "character-library-changed" when the selection or the installed list
// differs, then "character-state-changed" when the pending drafts' ids differ;
// both to every page. Emit failures are ignored.
void emit_character_snapshot_changes(shell::Application& app, const character::model::CharacterSnapshot& before,
                                     const character::model::CharacterSnapshot& after);
// Compares a fresh snapshot with `before`; nothing when either is missing.
void emit_character_changes_since(const std::optional<character::model::CharacterSnapshot>& before,
                                  shell::Application& app, character::service::CharacterService& service);

std::optional<updates::AvailableUpdateSnapshot> get_available_update(updates::UpdateController& controller);
CommandResult<> check_for_updates(updates::UpdateController& controller, bool manual);
CommandResult<updates::InstallDisposition> install_update(updates::UpdateController& controller,
                                                          const std::string& version);

CommandResult<character::model::CharacterAssetLoad> get_selected_character_assets(
    character::service::CharacterService& service);
CommandResult<std::vector<character::model::InstalledCharacterPreview>> get_installed_character_previews(
    character::service::CharacterService& service);
CommandResult<> select_installed_character(shell::Application& app, character::service::CharacterService& service,
                                           const std::string& character_id);

CommandResult<character::model::CharacterSnapshot> get_character_snapshot(
    character::service::CharacterService& service);
CommandResult<character::model::CharacterStatus> submit_character_inputs(
    shell::Application& app, character::service::CharacterService& service, const std::string& character_id,
    character::model::CharacterGenerationInput input);
CommandResult<character::model::CharacterStatus> refresh_character_status(
    shell::Application& app, character::service::CharacterService& service, const std::string& character_id);
CommandResult<character::model::CharacterStatus> request_character_reroll(
    character::service::CharacterService& service, const std::string& character_id,
    std::optional<character::model::CharacterGenerationInput> input);
CommandResult<character::model::CharacterStatus> select_character_candidate(
    character::service::CharacterService& service, const std::string& character_id,
    const std::string& candidate_id);

CommandResult<> show_main_window(shell::Application& app);
CommandResult<> hide_main_window(shell::Application& app);
CommandResult<> quit_app(shell::Application& app);

}  // namespace tovarindle::commands
