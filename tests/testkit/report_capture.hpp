/*
 * Swaps the process's report sink for one that stores each line, and puts the former sink back at
 * the end of the scope.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/report.hpp"

namespace tovarindle::testkit {

// Collects the lines that support::report writes while it lives.
class ReportCapture {
 public:
  ReportCapture() {
    // The sink holds a pointer to this object, which therefore must stay in place; copying is
    // deleted below.
    previous_ = support::set_report_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~ReportCapture() { support::set_report_sink(std::move(previous_)); }
  ReportCapture(const ReportCapture&) = delete;
  ReportCapture& operator=(const ReportCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  support::ReportSink previous_;
};

}  // namespace tovarindle::testkit
