/*
 * Defines the phases of a reminder, the two answers to it, the command that describes its
 * animation and the errors for requests that do not fit its state. Commands and errors are plain
 * values, compared member by member. An error keeps its kind and phases, and its text is built
 * only when asked for.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/settings.hpp"
#include "support/json.hpp"
#include "support/uuid.hpp"

namespace tovarindle::reminder {

// The order carries meaning: phase_accepts_response tests the range WalkingIn (1) to Idle (4), so
// a phase placed between them accepts answers. A new phase also needs a case in both name
// functions, or it is reported as Hidden.
enum class ReminderPhase : std::uint8_t {
  Hidden = 0,
  WalkingIn = 1,
  RevealingHud = 2,
  Squatting = 3,
  Idle = 4,
  HidingHud = 5,
  WalkingOut = 6,
};

// The name used in messages, e.g. "WalkingIn".
std::string_view phase_debug_name(ReminderPhase phase);
// The JSON string, e.g. "walkingIn".
std::string_view phase_json_name(ReminderPhase phase);
// Whether an answer is accepted in this phase (WalkingIn to Idle).
bool phase_accepts_response(ReminderPhase phase);

enum class ReminderResponse : std::uint8_t { Log = 0, Dismiss = 1 };

// Exactly "log" or "dismiss"; anything else is an argument error naming both.
tl::expected<ReminderResponse, std::string> read_reminder_response(const nlohmann::json& value);

struct ReminderAnimationCommand {
  support::Uuid reminder_id;
  ReminderPhase phase = ReminderPhase::Hidden;
  bool preview = false;
  domain::CharacterSize character_size = domain::CharacterSize::Small;
  std::uint8_t squat_cycles = 0;

  friend bool operator==(const ReminderAnimationCommand&, const ReminderAnimationCommand&) = default;
};

// The compact JSON object, keys in declaration order.
std::string to_json(const ReminderAnimationCommand& command);
void write_json(support::json::Writer& out, const ReminderAnimationCommand& command);

// The constructor is private, so a new error comes from one of the named factories, which set just
// the phases that its kind uses.
class ReminderError {
 public:
  enum class Kind : std::uint8_t {
    NoActiveReminder,
    StaleReminderId,
    PhaseMismatch,
    InvalidAdvance,
    InvalidResponse,
    InvalidPanelHidden,
  };

  static ReminderError no_active_reminder() { return ReminderError(Kind::NoActiveReminder); }
  static ReminderError stale_reminder_id() { return ReminderError(Kind::StaleReminderId); }
  // Both parameters have the same type, so the compiler cannot catch a swap; the expected phase
  // comes first.
  static ReminderError phase_mismatch(ReminderPhase expected, ReminderPhase actual) {
    return ReminderError(Kind::PhaseMismatch, expected, actual);
  }
  static ReminderError invalid_advance(ReminderPhase p) { return ReminderError(Kind::InvalidAdvance, p); }
  static ReminderError invalid_response(ReminderPhase p) { return ReminderError(Kind::InvalidResponse, p); }
  static ReminderError invalid_panel_hidden(ReminderPhase p) { return ReminderError(Kind::InvalidPanelHidden, p); }

  Kind kind() const { return kind_; }
  // The phase of InvalidAdvance/InvalidResponse/InvalidPanelHidden; `expected` of PhaseMismatch.
  ReminderPhase phase() const { return phase_; }
  // Shares its field with phase(), so it means "expected" only for PhaseMismatch.
  ReminderPhase expected() const { return phase_; }
  ReminderPhase actual() const { return actual_; }

  std::string text() const;
  support::Error to_error() const { return support::Error(text()); }

  friend bool operator==(const ReminderError&, const ReminderError&) = default;

 private:
  // Phases that a kind does not use stay Hidden, which keeps comparison exact: two StaleReminderId
  // errors are equal, while two InvalidAdvance errors are equal only for the same phase.
  explicit ReminderError(Kind kind, ReminderPhase phase = ReminderPhase::Hidden,
                         ReminderPhase actual = ReminderPhase::Hidden)
      : kind_(kind), phase_(phase), actual_(actual) {}

  Kind kind_;
  ReminderPhase phase_;
  ReminderPhase actual_;
};

inline support::Error to_error(const ReminderError& e) { return e.to_error(); }

}  // namespace tovarindle::reminder
