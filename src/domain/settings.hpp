#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tovarindle::domain {

// Outcome of a record's rules: success or the message of the first rule that failed.
using Validation = tl::expected<void, std::string>;

enum class CharacterSize : std::uint8_t { Small, Big };

// "small" or "big": the one spelling written everywhere.
std::string_view character_size_name(CharacterSize size);

// Monday to Friday. Out of line: an inline list trips a false warning of g++ 12.
std::vector<std::uint8_t> default_active_days();

struct Settings {
  std::uint32_t schema_version = 1;
  std::vector<std::uint8_t> active_days = default_active_days();
  std::uint16_t start_minutes = 540;
  std::uint16_t end_minutes = 1020;
  std::uint16_t interval_minutes = 60;
  CharacterSize character_size = CharacterSize::Small;
  bool launch_at_login = false;
  bool onboarding_completed = false;

  static Settings defaults() { return Settings{}; }
  static Validation validate(const Settings& settings);

  friend bool operator==(const Settings&, const Settings&) = default;
};

struct SchedulerPersistence {
  std::uint32_t schema_version = 1;
  std::optional<std::int64_t> paused_until_ms;

  static SchedulerPersistence defaults() { return SchedulerPersistence{}; }
  static Validation validate(const SchedulerPersistence& persistence);

  friend bool operator==(const SchedulerPersistence&, const SchedulerPersistence&) = default;
};

}  // namespace tovarindle::domain
