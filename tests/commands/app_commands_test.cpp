/*
 * Runs the application's commands and checks the answers a page gets and the events that go out. A
 * test puts a backend into the fixture shell's managed state, sends a command by name with JSON
 * arguments through `invoke`, and takes the value or the error out with `resolved` or `rejected`.
 * The backend is a scripted service, the real character service over the fixture's folder, or an
 * update source with one release. A few tests call the command functions or the event sink
 * directly. State and recorded events live in the fixture, so steps that share one build on each
 * other.
 */
#include <gtest/gtest.h>

#include <future>

#include "character/library.hpp"
#include "character_service/http_api_client.hpp"
#include "character_service/resume_monitor.hpp"
#include "character_service/service.hpp"
#include "character_service/vault.hpp"
#include "commands/app_commands.hpp"
#include "commands/command_fixture.hpp"
#include "lifecycle/main_window.hpp"

namespace tovarindle::testcommands {
namespace {

using character::model::CharacterSnapshot;
using character::model::InstalledCharacter;
using character::model::PendingDraftSummary;
using character_service::CharacterServiceError;
using Place = support::LockTicket;
using shell::fake::FakeOp;

// Everything but the ids is fixed, so two snapshots made from the same arguments differ only in
// what a test changes afterwards.
CharacterSnapshot snapshot_with(std::string selected, std::vector<std::string> installed,
                                std::vector<std::string> pending) {
  CharacterSnapshot s;
  s.selected_character_id = std::move(selected);
  for (auto& id : installed) s.installed.push_back(InstalledCharacter{id, "Name", 1, "00", id + "/v1", "t"});
  for (auto& id : pending) s.pending.push_back(PendingDraftSummary{id, "t", "draft", std::nullopt});
  return s;
}

// Serves scripted snapshots; selection succeeds for the ids it knows.
struct ScriptedService final : character_service::CharacterOperations {
  template <class T>
  using R = character_service::ServiceResult<T>;
  // With `lock`, refreshes take their place there and note the order they ran in.
  Place reserve_operation() override { return lock ? lock->reserve() : Place{}; }
  // Borrowed from the test. While it is null, `reserve_operation` hands out an empty place and
  // refreshes record nothing.
  support::TicketLock* lock = nullptr;
  // Guards `refreshed`, which refreshes on different tasks append to.
  std::mutex refreshed_mutex;
  std::vector<std::string> refreshed;
  std::vector<R<CharacterSnapshot>> snapshots;  // taken in order, the last one repeats
  // Counts the calls to `get_snapshot` and keeps growing past the end of the list, so a test can
  // also read from it how often a snapshot was asked for.
  std::size_t next = 0;
  // Holds success until a test assigns an error, and is returned whatever id is asked for.
  R<void> selection;

