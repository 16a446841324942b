#include "support/zone.hpp"

#include <date/tz.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

namespace tovarindle::support {
namespace {

class DbZone final : public TimeZone {
 public:
  explicit DbZone(const date::time_zone* zone) : zone_(zone) {}
  std::string name() const override { return std::string(zone_->name()); }
  std::chrono::seconds offset_at(Instant t) const override { return zone_->get_info(t).offset; }
  LocalResolution resolve(LocalTime t) const override {
    date::local_info info = zone_->get_info(t);
    LocalResolution r;
    auto instant_of = [&](const date::sys_info& s) { return Instant((t - s.offset).time_since_epoch()); };
    switch (info.result) {
      case date::local_info::unique:
        r.kind = LocalResolution::Kind::Unique;
        r.first = instant_of(info.first);
        r.first_offset = info.first.offset;
        break;
      case date::local_info::ambiguous:
        r.kind = LocalResolution::Kind::Ambiguous;
        r.first = instant_of(info.first);
        r.first_offset = info.first.offset;
        r.second = instant_of(info.second);
        r.second_offset = info.second.offset;
        break;
      case date::local_info::nonexistent:
        r.kind = LocalResolution::Kind::Nonexistent;
        r.first = Instant(info.second.begin);
        r.first_offset = info.first.offset;
        r.second = r.first;
        r.second_offset = info.second.offset;
        break;
    }
    return r;
  }

 private:
  const date::time_zone* zone_;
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

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t start = s.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : s.substr(start);
}

}  // namespace

std::optional<LocalDateTime> LocalResolution::earliest() const {
  if (kind == Kind::Nonexistent) return std::nullopt;
  return LocalDateTime{first, first_offset};
}

Result<std::shared_ptr<const TimeZone>> load_zone(std::string_view name) {
  try {
    const date::time_zone* zone = date::locate_zone(name);
    return std::shared_ptr<const TimeZone>(std::make_shared<DbZone>(zone));
  } catch (const std::exception& e) {
    return fail(Error("unknown time zone \"" + std::string(name) + "\"", Error(e.what())));
  }
}

std::shared_ptr<const TimeZone> utc_zone() {
  static const std::shared_ptr<const TimeZone> zone = std::make_shared<FixedZone>(std::chrono::seconds(0));
  return zone;
}

std::shared_ptr<const TimeZone> fixed_offset_zone(std::chrono::seconds offset) {
  return std::make_shared<FixedZone>(offset);
}

std::string system_zone_name() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string name = tz;
    if (name.front() == ':') name.erase(0, 1);
    if (!name.empty()) return name;
  }
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/etc/localtime", buf, sizeof buf - 1);
  if (n > 0) {
    std::string target(buf, static_cast<std::size_t>(n));
    if (auto at = target.find("zoneinfo/"); at != std::string::npos) return target.substr(at + 9);
  }
  std::ifstream file("/etc/timezone");
  std::string line;
  if (file && std::getline(file, line)) {
    line = trim(line);
    if (!line.empty()) return line;
  }
  return "UTC";
}

SystemTimeZone::SystemTimeZone() { refresh(); }

bool SystemTimeZone::refresh() {
  std::string name = system_zone_name();
  {
    std::lock_guard lock(mutex_);
    if (zone_ && name == name_) return false;
  }
  auto loaded = load_zone(name);
  std::shared_ptr<const TimeZone> zone = loaded ? *loaded : utc_zone();
  std::lock_guard lock(mutex_);
  bool changed = zone_ != nullptr && name != name_;
  name_ = name;
  zone_ = std::move(zone);
  return changed;
}

std::shared_ptr<const TimeZone> SystemTimeZone::current() const {
  std::lock_guard lock(mutex_);
  return zone_;
}

}  // namespace tovarindle::support
