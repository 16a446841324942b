/*
 * Runs the application's start-up against a fake shell and checks what it leaves behind:
 * registered state, the order of visible steps, and which failures end it or are merely reported.
 * A test builds a Startup, arranges damage, injected failures or earlier registrations, and then
 * calls start(). Afterwards it reads the journal, the state registry, the emitted events and the
 * temporary data directory. Arrangements have to come before start(), and table tests build a
 * fresh Startup per case so that no files or registrations carry over.
 */
#include "app/startup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character_service/service.hpp"
#include "testkit/refusing_character_service.hpp"
#include "commands/service.hpp"
#include "config/app_config.hpp"
#include "lifecycle/main_window.hpp"
#include "platform/controller.hpp"
#include "scheduler/service.hpp"
#include "shell/fake/fake_shell.hpp"
#include "state/app_state.hpp"
#include "testkit/report_capture.hpp"
#include "testkit/temp_dir.hpp"
#include "tray/menu.hpp"
#include "updates/controller.hpp"

namespace tovarindle::app {
namespace {

using shell::fake::FakeOp;
using shell::fake::FakeShell;
using shell::fake::FakeShellOwner;

// Records that start-up subscribed, and lets a test fail the subscription.
class RecordingSource final : public platform::SystemChangeSource {
 public:
  RecordingSource() = default;
  explicit RecordingSource(std::string failure) : failure_(std::move(failure)) {}
  // The count goes up before the failure is returned, so starts tells whether start-up reached the
  // subscription, not whether it succeeded. The callbacks are kept but not called here.
  shell::Status start(platform::SystemChangeCallbacks callbacks) override {
    ++starts;
    callbacks_ = std::move(callbacks);
    if (failure_) return shell::fail(*failure_);
    return {};
  }
  int starts = 0;

 private:
  std::optional<std::string> failure_;
  platform::SystemChangeCallbacks callbacks_;
};

// Fixture for one start-up. Member order matters: dir is ready before the constructor body derives
// the data directory from it, and fake, declared last, is destroyed first, while the platform, the
// source and the directory still exist.
struct Startup {
  explicit Startup(std::vector<std::string> args = {"/usr/bin/tovarindle_desktop"},
                   std::filesystem::path data_dir = {}) {
    shell::fake::FakeOptions options;
    options.args = std::move(args);
    options.windows = {"main"};
    // The default directory is named but not created here, so start-up has to make it; the
    // permission check in the first test depends on that.
    options.data_dir = data_dir.empty() ? dir / "share" / "tovarindle" : data_dir;
    shell::AppContext context;
    context.package.version = "0.1.5";
    context.identifier = "tovarindle";
    context.grants = config::application_grants();
    fake.emplace(FakeShell::create(context, options));
    // The lambda reads source when it is called, not now, so a test may swap in a failing source
    // between construction and start(). It captures this, so a Startup must stay where it was
    // built.
    platform.system_changes = [this] { return source; };
  }

  shell::Status start() { return (*fake)->start(application_shell_options(platform)); }
  FakeShell& shell() { return **fake; }
  std::vector<std::string> journal() { return shell().journal(); }

