#include "domain/dashboard.hpp"

#include "domain/json_forms.hpp"

namespace tovarindle::domain {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) n = 3, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else return 0;
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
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
  // Log entries passed their rules, so their text is ASCII.
  for (const SquatLog& e : s.logs) write_json(out, e);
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

std::string to_json(const DashboardSnapshot& snapshot) {
  support::json::Writer out(support::json::Style::Compact);
  write_json(out, snapshot);
  return std::move(out).finish().value_or(std::string("null"));
}

}  // namespace tovarindle::domain
