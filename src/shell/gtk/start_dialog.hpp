#pragma once

#include <string>

namespace tovarindle::shell::gtk {

enum class StartDialog {
  Failed,          // the start cannot go on
  AlreadyRunning,  // another process is the running instance and did not take this launch
};

// The window titles, by which tests find the dialogs on screen.
inline constexpr const char* kStartFailedTitle = "Tovarindle could not start";
inline constexpr const char* kAlreadyRunningTitle = "Tovarindle is already running";

// Shows why this launch ends in a small dialog and returns once it is closed. Without a
// display it returns at once: standard error has the reason already.
void show_start_dialog(StartDialog kind, const std::string& reason);

}  // namespace tovarindle::shell::gtk
