#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ports.hpp"
#include "platform/system_changes.hpp"
#include "shell/api/application.hpp"

namespace tovarindle::app {

// The platform pieces start-up cannot take from the shell interfaces.
struct StartupPlatform {
  // The panel adapter; null means the shell-window one.
  std::function<std::shared_ptr<platform::PanelAdapter>()> panel_adapter{};
  // The source of clock, zone, wake and screen notifications; it is kept (managed) for the
  // life of the process. Null: no observers (the watchdog still re-plans).
  std::function<std::shared_ptr<platform::SystemChangeSource>()> system_changes{};
};

inline constexpr std::string_view kCustomCharactersUnavailable = "Custom characters are unavailable";

// Creates, registers and starts every long-lived object, then applies the launch mode and
// spawns the first reconciliation and the automatic update check. Main thread, once.
shell::Status app_setup(const shell::AppHandle& app, const StartupPlatform& platform);

// The setup hook, window-event handler, command handler and second-launch callback.
shell::ShellOptions application_shell_options(StartupPlatform platform);

}  // namespace tovarindle::app
