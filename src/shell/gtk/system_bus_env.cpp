/*
 * Saves both the raw variable and the address GLib resolves, then overwrites the variable;
 * restoring uses only the raw one.
 */
#include "shell/gtk/system_bus_env.hpp"

#include <gio/gio.h>

#include <cstdlib>

namespace tovarindle::shell::gtk {

namespace {
constexpr const char* kVariable = "DBUS_SYSTEM_BUS_ADDRESS";
// An address no connection can reach: a path below a file.
constexpr const char* kNowhere = "unix:path=/dev/null/system_bus_socket";
}  // namespace

SystemBusEnvironment SystemBusEnvironment::take() {
  SystemBusEnvironment env;
  if (const char* value = std::getenv(kVariable)) env.variable_ = value;
  // Must come before the setenv below: GLib consults the same variable and would otherwise return
  // the unreachable address.
  if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr)) {
    env.address_ = address;
    g_free(address);
  }
  ::setenv(kVariable, kNowhere, 1);
  return env;
}

void SystemBusEnvironment::give_back(GAppLaunchContext* context) const {
  // A variable that was set but empty is restored as empty; only one that was absent is removed.
  if (variable_) {
    if (context) g_app_launch_context_setenv(context, kVariable, variable_->c_str());
    else ::setenv(kVariable, variable_->c_str(), 1);
  } else {
    if (context) g_app_launch_context_unsetenv(context, kVariable);
    else ::unsetenv(kVariable);
  }
}

}  // namespace tovarindle::shell::gtk
