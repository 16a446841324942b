#include "support/zone.hpp"

#include <date/tz.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>

#include "support/fs.hpp"
#include "support/report.hpp"

namespace tovarindle::support {
namespace {

// Zone files are a few kilobytes; none of the database comes near this.
constexpr std::size_t kMaxZoneFileBytes = 1 << 20;

// A stretch of time with one UTC offset: [begin, end).
struct Period {
  date::sys_seconds begin;
  date::sys_seconds end;
  std::chrono::seconds offset;
};

constexpr date::sys_seconds kEarliest = date::sys_days(date::year::min() / 1 / 1);
constexpr date::sys_seconds kLatest = date::sys_days(date::year::max() / 12 / 31);

// A POSIX TZ rule as the footer of a zone file gives it (RFC 8536, with its
// transition times from -167 to 167 hours): it decides the offset after the
// file's last listed transition.
class PosixRule {
 public:
  // `us_rules_by_default`: a rule that names daylight time without saying when it starts and
  // ends takes the United States' rules, as the C library does for TZ (a file's footer always
  // says).
  static std::optional<PosixRule> parse(std::string_view text, bool us_rules_by_default = false);
  // Same offsets and changes, whatever the abbreviations.
  bool same_times_as(const PosixRule& other) const;

  // The period of constant offset around `t`.
  Period period_at(date::sys_seconds t) const;

 private:
  struct Date {
    enum class Kind { Julian1, Julian0, MonthWeekDay } kind = Kind::MonthWeekDay;
    unsigned a = 0, b = 0, c = 0;  // Jn / n: the day; M: month, week, weekday
    std::chrono::seconds time = std::chrono::hours(2);
    bool operator==(const Date&) const = default;
  };
  struct Transition {
    date::sys_seconds at;
    std::chrono::seconds offset;  // in effect from `at`
    bool starts_dst;
  };

  date::local_days day_in(const Date& d, date::year y) const;
  std::pair<Transition, Transition> transitions_of(date::year y) const;

  std::chrono::seconds std_offset_{0};
  std::chrono::seconds dst_offset_{0};
  bool has_dst_ = false;
  Date start_, end_;
};

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  std::optional<unsigned> number(unsigned max) {
    std::size_t start = i_;
    unsigned v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9' && i_ - start < 4) v = v * 10 + unsigned(s_[i_++] - '0');
    if (i_ == start || v > max) return std::nullopt;
    return v;
  }
  // "<+0330>" or "EST": the abbreviation is not needed, only its extent.
  bool name() {
    std::size_t start = i_;
    if (take('<')) {
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '+' || s_[i_] == '-')) ++i_;
      return i_ > start + 1 && take('>');
    }
    while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ - start >= 3;
  }
  // [+-]hh[:mm[:ss]]
  std::optional<std::chrono::seconds> duration(unsigned max_hours) {
    bool negative = take('-');
    if (!negative) take('+');
    auto h = number(max_hours);
    if (!h) return std::nullopt;
    unsigned m = 0, sec = 0;
    if (take(':')) {
      auto mm = number(59);
      if (!mm) return std::nullopt;
      m = *mm;
      if (take(':')) {
        auto ss = number(59);
        if (!ss) return std::nullopt;
        sec = *ss;
      }
    }
    std::chrono::seconds d = std::chrono::hours(*h) + std::chrono::minutes(m) + std::chrono::seconds(sec);
    return negative ? -d : d;
  }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

bool PosixRule::same_times_as(const PosixRule& other) const {
  if (std_offset_ != other.std_offset_ || has_dst_ != other.has_dst_) return false;
  return !has_dst_ || (dst_offset_ == other.dst_offset_ && start_ == other.start_ && end_ == other.end_);
}