  R<CharacterSnapshot> get_snapshot() override {
    // With one snapshot in the list, calls 0 and 1 both return it. An empty list makes `at` throw,
    // so a test must supply at least one entry before a command asks.
    auto s = snapshots.at(std::min(next, snapshots.size() - 1));
    ++next;
    return s;
  }
  R<character::model::CharacterStatus> submit_inputs(std::string_view, character::model::CharacterGenerationInput,
                                                     Place) override {
    return tl::unexpected(CharacterServiceError::InvalidPrompt);
  }
  R<character::model::CharacterStatus> refresh_status(std::string_view id, Place place) override {
    if (lock) {
      // `held` lasts to the end of this block, so the id is appended while the refresh still has
      // its turn. That makes the order of `refreshed` the order in which the lock was granted.
      auto held = lock->lock(std::move(place));
      std::lock_guard guard(refreshed_mutex);
      refreshed.emplace_back(id);
    }
    return tl::unexpected(CharacterServiceError::Network);
  }
  R<character::model::CharacterStatus> request_reroll(std::string_view,
                                                      std::optional<character::model::CharacterGenerationInput>,
                                                      Place) override {
    return tl::unexpected(CharacterServiceError::NotReady);
  }
  R<character::model::CharacterStatus> select_candidate(std::string_view, std::string_view, Place) override {
    return tl::unexpected(CharacterServiceError::Validation);
  }
  R<void> select_installed_character(std::string_view, Place) override { return selection; }
  R<character::model::CharacterAssetLoad> get_selected_character_assets() override {
    return tl::unexpected(CharacterServiceError::Character);
  }
  R<std::vector<character::model::InstalledCharacterPreview>> get_installed_character_previews() override {
    return tl::unexpected(CharacterServiceError::Character);
  }
};

// Keeps only broadcast events as the main page saw them, in the order they were emitted, so
// comparisons check the order too.
std::vector<std::string> character_events(const CommandFixture& f) {
  std::vector<std::string> names;
  for (const auto& e : f.shell->emitted("main")) {
    if (e.broadcast) names.push_back(e.event);
  }
  return names;
}

TEST(CharacterEvents, OnlyLibraryAndPendingIdChangesAreAnnounced) {
  struct Case {
    CharacterSnapshot before, after;
    std::vector<std::string> events;
  };
  // Differs from its counterpart in the first case by a pending draft's status, the vault flag and
  // the warning, with the ids unchanged; none of these may cause an event.
  CharacterSnapshot status_only = snapshot_with("a", {"x"}, {"d"});
  status_only.pending[0].last_public_status = "packaging";
  status_only.vault_available = true;
  status_only.warning = "w";
  // The id stays and only the display name differs, which does count as a library change.
  CharacterSnapshot renamed = snapshot_with("a", {"x"}, {});
  renamed.installed[0].display_name = "Other";
  // In the last case the selection moves from a to x, x becomes installed and draft d disappears:
  // the first two make one library event, the third a state event, and the library event comes
  // first.
  const std::vector<Case> cases = {
      {snapshot_with("a", {"x"}, {"d"}), status_only, {}},
      {snapshot_with("a", {}, {}), snapshot_with("a", {}, {"d"}), {"character-state-changed"}},
      {snapshot_with("a", {"x"}, {}), snapshot_with("x", {"x"}, {}), {"character-library-changed"}},
      {snapshot_with("a", {"x"}, {}), renamed, {"character-library-changed"}},
      {snapshot_with("a", {}, {"d"}), snapshot_with("x", {"x"}, {}),
       {"character-library-changed", "character-state-changed"}},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, as events from an earlier case would otherwise be counted
    // again.
    CommandFixture f;
    commands::emit_character_snapshot_changes(*f.shell, c.before, c.after);
    EXPECT_EQ(character_events(f), c.events);
  }
}

TEST(SelectInstalledCharacter, AnnouncesAChangedSelectionAndNothingElse) {
  {
    CommandFixture f;
    ScriptedService service;
    // The command takes one snapshot before the selection and one after it, so the two entries are
    // the state on either side.
    service.snapshots = {snapshot_with("a", {"x"}, {}), snapshot_with("x", {"x"}, {})};
    EXPECT_TRUE(commands::select_installed_character(*f.shell, service, "x"));
    EXPECT_EQ(character_events(f), (std::vector<std::string>{"character-library-changed"}));
  }
  {
    CommandFixture f;
    ScriptedService service;
    // The single entry serves both reads, so before and after are equal and the failed selection
    // has nothing to announce.
    service.snapshots = {snapshot_with("a", {"x"}, {})};
    service.selection = tl::unexpected(CharacterServiceError::Character);
    auto failed = commands::select_installed_character(*f.shell, service, "nobody");
    EXPECT_EQ(failed.error().code, "character");
    EXPECT_EQ(service.next, 2u);  // compared afterwards all the same
    EXPECT_TRUE(character_events(f).empty());
  }
  {
    CommandFixture f;
    ScriptedService service;
    // The first read fails and the second works. The selection still succeeds, but without an
    // earlier snapshot there is nothing to compare with, so no event goes out.
    service.snapshots = {tl::unexpected(CharacterServiceError::Vault), snapshot_with("x", {"x"}, {})};
    EXPECT_TRUE(commands::select_installed_character(*f.shell, service, "x"));
    EXPECT_TRUE(character_events(f).empty());  // no earlier snapshot
  }
}

TEST(CharacterCommands, ServiceErrorsReachThePageMapped) {
  CommandFixture f;
  auto service = std::make_shared<ScriptedService>();
  service->snapshots = {snapshot_with("a", {}, {})};
  // The explicit type argument registers the service under its interface and not as
  // `ScriptedService`; the real service is registered under the same interface further down.
  f.shell->state().manage<character_service::CharacterOperations>(service);
  struct Case {
    const char* command;
    shell::Json args;
    const char* code;
  };
  // The codes are what the page sees, not always the name of the service's error: the candidate
  // selection answers `Validation`, yet `character` is expected.
  const std::vector<Case> cases = {
      {"submit_character_inputs", {{"characterId", "d"}, {"input", {{"prompt", "a hero"}, {"referenceBytes", nullptr},
                                                                     {"referenceContentType", nullptr},
                                                                     {"rightsConfirmed", true}}}},
       "invalid_prompt"},
      {"refresh_character_status", {{"characterId", "d"}}, "network"},
      {"request_character_reroll", {{"characterId", "d"}}, "not_ready"},
      {"select_character_candidate", {{"characterId", "d"}, {"candidateId", "c"}}, "character"},
      {"get_selected_character_assets", shell::Json::object(), "character"},
      {"get_installed_character_previews", shell::Json::object(), "character"},
  };
  for (const auto& c : cases) {
    auto error = rejected(f.invoke(c.command, c.args));
    ASSERT_TRUE(error) << c.command;
    EXPECT_EQ(error->code, c.code) << c.command;
  }
  EXPECT_EQ(resolved(f.invoke("get_character_snapshot"))->at("selectedCharacterId"), "a");
}

// Two quick refreshes from one page reach the service's operation lock in the order sent,
// whichever task starts first.
TEST(CharacterCommands, QuickRefreshesTakeTheOperationLockInTheOrderSent) {
  CommandFixture f;
  auto service = std::make_shared<ScriptedService>();
  service->snapshots = {snapshot_with("a", {}, {})};
  support::TicketLock lock;
  service->lock = &lock;
  f.shell->state().manage<character_service::CharacterOperations>(service);
  const std::vector<std::string> ids = {"5b0c2a8e-3f47-4c1d-9e26-7a8b9c0d1e2f", "7d3e1f20-9a4b-4c5d-8e6f-0a1b2c3d4e5f",
                                        "0f1e2d3c-4b5a-4968-8776-655443322110"};
  std::vector<std::future<shell::Answer>> answers;
  {
    // Holding the lock while all three commands are sent keeps any refresh from running early.
    // Without it the first could be done before the second was sent, and the order would prove
    // nothing. The block must end before the answers are awaited, or the refreshes would wait for
    // the lock and the test for them.
    auto held = lock.lock({});
    f.shell->on_main([&] {
      for (const auto& id : ids) {
        // Shared with the reply callback, because the answer comes after this loop iteration has
        // ended.
        auto promise = std::make_shared<std::promise<shell::Answer>>();
        answers.push_back(promise->get_future());
        shell::Reply reply([promise](shell::Answer a) { promise->set_value(std::move(a)); });
        EXPECT_TRUE(commands::handle_command(
            f.shell.handle(), shell::Call{"refresh_character_status", "main", {{"characterId", id}}, {}}, reply));
      }
    });
  }
  // Each future is waited for before `refreshed` is compared, so no refresh is still adding to it
  // and the list can be read without the mutex.
  for (auto& answer : answers) EXPECT_EQ(rejected(answer.get())->code, "network");
  EXPECT_EQ(service->refreshed, ids);
}

// The real service over a library in the test's folder; nothing here reaches the remote service.
std::shared_ptr<character::library::CharacterLibrary> manage_real_service(CommandFixture& f) {
  auto library = character::library::CharacterLibrary::open(f.dir.path());
  EXPECT_TRUE(library);
  auto client = character_service::HttpCharacterApiClient::create("https://127.0.0.1:9");
  EXPECT_TRUE(client);
  // The `EXPECT` checks above record a failure but do not stop, and the `ASSERT` macros cannot be
  // used in a function that returns a value. Hence the null return, which callers must check.
  if (!library || !client) return nullptr;
  auto service = character_service::CharacterService::open(
      f.dir.path(), *client, std::make_shared<character_service::SessionCharacterCredentialVault>(), *library,
      std::make_shared<character_service::ProductionBundleVerifier>());
  EXPECT_TRUE(service);
  if (!service) return nullptr;
  f.shell->state().manage<character_service::CharacterOperations>(*service);
  // Handed back so a test can compare a command's effect with the library itself.
  return *library;
}

TEST(CharacterServiceCommands, ServeTheLibraryAndASelectionIsAnnouncedOnce) {
  CommandFixture f;
  auto library = manage_real_service(f);
  ASSERT_TRUE(library);

  // Asked before anything is selected, so these are the assets of the built-in character a new
  // library starts with.
  auto assets = resolved(f.invoke("get_selected_character_assets"));
  ASSERT_TRUE(assets);
  EXPECT_EQ(assets->at("assets").dump(), character::model::to_json(character::model::CharacterAssets::builtin(
                                             character::model::kAthleteOneId)));
  EXPECT_EQ(resolved(f.invoke("get_installed_character_previews")), shell::Json::array());

  // A command that has no value to return resolves to JSON null.
  EXPECT_EQ(resolved(f.invoke("select_installed_character", {{"characterId", "tovarindle-athlete-two"}})),
            shell::Json(nullptr));
  EXPECT_EQ(library->snapshot().selected_character_id, "tovarindle-athlete-two");
  EXPECT_EQ(character_events(f), (std::vector<std::string>{"character-library-changed"}));
  // Neither a failed selection nor choosing the selected one again changes anything to announce.
  EXPECT_EQ(rejected(f.invoke("select_installed_character", {{"characterId", "nobody"}}))->code, "character");
  // Selecting the same character again succeeds, but the snapshots before and after are equal. The
  // event count therefore stays at the one from the first selection.
  EXPECT_EQ(resolved(f.invoke("select_installed_character", {{"characterId", "tovarindle-athlete-two"}})),
            shell::Json(nullptr));
  EXPECT_EQ(character_events(f).size(), 1u);

  auto snapshot = resolved(f.invoke("get_character_snapshot"));
  ASSERT_TRUE(snapshot);
  // Comparing the whole text pins the key names, their order and the explicit null for `warning`.
  // `installed` is empty although a character is selected, because built-in characters are not
  // listed there.
  EXPECT_EQ(snapshot->dump(),
            R"({"selectedCharacterId":"tovarindle-athlete-two","installed":[],"pending":[],"vaultAvailable":true,"warning":null})");
}

#if TOVARINDLE_TEST_AUTOMATION
TEST(CharacterServiceCommands, TheAutomationCommandPlacesADraftAndAnnouncesIt) {
  CommandFixture f;
  ASSERT_TRUE(manage_real_service(f));
  const std::string id = "5b0c2a8e-3f47-4c1d-9e26-7a8b9c0d1e2f";
  const shell::Json args = {{"characterId", id},
                            {"capabilityToken", "tvdc_" + std::string(43, 'k')},
                            {"expiresAt", "2099-01-01T00:00:00Z"},
                            {"createdAt", "2026-01-05T09:00:00Z"}};
  EXPECT_EQ(resolved(f.invoke("test_adopt_character_draft", args)), shell::Json(nullptr));
  // The adopted draft adds a pending id and leaves the library alone, so only the state event is
  // expected.
  EXPECT_EQ(character_events(f), (std::vector<std::string>{"character-state-changed"}));
  auto snapshot = resolved(f.invoke("get_character_snapshot"));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->at("pending").at(0).at("characterId"), id);
  EXPECT_EQ(snapshot->at("pending").at(0).at("lastPublicStatus"), "draft");

