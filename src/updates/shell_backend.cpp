/*
 * Connects the update controller to the shell. A check wraps the release the shell found, and a
 * hidden reminder may free deferred work, which runs on the runtime and reports a failed install
 * back through report_updater_warning.
 */
#include "updates/shell_backend.hpp"

#include "state/app_state.hpp"
#include "support/report.hpp"

namespace tovarindle::updates {

ShellInstallableUpdate::ShellInstallableUpdate(std::shared_ptr<shell::InstallableRelease> release)
    : release_(std::move(release)) {
  // Read through release_, because the parameter has already been moved from.
  const shell::ReleaseInfo& info = release_->info();
  info_ = UpdateInfo{info.version, info.body, info.date};
}

UpdateResult<std::shared_ptr<InstallableUpdate>> ShellUpdateBackend::check() {
  auto found = app_->updater().check();
  if (!found) return tl::unexpected(found.error());
  // A null release is a successful answer and is returned before wrapping, since the wrapper's
  // constructor dereferences its release.
  if (!*found) return std::shared_ptr<InstallableUpdate>();
  return std::shared_ptr<InstallableUpdate>(std::make_shared<ShellInstallableUpdate>(std::move(*found)));
}

UpdateResult<> ShellUpdateBackend::emit_update_available(const UpdateInfo& info) {
  return app_->emit_to(shell::kMainWindowLabel, kUpdateAvailableEvent, to_json(info));
}

void report_updater_warning(shell::Application& app, const std::string& text) {
  if (auto state = app.state().try_get<state::AppState>()) {
    if (auto recorded = state->record_application_warning(text); !recorded) {
      support::report("failed to record updater warning: ", recorded.error());
    }
  }
  if (auto emitted = app.emit_to(shell::kMainWindowLabel, shell::kApplicationWarningEvent, shell::Json(text));
      !emitted) {
    support::report("failed to emit updater warning: ", emitted.error());
  }
}

void ShellReminderUpdateNotifier::reminder_hidden(const support::Uuid& reminder_id) {
  auto work = controller_->reminder_hidden(reminder_id);
  if (!work) return;
  // The task owns copies of both handles, so it does not depend on this notifier staying alive,
  // and the caller does not wait for the install.
  app_->runtime().spawn([app = app_, controller = controller_, work = std::move(*work)] {
    controller->run_reserved_work(work, [&](const std::string& text) { report_updater_warning(*app, text); });
  });
}

}  // namespace tovarindle::updates
