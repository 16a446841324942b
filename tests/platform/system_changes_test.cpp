/*
 * Tests how changes of the screen, clock, time zone and sleep state reach the controller and the
 * scheduler. A recording source keeps the registered callbacks, and the tests call them on the
 * shell's main thread. Time changes must invalidate the planned delivery at once and reconcile in
 * the background, while a screen change places a visible panel again directly.
 */
#include <gtest/gtest.h>

#include <future>

#include "platform/shell_fixture.hpp"
#include "platform/system_changes.hpp"
#include "testkit/report_capture.hpp"

namespace tovarindle::platform {
namespace {

using testpanel::eventually;
using testpanel::ShellFixture;

struct RecordingSource final : SystemChangeSource {
  int starts = 0;
  SystemChangeCallbacks callbacks;
  Status start(SystemChangeCallbacks c) override {
    ++starts;
    callbacks = std::move(c);
    return {};
  }
};

// Holds every forced publication until released, so a reconciliation can be caught running.
struct HeldPublisher final : dashboard::DashboardPublisher {
  // Must stay above released, whose initializer takes the future from it. The future is shared
  // because several reconciliations wait on it at once.
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};
  std::atomic<int> forced{0};
  std::vector<std::string> publish_current() override { return {}; }
  std::vector<std::string> force_publish_current() override {
    released.wait();
    // Counted after the wait, so the number stays 0 until the release however many callers are
    // waiting.
    ++forced;
    return {};
  }
};

TEST(SystemObservers, RegistrationRunsOnTheMainThreadOnly) {
  ShellFixture f;
  RecordingSource source;
  // Called from the test thread, this must fail before the source is started, as the count of 0
  // confirms.
  auto off_main = register_system_observers(f.shell.handle(), f.controller, f.scheduler, source);
  ASSERT_FALSE(off_main);
  EXPECT_EQ(off_main.error(), kObserversOffMain);
  EXPECT_EQ(source.starts, 0);

  ASSERT_TRUE(f.shell->on_main([&] { return register_system_observers(f.shell.handle(), f.controller, f.scheduler, source); }));
  EXPECT_EQ(source.starts, 1);
  const auto& c = source.callbacks;
  EXPECT_TRUE(c.on_screen_change && c.on_clock_change && c.on_timezone_change && c.on_wake);
}

TEST(SystemObservers, EachTimeChangeMakesTheWakeUpStaleAndSpawnsOneReconciliation) {
  ShellFixture f;
  auto held = std::make_shared<HeldPublisher>();
  f.scheduler->set_dashboard_publisher(held);
  RecordingSource source;
  ASSERT_TRUE(f.shell->on_main(
      [&] { return register_system_observers(f.shell.handle(), f.controller, f.scheduler, source, nullptr); }));
  // The start-up reconciliation must not force a publication, or it would wait on the promise
  // before anything releases it. It also arms the plan that the changes make stale.
  f.scheduler->reconcile(scheduler::ReconcileReason::Startup);
  ASSERT_TRUE(f.scheduler->armed_plan());

  const std::vector<std::function<void()>*> changes{&source.callbacks.on_clock_change,
                                                    &source.callbacks.on_timezone_change, &source.callbacks.on_wake};
  std::uint64_t generation = f.scheduler->delivery_generation();
  for (auto* change : changes) {
    // On the main thread, as the desktop delivers them; the call returns while its reconciliation waits.
    f.shell->on_main([&] { (*change)(); });
    EXPECT_GT(f.scheduler->delivery_generation(), generation);
    generation = f.scheduler->delivery_generation();
  }
  // All three callbacks have returned although no reconciliation could finish, so none of them ran
  // on the main thread's stack.
  EXPECT_EQ(held->forced, 0);
  held->release.set_value();
  EXPECT_TRUE(eventually([&] { return held->forced == 3; }));
  // Stopping the runtime before the last look rules out a fourth reconciliation arriving late.
  f.shell->runtime().shutdown();
  EXPECT_EQ(held->forced, 3);
}

TEST(SystemObservers, AScreenChangeReplacesAVisiblePanelOnly) {
  ShellFixture f;
  RecordingSource source;
  ASSERT_TRUE(f.shell->on_main([&] { return register_system_observers(f.shell.handle(), f.controller, f.scheduler, source); }));
  ASSERT_TRUE(f.controller.panel_operations()->ensure_created());
  auto panel = f.shell->window("reminder");

  f.shell->on_main([&] { source.callbacks.on_screen_change(); });
  EXPECT_EQ(panel->calls(), std::vector<std::string>{"hide"}) << "no reminder: nothing placed";
  // The baseline lets the next check demand exactly one further call: a set_frame, without hiding
  // or showing the panel again.
  const auto before = panel->calls().size();

  const support::Uuid id = f.state->replace_with_preview().value().new_id;
  f.shell->set_work_area({0, 0, 1920, 1080});
  f.shell->on_main([&] { source.callbacks.on_screen_change(); });
  EXPECT_EQ(panel->calls().size(), before + 1);
  EXPECT_EQ(panel->calls().back(), "set_frame");
  // The new area gives x = 1920 - 24 - 288 = 1608 and y = 1080 - 24 - 184 = 872.
  EXPECT_EQ(panel->frame(), (shell::Rect{1608, 872, 288, 184}));
  EXPECT_TRUE(f.shell->emitted("reminder").empty());
  // Placing is not a new presentation: the generation stays at 0 and the page gets no command.
  EXPECT_EQ(f.controller.presentation_generation(), 0u);
  EXPECT_EQ(f.active(), id);

  // No screen: one line now, and the queued failure cancels the reminder.
  testkit::ReportCapture report;
  f.shell->inject_failure(shell::fake::FakeOp::PrimaryWorkArea, "no monitor is connected");
  f.shell->on_main([&] { source.callbacks.on_screen_change(); });
  // The report line is there when the callback returns, while the reminder is cancelled by a later
  // job and has to be awaited.
  EXPECT_EQ(report.lines(), (std::vector<std::string>{std::string("screen-change reminder reposition failed: ") +
                                                      kNoPrimaryScreen}));
  EXPECT_TRUE(eventually([&] { return !f.active(); }));
  EXPECT_EQ(f.state->snapshot()->warning, std::string("reminder panel presentation failed: ") + kNoPrimaryScreen);
}

}  // namespace
}  // namespace tovarindle::platform
