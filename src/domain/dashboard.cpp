/*
 * Turns a dashboard snapshot into JSON in two ways: through the shared writer, or by appending
 * straight to a string. Both replace invalid UTF-8 in the version, the log dates and the warning
 * before writing. The two must keep the same keys in the same order, so a change to one belongs in
 * the other.
 */
#include "domain/dashboard.hpp"

#include "domain/json_forms.hpp"
#include "support/encoding.hpp"

namespace tovarindle::domain {

namespace {

// A length of 0 marks a byte that starts no valid sequence. Just that byte is replaced and the
// scan resumes at the next one, so "a", 0xFF, "b" becomes "a", U+FFFD, "b" and the valid text
// after it survives.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = support::utf8_sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

void write_json(support::json::Writer& out, const DashboardSnapshot& s) {
  out.begin_object().member("appVersion", valid_utf8(s.app_version)).key("settings");
  write_json(out, s.settings);
  out.key("logs").begin_array();
  for (const SquatLog& e : s.logs) {
    // The entry writer passes the date on as stored, so a copy with a cleaned date is written and
    // the snapshot stays unchanged.
    SquatLog safe = e;
    safe.local_date = valid_utf8(e.local_date);
    write_json(out, safe);
  }
  out.end_array()
      .member("todaySnackCount", s.today_snack_count)
      .member("lifetimeSquatTotal", s.lifetime_squat_total)
      .member("nextReminderMs", s.next_reminder_ms)
      .member("pausedUntilMs", s.paused_until_ms)
      .member("reminderVisible", s.reminder_visible);
  if (s.warning) {
    out.member("warning", valid_utf8(*s.warning));
  } else {
    out.member_null("warning");
  }
  out.end_object();
}

namespace {

void append_string(std::string& out, std::string_view text) {
  // Sanitised first, so it needs no second check.
  support::json::append_json_string_unchecked(out, valid_utf8(text));
}

template <class T>
void append_optional(std::string& out, const std::optional<T>& v) {
  out += v ? std::to_string(*v) : "null";
}

}  // namespace

// The same text as write_json with a compact writer, built directly: the squat
// log can hold tens of thousands of entries and this runs for every publication.
std::string to_json(const DashboardSnapshot& s) {
  std::string out;
  // A size estimate to avoid repeated regrowth, not a limit: 1000 entries reserve 150256 bytes,
  // and longer text still makes the string grow.
  out.reserve(256 + s.logs.size() * 150);
  out += "{\"appVersion\":";
  append_string(out, s.app_version);
  out += ",\"settings\":";
  // If the settings cannot be serialised, null keeps the surrounding object well-formed.
  out += to_json(s.settings, Style::Compact).value_or("null");
  out += ",\"logs\":[";
  for (std::size_t i = 0; i < s.logs.size(); ++i) {
    const SquatLog& e = s.logs[i];
    if (i > 0) out += ',';
    out += "{\"id\":\"";
    // The id and the source go in without escaping, as a UUID's text and the two fixed source
    // names hold no quotes or backslashes. The date is free text and goes through append_string.
    out += e.id.to_string();
    out += "\",\"timestampMs\":";
    out += std::to_string(e.timestamp_ms);
    out += ",\"localDate\":";
    append_string(out, e.local_date);
    out += ",\"quantity\":";
    out += std::to_string(e.quantity);
    out += ",\"source\":\"";
    out += squat_log_source_name(e.source);
    out += "\"}";
  }
  out += "],\"todaySnackCount\":";
  out += std::to_string(s.today_snack_count);
  out += ",\"lifetimeSquatTotal\":";
  out += std::to_string(s.lifetime_squat_total);
  out += ",\"nextReminderMs\":";
  append_optional(out, s.next_reminder_ms);
  out += ",\"pausedUntilMs\":";
  append_optional(out, s.paused_until_ms);
  out += ",\"reminderVisible\":";
  out += s.reminder_visible ? "true" : "false";
  out += ",\"warning\":";
  if (s.warning) {
    append_string(out, *s.warning);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

}  // namespace tovarindle::domain