  testkit::TempDir dir;
  std::shared_ptr<RecordingSource> source = std::make_shared<RecordingSource>();
  StartupPlatform platform;
  std::optional<FakeShellOwner> fake;
};

// Positions of the lines in the journal, -1 when missing.
std::ptrdiff_t position(const std::vector<std::string>& journal, std::string_view line) {
  // Matches a whole line, not a part of one, and gives its first occurrence.
  auto it = std::find(journal.begin(), journal.end(), line);
  return it == journal.end() ? -1 : it - journal.begin();
}

TEST(Startup, CreatesRegistersAndShowsInOrder) {
  Startup s;
  ASSERT_TRUE(s.start()) << "setup failed";

  auto& registry = s.shell().state();
  EXPECT_TRUE(registry.contains<lifecycle::ExplicitQuitFlag>());
  // The flag must exist from start-up on, but start out unset.
  EXPECT_FALSE(registry.try_get<lifecycle::ExplicitQuitFlag>()->quitting.load());
  EXPECT_TRUE(registry.contains<tray::CheckUpdatesHook>());
  EXPECT_TRUE(registry.contains<updates::UpdateController>());
  EXPECT_TRUE(registry.contains<state::AppState>());
  EXPECT_TRUE(registry.contains<scheduler::SchedulerService>());
  EXPECT_TRUE(registry.contains<platform::ReminderPanelController>());
  EXPECT_TRUE(registry.contains<commands::CommandService>());
  EXPECT_TRUE(registry.contains<character_service::CharacterOperations>());
  EXPECT_TRUE(registry.contains<tray::TrayMenuItems>());
  EXPECT_EQ(s.source->starts, 1);

  // Accessory first, then the status-bar item, the hidden panel, and only then the main window.
  auto journal = s.journal();
  const auto accessory = position(journal, "set_accessory_policy");
  const auto tray = position(journal, "tray icon tovarindle-tray");
  const auto panel = position(journal, "create_panel reminder");
  const auto show = position(journal, "window main show");
  const auto focus = position(journal, "window main focus");
  // A missing line has position -1, which would slip through the first comparison below. Once
  // accessory is known to be 0 or more, the chain also proves the later lines present: with
  // accessory at 0, a missing tray line fails as 0 < -1.
  ASSERT_GE(accessory, 0);
  EXPECT_LT(accessory, tray);
  EXPECT_LT(tray, panel);
  EXPECT_LT(panel, show);
  EXPECT_LT(show, focus);

  // The first reconciliation publishes the dashboard to the main window.
  EXPECT_TRUE(s.shell().wait_for_emit("main", "dashboard-changed"));
  // Start-up creates the reminder panel ahead of time but must leave it hidden.
  EXPECT_FALSE(s.shell().window("reminder")->is_visible());

  // A data directory created by start-up is private.
  struct stat st {};
  ASSERT_EQ(::stat((s.dir / "share" / "tovarindle").c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries, leaving the permissions: full
  // access for the owner and none for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The argument has to match as a whole and in the same case, but may stand at any position:
// "--autostart=1" and "--AUTOSTART" still show the window, while "-v --autostart" hides it.
TEST(Startup, LaunchModeFollowsTheExactAutostartArgument) {
  struct Case {
    std::vector<std::string> args;
    bool shown;
  };
  const std::vector<Case> cases = {
      {{"/usr/bin/tovarindle_desktop"}, true},
      {{"/usr/bin/tovarindle_desktop", "--autostart"}, false},
      {{"--autostart"}, false},  // the program path counts too
      {{"/usr/bin/tovarindle_desktop", "--autostart=1"}, true},
      {{"/usr/bin/tovarindle_desktop", "--AUTOSTART"}, true},
      {{"/usr/bin/tovarindle_desktop", "-v", "--autostart"}, false},
  };
  for (const auto& c : cases) {
    Startup s(c.args);
    ASSERT_TRUE(s.start());
    auto main = s.shell().window("main");
    EXPECT_EQ(main->is_visible(), c.shown) << c.args.back();
    // Focus follows visibility: an automatic start must neither show the window nor take the
    // focus.
    EXPECT_EQ(main->is_focused(), c.shown) << c.args.back();
    // Reminders are planned and the status-bar item exists either way.
    EXPECT_GE(position(s.journal(), "tray icon tovarindle-tray"), 0);
    EXPECT_TRUE(s.shell().wait_for_emit("main", "dashboard-changed")) << c.args.back();
  }
}

// A value of the type already in the registry: the fatal text, and nothing managed after it.
TEST(Startup, DuplicateRegistrationsEndStartUp) {
  struct Case {
    std::string expected;
    std::function<void(shell::StateRegistry&)> preregister;
  };
  // The update controller gets a null backend. Its constructor merely stores the pointer, and the
  // object is here just to occupy its type's place in the registry.
  const std::vector<Case> cases = {
      {"explicit quitting state is already managed",
       [](auto& r) { r.manage(std::make_shared<lifecycle::ExplicitQuitFlag>()); }},
      {"check updates hook is already managed",
       [](auto& r) { r.manage(std::make_shared<tray::CheckUpdatesHook>()); }},
      {"update controller is already managed",
       [](auto& r) { r.manage(std::shared_ptr<updates::UpdateController>(updates::UpdateController::create(nullptr))); }},
      {"character service is already managed",
       [](auto& r) {
         // The value is registered as the CharacterOperations interface, not as its concrete
         // class, because the registry is looked up by type and the clash must be with the type
         // start-up registers.
         r.manage(std::shared_ptr<character_service::CharacterOperations>(
             std::make_shared<testkit::RefusingCharacterService>()));
       }},
  };
  for (const auto& c : cases) {
    Startup s;
    c.preregister(s.shell().state());
    auto st = s.start();
    ASSERT_FALSE(st) << c.expected;
    // Compared in full, so the text must reach the caller with nothing added before or after it.
    EXPECT_EQ(st.error(), c.expected);
    // Later steps never ran: no status-bar item, no observers, the window stays hidden.
    EXPECT_EQ(position(s.journal(), "tray icon tovarindle-tray"), -1) << c.expected;
    // Zero shows that subscribing to system changes comes after these registrations; a failed
    // start must not leave a subscription behind.
    EXPECT_EQ(s.source->starts, 0);
    EXPECT_FALSE(s.shell().window("main")->is_visible());
  }
}

// Unlike the types in the previous test, a panel controller that is already registered does not
// end start-up.
TEST(Startup, EarlierStateOfTheIgnoredTypesStays) {
  Startup s;
  auto earlier = std::make_shared<platform::ReminderPanelController>(platform::ReminderPanelController::from_parts({}));
  s.shell().state().manage(earlier);
  ASSERT_TRUE(s.start());
  // Compares pointers: the registry must still hold the very object registered earlier, not an
  // equal replacement.
  EXPECT_EQ(s.shell().state().try_get<platform::ReminderPanelController>(), earlier);
  EXPECT_TRUE(s.shell().window("main")->is_visible());
}

TEST(Startup, PanelFailureIsReportedAndStartUpGoesOn) {
  // Declared before the fixture, so it is destroyed after it and the capture also covers whatever
  // is reported while the fixture is torn down.
  testkit::ReportCapture report;
  Startup s;
  s.shell().inject_failure(FakeOp::CreatePanel, "no compositor");
  ASSERT_TRUE(s.start());

  const auto lines = report.lines();
  // Exactly one line may carry the injected text, so the same failure reported at two levels would
  // fail here. Unrelated lines are allowed.
  ASSERT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("no compositor") != std::string::npos; }),
            1);
  EXPECT_TRUE(s.shell().window("main")->is_visible());
  // The steps after the panel still have to run, including the subscription to system changes.
  EXPECT_EQ(s.source->starts, 1);
  auto snapshot = s.shell().state().try_get<state::AppState>()->snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(snapshot->warning);
  // Besides the report, the failure is kept in the application state as its warning, under a
  // prefix naming the step.
  EXPECT_NE(snapshot->warning->find("reminder panel setup failed"), std::string::npos);
}

TEST(Startup, FatalStepsReturnTheirOwnText) {
  struct Case {
    std::string name;
    std::function<void(Startup&)> arrange;
    std::string expected_part;
  };
  // Each case breaks a different step. The expected part is searched for within the error, so a
  // step may add context around it; the launch-mode case includes that context and so pins the
  // prefix as well.
  const std::vector<Case> cases = {
      {"accessory", [](Startup& s) { s.shell().inject_failure(FakeOp::SetAccessoryPolicy, "no loop"); }, "no loop"},
      {"data dir", [](Startup& s) { s.shell().inject_failure(FakeOp::AppDataDir, "no home"); }, "no home"},
      {"tray", [](Startup& s) { s.shell().inject_failure(FakeOp::TrayCreateIcon, "no icon"); }, "no icon"},
      {"observers", [](Startup& s) { s.source = std::make_shared<RecordingSource>("no bus"); }, "no bus"},
      {"launch mode", [](Startup& s) { s.shell().inject_failure(FakeOp::WindowShow, "gone", {"main", ""}); },
       "failed to show main window: gone"},
  };
  for (const auto& c : cases) {
    Startup s;
    c.arrange(s);
    auto st = s.start();
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().find(c.expected_part), std::string::npos) << c.name << ": " << st.error();
  }
}

// Only library.json is written beforehand, so the three stores found afterwards were created by
// start-up itself before it failed on the library. The failure must not remove them.
TEST(Startup, DamagedLibraryEndsStartUpAndKeepsTheStores) {
  Startup s;
  const auto data = s.dir / "share" / "tovarindle";
  s.dir.write("share/tovarindle/characters/library.json", "{not json");
  auto st = s.start();
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().empty());
  EXPECT_TRUE(std::filesystem::exists(data / "settings.json"));
  EXPECT_TRUE(std::filesystem::exists(data / "logs.json"));
  EXPECT_TRUE(std::filesystem::exists(data / "scheduler.json"));
  EXPECT_FALSE(s.shell().window("main")->is_visible());
}