std::optional<PosixRule> PosixRule::parse(std::string_view text, bool us_rules_by_default) {
  Cursor c(text);
  PosixRule r;
  // The text counts hours west of Greenwich; offsets here count east.
  if (!c.name()) return std::nullopt;
  auto std_west = c.duration(24);
  if (!std_west) return std::nullopt;
  r.std_offset_ = -*std_west;
  if (c.done()) return r;
  if (!c.name()) return std::nullopt;
  r.has_dst_ = true;
  r.dst_offset_ = r.std_offset_ + std::chrono::hours(1);
  if (!c.at(',') && !c.done()) {
    auto dst_west = c.duration(24);
    if (!dst_west) return std::nullopt;
    r.dst_offset_ = -*dst_west;
  }
  if (c.done() && us_rules_by_default) {
    r.start_ = Date{Date::Kind::MonthWeekDay, 3, 2, 0};
    r.end_ = Date{Date::Kind::MonthWeekDay, 11, 1, 0};
    return r;
  }
  // Without a rule the change dates are unknown: zic always writes one.
  auto date = [&](Date& d) -> bool {
    if (!c.take(',')) return false;
    if (c.take('J')) {
      auto n = c.number(365);
      if (!n || *n < 1) return false;
      d = Date{Date::Kind::Julian1, *n, 0, 0};
    } else if (c.take('M')) {
      auto m = c.number(12);
      if (!m || *m < 1 || !c.take('.')) return false;
      auto w = c.number(5);
      if (!w || *w < 1 || !c.take('.')) return false;
      auto wd = c.number(6);
      if (!wd) return false;
      d = Date{Date::Kind::MonthWeekDay, *m, *w, *wd};
    } else {
      auto n = c.number(365);
      if (!n) return false;
      d = Date{Date::Kind::Julian0, *n, 0, 0};
    }
    if (c.take('/')) {
      auto t = c.duration(167);
      if (!t) return false;
      d.time = *t;
    }
    return true;
  };
  if (!date(r.start_) || !date(r.end_) || !c.done()) return std::nullopt;
  return r;
}

date::local_days PosixRule::day_in(const Date& d, date::year y) const {
  using namespace date;
  switch (d.kind) {
    case Date::Kind::Julian1: {
      // Day 1..365, never counting 29 February.
      local_days day = local_days(y / January / 1) + days(d.a - 1);
      return y.is_leap() && d.a >= 60 ? day + days(1) : day;
    }
    case Date::Kind::Julian0:
      return local_days(y / January / 1) + days(d.a);
    case Date::Kind::MonthWeekDay:
      if (d.b == 5) return local_days(y / month(d.a) / weekday(d.c)[last]);
      return local_days(y / month(d.a) / weekday(d.c)[d.b]);
  }
  return local_days(y / January / 1);
}

std::pair<PosixRule::Transition, PosixRule::Transition> PosixRule::transitions_of(date::year y) const {
  // Each change is given in the local time in effect before it.
  auto instant = [](date::local_days day, std::chrono::seconds time, std::chrono::seconds offset) {
    return date::sys_seconds((day + time - offset).time_since_epoch());
  };
  return {Transition{instant(day_in(start_, y), start_.time, std_offset_), dst_offset_, true},
          Transition{instant(day_in(end_, y), end_.time, dst_offset_), std_offset_, false}};
}

Period PosixRule::period_at(date::sys_seconds t) const {
  if (!has_dst_) return {kEarliest, kLatest, std_offset_};
  // The changes of the years around t, in order; at one instant a start of
  // daylight time comes after an end (all-year daylight time is written so).
  const date::year y = date::year_month_day(date::floor<date::days>(t + std_offset_)).year();
  std::array<Transition, 8> all;
  for (int k = 0; k < 4; ++k) {
    auto [start, end] = transitions_of(y + date::years(k - 2));
    all[2 * k] = start;
    all[2 * k + 1] = end;
  }
  std::stable_sort(all.begin(), all.end(), [](const Transition& a, const Transition& b) {
    return a.at != b.at ? a.at < b.at : (!a.starts_dst && b.starts_dst);
  });
  auto next = std::upper_bound(all.begin(), all.end(), t, [](date::sys_seconds v, const Transition& x) { return v < x.at; });
  Period p{kEarliest, kLatest, std_offset_};
  if (next != all.begin()) {
    p.offset = (next - 1)->offset;
  } else if (!all.front().starts_dst) {
    p.offset = dst_offset_;
  }
  // Changes that leave the offset as it was do not end a period.
  for (auto it = next; it != all.begin(); --it) {
    if ((it - 1)->offset != p.offset) break;
    p.begin = (it - 1)->at;
  }
  for (auto it = next; it != all.end(); ++it) {
    if (it->offset != p.offset) {
      p.end = it->at;
      break;
    }
  }
  return p;
}

