/*
 * Runs the shell command hooks against a fake shell and a fake reminder panel, checking both their
 * effects and the wording of their errors. The hooks find the panel controller through the shell's
 * managed state, so a test sees refusals until it calls manage() and panel activity afterwards.
 * Failures are planted in the fakes, and the expectations read back what the panel, the publisher
 * and the windows recorded.
 */
#include <gtest/gtest.h>

#include "commands/service.hpp"
#include "platform/panel_fakes.hpp"
#include "shell/fake/fake_shell.hpp"

namespace tovarindle::testcommands {
namespace {

using shell::fake::FakeOp;

// Members initialise in the order written, and hooks takes the shell's handle and the publisher,
// so both must stay above it.
struct HooksFixture : testpanel::ControllerFixture {
  shell::fake::FakeShellOwner shell = make_shell();
  std::shared_ptr<testpanel::CountingPublisher> shell_publisher = std::make_shared<testpanel::CountingPublisher>();
  commands::ShellCommandHooks hooks{shell.handle(), nullptr, shell_publisher};

  static shell::fake::FakeShellOwner make_shell() {
    shell::fake::FakeOptions o;
    o.windows = {"main", "reminder"};
    return shell::fake::FakeShell::create({}, o);
  }
};

TEST(ShellCommandHooks, ReachThePanelControllerFromTheRegistry) {
  HooksFixture f;
  const support::Uuid id = f.activate();
  EXPECT_EQ(f.hooks.present_reminder(id).error(),
            (commands::CommandError{"window", "failed to present reminder: reminder panel controller is not managed"}));
  EXPECT_EQ(f.hooks.begin_reminder_exit(id).error(), commands::kPanelControllerNotManaged);

  // The id refused above now succeeds, so those refusals did not use up the active reminder.
  f.shell->state().manage(std::make_shared<platform::ReminderPanelController>(f.controller));
  ASSERT_TRUE(f.hooks.present_reminder(id));
  EXPECT_EQ(f.panel->count("show"), 1);
  EXPECT_EQ(f.events->phases().front(), reminder::ReminderPhase::WalkingIn);

  f.panel->fail("show", "no display");
  const support::Uuid next = f.activate();
  auto replaced = f.hooks.replace_reminder(id, next);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().code, "window");
  EXPECT_TRUE(replaced.error().message.starts_with("failed to replace reminder: ")) << replaced.error().message;

  (void)f.hooks.publish_dashboard();
  EXPECT_EQ(f.shell_publisher->count(), 1);
}

TEST(ShellCommandHooks, WarningsGoToTheMainWindowOnly) {
  HooksFixture f;
  ASSERT_TRUE(f.hooks.emit_application_warning("careful"));
  EXPECT_EQ(f.shell->emitted("main"),
            (std::vector<shell::fake::EmitRecord>{{"application-warning", shell::Json("careful"), false}}));
  EXPECT_TRUE(f.shell->emitted("reminder").empty());
  // The planted text comes back behind the hook's own prefix, which keeps the cause visible in the
  // message.
  f.shell->inject_failure(FakeOp::EmitTo, "closed");
  EXPECT_EQ(f.hooks.emit_application_warning("careful").error(),
            (commands::CommandError{"window", "failed to emit application warning: closed"}));
}

}  // namespace
}  // namespace tovarindle::testcommands
