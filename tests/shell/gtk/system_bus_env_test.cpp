/*
 * Checks that taking the system bus address hides the bus from later readers of the environment,
 * while the taken object keeps the address and can give the variable back. Each case sets or
 * unsets the variable, takes it, and probes what is left with a real connection. It then restores
 * the variable, first to a launch context and last to the process itself.
 */
#include "shell/gtk/system_bus_env.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "testkit/private_bus.hpp"
#include "testkit/scoped_env.hpp"

using tovarindle::shell::gtk::SystemBusEnvironment;
using tovarindle::testkit::PrivateBus;
using tovarindle::testkit::ScopedEnv;

namespace {

constexpr const char* kVariable = "DBUS_SYSTEM_BUS_ADDRESS";

bool reaches(const char* address) {
  // No error is collected, so a malformed address and a failed handshake both read as false.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (c) g_object_unref(c);
  return c != nullptr;
}

// The variable in the environment a launch context gives a program: nullopt when unset.
std::optional<std::string> launched_with(GAppLaunchContext* context) {
  gchar** env = g_app_launch_context_get_environment(context);
  // The trailing = keeps longer names from matching, and an empty value stays distinct from
  // nullopt.
  const std::string prefix = std::string(kVariable) + "=";
  std::optional<std::string> found;
  for (gchar** e = env; e && *e; ++e)
    if (std::string(*e).rfind(prefix, 0) == 0) found = std::string(*e).substr(prefix.size());
  g_strfreev(env);
  return found;
}

}  // namespace

// Started with the variable naming the bus, or without it (the system's own socket).
TEST(SystemBusEnvironment, TheEnvironmentNamesNoBusWhileItsAddressAndProgramsKeepIt) {
  PrivateBus bus;
  ASSERT_TRUE(bus.running()) << "dbus-daemon did not start";
  for (const std::optional<std::string>& variable : {std::optional<std::string>(bus.address()),
                                                     std::optional<std::string>()}) {
    SCOPED_TRACE(variable ? "set" : "unset");
    const ScopedEnv scoped(kVariable, variable);
    const SystemBusEnvironment env = SystemBusEnvironment::take();
    if (variable) {
      EXPECT_EQ(env.address(), *variable);
      EXPECT_TRUE(reaches(env.address().c_str()));
    } else {
      EXPECT_EQ(env.address(), "unix:path=/var/run/dbus/system_bus_socket");
    }
    // Whatever reads the environment from now on, here or in a child, reaches no bus.
    const char* now = std::getenv(kVariable);
    // An unset variable would not do: D-Bus clients then fall back to the well-known system
    // socket, so some value has to be present that leads nowhere.
    ASSERT_NE(now, nullptr);
    EXPECT_FALSE(reaches(now)) << now;

    GAppLaunchContext* context = g_app_launch_context_new();
    env.give_back(context);
    EXPECT_EQ(launched_with(context), variable);
    g_object_unref(context);

    // Without a context the variable returns to this process, so this follows the check of what
    // later readers see.
    env.give_back(nullptr);
    const char* back = std::getenv(kVariable);
    EXPECT_EQ(back ? std::optional<std::string>(back) : std::nullopt, variable);
  }
}
