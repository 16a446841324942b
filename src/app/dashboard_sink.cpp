/*
 * Delivers dashboard snapshots to the shell, as a JSON event for the main window and through a
 * callback for the tray. Both paths first lock the weak application handle, and return nullopt on
 * success or an error text. The factory at the end joins this sink to the publisher.
 */
#include "app/dashboard_sink.hpp"

#include <nlohmann/json.hpp>

namespace tovarindle::app {

namespace {
constexpr const char* kShellGone = "the application is shutting down";
}

std::optional<std::string> ShellDashboardSink::emit_dashboard(const domain::DashboardSnapshot& snapshot) {
  auto app = app_.lock();
  if (!app) return kShellGone;
  // With exceptions off, malformed text yields a discarded value, which the next line turns into
  // an error.
  auto payload = shell::Json::parse(domain::to_json(snapshot), nullptr, false);
  if (payload.is_discarded()) return "the dashboard snapshot is not valid JSON";
  auto st = app->emit_to(shell::kMainWindowLabel, "dashboard-changed", payload);
  if (!st) return st.error();
  return std::nullopt;
}

std::optional<std::string> ShellDashboardSink::refresh_tray(const domain::DashboardSnapshot& snapshot) {
  auto app = app_.lock();
  if (!app) return kShellGone;
  // An empty callback counts as success, not as a failed refresh.
  if (!refresh_tray_) return std::nullopt;
  return refresh_tray_(app, snapshot);
}

std::shared_ptr<ShellDashboardPublisher> create_shell_dashboard_publisher(shell::AppHandle app,
                                                                          std::shared_ptr<state::AppState> state,
                                                                          TrayRefresh refresh_tray) {
  auto sink = std::make_shared<ShellDashboardSink>(std::move(app), std::move(refresh_tray));
  return std::make_shared<ShellDashboardPublisher>(std::move(state), std::move(sink));
}

}  // namespace tovarindle::app
