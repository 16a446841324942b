/*
 * Builds the application's long-lived objects in dependency order and wraps that work as the setup
 * hook of the shell's options. The data directory comes first, then the state and character
 * library opened in it, then the services that share them through shared pointers. The scheduler
 * gets its outputs, and the services are registered with the shell, before the watchdog and
 * background jobs start. A failed step normally ends start-up with its error text, but a custom
 * character service that cannot open, or a panel that cannot be created, does not.
 */
#include "app/startup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "app/dashboard_sink.hpp"
#include "character/library.hpp"
#include "character_service/http_api_client.hpp"
#include "character_service/service.hpp"
#include "character_service/vault.hpp"
#include "config/app_config.hpp"
#include "commands/dispatch.hpp"
#include "commands/service.hpp"
#include "lifecycle/main_window.hpp"
#include "platform/controller.hpp"
#include "platform/panel_adapter.hpp"
#include "repository/local_repository.hpp"
#include "scheduler/clock.hpp"
#include "scheduler/service.hpp"
#include "state/app_state.hpp"
#include "support/fs.hpp"
#include "support/report.hpp"
#include "tray/menu.hpp"
#include "updates/controller.hpp"
#include "updates/shell_backend.hpp"

namespace tovarindle::app {

namespace {

using shell::fail;
using shell::Status;

// The data directory is private: created 0700; an existing one is left as it is.
Status create_data_dir(const std::filesystem::path& dir) {
  // The 0700 mode given here applies to the last component alone; missing parents come from the
  // helper. For a/b/data the helper makes a/b and mkdir makes data. A bare relative name has no
  // parent, so the helper is not called with an empty path.
  if (dir.has_parent_path()) {
    if (auto made = support::create_directories(dir.parent_path()); !made)
      return fail(support::to_error(made.error()).chain());
  }
  // Passing the mode at creation leaves no moment at which the directory exists with wider
  // permissions. EEXIST is the normal result on a second start.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("failed to create " + dir.string() + ": " + std::strerror(errno));
  std::error_code ec;
  // mkdir reports EEXIST for a plain file at that path too, so the kind is tested here. With the
  // error code overload a failed lookup yields false instead of throwing, and ends in the same
  // message.
  if (!std::filesystem::is_directory(dir, ec)) return fail(dir.string() + " is not a directory");
  return {};
}

// The client of the character service, or the error that ends start-up.
shell::Result<std::shared_ptr<character_service::CharacterApiClient>> character_client(
    const config::CharacterServiceConfig& config) {
  character_service::HttpCharacterApiClientOptions options;
#if TOVARINDLE_TEST_AUTOMATION
  // The configured ca_file reaches the client in a test automation build alone; otherwise the
  // option keeps its default, whatever the configuration holds.
  options.ca_file = config.ca_file;
#endif
  auto client = character_service::HttpCharacterApiClient::create(config.base_url, options);
  if (!client) return tl::unexpected(std::string(character_service::display_text(client.error())));
  return std::shared_ptr<character_service::CharacterApiClient>(std::move(*client));
}

// A PEM from the configuration counts in a test automation build alone, and an empty one falls
// through to the default verifier. Other builds do not read the parameter, hence maybe_unused.
std::shared_ptr<character_service::BundleVerifier> package_verifier(
    [[maybe_unused]] const config::CharacterServiceConfig& config) {
#if TOVARINDLE_TEST_AUTOMATION
  if (!config.package_key_pem.empty()) {
    return std::make_shared<character_service::ProductionBundleVerifier>(
        character_service::ProductionBundleVerifier::TestKey{std::string(config::kTestPackageKeyId),
                                                              config.package_key_pem});
  }
#endif
  return std::make_shared<character_service::ProductionBundleVerifier>();
}

}  // namespace

Status app_setup(const shell::AppHandle& app, const StartupPlatform& platform) {
  // Done before the data directory is touched, so a refusal here leaves no new files behind.
  if (auto st = app->set_accessory_policy(); !st) return st;

  const bool at_login = lifecycle::launched_at_login(app->process_args());

  auto data_dir = app->app_data_dir();
  if (!data_dir) return fail(data_dir.error());
  if (auto st = create_data_dir(*data_dir); !st) return st;

  const std::string version = app->context().package.version;

  auto clock = std::make_shared<scheduler::SystemClock>();
  // The repository works in the directory created above, so this cannot move earlier. The same
  // clock is later handed to the system observers.
  auto state = state::AppState::create(version, std::make_unique<repository::LocalRepository>(*data_dir), clock);
  if (!state) return fail(state.error().chain());

  auto library = character::library::CharacterLibrary::open(*data_dir);
  if (!library) return fail(character::library::to_error(library.error()).chain());
  // Nothing but the warning of the loaded assets is used here. A warning goes into the state and
  // start-up continues, while a failed load, or a warning that cannot be recorded, ends it.
  auto assets = (*library)->load_selected_assets();
  if (!assets) return fail(character::library::to_error(assets.error()).chain());
  if (assets->warning) {
    if (auto recorded = (*state)->record_application_warning(*assets->warning); !recorded)
      return fail(recorded.error().chain());
  }

  const auto character_config = config::character_service_config();
  auto client = character_client(character_config);
  if (!client) return fail(client.error());
  auto vault = std::make_shared<character_service::SessionCharacterCredentialVault>();
  auto verifier = package_verifier(character_config);
  auto opened = character_service::CharacterService::open(*data_dir, *client, vault, *library, verifier);
  // Both branches below leave this non-null, so the registration and the resume monitor further
  // down use it without a check.
  std::shared_ptr<character_service::CharacterService> characters;
  if (opened) {
    characters = std::move(*opened);
  } else {
    // The service's own files could not be recovered: everything but custom
    // characters still works, and the files stay for a later start.
    const std::string warning = std::string(kCustomCharactersUnavailable) + ": " +
                                std::string(character_service::display_text(opened.error()));
    characters = character_service::CharacterService::degraded(*library, warning);
    if (auto recorded = (*state)->record_application_warning(warning); !recorded)
      return fail(recorded.error().chain());
  }

  auto publisher = create_shell_dashboard_publisher(
      app, *state, [](const shell::AppHandle& shell_app, const domain::DashboardSnapshot& snapshot) {
        // The callback reports success as nullopt and failure as text, whereas a Status is true on
        // success, so the result is turned round here.
        auto st = tray::refresh(*shell_app, snapshot);
        return st ? std::nullopt : std::optional<std::string>(st.error());
      });
  auto updates = updates::UpdateController::create(std::make_shared<updates::ShellUpdateBackend>(app));
  auto notifier = std::make_shared<updates::ShellReminderUpdateNotifier>(app, updates);

  auto runtime = app->runtime().shared_from_this();
  auto scheduler = scheduler::SchedulerService::create(*state, runtime);
  // The scheduler is created without its outputs. The publisher here and the presentation sink
  // below must both be set before the watchdog and the first reconciliation, which would otherwise
  // run with nowhere to deliver results.
  scheduler->set_dashboard_publisher(publisher);

  // The default adapter stands in for an unset factory, not for a factory that returns null.
  auto adapter = platform.panel_adapter ? platform.panel_adapter() : platform::default_panel_adapter();
  auto controller = std::make_shared<platform::ReminderPanelController>(
      platform::ReminderPanelController::create(app, *state, adapter, publisher, notifier));
  scheduler->set_presentation_sink(controller->presentation_sink());

  auto hooks = std::make_shared<commands::ShellCommandHooks>(app, scheduler, publisher);
  auto command_service = commands::CommandService::create(*state, hooks);

  auto& registry = app->state();
  // A false result means the registry already holds a value of that type. For some types this ends
  // start-up; for those whose result is discarded it does not.
  if (!registry.manage(std::make_shared<lifecycle::ExplicitQuitFlag>()))
    return fail("explicit quitting state is already managed");
  auto check_updates = std::make_shared<tray::CheckUpdatesHook>();
  check_updates->install(tray::check_updates_callback(app, updates));
  if (!registry.manage(check_updates)) return fail("check updates hook is already managed");
  if (!registry.manage(updates)) return fail("update controller is already managed");
  // An earlier value of these types stays; start-up goes on.
  (void)registry.manage(*state);
  (void)registry.manage(scheduler);
  (void)registry.manage(controller);
  (void)registry.manage(command_service);
  // The conversion registers the service under its interface type, CharacterOperations, and not
  // under the concrete class.
  if (!registry.manage(std::shared_ptr<character_service::CharacterOperations>(characters)))
    return fail("character service is already managed");
  if (!characters->start_resume_monitor(app)) return fail("character resume monitor already started");

  // Taken after the warnings above were recorded, so the first tray menu is built from a state
  // that already includes them.
  auto snapshot = (*state)->snapshot();
  if (!snapshot) return fail(snapshot.error().chain());
  if (auto st = tray::build(app, *snapshot); !st) return st;

  // The panel comes again with the first reminder; its warning is already recorded.
  if (auto panel = platform::create_hidden_reminder_panel(app, **state, *controller); !panel)
    support::report(panel.error());

  if (!scheduler->start_watchdog()) return fail("scheduler watchdog already started");

  if (platform.system_changes) {
    // A factory may also return null, which skips the observers without an error.
    auto source = platform.system_changes();
    if (source) {
      (void)registry.manage(source);
      if (auto st = platform::register_system_observers(app, *controller, scheduler, *source, clock); !st)
        return st;
    }
  }

  if (auto st = lifecycle::apply_launch_mode(*app, at_login); !st) return st;

  // The jobs are spawned last, when no later step can fail. Each lambda holds its own shared
  // pointer, so the object outlives this function for as long as its job needs it.
  runtime->spawn([scheduler] { scheduler->reconcile(scheduler::ReconcileReason::Startup); });
  runtime->spawn([updates] { (void)updates->check(false); });
  return {};
}

shell::ShellOptions application_shell_options(StartupPlatform platform) {
  // The command handler is built before any application handle exists, so it shares this slot with
  // the setup hook, which fills it.
  auto slot = std::make_shared<commands::ApplicationSlot>();
  shell::ShellOptions options;
  options.on_second_launch = [](shell::AppHandle app, std::vector<std::string> args, std::string cwd) {
    lifecycle::single_instance_callback(app, std::move(args), std::move(cwd));
  };
  options.autostart_args = {std::string(lifecycle::kAutostartArgument)};
  options.setup = [slot, platform = std::move(platform)](shell::AppHandle app) -> Status {
    // Bound before app_setup, so the slot already holds the handle while the services are being
    // created.
    slot->bind(app);
    return app_setup(app, platform);
  };
  options.on_window_event = [](shell::AppHandle app, shell::WindowEvent& event) {
    lifecycle::handle_window_event(app, event);
  };
  options.command_handler = commands::command_handler(slot);
  return options;
}

}  // namespace tovarindle::app
