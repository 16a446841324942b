/*
 * Probes once for a display, before the first test runs, and keeps the answer for the tests' skip
 * check.
 */
#include "shell/gtk/desktop_support.hpp"

#include <gtest/gtest.h>

#include "shell/gtk/desktop_shell.hpp"

namespace tovarindle::testing_desktop {
namespace {
bool g_display = false;

class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    shell::gtk::DesktopShell::prepare_environment();  // render as the application does
    g_display = gtk_init_check(nullptr, nullptr);
  }
};

// GoogleTest takes ownership of the environment, so nothing here deletes it.
[[maybe_unused]] const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);
}  // namespace

bool have_display() { return g_display; }

}  // namespace tovarindle::testing_desktop
