#pragma once

// The bodies of the update, character and window commands. None takes the
// command service's mutation lock.

#include <optional>
#include <string>
#include <vector>

#include "character/model.hpp"
#include "character_service/service.hpp"
#include "support/ticket_lock.hpp"
#include "commands/command_error.hpp"
#include "shell/api/application.hpp"
#include "updates/controller.hpp"

namespace tovarindle::commands {

inline constexpr std::string_view kCharacterLibraryChangedEvent = "character-library-changed";
inline constexpr std::string_view kCharacterStateChangedEvent = "character-state-changed";

using CharacterOperations = character_service::CharacterOperations;
using support::LockTicket;

// "character-library-changed" when the selection or the installed list
// differs, then "character-state-changed" when the pending drafts' ids differ;
// both to every page. Emit failures are ignored.
void emit_character_snapshot_changes(shell::Application& app, const character::model::CharacterSnapshot& before,
                                     const character::model::CharacterSnapshot& after);
// Compares a fresh snapshot with `before`; nothing when either is missing.
void emit_character_changes_since(const std::optional<character::model::CharacterSnapshot>& before,
                                  shell::Application& app, CharacterOperations& service);

std::optional<updates::AvailableUpdateSnapshot> get_available_update(updates::UpdateController& controller);
CommandResult<> check_for_updates(updates::UpdateController& controller, bool manual);
CommandResult<updates::InstallDisposition> install_update(updates::UpdateController& controller,
                                                          const std::string& version);

CommandResult<character::model::CharacterAssetLoad> get_selected_character_assets(
    CharacterOperations& service);
CommandResult<std::vector<character::model::InstalledCharacterPreview>> get_installed_character_previews(
    CharacterOperations& service);
// The commands that reach the remote service or the selection take `place`,
// their place in the operation lock's queue taken as the call arrived.
CommandResult<> select_installed_character(shell::Application& app, CharacterOperations& service,
                                           const std::string& character_id, LockTicket place = {});

CommandResult<character::model::CharacterSnapshot> get_character_snapshot(
    CharacterOperations& service);
CommandResult<character::model::CharacterStatus> submit_character_inputs(
    shell::Application& app, CharacterOperations& service, const std::string& character_id,
    character::model::CharacterGenerationInput input, LockTicket place = {});
CommandResult<character::model::CharacterStatus> refresh_character_status(
    shell::Application& app, CharacterOperations& service, const std::string& character_id,
    LockTicket place = {});
CommandResult<character::model::CharacterStatus> request_character_reroll(
    CharacterOperations& service, const std::string& character_id,
    std::optional<character::model::CharacterGenerationInput> input, LockTicket place = {});
CommandResult<character::model::CharacterStatus> select_character_candidate(
    CharacterOperations& service, const std::string& character_id,
    const std::string& candidate_id, LockTicket place = {});

#if TOVARINDLE_TEST_AUTOMATION
// Test-automation builds only: CharacterService::adopt_draft, then the
// change announced ("character-state-changed").
CommandResult<> adopt_character_draft(shell::Application& app, CharacterOperations& service,
                                      const std::string& character_id, const std::string& token,
                                      const std::string& expires_at, const std::string& created_at);
#endif

CommandResult<> show_main_window(shell::Application& app);
CommandResult<> hide_main_window(shell::Application& app);
CommandResult<> quit_app(shell::Application& app);

}  // namespace tovarindle::commands
