/*
 * Drives the scheduler service with a settable clock, a timer driver that fires on demand, and
 * recorders for the reminder panel and the dashboard. A reconciliation may present a due reminder,
 * and normally plans one timer for the next event and drops the one before; the timer's wake-up
 * leads to another reconciliation unless it has become outdated. A test therefore sets the clock
 * first and then fires a timer or reconciles by hand. The last two tests use the real timer driver
 * on a real runtime and guard their flags with a mutex, because the jobs run on another thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "scheduler/service.hpp"
#include "state/core_fakes.hpp"
#include "testkit/counting_publisher.hpp"
#include "testkit/report_capture.hpp"

namespace tovarindle::scheduler {
namespace {

using testcore::StateFixture;
using testcore::wall;

// Records every armed timer; a test fires one by running its callback's job.
class FakeTimerDriver final : public TimerDriver {
 public:
  // `cancelled` is shared with the handle given to the service, so a test can still read it after
  // the handle is gone.
  struct Armed {
    support::LocalDateTime deadline;
    WakeCallback callback;
    std::shared_ptr<bool> cancelled;
  };

  std::unique_ptr<TimerDriverHandle> arm(const support::LocalDateTime& deadline, WakeCallback callback) override {
    auto cancelled = std::make_shared<bool>(false);
    timers.push_back(Armed{deadline, std::move(callback), cancelled});
    return std::make_unique<Handle>(cancelled);
  }
  // Fires the timer as the runtime would, even one that was cancelled meanwhile
  // (its wake-up raced the re-plan).
  void fire(std::size_t i) { timers.at(i).callback()(); }
  Armed& last() { return timers.back(); }

  std::vector<Armed> timers;

 private:
  struct Handle final : TimerDriverHandle {
    explicit Handle(std::shared_ptr<bool> c) : cancelled(std::move(c)) {}
    // Dropping the handle is the only form of cancelling here. It sets a flag and leaves the
    // callback callable, so that fire can still deliver a late wake-up.
    ~Handle() override { *cancelled = true; }
    std::shared_ptr<bool> cancelled;
  };
};

struct RecordingSink final : ReminderPresentationSink {
  std::vector<support::Uuid> presented;
  int repositions = 0;
  int refreshes = 0;
  bool throws = false;
  void present_reminder(const support::Uuid& id) override {
    // Recorded before the throw, so a failing presentation still counts as an attempt.
    presented.push_back(id);
    if (throws) throw std::runtime_error("panel crashed");
  }
  void reposition_if_visible() override { ++repositions; }
  void refresh_if_visible() override { ++refreshes; }
};

struct SchedulerFixture : StateFixture {
  std::shared_ptr<FakeTimerDriver> driver = std::make_shared<FakeTimerDriver>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<testkit::CountingPublisher> publisher = std::make_shared<testkit::CountingPublisher>();
  std::shared_ptr<SchedulerService> service;

  // Monday 2024-05-06 10:30 in Berlin: the next slot is 11:00.
  SchedulerFixture() : StateFixture(testcore::zone("Europe/Berlin"), wall(2024, 5, 6, 10, 30)) {
    // A null runtime is enough for tests that call reconcile themselves; the watchdog test creates
    // its own service with a real one.
    service = SchedulerService::create(state, driver, nullptr);
    service->set_presentation_sink(sink);
    publisher->errors = {"ignored"};
    service->set_dashboard_publisher(publisher);
  }
  support::LocalDateTime slot(int h, int m) const { return testcore::at(*clock->zone(), wall(2024, 5, 6, h, m)); }
};

TEST(SchedulerService, ATimerThatFiresLatePresentsWithinFiveSeconds) {
  // Three and six seconds lie on either side of the five-second limit. At 11:00:06 the reminder is
  // skipped, but both passes plan 12:00 and publish again.
  for (int late : {3, 6}) {
    SchedulerFixture f;
    f.service->reconcile(ReconcileReason::Startup);
    ASSERT_EQ(f.driver->timers.size(), 1u);
    EXPECT_EQ(f.driver->last().deadline, f.slot(11, 0));
    EXPECT_EQ(f.publisher->published, 1);
    EXPECT_TRUE(f.sink->presented.empty());  // start-up only plans

    f.clock->set(f.slot(11, 0).instant + std::chrono::seconds(late));
    f.driver->fire(0);
    EXPECT_EQ(f.sink->presented.size(), late == 3 ? 1u : 0u) << late;
    if (late == 3) {
      EXPECT_EQ(f.state->active_reminder_id().value(), f.sink->presented[0]);
    }
    ASSERT_EQ(f.driver->timers.size(), 2u);
    EXPECT_EQ(f.driver->last().deadline, f.slot(12, 0));
    EXPECT_TRUE(*f.driver->timers[0].cancelled);
    EXPECT_EQ(f.publisher->published, 2);
  }
}

TEST(SchedulerService, TheWatchdogPresentsADueSlotOnceAndTheLateWakeUpIsStale) {
  SchedulerFixture f;
  f.service->reconcile(ReconcileReason::Startup);
  f.clock->set(f.slot(11, 0).instant + std::chrono::seconds(4));
  f.service->reconcile(ReconcileReason::Watchdog);
  ASSERT_EQ(f.sink->presented.size(), 1u);
  EXPECT_EQ(f.sink->repositions, 1);
  EXPECT_EQ(f.publisher->published, 2);
  EXPECT_TRUE(*f.driver->timers[0].cancelled);

  // The old timer's wake-up arrives anyway: its generation is outdated.
  const std::size_t armed = f.driver->timers.size();
  f.driver->fire(0);
  EXPECT_EQ(f.sink->presented.size(), 1u);
  EXPECT_EQ(f.driver->timers.size(), armed);
  EXPECT_EQ(f.publisher->published, 2);

  // A sink that throws is reported; the reconciliation still re-plans and publishes.
  testkit::ReportCapture capture;
  ASSERT_TRUE(f.state->cancel_reminder(f.sink->presented[0]));
  f.sink->throws = true;
  f.clock->set(f.slot(12, 0).instant + std::chrono::seconds(1));
  f.service->reconcile(ReconcileReason::Watchdog);
  f.sink->throws = false;
  EXPECT_EQ(f.sink->presented.size(), 2u);
  EXPECT_EQ(f.publisher->published, 3);
  EXPECT_EQ(f.driver->last().deadline, f.slot(13, 0));
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"reminder presentation failed unexpectedly: panel crashed"}));
  // Puts the count back to one, so the last check shows that a further tick does not present 12:00
  // again.
  f.sink->presented.pop_back();

  // Watchdog ticks reposition whether or not a reminder is visible.
  f.service->reconcile(ReconcileReason::Watchdog);
  // Three ticks, three calls: the tick whose presentation threw also repositioned.
  EXPECT_EQ(f.sink->repositions, 3);
  EXPECT_EQ(f.sink->presented.size(), 1u);
}

TEST(SchedulerService, InvalidatedWakeUpsDoNothing) {
  SchedulerFixture f;
  f.service->reconcile(ReconcileReason::Startup);
  f.clock->set(f.slot(11, 0).instant);
  // The clock stands exactly on the slot, so the wake-up would be due; only the invalidation keeps
  // it from acting.
  f.service->invalidate_delivery();
  f.driver->fire(0);
  EXPECT_TRUE(f.sink->presented.empty());
  EXPECT_EQ(f.driver->timers.size(), 1u);  // no re-plan
  EXPECT_EQ(f.publisher->published, 1);    // no publication

  f.service->reconcile(ReconcileReason::TimeChanged);
  // A time change publishes through the forced path, which is counted apart from `published`. At
  // 11:00 sharp the next plan is 12:00, because a slot must lie after now.
  EXPECT_EQ(f.publisher->forced, 1);
  EXPECT_EQ(f.driver->timers.size(), 2u);
  EXPECT_EQ(f.driver->last().deadline, f.slot(12, 0));
}

TEST(SchedulerService, PauseEndTimerClearsThePauseAndPublishes) {
  SchedulerFixture f;
  ASSERT_TRUE(f.state->pause_until_tomorrow());
  f.service->reconcile(ReconcileReason::Paused);
  EXPECT_EQ(f.publisher->published, 0);
  ASSERT_EQ(f.driver->timers.size(), 1u);
  // The pause ends at local midnight, before Tuesday's first slot at 09:00. This timer therefore
  // clears the pause and plans 09:00 without presenting anything.
  const auto midnight = testcore::at(*f.clock->zone(), wall(2024, 5, 7, 0, 0));
  EXPECT_EQ(f.driver->last().deadline, midnight);

  f.clock->set(midnight.instant);
  f.driver->fire(0);
  EXPECT_TRUE(f.sink->presented.empty());
  EXPECT_EQ(f.publisher->published, 1);
  EXPECT_EQ(f.driver->last().deadline, testcore::at(*f.clock->zone(), wall(2024, 5, 7, 9, 0)));
  EXPECT_EQ(f.state->snapshot()->paused_until_ms, std::nullopt);
}

TEST(SchedulerService, ReasonsCallTheSinkAndPublisherAsTheyShould) {
  SchedulerFixture f;
  f.state->replace_with_preview();
  f.clock->set(f.slot(11, 0).instant);
  f.service->reconcile(ReconcileReason::SettingsSaved);
  EXPECT_EQ(f.sink->refreshes, 1);
  for (auto r : {ReconcileReason::Paused, ReconcileReason::Resumed, ReconcileReason::SettingsSaved}) f.service->reconcile(r);
  EXPECT_EQ(f.publisher->published + f.publisher->forced, 0);
  f.service->reconcile(ReconcileReason::ReminderExit);
  EXPECT_EQ(f.publisher->published, 1);

  // A due slot while a preview shows presents nothing and plans the next one.
  f.clock->set(f.slot(11, 0).instant - std::chrono::seconds(1));
  f.service->reconcile(ReconcileReason::Resumed);
  f.clock->set(f.slot(11, 0).instant + std::chrono::seconds(1));
  // Only the newest timer is current; those armed by the earlier reconciliations are outdated and
  // would do nothing.
  f.driver->fire(f.driver->timers.size() - 1);
  EXPECT_TRUE(f.sink->presented.empty());
  EXPECT_EQ(f.driver->last().deadline, f.slot(12, 0));
}

TEST(SchedulerService, ABrokenStateIsReportedAtEveryReconciliation) {
  SchedulerFixture f;
  testkit::ReportCapture capture;
  // The clock throws once, during the first reconciliation, and leaves the state lock poisoned.
  // The second one fails although the clock works again, which is why two failure lines are
  // expected.
  f.clock->throw_once();
  f.service->reconcile(ReconcileReason::Startup);
  f.service->reconcile(ReconcileReason::Watchdog);
  EXPECT_TRUE(f.driver->timers.empty());
  EXPECT_FALSE(f.service->armed_plan());
  EXPECT_TRUE(f.sink->presented.empty());
  int failures = 0;
  for (const auto& line : capture.lines()) {
    failures += line == "scheduler reconciliation failed: application state lock is poisoned";
  }
  EXPECT_EQ(failures, 2);
}

TEST(SchedulerService, WatchdogStartsOnceAndTicksAtOnce) {
  auto runtime = support::Runtime::create();
  SchedulerFixture f;
  auto service = SchedulerService::create(f.state, f.driver, runtime);
  service->set_dashboard_publisher(f.publisher);
  EXPECT_TRUE(service->start_watchdog());
  EXPECT_FALSE(service->start_watchdog());
  // Waits up to about 200 * 5 ms = 1 s for the first tick, which comes from a runtime thread;
  // hence the lock around the counter.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(f.publisher->mutex);
      if (f.publisher->published > 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(f.publisher->mutex);
  EXPECT_EQ(f.publisher->published, 1);
}

TEST(AsyncTimerDriver, FiresDueTimersAndDroppedHandlesNeverRun) {
  auto runtime = support::Runtime::create();
  AsyncTimerDriver driver(runtime);
  std::mutex mutex;
  std::condition_variable done;
  int fired = 0;
  auto now = support::LocalDateTime{support::now(), {}};
  auto dropped = driver.arm(support::LocalDateTime{now.instant + std::chrono::milliseconds(20), {}}, [&] {
    return WakeJob([&] {
      std::lock_guard lock(mutex);
      // Adding 100 keeps the two timers apart: a final value of 1 means that only the past one
      // ran, 101 that the dropped one ran too.
      fired += 100;
    });
  });
  dropped.reset();
  auto past = driver.arm(support::LocalDateTime{now.instant - std::chrono::seconds(1), {}}, [&] {
    return WakeJob([&] {
      std::lock_guard lock(mutex);
      ++fired;
      done.notify_all();
    });
  });
  std::unique_lock lock(mutex);
  EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(5), [&] { return fired > 0; }));
  lock.unlock();
  // Forty milliseconds outlast the dropped timer's 20 ms deadline, and the mutex is free meanwhile
  // so that a stray job could still add its 100.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  lock.lock();
  EXPECT_EQ(fired, 1);
}

TEST(AsyncTimerDriver, DroppingTheHandleOfAFiredTimerLeavesItsJobRunning) {
  auto runtime = support::Runtime::create();
  AsyncTimerDriver driver(runtime);
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false, release = false, finished = false;
  auto handle = driver.arm(support::LocalDateTime{support::now(), {}}, [&] {
    return WakeJob([&] {
      std::unique_lock lock(mutex);
      started = true;
      changed.notify_all();
      // Holds the job in the middle until the handle is gone. `release` is set only after reset
      // returns, so a reset that waited for the job would hang the test.
      changed.wait(lock, [&] { return release; });
      finished = true;
      changed.notify_all();
    });
  });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return started; }));
  lock.unlock();
  handle.reset();  // must neither wait for the job nor stop it
  lock.lock();
  release = true;
  changed.notify_all();
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return finished; }));
}

}  // namespace
}  // namespace tovarindle::scheduler