// Damaged character-service state costs the custom characters only: the app starts and
// says so once; the Character view still gets the library (the built-in characters, the
// selection) with that reason as its warning, and choosing a character works and is
// announced; every draft command answers the general character error, and the damaged
// file is left for a later start.
TEST(Startup, DamagedCharacterServiceStateStartsWithoutCustomCharacters) {
  struct Case {
    const char* name;
    std::string file;  // below the data folder's "characters"
    std::string bytes;
    std::string reason;  // on standard error, <file> standing for the file's path
  };
  const std::vector<Case> cases{
      {"a damaged import journal", "import-completions.json", "{damaged",
       "failed to recover <file>: no copy of the store can be used: <file> is not a valid store"},
      {"a staging folder that is a file", ".import-staging", "not a folder", "failed to prepare <file>: it is not a folder"},
  };
  // The user sees this general text, while the detailed reason with the file's path goes to
  // standard error.
  const std::string expected_warning =
      std::string(kCustomCharactersUnavailable) + ": the character operation could not be completed";
  for (const auto& c : cases) {
    Startup s;
    const std::string damaged = "share/tovarindle/characters/" + c.file;
    s.dir.write(damaged, c.bytes);
    // Held in an optional so that the capture can end before the commands below run. The fixture
    // already exists, so the lines come from start() onwards.
    std::optional<testkit::ReportCapture> stderr_lines(std::in_place);
    ASSERT_TRUE(s.start()) << c.name;
    std::string reason = c.reason;
    for (std::size_t at; (at = reason.find("<file>")) != std::string::npos;)
      reason.replace(at, 6, (s.dir / damaged).string());
    // Comparing the whole list proves that the reason is reported once and that nothing else is.
    EXPECT_EQ(stderr_lines->lines(), std::vector<std::string>{reason}) << c.name;
    stderr_lines.reset();
    EXPECT_TRUE(s.shell().window("main")->is_visible()) << c.name;

    auto dashboard = s.shell().state().try_get<state::AppState>()->snapshot();
    ASSERT_TRUE(dashboard && dashboard->warning) << c.name;
    EXPECT_EQ(*dashboard->warning, expected_warning) << c.name;

    // A rejected command yields an empty value instead of making std::get throw, so the comparison
    // below fails with the case's name.
    const auto snapshot = [&] {
      auto answer = s.shell().invoke("main", "get_character_snapshot");
      return std::holds_alternative<shell::Resolved>(answer) ? std::get<shell::Resolved>(answer).value : shell::Json();
    };
    // The whole object is compared: a built-in character stays selected, no custom ones are
    // listed, and the reason for that is carried in the warning.
    EXPECT_EQ(snapshot(), (shell::Json{{"selectedCharacterId", "tovarindle-athlete-one"},
                                       {"installed", shell::Json::array()},
                                       {"pending", shell::Json::array()},
                                       {"vaultAvailable", false},
                                       {"warning", expected_warning}}))
        << c.name;

    // Drops what start-up emitted, so that the events read below come from the selection or from a
    // late dashboard publication.
    s.shell().clear_emits();
    EXPECT_TRUE(std::holds_alternative<shell::Resolved>(
        s.shell().invoke("main", "select_installed_character", {{"characterId", "tovarindle-athlete-two"}})))
        << c.name;
    // The first dashboard publication may come meanwhile, from the runtime.
    std::vector<std::string> character_events = s.shell().emitted_events("main");
    // Removes the one event whose timing is not fixed; what remains must be a single library
    // announcement.
    std::erase(character_events, "dashboard-changed");
    EXPECT_EQ(character_events, (std::vector<std::string>{"character-library-changed"})) << c.name;
    EXPECT_EQ(snapshot().value("selectedCharacterId", ""), "tovarindle-athlete-two") << c.name;
    EXPECT_TRUE(std::holds_alternative<shell::Resolved>(s.shell().invoke("main", "get_selected_character_assets")))
        << c.name;

    // One well-formed id serves as both character and candidate. The commands get complete
    // arguments, so the expected refusal is the general character error and not a complaint about
    // the input.
    const std::string id = "5b0c2a8e-3f47-4c1d-9e26-7a8b9c0d1e2f";
    const std::vector<std::pair<std::string, shell::Json>> drafts = {
        {"refresh_character_status", {{"characterId", id}}},
        {"submit_character_inputs",
         {{"characterId", id}, {"input", {{"prompt", "a fox"}, {"rightsConfirmed", true}}}}},
        {"request_character_reroll", {{"characterId", id}}},
        {"select_character_candidate", {{"characterId", id}, {"candidateId", id}}},
    };
    for (const auto& [command, args] : drafts) {
      auto answer = s.shell().invoke("main", command, args);
      ASSERT_TRUE(std::holds_alternative<shell::Rejected>(answer)) << c.name << ": " << command;
      const auto& rejected = std::get<shell::Rejected>(answer);
      // Code and message are both compared with what the command layer's own mapping gives, so the
      // test follows a change of that text.
      EXPECT_EQ((commands::CommandError{rejected.code, rejected.message}),
                commands::map_character_service_error(character_service::CharacterServiceError::Character))
          << c.name << ": " << command;
    }
    // Read after the draft commands, so it covers them as well as start-up: neither may repair or
    // rewrite the file.
    EXPECT_EQ(s.dir.read(damaged), c.bytes) << c.name;
  }
}

