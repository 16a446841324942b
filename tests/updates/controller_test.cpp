/*
 * Tests the update controller's life cycle: checking for a release, holding it, installing it and
 * asking for a restart, with a shown reminder putting off the install or the restart. A scripted
 * backend and a fake release count calls, and their gates let a test stop a call midway and act
 * while it is blocked. Hiding a reminder only hands out reserved work; the install or restart
 * happens when that work is run. The last test puts the real shell backend and notifier on a fake
 * shell.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "shell/fake/fake_shell.hpp"
#include "state/core_fakes.hpp"
#include "updates/controller.hpp"
#include "updates/shell_backend.hpp"

namespace tovarindle::updates {
namespace {

using support::Uuid;

// A gate a blocking call waits at until the test opens it.
class Gate {
 public:
  // Must come before the blocking call starts, since an open gate lets callers straight through
  // and await_waiters would not see them.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    // One condition variable serves both sides: callers wait for open_, the test for waiting_.
    // Every change therefore wakes all waiters, and each checks its own condition.
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  // Waits until `n` callers wait at the gate.
  void await_waiters(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int waiting_ = 0;
};

class FakeUpdate final : public InstallableUpdate {
 public:
  explicit FakeUpdate(std::string version) : version_(std::move(version)) {}
  UpdateInfo info() const override { return {version_, "notes", "2026-03-01 9:05:00.0 +00:00:00"}; }
  UpdateResult<> download_and_install() override {
    // Counted before the gate, so a blocked install already shows; the result is read after it, so
    // a test may still change it meanwhile.
    ++installs;
    gate.pass();
    return result;
  }
  std::atomic<int> installs{0};
  UpdateResult<> result;
  Gate gate;

 private:
  std::string version_;
};

class FakeBackend final : public UpdateBackend {
 public:
  // Answers from the script in order, and with a null release, meaning nothing found, once the
  // script is empty.
  UpdateResult<std::shared_ptr<InstallableUpdate>> check() override {
    ++checks;
    gate.pass();
    // Taken after the gate, so that offer and fail_next are not blocked while a check waits there.
    std::lock_guard lock(mutex);
    if (scripted.empty()) return std::shared_ptr<InstallableUpdate>();
    auto next = scripted.front();
    scripted.pop_front();
    return next;
  }
  UpdateResult<> emit_update_available(const UpdateInfo& info) override {
    std::lock_guard lock(mutex);
    // Recorded even when the emit is set to fail.
    emitted.push_back(info.version);
    if (emit_failure) return tl::unexpected(*emit_failure);
    return {};
  }
  void request_restart() override { ++restarts; }

  void offer(std::shared_ptr<InstallableUpdate> update) {
    std::lock_guard lock(mutex);
    scripted.push_back(UpdateResult<std::shared_ptr<InstallableUpdate>>(std::move(update)));
  }
  void fail_next(std::string text) {
    std::lock_guard lock(mutex);
    scripted.push_back(tl::unexpected(std::move(text)));
  }

  std::mutex mutex;
  std::deque<UpdateResult<std::shared_ptr<InstallableUpdate>>> scripted;
  std::vector<std::string> emitted;
  std::optional<std::string> emit_failure;
  std::atomic<int> checks{0};
  std::atomic<int> restarts{0};
  Gate gate;
};

struct ControllerFixture {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<UpdateController> controller = UpdateController::create(backend);
  std::shared_ptr<FakeUpdate> release = std::make_shared<FakeUpdate>("1.3.0");
  Uuid reminder = Uuid::random_v4();
  std::vector<std::string> reports;

  // Leaves the release held as available at revision 1, the starting point of most tests here.
  void found() {
    backend->offer(release);
    ASSERT_TRUE(controller->check(true));
  }
  std::optional<InstallStatus> status() const {
    auto snapshot = controller->get_available_update();
    if (!snapshot) return std::nullopt;
    return snapshot->install_status;
  }
  // Needs a held update; value() throws when there is none.
  std::uint64_t revision() const { return controller->get_available_update().value().revision; }
  // Hiding must yield work here, and running it on this thread means that its outcome can be
  // checked straight after the call.
  void hide_and_run(const Uuid& id) {
    auto work = controller->reminder_hidden(id);
    ASSERT_TRUE(work);
    controller->run_reserved_work(*work, [&](const std::string& text) { reports.push_back(text); });
  }
};

TEST(UpdateCheck, AFoundReleaseIsHeldAnnouncedAndCounted) {
  ControllerFixture f;
  EXPECT_EQ(f.controller->get_available_update(), std::nullopt);
  f.found();
  auto snapshot = f.controller->get_available_update();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->update.version, "1.3.0");
  EXPECT_EQ(snapshot->install_status, InstallStatus::Available);
  EXPECT_EQ(snapshot->revision, 1u);
  EXPECT_EQ(f.backend->emitted, (std::vector<std::string>{"1.3.0"}));
  // Compares the dumped text, so field names, their order and the explicit null for a missing
  // error are all fixed.
  EXPECT_EQ(to_json(*snapshot).dump(),
            R"({"update":{"version":"1.3.0","body":"notes","date":"2026-03-01 9:05:00.0 +00:00:00"},)"
            R"("installStatus":"available","error":null,"revision":1})");

  // Nothing found later: nothing held.
  ASSERT_TRUE(f.controller->check(true));
  EXPECT_EQ(f.controller->get_available_update(), std::nullopt);
}

TEST(UpdateCheck, FailuresReachOnlyManualCallersAndChangeNothing) {
  ControllerFixture f;
  f.found();
  f.backend->fail_next("feed unreachable");
  EXPECT_EQ(f.controller->check(true).error(), "feed unreachable");
  f.backend->fail_next("feed unreachable");
  // The same failure as above, but an automatic check answers success, so a background check does
  // not disturb anyone.
  EXPECT_TRUE(f.controller->check(false));
  // Two failed checks leave the revision at the 1 set by found().
  EXPECT_EQ(f.revision(), 1u);
  EXPECT_EQ(f.status(), InstallStatus::Available);

  f.backend->emit_failure = "main window gone";
  f.backend->offer(f.release);
  // Announcing comes after holding: the caller learns that the event failed, but the release can
  // still be installed.
  EXPECT_EQ(f.controller->check(true).error(), "main window gone");
  EXPECT_EQ(f.status(), InstallStatus::Available);  // the new status stays
}

TEST(UpdateCheck, ConcurrentChecksShareOneBackendCall) {
  ControllerFixture f;
  // Only one failure is scripted. A second backend call would find the script empty and report
  // nothing found, so the same error in both manual checks shows that they shared one call.
  f.backend->fail_next("feed unreachable");
  f.backend->gate.close();
  auto leader = std::async(std::launch::async, [&] { return f.controller->check(true); });
  // Makes sure the leader is inside the backend before the others start, so they join it rather
  // than lead.
  f.backend->gate.await_waiters(1);
  auto manual = std::async(std::launch::async, [&] { return f.controller->check(true); });
  auto automatic = std::async(std::launch::async, [&] { return f.controller->check(false); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let both join
  f.backend->gate.open();
  EXPECT_EQ(leader.get().error(), "feed unreachable");
  EXPECT_EQ(manual.get().error(), "feed unreachable");
  EXPECT_TRUE(automatic.get());
  EXPECT_EQ(f.backend->checks, 1);
}

TEST(UpdateCheck, IsRefusedWhileAnInstallIsDeferredRunningOrAwaitingRestart) {
  ControllerFixture f;
  f.found();
  // With a reminder on screen, an install request is only noted, and that already counts as busy.
  f.controller->reminder_shown(f.reminder);
  ASSERT_EQ(f.controller->install("1.3.0"), InstallDisposition::DeferredUntilReminder);
  EXPECT_EQ(f.controller->check(true).error(), kUpdateBusy);
  // Refusal is silent for automatic checks, like other failures.
  EXPECT_TRUE(f.controller->check(false));
  EXPECT_EQ(f.status(), InstallStatus::DeferredUntilReminder);

  // The install runs once the reminder is hidden; meanwhile checks are refused.
  f.release->gate.close();
  auto work = f.controller->reminder_hidden(f.reminder);
  ASSERT_TRUE(work);
  auto running = std::async(std::launch::async, [&] { f.controller->run_reserved_work(*work, {}); });
  f.release->gate.await_waiters(1);
  EXPECT_EQ(f.controller->check(true).error(), kUpdateBusy);
  EXPECT_EQ(f.status(), InstallStatus::Installing);
  // A second reminder, shown while the install runs, holds back the restart and so leaves the
  // installed state in place to be tested.
  f.controller->reminder_shown(Uuid::random_v4());
  f.release->gate.open();
  running.get();
  EXPECT_EQ(f.status(), InstallStatus::InstalledAwaitingRestart);
  EXPECT_EQ(f.controller->check(true).error(), kUpdateBusy);
  // The one check is from found(); the refused ones did not reach the backend.
  EXPECT_EQ(f.backend->checks, 1);
}

TEST(UpdateInstall, TheDecisionTable) {
  {
    ControllerFixture f;
    EXPECT_EQ(f.controller->install("1.3.0").error(), kNoCheckedUpdate);
  }
  {
    ControllerFixture f;
    f.found();
    // The message names the requested version first and the held one second.
    EXPECT_EQ(f.controller->install("1.2.0").error(), "available update changed from 1.2.0 to 1.3.0");
    EXPECT_EQ(f.revision(), 1u);
  }
  {
    ControllerFixture f;
    f.found();
    f.release->gate.close();
    auto first = std::async(std::launch::async, [&] { return f.controller->install("1.3.0"); });
    f.release->gate.await_waiters(1);
    // A different version is refused even during an install, and does not join it.
    EXPECT_EQ(f.controller->install("1.2.0").error(), "available update changed from 1.2.0 to 1.3.0");
    auto second = std::async(std::launch::async, [&] { return f.controller->install("1.3.0"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it join
    f.release->gate.open();
    // The second caller gets the first one's outcome, with one install and one restart between
    // them. After the restart is requested, no update is held.
    EXPECT_EQ(first.get(), InstallDisposition::RestartRequested);
    EXPECT_EQ(second.get(), InstallDisposition::RestartRequested);
    EXPECT_EQ(f.release->installs, 1);
    EXPECT_EQ(f.backend->restarts, 1);
    EXPECT_EQ(f.controller->get_available_update(), std::nullopt);
  }
  {
    ControllerFixture f;
    f.found();
    f.release->result = tl::unexpected(std::string("signature mismatch"));
    EXPECT_EQ(f.controller->install("1.3.0").error(), "signature mismatch");
    auto snapshot = f.controller->get_available_update().value();
    // A failed install puts the release back to available and keeps the error beside it, which is
    // what allows another try.
    EXPECT_EQ(snapshot.install_status, InstallStatus::Available);
    EXPECT_EQ(snapshot.error, "signature mismatch");
    EXPECT_EQ(snapshot.revision, 3u);  // found, installing, failed
    f.release->result = {};
    EXPECT_EQ(f.controller->install("1.3.0"), InstallDisposition::RestartRequested);  // may be tried again
  }
}

TEST(UpdateInstall, WaitsForTheShownReminderAndInstallsWhenItIsHidden) {
  ControllerFixture f;
  f.found();
  f.controller->reminder_shown(f.reminder);
  EXPECT_EQ(f.controller->install("1.3.0"), InstallDisposition::DeferredUntilReminder);
  // Asking again while deferred changes nothing and gives the same answer, but a wrong version is
  // still refused.
  EXPECT_EQ(f.controller->install("1.3.0"), InstallDisposition::DeferredUntilReminder);
  EXPECT_EQ(f.controller->install("1.4.0").error(), "available update changed from 1.4.0 to 1.3.0");
  EXPECT_EQ(f.release->installs, 0);

  EXPECT_FALSE(f.controller->reminder_hidden(Uuid::random_v4()));  // another reminder: nothing
  EXPECT_EQ(f.status(), InstallStatus::DeferredUntilReminder);

  f.release->result = tl::unexpected(std::string("disk full"));
  // No caller is waiting for a deferred install, so its failure goes to the report callback with a
  // prefix, while the status returns to available.
  f.hide_and_run(f.reminder);
  EXPECT_EQ(f.release->installs, 1);
  EXPECT_EQ(f.reports, (std::vector<std::string>{"Update installation failed: disk full"}));
  EXPECT_EQ(f.status(), InstallStatus::Available);
}

TEST(UpdateInstall, AnInstallThatEndsUnderAReminderRestartsWhenItIsHidden) {
  ControllerFixture f;
  f.found();
  f.release->gate.close();
  auto install = std::async(std::launch::async, [&] { return f.controller->install("1.3.0"); });
  f.release->gate.await_waiters(1);
  f.controller->reminder_shown(f.reminder);
  f.release->gate.open();
  EXPECT_EQ(install.get(), InstallDisposition::RestartDeferred);
  // The release is already installed, so asking again only repeats that the restart waits.
  EXPECT_EQ(f.controller->install("1.3.0"), InstallDisposition::RestartDeferred);
  EXPECT_EQ(f.backend->restarts, 0);

  // A new reminder shown before the restart work runs keeps it waiting.
  auto work = f.controller->reminder_hidden(f.reminder);
  ASSERT_TRUE(work);
  const Uuid next = Uuid::random_v4();
  f.controller->reminder_shown(next);
  // The work was reserved while no reminder was shown, but it looks again when run, finds the new
  // one and leaves the restart pending. Hiding the new reminder then reserves fresh work.
  f.controller->run_reserved_work(*work, {});
  EXPECT_EQ(f.backend->restarts, 0);
  EXPECT_EQ(f.status(), InstallStatus::InstalledAwaitingRestart);

  f.hide_and_run(next);
  EXPECT_EQ(f.backend->restarts, 1);
  EXPECT_EQ(f.controller->get_available_update(), std::nullopt);
}

TEST(ShellUpdates, TheBackendAndNotifierGoThroughTheShell) {
  testcore::StateFixture core(testcore::zone("Europe/Berlin"), testcore::wall(2024, 5, 6, 10, 30));
  shell::fake::FakeOptions options;
  options.windows = {"main", "reminder"};
  auto fake = shell::fake::FakeShell::create({}, options);
  fake->state().manage(core.state);
  // A release without notes or date, whose install is set to fail.
  auto release = std::make_shared<shell::fake::FakeRelease>(shell::ReleaseInfo{"2.0.0", std::nullopt, std::nullopt},
                                                            shell::fail("checksum mismatch"));
  fake->script_update_check(std::shared_ptr<shell::InstallableRelease>(release));
  auto controller = UpdateController::create(std::make_shared<ShellUpdateBackend>(fake.handle()));
  ASSERT_TRUE(controller->check(true));
  ASSERT_EQ(fake->emitted("main").size(), 1u);
  EXPECT_EQ(fake->emitted("main")[0].event, "update-available");
  // Missing notes and date are sent as null, not left out, and the event goes to the main window
  // alone.
  EXPECT_EQ(fake->emitted("main")[0].payload.dump(), R"({"version":"2.0.0","body":null,"date":null})");
  EXPECT_TRUE(fake->emitted("reminder").empty());

  ShellReminderUpdateNotifier notifier(fake.handle(), controller);
  const Uuid id = Uuid::random_v4();
  notifier.reminder_shown(id);
  ASSERT_EQ(controller->install("2.0.0"), InstallDisposition::DeferredUntilReminder);
  // The notifier runs the reserved work itself, unlike the direct calls above, so the test waits
  // for the resulting event.
  notifier.reminder_hidden(id);
  ASSERT_TRUE(fake->wait_for_emit("main", "application-warning"));
  EXPECT_EQ(fake->emitted("main").back().payload, "Update installation failed: checksum mismatch");
  // The failure is both emitted and kept as the application's warning, which is why the state is
  // managed in the fake shell.
  EXPECT_EQ(core.state->snapshot().value().warning, "Update installation failed: checksum mismatch");
  EXPECT_EQ(release->installs(), 1);
  EXPECT_EQ(fake->restart_requests(), 0);
}

}  // namespace
}  // namespace tovarindle::updates
