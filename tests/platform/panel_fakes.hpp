/*
 * Runs the reminder panel controller without a real window, timer or background worker. The fakes
 * record what the controller asks for, and the timer and the queue keep their jobs until a test
 * calls run_next or run_all, so the test decides when each job runs. Firing a timer job moves the
 * VirtualTime that FakeEvents stamps on its animations. ControllerFixture builds the controller
 * over all of them and shares the fakes with the test. FakePanel, FakeEvents and FakeNotifier lock
 * their records; the other fakes have no lock.
 */
#pragma once

// Recording fakes of the reminder panel controller's ports, and a fixture with
// a controller over them and a real AppState.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/controller.hpp"
#include "state/core_fakes.hpp"
#include "testkit/counting_publisher.hpp"
#include "testkit/eventually.hpp"

namespace tovarindle::testpanel {

using platform::OneShotJob;
using platform::Status;
using reminder::ReminderPhase;
using support::Uuid;

using testkit::eventually;

// A virtual clock in milliseconds that the fake timer advances.
struct VirtualTime {
  // Only FakePhaseTimer::run_next moves it here; FakeEvents reads it to stamp animations.
  std::uint64_t now_ms = 0;
};

// Every operation goes through step under a name: ensure_created, show, hide, place big or place
// small. Use exactly these names with fail, on_next and count; another one matches nothing and
// gives no error.
class FakePanel final : public platform::PanelOperations {
 public:
  Status ensure_created() override { return step("ensure_created"); }
  Status show_without_activation() override { return step("show"); }
  Status hide() override { return step("hide"); }
  Status resize_and_reposition(domain::CharacterSize size) override {
    return step(size == domain::CharacterSize::Big ? "place big" : "place small");
  }

  // The failure stays until unfail, unlike a hook, which goes after one use.
  void fail(const std::string& op, std::string text) {
    std::lock_guard lock(mutex_);
    failures_[op] = std::move(text);
  }
  void unfail(const std::string& op) {
    std::lock_guard lock(mutex_);
    failures_.erase(op);
  }
  // Runs once, inside the next call of the operation.
  void on_next(const std::string& op, std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hooks_[op] = std::move(hook);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int count(const std::string& op) const {
    // calls() takes the lock itself, so count must not hold it: std::mutex may not be locked twice
    // by one thread.
    auto c = calls();
    return static_cast<int>(std::count(c.begin(), c.end(), op));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  // Records the call even if it is going to fail, then takes the hook and the failure under the
  // lock and uses them after releasing it. The hook may therefore call back into this panel
  // without a deadlock. It is erased before it runs, so a nested call of the same operation does
  // not start it again. A failure that the hook sets for its own operation applies from the next
  // call on.
  Status step(const std::string& op) {
    std::function<void()> hook;
    std::optional<std::string> failure;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(op);
      if (auto it = hooks_.find(op); it != hooks_.end()) {
        hook = std::move(it->second);
        hooks_.erase(it);
      }
      if (auto it = failures_.find(op); it != failures_.end()) failure = it->second;
    }
    if (hook) hook();
    if (failure) return shell::fail(*failure);
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, std::function<void()>> hooks_;
};

// Records each scheduled job with its due time; run_next fires the earliest.
class FakePhaseTimer final : public platform::PhaseTimer {
 public:
  explicit FakePhaseTimer(VirtualTime& time) : time_(time) {}

  struct Entry {
    std::uint64_t delay_ms;
    std::uint64_t due_ms;
    OneShotJob job;
    bool fired = false;
  };

  void schedule(std::uint64_t delay_ms, OneShotJob job) override {
    entries.push_back(Entry{delay_ms, time_.now_ms + delay_ms, std::move(job)});
  }
  std::size_t armed() const {
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](auto& e) { return !e.fired; }));
  }
  std::vector<std::uint64_t> delays() const {
    std::vector<std::uint64_t> out;
    for (const auto& e : entries) out.push_back(e.delay_ms);
    return out;
  }
  // Fires the earliest unfired job, moving the clock to its due time.
  bool run_next() {
    // The strict < runs jobs due at the same time in the order they were scheduled. With jobs due
    // at 300 and 500, the first runs with the clock at 300; if it schedules another with a delay
    // of 100, that one is due at 400 and comes before 500.
    Entry* next = nullptr;
    for (auto& e : entries) {
      if (!e.fired && (!next || e.due_ms < next->due_ms)) next = &e;
    }
    if (!next) return false;
    next->fired = true;
    time_.now_ms = next->due_ms;
    // The job is moved out before it runs because it may call schedule, and a growing vector would
    // leave next dangling.
    OneShotJob job = std::move(next->job);
    job();
    return true;
  }
  void run_all() {
    // Jobs added by a running job are run too, so one that reschedules itself each time would keep
    // this from ending.
    while (run_next()) {
    }
  }
  void clear() { entries.clear(); }

  std::vector<Entry> entries;

 private:
  VirtualTime& time_;
};

class FakeEvents final : public platform::ReminderEventSink {
 public:
  explicit FakeEvents(VirtualTime& time) : time_(time) {}

  struct Emit {
    ReminderPhase phase;
    Uuid id;
    std::uint64_t at_ms;
  };