// A zone told by its periods of constant offset.
class PeriodZone : public TimeZone {
 public:
  std::chrono::seconds offset_at(Instant t) const override {
    return period_at(date::floor<std::chrono::seconds>(t)).offset;
  }
  LocalResolution resolve(LocalTime t) const override;

 protected:
  virtual Period period_at(date::sys_seconds t) const = 0;
};

class DbZone final : public PeriodZone {
 public:
  DbZone(const date::time_zone* zone, std::optional<PosixRule> footer) : zone_(zone), footer_(std::move(footer)) {
    if (footer_) last_listed_ = zone_->get_info(kLatest - std::chrono::hours(24)).begin;
  }
  std::string name() const override { return std::string(zone_->name()); }

 private:
  Period period_at(date::sys_seconds t) const override {
    if (footer_ && t >= last_listed_) {
      Period p = footer_->period_at(t);
      p.begin = std::max(p.begin, last_listed_);
      return p;
    }
    date::sys_info info = zone_->get_info(t);
    return {info.begin, info.end, info.offset};
  }

  const date::time_zone* zone_;
  std::optional<PosixRule> footer_;
  date::sys_seconds last_listed_ = kLatest;  // where the footer takes over
};

LocalResolution PeriodZone::resolve(LocalTime t) const {
  using namespace std::chrono;
  const auto whole = date::floor<seconds>(t);
  const auto fraction = t - whole;
  const date::sys_seconds wall(whole.time_since_epoch());
  // Every solution u of u + offset(u) = wall lies within a day and two hours
  // of wall, as offsets do; walk the periods across that span.
  const seconds reach = hours(27);
  LocalResolution r;
  int found = 0;
  Period p = period_at(wall - reach);
  for (;;) {
    const date::sys_seconds u = wall - p.offset;
    if (p.begin <= u && u < p.end) {
      if (found == 0) {
        r.first = Instant(u) + fraction;
        r.first_offset = p.offset;
      } else {
        r.kind = LocalResolution::Kind::Ambiguous;
        r.second = Instant(u) + fraction;
        r.second_offset = p.offset;
      }
      if (++found == 2) return r;
    }
    if (p.end > wall + reach) break;
    const Period next = period_at(p.end);
    if (found == 0 && u >= p.end && wall - next.offset < next.begin) {
      // The clocks jumped over wall.
      r.kind = LocalResolution::Kind::Nonexistent;
      r.first = Instant(next.begin);
      r.first_offset = p.offset;
      r.second = r.first;
      r.second_offset = next.offset;
      return r;
    }
    p = next;
  }
  if (found == 0) {
    r.first = Instant(wall - p.offset) + fraction;
    r.first_offset = p.offset;
  }
  return r;
}

constexpr const char* kZoneDirs[] = {"/usr/share/zoneinfo", "/var/db/zoneinfo"};

// The footer of a TZif file of version 2 or later: the text between the last
// two line breaks. None for older files, an empty footer or one we cannot read.
std::optional<PosixRule> footer_of(std::string_view s) {
  if (s.size() < 6 || !s.starts_with("TZif") || s[4] < '2' || s.back() != '\n') return std::nullopt;
  s.remove_suffix(1);
  const std::size_t open = s.rfind('\n');
  if (open == std::string_view::npos) return std::nullopt;
  return PosixRule::parse(s.substr(open + 1));
}

std::optional<PosixRule> read_footer(std::string_view name) {
  for (const char* dir : kZoneDirs) {
    auto bytes = read_file(std::filesystem::path(dir) / std::string(name),
                           {.max_bytes = kMaxZoneFileBytes, .follow_links = true});
    if (bytes) return footer_of(*bytes);
  }
  return std::nullopt;
}

// A zone read from a TZif file itself (RFC 8536), for a file the database does not name.
class TzifZone final : public PeriodZone {
 public:
  static std::optional<std::shared_ptr<const TimeZone>> parse(std::string name, std::string_view bytes);
  std::string name() const override { return name_; }

