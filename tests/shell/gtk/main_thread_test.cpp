#include "shell/gtk/main_thread.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "shell/gtk/desktop_shell.hpp"
#include "shell/gtk/desktop_support.hpp"
#include "shell/services/folder_lock.hpp"
#include "shell/services/single_instance.hpp"
#include "testkit/private_bus.hpp"
#include "testkit/report_capture.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/temp_dir.hpp"

using namespace tovarindle;
using tovarindle::testing_desktop::spin_until;

TEST(GlibMainThread, RunsPostedJobsOnlyOnTheLoopThreadAndDropsThemAfterShutdown) {
  shell::gtk::GlibMainThread main;
  EXPECT_TRUE(main.is_main_thread());
  // Inline on the main thread itself.
  auto inline_result = main.run_on_main([] { return 7; });
  ASSERT_TRUE(inline_result);
  EXPECT_EQ(*inline_result, 7);

  // From a worker while the loop is not turning: the job waits for the loop, never runs
  // on the worker.
  std::thread::id ran_on;
  std::optional<support::Result<int>> from_worker;
  std::thread worker([&] { from_worker = main.run_on_main([&] { ran_on = std::this_thread::get_id(); return 5; }); });
  ASSERT_TRUE(spin_until([&] { return from_worker.has_value(); }));
  worker.join();
  ASSERT_TRUE(*from_worker);
  EXPECT_EQ(**from_worker, 5);
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  main.shutdown();
  std::optional<support::Result<int>> late;
  std::thread([&] { late = main.run_on_main([] { return 1; }); }).join();
  ASSERT_TRUE(late && !*late);
  EXPECT_EQ(late->error().message(), support::kMainThreadJobCancelled);
}

namespace {

// What one call of DesktopShell::run did, in a data and runtime folder of its own.
struct RunFolders {
  testkit::TempDir temp;
  testkit::ScopedEnv data{"XDG_DATA_HOME", (temp / "data").string()};
  testkit::ScopedEnv runtime{"XDG_RUNTIME_DIR", (temp / "runtime").string()};
  shell::AppContext context;
  RunFolders() {
    std::filesystem::create_directories(temp / "runtime");
    context.identifier = "org.tovarindle.run-test";
    context.asset_origin = "app://localhost";
  }
  std::filesystem::path data_dir() const { return temp / "data" / context.identifier; }
  std::filesystem::path runtime_dir() const { return shell::services::runtime_dir_for(context.identifier, data_dir()); }
};

// A primary on the runtime folder that records the launches handed to it.
struct Primary {
  std::unique_ptr<shell::services::InstanceListener> listener;
  std::mutex m;
  std::condition_variable cv;
  std::optional<shell::services::LaunchMessage> got;
  explicit Primary(const std::filesystem::path& dir) {
    auto claimed = shell::services::claim_single_instance(dir, {"/", {}});
    if (!claimed || !claimed->primary) return;
    listener = std::move(claimed->primary);
    listener->start([this](shell::services::LaunchMessage msg) {
      std::lock_guard l(m);
      got = std::move(msg);
      cv.notify_all();
    });
  }
  bool wait() {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return got.has_value(); });
  }
};

shell::Result<int> run_at_login(const shell::AppContext& context, bool& setup_ran) {
  shell::ShellOptions options;
  options.setup = [&](shell::AppHandle) -> shell::Status {
    setup_ran = true;
    return {};
  };
  char prog[] = "/usr/bin/tovarindle_desktop";
  char flag[] = "--autostart";
  char* argv[] = {prog, flag, nullptr};
  return shell::gtk::DesktopShell::run(context, options, 2, argv);
}

