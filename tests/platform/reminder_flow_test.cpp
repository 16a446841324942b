/*
 * Follows one reminder through its whole life, with the scheduler, controller, state and panel
 * joined as in the running program. A hand-fired timer starts the presentation, a response and
 * begin_exit lead into the walk-out, and the page's hidden event ends it and makes the scheduler
 * plan the next slot. The steps depend on each other, so their order cannot be changed.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "platform/panel_adapter.hpp"
#include "platform/shell_fixture.hpp"

namespace tovarindle::platform {
namespace {

using testpanel::eventually;

// Keeps the armed timers; the test fires the last one.
struct ManualDriver final : scheduler::TimerDriver {
  // Dropping a handle cancels nothing here: the armed entry stays in the list and can still be
  // fired.
  struct Handle final : scheduler::TimerDriverHandle {};
  std::mutex mutex;
  std::vector<std::pair<support::LocalDateTime, scheduler::WakeCallback>> armed;
  std::unique_ptr<scheduler::TimerDriverHandle> arm(const support::LocalDateTime& deadline,
                                                    scheduler::WakeCallback callback) override {
    std::lock_guard lock(mutex);
    armed.emplace_back(deadline, std::move(callback));
    return std::make_unique<Handle>();
  }
  // Returns a copy so that the callback runs without the mutex held; a callback that arms again
  // would otherwise deadlock in arm. At least one timer must have been armed.
  std::pair<support::LocalDateTime, scheduler::WakeCallback> last() {
    std::lock_guard lock(mutex);
    return armed.back();
  }
};

std::string phase_of(const shell::fake::EmitRecord& r) { return r.payload.at("phase").get<std::string>(); }

TEST(ReminderFlow, ADueSlotIsShownAnsweredWalkedOutAndTheNextSlotPlanned) {
  // Nothing is managed by the fixture, because its scheduler is first replaced by one that uses
  // the manual driver.
  testpanel::ShellFixture f(/*manage=*/false);
  auto driver = std::make_shared<ManualDriver>();
  f.scheduler = scheduler::SchedulerService::create(f.state, driver, f.shell->runtime().shared_from_this());
  f.scheduler->set_dashboard_publisher(f.scheduler_publisher);
  f.scheduler->set_presentation_sink(f.controller.presentation_sink());
  f.shell->state().manage(f.scheduler);
  f.shell->state().manage(std::make_shared<ReminderPanelController>(f.controller));
  f.shell->set_work_area({0, 0, 1440, 875});
  ASSERT_TRUE(f.shell->on_main([&] { return create_hidden_reminder_panel(f.shell.handle(), *f.state, f.controller); }));

  f.scheduler->reconcile(scheduler::ReconcileReason::Startup);
  const auto eleven = testcore::at(*f.clock->zone(), testcore::wall(2024, 5, 6, 11, 0));
  ASSERT_EQ(driver->last().first, eleven);
  // The driver does not look at the clock, so the time is moved past the 11:00 deadline by hand
  // before the callback runs.
  f.clock->set(eleven.instant + std::chrono::seconds(1));
  driver->last().second()();  // the wake-up

  const auto id = f.active();
  ASSERT_TRUE(id);
  auto panel = f.shell->window("reminder");
  EXPECT_TRUE(panel->is_visible());
  EXPECT_FALSE(panel->is_focused());
  EXPECT_EQ(panel->frame(), (shell::Rect{1128, 667, 288, 184}));
  auto to_panel = f.shell->emitted("reminder");
  ASSERT_EQ(to_panel.size(), 1u);
  EXPECT_EQ(phase_of(to_panel[0]), "walkingIn");
  EXPECT_EQ(to_panel[0].payload.at("reminderId"), id->to_string());
  EXPECT_EQ(to_panel[0].payload.at("preview"), false);
  for (const auto& e : f.shell->emitted("main")) EXPECT_NE(e.event, "reminder-animation-command");

  ASSERT_TRUE(f.state->respond_to_reminder(*id, reminder::ReminderResponse::Log));
  ASSERT_TRUE(f.controller.begin_exit(*id));
  // The third command follows from a phase timer after begin_exit has returned, hence the wait.
  // Index 0 is still the walk-in from above.
  ASSERT_TRUE(f.shell->wait_for_emit("reminder", "reminder-animation-command", 3));
  to_panel = f.shell->emitted("reminder");
  EXPECT_EQ(phase_of(to_panel[1]), "hidingHud");
  EXPECT_EQ(phase_of(to_panel[2]), "walkingOut");

  // Taken before the hidden event, so that a longer list afterwards proves a new plan.
  const std::size_t plans = driver->armed.size();
  f.shell->deliver_page_event("reminder", "reminder-panel-hidden", shell::Json{{"reminderId", id->to_string()}});
  EXPECT_FALSE(f.active());
  EXPECT_FALSE(panel->is_visible());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(driver->mutex);
    return driver->armed.size() > plans;
  }));
  EXPECT_EQ(driver->last().first, testcore::at(*f.clock->zone(), testcore::wall(2024, 5, 6, 12, 0)));
  EXPECT_EQ(f.state->snapshot()->logs.size(), 1u);
  EXPECT_EQ(f.notifier->calls, (std::vector<std::string>{"shown " + id->to_string(), "hidden " + id->to_string()}));
}

}  // namespace
}  // namespace tovarindle::platform