 private:
  Period period_at(date::sys_seconds t) const override {
    const auto next = std::upper_bound(times_.begin(), times_.end(), t);
    const std::size_t i = static_cast<std::size_t>(next - times_.begin());
    if (footer_ && (times_.empty() || i == times_.size())) {
      Period p = footer_->period_at(t);
      if (!times_.empty()) p.begin = std::max(p.begin, times_.back());
      return p;
    }
    return {i == 0 ? kEarliest : times_[i - 1], i == times_.size() ? kLatest : times_[i],
            i == 0 ? first_offset_ : offsets_[i - 1]};
  }

  std::string name_;
  std::vector<date::sys_seconds> times_;        // the listed changes, in order
  std::vector<std::chrono::seconds> offsets_;   // in effect from each change on
  std::chrono::seconds first_offset_{0};        // before the first change
  std::optional<PosixRule> footer_;
};

std::optional<std::shared_ptr<const TimeZone>> TzifZone::parse(std::string name, std::string_view bytes) {
  auto be = [&](std::size_t at, std::size_t n) -> std::optional<std::uint64_t> {
    if (at + n > bytes.size()) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
    return v;
  };
  // Header: magic, version, 15 reserved bytes, then six counts.
  auto header = [&](std::size_t at, std::array<std::uint32_t, 6>& counts) -> bool {
    if (at + 44 > bytes.size() || bytes.substr(at, 4) != "TZif") return false;
    for (std::size_t k = 0; k < 6; ++k) counts[k] = static_cast<std::uint32_t>(*be(at + 20 + 4 * k, 4));
    return true;
  };
  // Bytes of one data block: isut, isstd, leap, time, type, char counts.
  auto block_size = [](const std::array<std::uint32_t, 6>& n, std::size_t time_bytes) {
    return std::size_t{n[3]} * time_bytes + n[3] + std::size_t{n[4]} * 6 + n[5] + std::size_t{n[2]} * (time_bytes + 4) +
           n[1] + n[0];
  };
  std::array<std::uint32_t, 6> n{};
  if (!header(0, n)) return std::nullopt;
  std::size_t at = 44;
  std::size_t time_bytes = 4;
  if (bytes[4] >= '2') {
    // The second block, with 64-bit times, is the one to read.
    at += block_size(n, 4);
    if (!header(at, n)) return std::nullopt;
    at += 44;
    time_bytes = 8;
  }
  if (n[4] == 0 || at + block_size(n, time_bytes) > bytes.size()) return std::nullopt;
  auto zone = std::make_shared<TzifZone>();
  zone->name_ = std::move(name);
  const std::size_t idx_at = at + std::size_t{n[3]} * time_bytes;
  const std::size_t types_at = idx_at + n[3];
  auto type_offset = [&](std::size_t type) {
    return std::chrono::seconds(static_cast<std::int32_t>(static_cast<std::uint32_t>(*be(types_at + 6 * type, 4))));
  };
  for (std::uint32_t k = 0; k < n[3]; ++k) {
    std::uint64_t raw = *be(at + k * time_bytes, time_bytes);
    const std::int64_t t = time_bytes == 8 ? static_cast<std::int64_t>(raw) : static_cast<std::int32_t>(raw);
    const std::size_t type = static_cast<unsigned char>(bytes[idx_at + k]);
    if (type >= n[4]) return std::nullopt;
    const date::sys_seconds when{std::chrono::seconds(std::clamp<std::int64_t>(
        t, kEarliest.time_since_epoch().count(), kLatest.time_since_epoch().count()))};
    if (!zone->times_.empty() && when <= zone->times_.back()) return std::nullopt;
    zone->times_.push_back(when);
    zone->offsets_.push_back(type_offset(type));
  }
  zone->first_offset_ = type_offset(0);
  if (time_bytes == 8) zone->footer_ = footer_of(bytes);
  return std::shared_ptr<const TimeZone>(std::move(zone));
}

// A POSIX rule given as TZ itself ("JST-9", "CET-1CEST,M3.5.0,M10.5.0/3").
class PosixZone final : public PeriodZone {
 public:
  PosixZone(std::string text, PosixRule rule) : text_(std::move(text)), rule_(std::move(rule)) {}
  std::string name() const override { return text_; }
  const PosixRule& rule() const { return rule_; }