// Starts the application on a session bus of its own and ends that bus once it runs. 0 when
// run() came back with 0, as after Quit, and no SIGTERM was sent; it says which on standard
// error.
int end_the_session_under_a_running_shell() {
  const auto failed = [](const char* why) {
    std::fprintf(stderr, "%s\n", why);
    return 1;
  };
  testkit::PrivateBus bus;
  if (!bus.running()) return failed("dbus-daemon did not start");
  testkit::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // A library holds GLib's shared session connection as GLib made it, ready to raise SIGTERM.
  GDBusConnection* library = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!library || bus.guid() != g_dbus_connection_get_guid(library)) return failed("not on the test's session bus");

  RunFolders folders;
  testing_desktop::SigtermCount sigterms;
  struct Running {
    shell::Application* app = nullptr;
    bool too_long = false;
  } running;
  shell::ShellOptions options;
  options.setup = [&](shell::AppHandle app) -> shell::Status {
    running.app = app.get();
    bus.stop();
    return {};
  };
  // Bounded: a shell that never notices ends with another status.
  const guint limit = g_timeout_add_seconds(10, [](gpointer data) -> gboolean {
    auto* r = static_cast<Running*>(data);
    r->too_long = true;
    if (r->app) r->app->exit(7);
    return G_SOURCE_REMOVE;
  }, &running);
  char prog[] = "/usr/bin/tovarindle_desktop";
  char flag[] = "--autostart";
  char* argv[] = {prog, flag, nullptr};
  auto status = shell::gtk::DesktopShell::run(folders.context, options, 2, argv);
  if (!running.too_long) g_source_remove(limit);
  g_object_unref(library);
  if (!status) return failed(status.error().c_str());
  if (*status != 0) return failed("the shell did not quit on the session bus's end");
  if (sigterms.seen() != 0) return failed("the process was sent SIGTERM");
  std::fputs("run() returned 0 with no SIGTERM\n", stderr);
  return 0;
}

}  // namespace

TEST(DesktopShellRun, ALaterLaunchHandsOverAndReturnsBeforeAnyWindow) {
  RunFolders folders;
  Primary primary(folders.runtime_dir());
  ASSERT_TRUE(primary.listener);
  // Either way: the primary holds the data folder, or (another data folder) it does not.
  for (const bool folder_held : {false, true}) {
    std::optional<shell::services::FolderLock> held;
    if (folder_held) held = std::move(*shell::services::FolderLock::acquire(folders.data_dir()));
    primary.got.reset();
    bool setup_ran = false;
    auto status = run_at_login(folders.context, setup_ran);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(setup_ran);
    ASSERT_TRUE(primary.wait());
    EXPECT_EQ(primary.got->args, (std::vector<std::string>{"/usr/bin/tovarindle_desktop", "--autostart"}));
  }
}

TEST(DesktopShellRun, ALaunchThatFindsTheDataFolderHeldNeverStartsNorListens) {
  // The holder is not reachable: no runtime folder of its own (it started without one), or
  // it is stopped and never answers. The launch says why and ends with its own status.
  RunFolders folders;
  auto held = shell::services::FolderLock::acquire(folders.data_dir());
  ASSERT_TRUE(held && held->state() == shell::services::FolderLock::State::Held);
  testkit::ReportCapture reports;
  for (const bool stopped_primary : {false, true}) {
    std::unique_ptr<shell::services::InstanceListener> silent;
    if (stopped_primary) {
      auto claimed = shell::services::claim_single_instance(folders.runtime_dir(), {"/", {}});
      ASSERT_TRUE(claimed && claimed->primary);
      silent = std::move(claimed->primary);  // listening, never served
    }
    bool setup_ran = false;
    auto status = run_at_login(folders.context, setup_ran);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, shell::gtk::kAlreadyRunningStatus);
    EXPECT_FALSE(setup_ran);
    if (!stopped_primary) {
      EXPECT_FALSE(std::filesystem::exists(folders.runtime_dir() / "instance.sock"))
          << "the launch became the primary of the runtime folder";
    }
    const auto lines = reports.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Tovarindle is already running (another process holds the data folder " +
                                     folders.data_dir().string() + ")", 0),
              0u)
        << lines.back();
    EXPECT_EQ(lines.back().find("starting anyway"), std::string::npos);
  }
}

// In a process of its own: GLib keeps handing out the closed session connection for as long
// as anything holds it, and the engine holds it for the life of the process.
TEST(DesktopShellRun, TheSessionBussEndQuitsAsQuitDoesAndSaysWhy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(end_the_session_under_a_running_shell()), testing::ExitedWithCode(0),
              "^the session bus has gone, so Tovarindle quits as at the end of the desktop session\n"
              "run\\(\\) returned 0 with no SIGTERM\n$");
}
