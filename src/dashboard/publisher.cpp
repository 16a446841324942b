/*
 * Sends the current dashboard state to the window and the tray, one publication at a time. A
 * snapshot is fetched, compared with the last delivered one, handed to both outputs and remembered
 * only if both accept it. Failures are reported and returned, and those of the outputs are also
 * recorded as an application warning.
 */
#include "dashboard/publisher.hpp"

#include <exception>
#include <string>

#include "support/report.hpp"

namespace tovarindle::dashboard {

namespace {

// A sink that throws is treated like one that reports a failure, so that a
// faulty view never takes the publisher (or the thread it runs on) down.
template <class F>
std::optional<std::string> call_sink(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unexpected failure");
  }
}

}  // namespace

CurrentDashboardPublisher::CurrentDashboardPublisher(std::shared_ptr<state::AppState> app_state,
                                                     std::shared_ptr<DashboardSink> sink)
    : app_state_(std::move(app_state)), sink_(std::move(sink)) {}

std::vector<std::string> CurrentDashboardPublisher::publish_current_with_deduplication(bool force) {
  // Held through the sink calls, so a sink must not call back into the publisher on the same
  // thread: the mutex is not recursive.
  std::lock_guard lock(publication_lock_);
  auto current = app_state_->current_dashboard_publication();
  if (!current) {
    std::string message = "dashboard snapshot failed: " + current.error().chain();
    support::report(message);
    return {message};
  }
  PublicationFingerprint fingerprint{std::move(current->snapshot), std::move(current->local_date)};
  if (!force && last_ && *last_ == fingerprint) return {};

  std::vector<std::string> errors;
  const domain::DashboardSnapshot& snapshot = fingerprint.snapshot;
  if (auto m = call_sink([&] { return sink_->emit_dashboard(snapshot); })) {
    errors.push_back("dashboard event notification failed: " + *m);
  }
  // Runs even when the event failed, so one broken output does not starve the other.
  if (auto m = call_sink([&] { return sink_->refresh_tray(snapshot); })) errors.push_back("tray refresh failed: " + *m);
  if (!errors.empty()) {
    std::string warning = "post-commit application update warning: ";
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (i > 0) warning += "; ";
      warning += errors[i];
    }
    support::report(warning);
    if (auto recorded = app_state_->record_application_warning(warning); !recorded) {
      support::report("failed to record post-commit application warning: ", recorded.error());
    }
    // An unforced failure needs no reset, since its fingerprint already differs from last_. A
    // forced one may equal last_, and keeping it would let the next unforced publication be
    // skipped although a view missed this one.
    if (force) last_.reset();
    return errors;
  }
  last_ = std::move(fingerprint);
  return {};
}

}  // namespace tovarindle::dashboard