// A start that cannot read a store says why, naming the file and its cause once.
TEST(Startup, AnUnreadableStoreEndsStartUpNamingItsCauseOnce) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const std::filesystem::path&)> damage;
    std::string step;   // before the file's path
    std::string cause;  // after it
  };
  // A folder can be opened but not read, so its step is "read" with the system's cause. A link to
  // a missing file is refused at "open" as not being a regular file.
  const std::vector<Case> cases{
      {"a folder in place of settings.json", "settings.json",
       [](const std::filesystem::path& p) { std::filesystem::create_directories(p); }, "read ",
       ": Is a directory (os error 21)"},
      {"a folder in place of scheduler.json", "scheduler.json",
       [](const std::filesystem::path& p) { std::filesystem::create_directories(p); }, "read ",
       ": Is a directory (os error 21)"},
      {"a dangling link in place of settings.json", "settings.json",
       [](const std::filesystem::path& p) { std::filesystem::create_symlink(p.parent_path() / "gone.json", p); },
       "open ", ": not a regular file"},
      {"a dangling link in place of logs.json", "logs.json",
       [](const std::filesystem::path& p) { std::filesystem::create_symlink(p.parent_path() / "gone.json", p); },
       "open ", ": not a regular file"},
  };
  for (const auto& c : cases) {
    Startup s;
    const auto data = s.dir / "share" / "tovarindle";
    // The parent must exist first, because create_symlink does not create missing folders.
    std::filesystem::create_directories(data);
    c.damage(data / c.file);
    auto st = s.start();
    ASSERT_FALSE(st) << c.name;
    // Equality, not a search, is what proves the path and cause appear once. For the first case
    // the text is "failed to load application state: repository I/O failed: read
    // <data>/settings.json: Is a directory (os error 21)".
    EXPECT_EQ(st.error(), "failed to load application state: repository I/O failed: " + c.step +
                              (data / c.file).string() + c.cause)
        << c.name;
  }
}