  Status emit_animation(const reminder::ReminderAnimationCommand& command) override {
    std::lock_guard lock(mutex);
    // A failed emit returns before the record is made, so animations and phases() hold only what
    // was accepted.
    if (fail_animation_in_phase && *fail_animation_in_phase == command.phase) return shell::fail("page gone");
    animations.push_back(Emit{command.phase, command.reminder_id, time_.now_ms});
    return {};
  }
  Status emit_application_warning(std::string_view text) override {
    std::lock_guard lock(mutex);
    if (fail_warning) return shell::fail("main window gone");
    warnings.emplace_back(text);
    return {};
  }
  std::vector<ReminderPhase> phases() const {
    std::lock_guard lock(mutex);
    std::vector<ReminderPhase> out;
    for (const auto& e : animations) out.push_back(e.phase);
    return out;
  }

  // Public like the records, so a test can hold it while reading the vectors directly.
  mutable std::mutex mutex;
  std::vector<Emit> animations;
  std::vector<std::string> warnings;
  std::optional<ReminderPhase> fail_animation_in_phase;
  bool fail_warning = false;

 private:
  VirtualTime& time_;
};

struct FakeReconciler final : platform::ReminderExitReconciler {
  int invalidations = 0;
  int reconciles = 0;
  void invalidate_before_hide() override { ++invalidations; }
  void reconcile_reminder_exit() override { ++reconciles; }
};

struct FakeQueue final : platform::BackgroundTaskQueue {
  std::vector<OneShotJob> jobs;
  void enqueue(OneShotJob job) override { jobs.push_back(std::move(job)); }
  void run_all() {
    while (!jobs.empty()) {
      // Taken off the list before it runs, since a job may enqueue more and so move the vector's
      // storage.
      auto job = std::move(jobs.front());
      jobs.erase(jobs.begin());
      job();
    }
  }
};

struct FakeNotifier final : platform::ReminderUpdateNotifier {
  std::mutex mutex;
  std::vector<std::string> calls;
  void reminder_shown(const Uuid& id) override {
    std::lock_guard lock(mutex);
    calls.push_back("shown " + id.to_string());
  }
  void reminder_hidden(const Uuid& id) override {
    std::lock_guard lock(mutex);
    calls.push_back("hidden " + id.to_string());
  }
};

struct FakeInstaller final : platform::PanelHiddenListenerInstaller {
  int calls = 0;
  std::optional<std::string> failure;
  Status ensure_installed() override {
    // Counted before the failure check, so failed attempts count as well.
    ++calls;
    if (failure) return shell::fail(*failure);
    return {};
  }
};

using testkit::CountingPublisher;

// A controller over the fakes and a real AppState (Monday 10:30 in Berlin).
struct ControllerFixture : testcore::StateFixture {
  VirtualTime time;
  std::shared_ptr<FakePanel> panel = std::make_shared<FakePanel>();
  std::shared_ptr<FakePhaseTimer> timer = std::make_shared<FakePhaseTimer>(time);
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>(time);
  std::shared_ptr<FakeReconciler> exit = std::make_shared<FakeReconciler>();
  std::shared_ptr<FakeQueue> queue = std::make_shared<FakeQueue>();
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>();
  std::shared_ptr<CountingPublisher> publisher = std::make_shared<CountingPublisher>();
  // The controller reads this through is_main_thread whenever it asks, so a test can switch it
  // midway.
  bool on_main = false;
  // Must stay below the fakes. Members are initialised in the order they are declared, and
  // make_controller copies the shared pointers above; declared earlier, the controller would be
  // built from pointers that are not yet set.
  platform::ReminderPanelController controller;

  ControllerFixture()
      : StateFixture(testcore::zone("Europe/Berlin"), testcore::wall(2024, 5, 6, 10, 30)),
        controller(make_controller()) {}
  // The jobs hold the controller; drop them so that nothing outlives the test.
  ~ControllerFixture() {
    timer->clear();
    queue->jobs.clear();
  }

  platform::ReminderPanelController make_controller() {
    platform::ControllerParts parts;
    parts.state = state;
    parts.panel = panel;
    parts.timer = timer;
    parts.events = events;
    parts.publisher = publisher;
    parts.hidden_listener_installer = installer;
    parts.dispatch.exit_reconciler = exit;
    parts.dispatch.background = queue;
    parts.dispatch.notifier = notifier;
    parts.is_main_thread = [this] { return on_main; };
    return platform::ReminderPanelController::from_parts(std::move(parts));
  }

  // Makes a new (preview) reminder active in walkingIn, as the preview command does.
  Uuid activate() { return state->replace_with_preview().value().new_id; }
  Uuid present() {
    Uuid id = activate();
    auto shown = controller.present_reminder(id);
    EXPECT_TRUE(shown) << shown.error();
    return id;
  }
  std::optional<Uuid> active() { return state->active_reminder_id().value(); }
  // Call this only while there is a current animation command to read the phase from.
  ReminderPhase phase() { return state->current_reminder_animation_command().value()->phase; }
  std::string warning() { return state->snapshot().value().warning.value_or(""); }
  std::vector<std::string> notices() {
    std::lock_guard lock(notifier->mutex);
    return notifier->calls;
  }
};

}  // namespace tovarindle::testpanel
