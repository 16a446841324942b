#pragma once

// Fakes shared by the reminder core's tests: a settable clock in any zone and
// a store rooted in a temporary directory.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "domain/json_forms.hpp"
#include "scheduler/clock.hpp"
#include "state/app_state.hpp"
#include "support/zone.hpp"
#include "testkit/temp_dir.hpp"

namespace tovarindle::testcore {

inline std::shared_ptr<const support::TimeZone> zone(const std::string& name) {
  auto z = support::load_zone(name);
  if (!z) throw std::runtime_error("zone " + name + " missing");
  return *z;
}

// A wall-clock time "YYYY-MM-DD HH:MM[:SS[.mmm]]" as seconds/ms components.
inline support::LocalTime wall(int y, unsigned mo, unsigned d, int h, int mi, int s = 0, int ms = 0) {
  using namespace std::chrono;
  auto day = date::local_days(date::year(y) / date::month(mo) / date::day(d));
  return support::LocalTime(day + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms));
}

// The earliest instant of a wall-clock time in the zone (the test picks times that exist).
inline support::LocalDateTime at(const support::TimeZone& z, support::LocalTime t) {
  auto r = z.resolve(t).earliest();
  if (!r) throw std::runtime_error("wall-clock time does not exist");
  return *r;
}

class FakeClock final : public scheduler::Clock {
 public:
  explicit FakeClock(std::shared_ptr<const support::TimeZone> z, support::Instant t = {})
      : zone_(std::move(z)), instant_(t) {}

  support::LocalDateTime now() const override {
    std::lock_guard lock(mutex_);
    if (throw_next_) {
      throw_next_ = false;
      throw std::runtime_error("clock exploded");
    }
    return zone_->at(instant_);
  }
  std::shared_ptr<const support::TimeZone> zone() const override { return zone_; }

  void set(support::Instant t) {
    std::lock_guard lock(mutex_);
    instant_ = t;
  }
  void set_wall(support::LocalTime t) { set(at(*zone_, t).instant); }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    instant_ += d;
  }
  support::Instant instant() const {
    std::lock_guard lock(mutex_);
    return instant_;
  }
  // The next now() throws, as an unexpected fault inside an operation would.
  void throw_once() {
    std::lock_guard lock(mutex_);
    throw_next_ = true;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const support::TimeZone> zone_;
  support::Instant instant_;
  mutable bool throw_next_ = false;
};

// Settings that plan reminders: the defaults with onboarding completed.
inline domain::Settings active_settings() {
  domain::Settings s;
  s.onboarding_completed = true;
  return s;
}

inline std::string pretty(const domain::Settings& s) { return *domain::to_json(s); }

// An AppState over a temporary directory, created with the given settings file.
struct StateFixture {
  testkit::TempDir dir;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<state::AppState> state;

  explicit StateFixture(std::shared_ptr<const support::TimeZone> z, support::LocalTime start,
                        const domain::Settings& settings = active_settings())
      : clock(std::make_shared<FakeClock>(z)) {
    clock->set_wall(start);
    dir.write("settings.json", pretty(settings));
    auto created = state::AppState::create("1.2.3", std::make_unique<repository::LocalRepository>(dir.path()), clock);
    if (!created) throw std::runtime_error(created.error().chain());
    state = *created;
  }
};

}  // namespace tovarindle::testcore
