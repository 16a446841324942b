/*
 * Hands each update, character and window command to the update controller, the character service
 * or the lifecycle helpers, and turns a failure into a coded command error. Commands that announce
 * character changes read one snapshot before the service call and one after it, and the difference
 * decides which events go out before the result is returned. A `before` read any later would hide
 * the change. No state is kept here between calls.
 */
#include "commands/app_commands.hpp"

#include "lifecycle/main_window.hpp"

namespace tovarindle::commands {

namespace {
using character::model::CharacterSnapshot;
using CharacterService = CharacterOperations;

// Takes the result by value so that a success can be moved out. The void case needs its own branch
// because it has no value to hand on.
template <class T>
CommandResult<T> mapped(character_service::ServiceResult<T> result) {
  if (!result) return tl::unexpected(map_character_service_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// A failed read becomes nullopt rather than an error, so the command still runs and only its
// events are lost.
std::optional<CharacterSnapshot> earlier_snapshot(CharacterService& service) {
  auto snapshot = service.get_snapshot();
  if (!snapshot) return std::nullopt;
  return std::move(*snapshot);
}

// Keeps the order of the pending list, so a reordering counts as a change too: ids a, b differ
// from b, a. A draft that changes under the same id does not.
std::vector<std::string> pending_ids(const CharacterSnapshot& snapshot) {
  std::vector<std::string> ids;
  for (const auto& draft : snapshot.pending) ids.push_back(draft.character_id);
  return ids;
}
}  // namespace

void emit_character_snapshot_changes(shell::Application& app, const CharacterSnapshot& before,
                                     const CharacterSnapshot& after) {
  // One call can pass both tests: a draft leaving the pending list while a character joins the
  // installed ones sends both events. The payload is null, so a page has to fetch the new state
  // itself.
  if (before.selected_character_id != after.selected_character_id || before.installed != after.installed) {
    (void)app.emit_all(kCharacterLibraryChangedEvent, shell::Json(nullptr));
  }
  if (pending_ids(before) != pending_ids(after)) {
    (void)app.emit_all(kCharacterStateChangedEvent, shell::Json(nullptr));
  }
}

void emit_character_changes_since(const std::optional<CharacterSnapshot>& before, shell::Application& app,
                                  CharacterService& service) {
  auto after = service.get_snapshot();
  // A failed second read ends here as well, without touching the result the command is about to
  // return.
  if (!before || !after) return;
  emit_character_snapshot_changes(app, *before, *after);
}

std::optional<updates::AvailableUpdateSnapshot> get_available_update(updates::UpdateController& controller) {
  return controller.get_available_update();
}

CommandResult<> check_for_updates(updates::UpdateController& controller, bool manual) {
  // The controller's own error text is passed on as the message; `update` is the code for a failed
  // check and a failed install alike.
  if (auto checked = controller.check(manual); !checked) return command_error("update", checked.error());
  return {};
}

CommandResult<updates::InstallDisposition> install_update(updates::UpdateController& controller,
                                                          const std::string& version) {
  auto installed = controller.install(version);
  if (!installed) return command_error("update", installed.error());
  return *installed;
}

CommandResult<character::model::CharacterAssetLoad> get_selected_character_assets(CharacterService& service) {
  return mapped(service.get_selected_character_assets());
}

CommandResult<std::vector<character::model::InstalledCharacterPreview>> get_installed_character_previews(
    CharacterService& service) {
  return mapped(service.get_installed_character_previews());
}

// The service's result is held until the events are out and mapped only then, so a change is
// announced even if the service made it and still reported a failure. The same order is used for
// submitting, refreshing and adopting.
CommandResult<> select_installed_character(shell::Application& app, CharacterService& service,
                                           const std::string& character_id, LockTicket place) {
  auto before = earlier_snapshot(service);
  auto selected = service.select_installed_character(character_id, std::move(place));
  emit_character_changes_since(before, app, service);
  return mapped(std::move(selected));
}

CommandResult<CharacterSnapshot> get_character_snapshot(CharacterService& service) {
  return mapped(service.get_snapshot());
}

CommandResult<character::model::CharacterStatus> submit_character_inputs(
    shell::Application& app, CharacterService& service, const std::string& character_id,
    character::model::CharacterGenerationInput input, LockTicket place) {
  auto before = earlier_snapshot(service);
  auto status = service.submit_inputs(character_id, std::move(input), std::move(place));
  emit_character_changes_since(before, app, service);
  return mapped(std::move(status));
}

CommandResult<character::model::CharacterStatus> refresh_character_status(shell::Application& app,
                                                                           CharacterService& service,
                                                                           const std::string& character_id,
                                                                           LockTicket place) {
  auto before = earlier_snapshot(service);
  auto status = service.refresh_status(character_id, std::move(place));
  emit_character_changes_since(before, app, service);
  return mapped(std::move(status));
}

// Takes no application and compares no snapshots, so no event is sent from here; the caller learns
// the outcome from the returned status. The same holds for selecting a candidate.
CommandResult<character::model::CharacterStatus> request_character_reroll(
    CharacterService& service, const std::string& character_id,
    std::optional<character::model::CharacterGenerationInput> input, LockTicket place) {
  return mapped(service.request_reroll(character_id, std::move(input), std::move(place)));
}

CommandResult<character::model::CharacterStatus> select_character_candidate(CharacterService& service,
                                                                             const std::string& character_id,
                                                                             const std::string& candidate_id,
                                                                             LockTicket place) {
  return mapped(service.select_candidate(character_id, candidate_id, std::move(place)));
}

#if TOVARINDLE_TEST_AUTOMATION
CommandResult<> adopt_character_draft(shell::Application& app, CharacterService& service,
                                      const std::string& character_id, const std::string& token,
                                      const std::string& expires_at, const std::string& created_at) {
  // adopt_draft is called on the concrete service, so any other implementation of the operations
  // interface ends with the general character error before a snapshot is read.
  auto* real = dynamic_cast<character_service::CharacterService*>(&service);
  if (!real) return tl::unexpected(map_character_service_error(character_service::CharacterServiceError::Character));
  auto before = earlier_snapshot(service);
  auto adopted = real->adopt_draft(character_id, token, expires_at, created_at);
  emit_character_changes_since(before, app, service);
  return mapped(std::move(adopted));
}
#endif

CommandResult<> show_main_window(shell::Application& app) {
  // `window` holds on to the lookup's result while the helper works on the bare pointer.
  auto window = lifecycle::find_main_window(app);
  if (auto shown = lifecycle::show_main_window_with(window.get()); !shown) {
    return command_error("window", "failed to show main window: " + shown.error());
  }
  return {};
}

CommandResult<> hide_main_window(shell::Application& app) {
  auto window = lifecycle::find_main_window(app);
  if (auto hidden = lifecycle::hide_main_window_with(window.get()); !hidden) {
    return command_error("window", "failed to hide main window: " + hidden.error());
  }
  return {};
}

CommandResult<> quit_app(shell::Application& app) {
  if (!lifecycle::quit_explicitly(app)) {
    return command_error("window", "failed to quit application: explicit quitting state is not managed");
  }
  return {};
}

}  // namespace tovarindle::commands