TEST(Startup, DataDirectoryThatIsAFileIsFatal) {
  Startup s;
  // The file takes the very path where start-up expects its data directory.
  s.dir.write("share/tovarindle", "a file");
  auto st = s.start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("not a directory"), std::string::npos) << st.error();
}

TEST(Startup, CloseOfMainHidesAndSecondLaunchShows) {
  // An automatic start leaves the window hidden, so a later change in visibility must come from
  // the second launches.
  Startup s({"/usr/bin/tovarindle_desktop", "--autostart"});
  ASSERT_TRUE(s.start());
  auto main = s.shell().window("main");
  EXPECT_FALSE(main->is_visible());

  // A second launch that carries the autostart argument must not bring up the hidden window.
  s.shell().second_launch({"/usr/bin/tovarindle_desktop", "--autostart"});
  s.shell().drain_main();
  EXPECT_FALSE(main->is_visible());

  s.shell().second_launch({"/usr/bin/tovarindle_desktop"});
  // Showing may take several rounds, so main-thread work is drained repeatedly, for at most 200
  // rounds of 10 ms, about 2 seconds. The loop stops once the window is visible, and the check
  // after it reports a timeout.
  for (int i = 0; i < 200 && !main->is_visible(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s.shell().drain_main();
  }
  EXPECT_TRUE(main->is_visible());

  // The same window handle is queried after the close request: closing hides the main window and
  // leaves it usable.
  EXPECT_TRUE(s.shell().close_request("main"));
  EXPECT_FALSE(main->is_visible());
}

TEST(Startup, PagesReachTheCommandsOnceSetUp) {
  Startup s;
  ASSERT_TRUE(s.start());
  // A resolved answer shows that the command service is reachable from the page once start() has
  // returned.
  auto answer = s.shell().invoke("main", "get_dashboard_snapshot");
  ASSERT_TRUE(std::holds_alternative<shell::Resolved>(answer));
  EXPECT_TRUE(std::get<shell::Resolved>(answer).value.contains("settings"));
}

// The publisher start-up builds reaches both the main window and the status-bar menu.
TEST(Startup, PublishedDashboardRetextsTheMenuAndReachesTheMainWindow) {
  Startup s;
  ASSERT_TRUE(s.start());
  // The first publication comes from the runtime. Waiting for it keeps it from arriving after the
  // command's own and being taken for the last event below.
  ASSERT_TRUE(s.shell().wait_for_emit("main", "dashboard-changed"));
  EXPECT_EQ(s.shell().tray_item("count")->text(), "0 snacks today");

  auto answer = s.shell().invoke("main", "log_manual_squats");
  ASSERT_TRUE(std::holds_alternative<shell::Resolved>(answer));
  // Read right after the command answers, without waiting, so the menu text must be updated by
  // then. One entry also switches the wording from "snacks" to "snack".
  EXPECT_EQ(s.shell().tray_item("count")->text(), "1 snack today");
  auto emits = s.shell().emitted("main");
  ASSERT_FALSE(emits.empty());
  EXPECT_EQ(emits.back().event, "dashboard-changed");
  // The data directory began empty, so the published dashboard holds just the entry logged above.
  EXPECT_EQ(emits.back().payload.at("logs").size(), 1u);
  // Only the main window hears of the dashboard.
  EXPECT_TRUE(s.shell().emitted("reminder").empty());
}

}  // namespace
}  // namespace tovarindle::app
