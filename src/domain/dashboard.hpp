#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/logs.hpp"
#include "domain/settings.hpp"
#include "support/json.hpp"

namespace tovarindle::domain {

// What the main window and the status-bar menu show of the reminder core.
struct DashboardSnapshot {
  std::string app_version;
  Settings settings;
  std::vector<SquatLog> logs;
  std::uint64_t today_snack_count = 0;
  std::uint64_t lifetime_squat_total = 0;
  std::optional<std::int64_t> next_reminder_ms;
  std::optional<std::int64_t> paused_until_ms;
  bool reminder_visible = false;
  std::optional<std::string> warning;

  friend bool operator==(const DashboardSnapshot&, const DashboardSnapshot&) = default;
};

// The compact JSON object with all nine keys (absent values as null). Text that
// is not valid UTF-8 is written with U+FFFD in place of each bad byte, so the
// form never fails.
std::string to_json(const DashboardSnapshot& snapshot);
void write_json(support::json::Writer& out, const DashboardSnapshot& snapshot);

}  // namespace tovarindle::domain
