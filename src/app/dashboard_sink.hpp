#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dashboard/ports.hpp"
#include "dashboard/publisher.hpp"
#include "shell/api/application.hpp"
#include "state/app_state.hpp"

namespace tovarindle::app {

// Re-texts the status-bar menu from a snapshot; a failure is its text.
using TrayRefresh = std::function<std::optional<std::string>(const shell::AppHandle&, const domain::DashboardSnapshot&)>;

// Sends the dashboard to the main window and re-texts the status-bar menu.
class ShellDashboardSink final : public dashboard::DashboardSink {
 public:
  ShellDashboardSink(shell::AppHandle app, TrayRefresh refresh_tray)
      : app_(std::move(app)), refresh_tray_(std::move(refresh_tray)) {}
  std::optional<std::string> emit_dashboard(const domain::DashboardSnapshot& snapshot) override;
  std::optional<std::string> refresh_tray(const domain::DashboardSnapshot& snapshot) override;

 private:
  // Weak: the shell's registry holds the publisher, which must not keep the shell alive.
  std::weak_ptr<shell::Application> app_;
  TrayRefresh refresh_tray_;
};

using ShellDashboardPublisher = dashboard::CurrentDashboardPublisher;

std::shared_ptr<ShellDashboardPublisher> create_shell_dashboard_publisher(shell::AppHandle app,
                                                                          std::shared_ptr<state::AppState> state,
                                                                          TrayRefresh refresh_tray);

}  // namespace tovarindle::app
