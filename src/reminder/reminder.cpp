/*
 * Turns the reminder types into text and JSON, and reads the user's answer back from JSON. The two
 * phase-name tables serve different outputs: the capitalised names go into error texts, the
 * camel-case ones into the animation command.
 */
#include "reminder/reminder.hpp"

namespace tovarindle::reminder {

std::string_view phase_debug_name(ReminderPhase phase) {
  switch (phase) {
    case ReminderPhase::Hidden: return "Hidden";
    case ReminderPhase::WalkingIn: return "WalkingIn";
    case ReminderPhase::RevealingHud: return "RevealingHud";
    case ReminderPhase::Squatting: return "Squatting";
    case ReminderPhase::Idle: return "Idle";
    case ReminderPhase::HidingHud: return "HidingHud";
    case ReminderPhase::WalkingOut: return "WalkingOut";
  }
  // Reached only by a value that is not an enumerator, such as 7 cast to the type; it then reads
  // as Hidden.
  return "Hidden";
}

std::string_view phase_json_name(ReminderPhase phase) {
  switch (phase) {
    case ReminderPhase::Hidden: return "hidden";
    case ReminderPhase::WalkingIn: return "walkingIn";
    case ReminderPhase::RevealingHud: return "revealingHud";
    case ReminderPhase::Squatting: return "squatting";
    case ReminderPhase::Idle: return "idle";
    case ReminderPhase::HidingHud: return "hidingHud";
    case ReminderPhase::WalkingOut: return "walkingOut";
  }
  return "hidden";
}

// Relies on the numeric order of the enumerators: 1 to 4 pass, so Squatting (3) is accepted, while
// Hidden (0), HidingHud (5) and WalkingOut (6) are refused.
bool phase_accepts_response(ReminderPhase phase) {
  return phase >= ReminderPhase::WalkingIn && phase <= ReminderPhase::Idle;
}

tl::expected<ReminderResponse, std::string> read_reminder_response(const nlohmann::json& value) {
  if (value.is_string()) {
    // The match is exact, so "Log" is refused. The message quotes the string through excerpt.
    const auto& s = value.get_ref<const std::string&>();
    if (s == "log") return ReminderResponse::Log;
    if (s == "dismiss") return ReminderResponse::Dismiss;
    return tl::unexpected("unknown variant `" + support::excerpt(s) + "`, expected `log` or `dismiss`");
  }
  return tl::unexpected(std::string("invalid type: expected `log` or `dismiss`"));
}

// Writes one complete object into the caller's writer, so a command can also be nested in a larger
// document. The phase goes out by name, so renumbering the enum leaves this output unchanged.
void write_json(support::json::Writer& out, const ReminderAnimationCommand& c) {
  out.begin_object()
      .member("reminderId", c.reminder_id.to_string())
      .member("phase", phase_json_name(c.phase))
      .member("preview", c.preview)
      .member("characterSize", domain::character_size_name(c.character_size))
      .member("squatCycles", c.squat_cycles)
      .end_object();
}

std::string to_json(const ReminderAnimationCommand& command) {
  support::json::Writer out(support::json::Style::Compact);
  write_json(out, command);
  // Every string here is ASCII, so finishing cannot fail.
  return std::move(out).finish().value_or(std::string());
}

std::string ReminderError::text() const {
  switch (kind_) {
    case Kind::NoActiveReminder: return "no active reminder";
    case Kind::StaleReminderId: return "reminder ID does not match the active reminder";
    // Here phase_ holds the expected phase: expecting Idle but finding Hidden gives "reminder
    // phase mismatch: expected Idle, found Hidden".
    case Kind::PhaseMismatch:
      return "reminder phase mismatch: expected " + std::string(phase_debug_name(phase_)) + ", found " +
             std::string(phase_debug_name(actual_));
    case Kind::InvalidAdvance: return "cannot advance reminder from phase " + std::string(phase_debug_name(phase_));
    case Kind::InvalidResponse: return "cannot respond to reminder from phase " + std::string(phase_debug_name(phase_));
    case Kind::InvalidPanelHidden:
      return "cannot hide reminder panel from phase " + std::string(phase_debug_name(phase_));
  }
  return {};
}

}  // namespace tovarindle::reminder
