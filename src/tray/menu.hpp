#pragma once

// The status-bar item and its menu: today's count, the schedule's state,
// open, pause or resume, check for updates, quit. The texts follow every
// published dashboard; the handlers run on the main thread and never block:
// pausing and update checks run as tasks on the runtime.
//
// The Linux indicator delivers no left click on the item; the desktop shell
// reports its middle click (secondary activation) as a left click instead,
// and the "open" item stays in the menu for the same reason.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "commands/service.hpp"
#include "domain/dashboard.hpp"
#include "scheduler/clock.hpp"
#include "shell/api/application.hpp"
#include "support/time.hpp"
#include "support/zone.hpp"
#include "updates/controller.hpp"

namespace tovarindle::tray {

inline constexpr std::string_view kTrayId = "tovarindle-tray";
inline constexpr std::string_view kCountItem = "count";
inline constexpr std::string_view kStatusItem = "status";
inline constexpr std::string_view kOpenItem = "open";
inline constexpr std::string_view kPauseResumeItem = "pause-resume";
inline constexpr std::string_view kCheckUpdatesItem = "check-updates";
inline constexpr std::string_view kQuitItem = "quit";

// The application warning of a desktop without a status-bar area (no status-notifier
// host): the item is missing, and a second launch is how the main window opens.
inline constexpr std::string_view kNoStatusAreaWarning =
    "Tovarindle found no status-bar area on this desktop, so it has no status-bar icon; reminders still "
    "appear. To open this window, start Tovarindle again from the applications menu.";

// "1 snack today" or "{n} snacks today".
std::string count_text(std::uint64_t count);
// "Resume reminders" while paused, else "Pause until tomorrow".
std::string pause_resume_text(const domain::DashboardSnapshot& snapshot);
// "Paused until tomorrow", "Next reminder{ day} at H:MM AM|PM" or
// "No reminders scheduled", with `now` and the reminder in `zone`.
std::string tray_status(const domain::DashboardSnapshot& snapshot, support::Instant now,
                        const support::TimeZone& zone);
// The same with the system clock and zone.
std::string tray_status(const domain::DashboardSnapshot& snapshot);

// The three items whose text changes.
struct TrayMenuItems {
  std::shared_ptr<shell::TrayMenuItem> count;
  std::shared_ptr<shell::TrayMenuItem> status;
  std::shared_ptr<shell::TrayMenuItem> pause_resume;
};

// The callback behind "check-updates"; replaceable while in use.
class CheckUpdatesHook {
 public:
  using Callback = std::function<void()>;
  CheckUpdatesHook() : callback_(std::make_shared<Callback>([] {})) {}
  void install(Callback callback);
  // Runs the callback outside the lock.
  void request() const;

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<Callback> callback_;
};

// Builds the item and its menu from the snapshot and manages TrayMenuItems. While the
// desktop has no status-bar area for the item, kNoStatusAreaWarning stands: recorded when
// the area is missing, withdrawn once the item registers with one (each later change is
// published to the views).
shell::Status build(const shell::AppHandle& app, const domain::DashboardSnapshot& snapshot);
// Re-texts count, status and pause-resume in that order; stops at the first failure.
shell::Status refresh(shell::Application& app, const domain::DashboardSnapshot& snapshot);
shell::Status refresh(shell::Application& app, const domain::DashboardSnapshot& snapshot, support::Instant now,
                      const support::TimeZone& zone);

void handle_menu_event(const shell::AppHandle& app, const std::string& item_id);
void handle_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event);
// Records "{context}: {error}" as an application warning and emits it to the main window.
void report_tray_action_error(shell::Application& app, std::string_view context, std::string_view error);

// The pause-resume task: under the mutation lock (at `place`, taken when the
// item was chosen), resume when paused, else pause.
void toggle_pause(const shell::AppHandle& app, commands::CommandService& service,
                  commands::MutationTicket place = {});

// The callback start-up installs: each call spawns a manual update check.
CheckUpdatesHook::Callback check_updates_callback(const shell::AppHandle& app,
                                                  std::shared_ptr<updates::UpdateController> controller);
void manual_update_check_task(shell::Application& app, updates::UpdateController& controller);

}  // namespace tovarindle::tray
