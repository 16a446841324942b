#pragma once

// The update controller bound to the shell: the shell's updater service, the
// "update-available" event, the restart, and the panel's reports of reminders
// shown and hidden.

#include <memory>
#include <string>

#include "platform/ports.hpp"
#include "shell/api/application.hpp"
#include "updates/controller.hpp"

namespace tovarindle::updates {

inline constexpr std::string_view kUpdateAvailableEvent = "update-available";

class ShellInstallableUpdate final : public InstallableUpdate {
 public:
  explicit ShellInstallableUpdate(std::shared_ptr<shell::InstallableRelease> release);
  UpdateInfo info() const override { return info_; }
  UpdateResult<> download_and_install() override { return release_->download_and_install(); }

 private:
  std::shared_ptr<shell::InstallableRelease> release_;
  UpdateInfo info_;
};

class ShellUpdateBackend final : public UpdateBackend {
 public:
  explicit ShellUpdateBackend(shell::AppHandle app) : app_(std::move(app)) {}
  UpdateResult<std::shared_ptr<InstallableUpdate>> check() override;
  // To the main window only.
  UpdateResult<> emit_update_available(const UpdateInfo& info) override;
  void request_restart() override { app_->request_restart(); }

 private:
  shell::AppHandle app_;
};

// Records the text as an application warning (when the AppState is managed)
// and emits it to the main window; failures of either go to standard error.
void report_updater_warning(shell::Application& app, const std::string& text);

class ShellReminderUpdateNotifier final : public platform::ReminderUpdateNotifier {
 public:
  ShellReminderUpdateNotifier(shell::AppHandle app, std::shared_ptr<UpdateController> controller)
      : app_(std::move(app)), controller_(std::move(controller)) {}
  void reminder_shown(const support::Uuid& reminder_id) override { controller_->reminder_shown(reminder_id); }
  // Work handed out runs as a detached task on the runtime.
  void reminder_hidden(const support::Uuid& reminder_id) override;

 private:
  shell::AppHandle app_;
  std::shared_ptr<UpdateController> controller_;
};

}  // namespace tovarindle::updates
