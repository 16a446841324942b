/*
 * Builds the common ground of the panel tests: application state, a headless shell, counting
 * publishers and a recording notifier, all wired to one controller and one scheduler. Members are
 * built in declaration order, so what the controller is created from must stay above it.
 */
#pragma once

// A controller bound to the headless shell the way start-up binds it, with a
// managed scheduler whose timers never fire.

#include "platform/controller.hpp"
#include "platform/panel_adapter.hpp"
#include "platform/panel_fakes.hpp"
#include "platform/shell_ports.hpp"
#include "scheduler/service.hpp"
#include "shell/fake/fake_shell.hpp"

namespace tovarindle::testpanel {

// The callback is dropped, yet a handle is returned, so a plan counts as armed while
// reconciliations run just when a test causes them.
struct NeverFiringDriver final : scheduler::TimerDriver {
  struct Handle final : scheduler::TimerDriverHandle {};
  std::unique_ptr<scheduler::TimerDriverHandle> arm(const support::LocalDateTime&, scheduler::WakeCallback) override {
    return std::make_unique<Handle>();
  }
};

// Without a "reminder" window at the start, a test can see whether the panel was created or must
// add the window itself.
inline shell::fake::FakeOptions main_window_only() {
  shell::fake::FakeOptions options;
  options.windows = {"main"};
  return options;
}

struct ShellFixture : testcore::StateFixture {
  shell::fake::FakeShellOwner shell = shell::fake::FakeShell::create({}, main_window_only());
  // Two separate publishers let a test tell which side, scheduler or controller, asked for a
  // dashboard update.
  std::shared_ptr<CountingPublisher> scheduler_publisher = std::make_shared<CountingPublisher>();
  std::shared_ptr<CountingPublisher> controller_publisher = std::make_shared<CountingPublisher>();
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  std::shared_ptr<scheduler::SchedulerService> scheduler;
  platform::ReminderPanelController controller;

  // The clock starts at 10:30, before the 11:00 slot. Pass false to test missing services or to
  // manage them in a chosen order.
  explicit ShellFixture(bool manage = true)
      : StateFixture(testcore::zone("Europe/Berlin"), testcore::wall(2024, 5, 6, 10, 30)),
        controller(platform::ReminderPanelController::create(shell.handle(), state, platform::default_panel_adapter(),
                                                             controller_publisher, notifier)) {
    scheduler = scheduler::SchedulerService::create(state, std::make_shared<NeverFiringDriver>(),
                                                    shell->runtime().shared_from_this());
    scheduler->set_dashboard_publisher(scheduler_publisher);
    if (manage) {
      shell->state().manage(scheduler);
      shell->state().manage(std::make_shared<platform::ReminderPanelController>(controller));
    }
  }
  // A destructor body runs before the members are destroyed, so the shell shuts down while the
  // scheduler and the controller still exist.
  ~ShellFixture() { shell->shutdown(); }

  // A reminder whose walk-out animation is running.
  support::Uuid walking_out() {
    // The response moves the preview to HidingHud, and advancing from that phase starts the
    // walk-out, the phase in which a hidden report is accepted.
    const support::Uuid id = state->replace_with_preview().value().new_id;
    EXPECT_TRUE(state->respond_to_reminder(id, reminder::ReminderResponse::Dismiss));
    EXPECT_TRUE(state->advance_reminder_from(id, reminder::ReminderPhase::HidingHud));
    return id;
  }
  std::optional<support::Uuid> active() { return state->active_reminder_id().value(); }
};

}  // namespace tovarindle::testpanel