  // Sending the same arguments again is refused as `Character`, since the draft is already there,
  // while the malformed id below gives `Validation`. Both compare the whole mapped error, not just
  // its code.
  EXPECT_EQ(rejected(f.invoke("test_adopt_character_draft", args)),
            commands::map_character_service_error(CharacterServiceError::Character));
  // A copy, so that the id is the only thing wrong with the request.
  shell::Json bad = args;
  bad["characterId"] = "not-a-uuid";
  EXPECT_EQ(rejected(f.invoke("test_adopt_character_draft", bad)),
            commands::map_character_service_error(CharacterServiceError::Validation));
  // Still the one event from the successful call: neither refusal announces anything.
  EXPECT_EQ(character_events(f).size(), 1u);
}
#endif

// The resume monitor's sink in the application: each call one event to every page.
TEST(CharacterServiceCommands, TheMonitorsEventsReachEveryPageWithTheirPayloads) {
  CommandFixture f;
  character_service::ShellCharacterResumeMonitorEvents events(f.shell.handle());
  const character_service::CharacterResumeEvent event{"5b0c2a8e-3f47-4c1d-9e26-7a8b9c0d1e2f", "awaitingSelection",
                                                      "Choose your character."};
  events.library_changed();
  // The same event is passed to both calls, but `character-state-changed` goes out with a null
  // payload; only `character-action-required` carries the id, status and message.
  events.state_changed(event);
  events.action_required(event);
  events.failed({event.character_id, "ready", "the character service is temporarily unavailable"});
  // Both pages must have received the same four events in the order of the calls above.
  for (const char* page : {"main", "reminder"}) {
    SCOPED_TRACE(page);
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& e : f.shell->emitted(page)) seen.emplace_back(e.event, e.payload.dump());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"character-library-changed", "null"},
                        {"character-state-changed", "null"},
                        {"character-action-required",
                         R"({"characterId":"5b0c2a8e-3f47-4c1d-9e26-7a8b9c0d1e2f","status":"awaitingSelection","message":"Choose your character."})"},
                        {"character-resume-error",
                         R"({"characterId":"5b0c2a8e-3f47-4c1d-9e26-7a8b9c0d1e2f","status":"ready","message":"the character service is temporarily unavailable"})"},
                    }));
  }
}

