/*
 * Defines one squat log entry and the versioned store that holds the list of them. Validation is a
 * separate static call, so a record can exist in an invalid state until it is checked.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/settings.hpp"
#include "support/uuid.hpp"

namespace tovarindle::domain {

enum class SquatLogSource : std::uint8_t { Reminder, Manual };

// "reminder" or "manual".
std::string_view squat_log_source_name(SquatLogSource source);

struct SquatLog {
  support::Uuid id;
  std::int64_t timestamp_ms = 0;
  std::string local_date;
  // The default is also the one quantity validate() accepts.
  std::uint8_t quantity = 10;
  SquatLogSource source = SquatLogSource::Manual;

  static Validation validate(const SquatLog& entry);

  friend bool operator==(const SquatLog&, const SquatLog&) = default;
};

struct LogsStore {
  std::uint32_t schema_version = 1;
  std::vector<SquatLog> logs;

  // Schema version 1 and no entries, which passes validate().
  static LogsStore defaults() { return LogsStore{}; }
  static Validation validate(const LogsStore& store);

  friend bool operator==(const LogsStore&, const LogsStore&) = default;
};

}  // namespace tovarindle::domain
