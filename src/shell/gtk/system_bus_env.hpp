#pragma once

#include <optional>
#include <string>

typedef struct _GAppLaunchContext GAppLaunchContext;

namespace tovarindle::shell::gtk {

// The engine's own processes, and some libraries in this one, take GLib's shared system-bus
// connection, which ends its process when the bus goes: the web process would end and every
// page load again. None of them needs that bus for two local pages, so the process
// environment, which they read and inherit, names none. Whoever outlives the bus's end gets
// its address from here, and a program started from here gets the variable back as it was.
class SystemBusEnvironment {
 public:
  // Reads where the system bus is and takes it out of the environment. Call before any
  // other thread runs.
  static SystemBusEnvironment take();

  // The system bus's address; empty where none is known.
  const std::string& address() const { return address_; }
  // The variable as it was, for a program started with `context`; null: in this process's
  // own environment, as before it replaces itself.
  void give_back(GAppLaunchContext* context) const;

 private:
  std::optional<std::string> variable_;
  std::string address_;
};

}  // namespace tovarindle::shell::gtk
