#include "shell/gtk/main_thread.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/gtk/desktop_shell.hpp"
#include "shell/gtk/desktop_support.hpp"
#include "shell/services/single_instance.hpp"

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

TEST(DesktopShellRun, ALaterLaunchHandsOverAndReturnsBeforeAnyWindow) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime) GTEST_SKIP() << "no XDG_RUNTIME_DIR";
  shell::AppContext context;
  context.identifier = "org.tovarindle.run-test";
  context.asset_origin = "app://localhost";
  auto primary = shell::services::claim_single_instance(shell::services::runtime_dir_for(context.identifier), {"/", {}});
  ASSERT_TRUE(primary && primary->primary) << (primary ? "" : primary.error());
  std::mutex m;
  std::condition_variable cv;
  std::optional<shell::services::LaunchMessage> got;
  primary->primary->start([&](shell::services::LaunchMessage msg) {
    std::lock_guard l(m);
    got = std::move(msg);
    cv.notify_all();
  });

  bool setup_ran = false;
  shell::ShellOptions options;
  options.setup = [&](shell::AppHandle) -> shell::Status {
    setup_ran = true;
    return {};
  };
  char prog[] = "/usr/bin/tovarindle_desktop";
  char flag[] = "--autostart";
  char* argv[] = {prog, flag, nullptr};
  auto status = shell::gtk::DesktopShell::run(context, options, 2, argv);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(setup_ran);
  std::unique_lock l(m);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return got.has_value(); }));
  EXPECT_EQ(got->args, (std::vector<std::string>{"/usr/bin/tovarindle_desktop", "--autostart"}));
}