 private:
  Period period_at(date::sys_seconds t) const override { return rule_.period_at(t); }
  std::string text_;
  PosixRule rule_;
};

class FixedZone final : public TimeZone {
 public:
  explicit FixedZone(std::chrono::seconds offset) : offset_(offset) {}
  std::string name() const override {
    if (offset_ == std::chrono::seconds(0)) return "UTC";
    long total = static_cast<long>(offset_.count());
    std::string sign = total < 0 ? "-" : "+";
    if (total < 0) total = -total;
    char buf[48];
    std::snprintf(buf, sizeof buf, "UTC%s%02ld:%02ld", sign.c_str(), total / 3600, (total / 60) % 60);
    return buf;
  }
  std::chrono::seconds offset_at(Instant) const override { return offset_; }
  LocalResolution resolve(LocalTime t) const override {
    LocalResolution r;
    r.first = Instant((t - offset_).time_since_epoch());
    r.first_offset = offset_;
    return r;
  }

 private:
  std::chrono::seconds offset_;
};

}  // namespace

std::optional<LocalDateTime> LocalResolution::earliest() const {
  if (kind == Kind::Nonexistent) return std::nullopt;
  return LocalDateTime{first, first_offset};
}

Result<std::shared_ptr<const TimeZone>> load_zone(std::string_view name) {
  try {
    const date::time_zone* zone = date::locate_zone(name);
    return std::shared_ptr<const TimeZone>(std::make_shared<DbZone>(zone, read_footer(name)));
  } catch (const std::exception& e) {
    return fail(Error("unknown time zone \"" + excerpt(name) + "\"", Error(excerpt(e.what()))));
  }
}

std::shared_ptr<const TimeZone> utc_zone() {
  static const std::shared_ptr<const TimeZone> zone = std::make_shared<FixedZone>(std::chrono::seconds(0));
  return zone;
}

std::shared_ptr<const TimeZone> fixed_offset_zone(std::chrono::seconds offset) {
  return std::make_shared<FixedZone>(offset);
}

namespace {

// Below which folder of the database a path lies: "Asia/Tokyo" for
// "/usr/share/zoneinfo/Asia/Tokyo".
std::optional<std::string> database_name_of(const std::string& path) {
  const std::size_t at = path.rfind("/zoneinfo/");
  if (at == std::string::npos) return std::nullopt;
  return path.substr(at + 10);
}

std::optional<std::shared_ptr<const TimeZone>> known_zone(const std::string& name) {
  if (name.empty() || name.find("..") != std::string::npos) return std::nullopt;
  // The database also reads names of no file (its links); TZ names a file.
  auto loaded = load_zone(name);
  if (loaded) return *loaded;
  return std::nullopt;
}

// A path given as TZ: the zone of the database it leads to through its links, else the zone
// file it is.
std::optional<std::shared_ptr<const TimeZone>> zone_at_path(const std::string& path, std::string& why) {
  std::filesystem::path at = path;
  for (int hop = 0; hop < 16; ++hop) {
    if (auto name = database_name_of(at.lexically_normal().string())) {
      if (auto zone = known_zone(*name)) return zone;
    }
    std::error_code ec;
    if (!std::filesystem::is_symlink(at, ec)) break;
    auto target = std::filesystem::read_symlink(at, ec);
    if (ec) break;
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  auto bytes = read_file(path, {.max_bytes = kMaxZoneFileBytes, .follow_links = true});
  if (!bytes) {
    why = "cannot read " + excerpt(path) + ": " + excerpt(bytes.error().detailed());
    return std::nullopt;
  }
  if (auto zone = TzifZone::parse(path, *bytes)) return zone;
  why = excerpt(path) + " is not a time zone file";
  return std::nullopt;
}

// The database zone whose current rule has the same times as `rule`; fixed offsets first look
// among the "Etc/" zones, which have no history of their own.
std::optional<std::string> database_zone_like(const PosixRule& rule) {
  std::vector<std::string> names;
  try {
    for (const auto& zone : date::get_tzdb().zones) names.emplace_back(zone.name());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("Etc/"); });
  for (const std::string& name : names) {
    auto footer = read_footer(name);
    if (footer && footer->same_times_as(rule)) return name;
  }
  return std::nullopt;
}

// A zone file that the database does not name: the database zone of its current rule.
std::optional<std::string> page_zone_for_file(const std::string& path) {
  auto bytes = read_file(path, {.max_bytes = kMaxZoneFileBytes, .follow_links = true});
  if (!bytes) return std::nullopt;
  auto footer = footer_of(*bytes);
  return footer ? database_zone_like(*footer) : std::nullopt;
}

}  // namespace