TEST(WindowCommands, ShowHideAndQuit) {
  CommandFixture f;
  EXPECT_EQ(resolved(f.invoke("show_main_window")), shell::Json(nullptr));
  EXPECT_EQ(f.shell->window("main")->calls(), (std::vector<std::string>{"show", "focus"}));
  EXPECT_EQ(resolved(f.invoke("hide_main_window")), shell::Json(nullptr));
  // The earlier hide succeeded, so this one fails only through the injected error, whose text must
  // end up at the tail of the message the page gets.
  f.shell->inject_failure(FakeOp::WindowHide, "stuck");
  EXPECT_EQ(*rejected(f.invoke("hide_main_window")),
            (commands::CommandError{"window", "failed to hide main window: failed to hide main window: stuck"}));
  // Comes after the other window checks because from here on the fixture has no main window to
  // show or hide.
  f.shell->remove_window("main");
  EXPECT_EQ(*rejected(f.invoke("show_main_window")),
            (commands::CommandError{"window", "failed to show main window: main window is not available"}));

  // The quit command must find this flag in the managed state and set it as well as end the
  // application with status 0; the test keeps its own pointer to look at it.
  auto flag = std::make_shared<lifecycle::ExplicitQuitFlag>();
  f.shell->state().manage(flag);
  EXPECT_EQ(resolved(f.invoke("quit_app")), shell::Json(nullptr));
  EXPECT_TRUE(flag->quitting.load());
  EXPECT_EQ(f.shell->exit_status(), 0);
}

