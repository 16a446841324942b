/*
 * Replaces the dashboard publisher in tests with one that tallies calls instead of publishing,
 * under one mutex so that publications from other threads can be counted while a test reads the
 * number.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "dashboard/ports.hpp"

namespace tovarindle::testkit {

// Counts publications, ordinary and forced; an ordinary one answers `errors`.
struct CountingPublisher final : dashboard::DashboardPublisher {
  std::mutex mutex;
  int published = 0;
  int forced = 0;
  // Forced publications leave this aside and answer with an empty list.
  std::vector<std::string> errors;

  std::vector<std::string> publish_current() override {
    std::lock_guard lock(mutex);
    ++published;
    return errors;
  }
  std::vector<std::string> force_publish_current() override {
    std::lock_guard lock(mutex);
    ++forced;
    return {};
  }
  int count() {
    std::lock_guard lock(mutex);
    return published;
  }
};

}  // namespace tovarindle::testkit