ZoneReading read_zone_setting(std::optional<std::string_view> tz, bool for_pages) {
  ZoneReading r;
  if (!tz) {
    // As the C library does: a missing or unreadable /etc/localtime is UTC, and no fault.
    std::string ignored;
    r.zone = zone_at_path("/etc/localtime", ignored).value_or(utc_zone());
    return r;
  }
  std::string text(*tz);
  if (text.empty()) {
    r.zone = utc_zone();
    return r;
  }
  if (text.front() == ':') text.erase(0, 1);
  if (text.empty()) {
    r.zone = utc_zone();
    return r;
  }
  std::string why;
  if (text.front() == '/') {
    if (auto zone = zone_at_path(text, why)) {
      r.zone = *zone;
      if (std::filesystem::path(text).lexically_normal() == "/etc/localtime") {
        r.same_as_unset = true;
        return r;
      }
      if (known_zone((*zone)->name())) {
        r.page_tz = (*zone)->name();
      } else if (for_pages) {
        r.page_tz = page_zone_for_file(text);
      }
      return r;
    }
  } else {
    // A file of the database comes before a rule of the same spelling ("EST5EDT").
    if (auto zone = known_zone(text)) {
      r.zone = *zone;
      return r;
    }
    for (const char* dir : kZoneDirs) {
      const std::string path = std::string(dir) + "/" + text;
      std::error_code ec;
      if (text.find("..") == std::string::npos && std::filesystem::is_regular_file(path, ec)) {
        if (auto zone = zone_at_path(path, why)) {
          r.zone = *zone;
          if (for_pages) r.page_tz = page_zone_for_file(path);
          return r;
        }
      }
    }
    if (auto rule = PosixRule::parse(text, true)) {
      r.zone = std::make_shared<PosixZone>(text, *rule);
      if (for_pages) r.page_tz = database_zone_like(*rule);
      return r;
    }
    why = "\"" + excerpt(text) + "\" is neither a known zone nor a POSIX rule";
  }
  r.zone = utc_zone();
  r.problem = "TZ cannot be read, so reminders follow UTC: " + why;
  r.page_tz = "UTC";
  return r;
}

ZoneReading read_system_zone(bool for_pages) {
  const char* tz = std::getenv("TZ");
  return read_zone_setting(tz ? std::optional<std::string_view>(tz) : std::nullopt, for_pages);
}

SystemTimeZone::SystemTimeZone() { refresh(); }

bool SystemTimeZone::refresh() {
  // What the zone is read from: TZ, or without it the link /etc/localtime (a cheap look
  // every second; a rewritten file is caught by the system's change notification).
  const char* tz = std::getenv("TZ");
  std::optional<std::string> setting;
  if (tz) {
    setting = std::string("TZ=") + tz;
  } else {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/etc/localtime", buf, sizeof buf - 1);
    struct stat st {};
    if (n > 0) {
      setting = std::string(buf, static_cast<std::size_t>(n));
    } else if (::stat("/etc/localtime", &st) == 0) {
      // A copied zone file: rewritten in place when the zone changes.
      setting = std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
                std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    } else {
      setting = std::string();
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (zone_ && setting == setting_) return false;
  }
  ZoneReading reading = read_zone_setting(tz ? std::optional<std::string_view>(tz) : std::nullopt);
  if (reading.problem) report(*reading.problem);
  std::lock_guard lock(mutex_);
  const bool changed = zone_ != nullptr && reading.zone->name() != zone_->name();
  setting_ = std::move(setting);
  zone_ = std::move(reading.zone);
  return changed;
}

std::shared_ptr<const TimeZone> SystemTimeZone::current() const {
  std::lock_guard lock(mutex_);
  return zone_;
}

}  // namespace tovarindle::support
