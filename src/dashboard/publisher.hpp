#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/ports.hpp"
#include "domain/dashboard.hpp"
#include "state/app_state.hpp"

namespace tovarindle::dashboard {

struct PublicationFingerprint {
  domain::DashboardSnapshot snapshot;
  std::string local_date;

  friend bool operator==(const PublicationFingerprint&, const PublicationFingerprint&) = default;
};

// Publishes AppState's snapshot through a sink, skipping a publication when
// neither the snapshot nor the local date changed since the last successful
// one (unless forced). A failed publication becomes an application warning.
// Publications run on runtime or pool threads, never on the main thread.
class CurrentDashboardPublisher : public DashboardPublisher {
 public:
  CurrentDashboardPublisher(std::shared_ptr<state::AppState> app_state, std::shared_ptr<DashboardSink> sink);

  std::vector<std::string> publish_current() override { return publish_current_with_deduplication(false); }
  std::vector<std::string> force_publish_current() override { return publish_current_with_deduplication(true); }

  std::vector<std::string> publish_current_with_deduplication(bool force);

  const std::shared_ptr<DashboardSink>& sink() const { return sink_; }

 private:
  std::shared_ptr<state::AppState> app_state_;
  std::shared_ptr<DashboardSink> sink_;
  std::mutex publication_lock_;
  std::optional<PublicationFingerprint> last_;  // guarded by publication_lock_
};

}  // namespace tovarindle::dashboard