// Offers the same release at every check and lets its installation succeed at once, so what the
// page is told depends on the controller's own state.
struct OneRelease final : updates::UpdateBackend {
  updates::UpdateResult<std::shared_ptr<updates::InstallableUpdate>> check() override { return release; }
  updates::UpdateResult<> emit_update_available(const updates::UpdateInfo&) override { return {}; }
  void request_restart() override { ++restarts; }
  struct Release final : updates::InstallableUpdate {
    updates::UpdateInfo info() const override { return {"1.3.0", std::nullopt, std::nullopt}; }
    updates::UpdateResult<> download_and_install() override { return {}; }
  };
  std::shared_ptr<updates::InstallableUpdate> release = std::make_shared<Release>();
  // Shows whether the controller asked for a restart, which the answer alone would not.
  int restarts = 0;
};

TEST(UpdateCommands, PassTheControllersAnswersThrough) {
  CommandFixture f;
  auto backend = std::make_shared<OneRelease>();
  auto controller = updates::UpdateController::create(backend);
  f.shell->state().manage(controller);
  // The order of steps matters: before any check there is no release to install, whatever version
  // is named.
  EXPECT_EQ(*rejected(f.invoke("install_update", {{"version", "1.3.0"}})),
            (commands::CommandError{"update", "no checked update is available"}));
  EXPECT_EQ(resolved(f.invoke("check_for_updates", {{"manual", true}})), shell::Json(nullptr));
  EXPECT_EQ(resolved(f.invoke("get_available_update"))->at("installStatus"), "available");
  // The page must name the version that was found. Asking for 1.2.0 while 1.3.0 is on offer is
  // refused, so a page with an old view cannot install something else unnoticed.
  EXPECT_EQ(*rejected(f.invoke("install_update", {{"version", "1.2.0"}})),
            (commands::CommandError{"update", "available update changed from 1.2.0 to 1.3.0"}));
  // With a reminder on display, the install is answered as deferred and, as the last check shows,
  // no restart is requested.
  controller->reminder_shown(Uuid::random_v4());
  EXPECT_EQ(resolved(f.invoke("install_update", {{"version", "1.3.0"}})), shell::Json("deferredUntilReminder"));
  EXPECT_EQ(backend->restarts, 0);
}

}  // namespace
}  // namespace tovarindle::testcommands
