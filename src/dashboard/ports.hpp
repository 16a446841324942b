#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/dashboard.hpp"

namespace tovarindle::dashboard {

// Pushes the current dashboard snapshot to the views. Each call returns the
// texts of the failures (empty on success); the publisher has already reported
// them, so callers drop the list.
class DashboardPublisher {
 public:
  virtual ~DashboardPublisher() = default;
  virtual std::vector<std::string> publish_current() = 0;
  virtual std::vector<std::string> force_publish_current() = 0;
};

class NoopDashboardPublisher final : public DashboardPublisher {
 public:
  std::vector<std::string> publish_current() override { return {}; }
  std::vector<std::string> force_publish_current() override { return {}; }
};

// Where a publication goes: the main window's "dashboard-changed" event and the
// status-bar menu. Each returns none on success or the failure's text.
class DashboardSink {
 public:
  virtual ~DashboardSink() = default;
  virtual std::optional<std::string> emit_dashboard(const domain::DashboardSnapshot& snapshot) = 0;
  virtual std::optional<std::string> refresh_tray(const domain::DashboardSnapshot& snapshot) = 0;
};

}  // namespace tovarindle::dashboard
