/*
 * Checks when a dashboard publisher sends a snapshot and what happens when sending fails. Each
 * test builds a fixture that joins a state, a settable clock and a fake sink, publishes, then
 * compares what the sink recorded with the returned error list. A failed publication also flows
 * back into the state as a warning, which can change the next snapshot, so the order of calls
 * within a test matters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dashboard/publisher.hpp"
#include "state/core_fakes.hpp"
#include "testkit/report_capture.hpp"

namespace tovarindle::dashboard {
namespace {

using testcore::wall;

struct FakeSink final : DashboardSink {
  std::vector<domain::DashboardSnapshot> emitted;
  int tray_refreshes = 0;
  std::optional<std::string> emit_failure;
  std::optional<std::string> tray_failure;

  bool emit_throws = false;

  // A throw wins over a set failure, and a snapshot is recorded only on success, so the size of
  // emitted counts deliveries, not attempts.
  std::optional<std::string> emit_dashboard(const domain::DashboardSnapshot& s) override {
    if (emit_throws) throw std::runtime_error("view crashed");
    if (emit_failure) return emit_failure;
    emitted.push_back(s);
    return std::nullopt;
  }
  // Counts the call before answering, so a refresh that fails is counted too.
  std::optional<std::string> refresh_tray(const domain::DashboardSnapshot&) override {
    ++tray_refreshes;
    return tray_failure;
  }
};

// The base builds the state first, then sink, then publisher, which takes both; keep the members
// in this order. The clock starts one minute before midnight in Berlin, so a small step reaches
// the next day.
struct PublisherFixture : testcore::StateFixture {
  std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
  CurrentDashboardPublisher publisher{state, sink};
  PublisherFixture() : StateFixture(testcore::zone("Europe/Berlin"), wall(2024, 5, 6, 23, 59)) {}
};

TEST(DashboardPublisher, PublishesOnlyChangesNewDaysOrWhenForced) {
  PublisherFixture f;
  EXPECT_TRUE(f.publisher.publish_current().empty());
  EXPECT_TRUE(f.publisher.publish_current().empty());
  EXPECT_EQ(f.sink->emitted.size(), 1u);
  EXPECT_EQ(f.sink->tray_refreshes, 1);
  EXPECT_TRUE(f.publisher.force_publish_current().empty());
  EXPECT_EQ(f.sink->emitted.size(), 2u);

  ASSERT_TRUE(f.state->record_application_warning("new line"));
  f.publisher.publish_current();
  ASSERT_EQ(f.sink->emitted.size(), 3u);
  EXPECT_EQ(f.sink->emitted.back().warning, "new line");

  // After midnight the same snapshot goes out again, for the new day.
  f.clock->set_wall(wall(2024, 5, 7, 0, 0, 30));
  f.publisher.publish_current();
  EXPECT_EQ(f.sink->emitted.size(), 4u);
  f.publisher.publish_current();
  EXPECT_EQ(f.sink->emitted.size(), 4u);
}

TEST(DashboardPublisher, FailuresBecomeOneWarningAndTheTrayIsStillRefreshed) {
  PublisherFixture f;
  testkit::ReportCapture capture;
  f.sink->emit_failure = "window gone";
  auto errors = f.publisher.publish_current();
  EXPECT_EQ(errors, (std::vector<std::string>{"dashboard event notification failed: window gone"}));
  EXPECT_EQ(f.sink->tray_refreshes, 1);
  // The state stores the error behind this prefix, and the same text is reported as a single line,
  // while the returned list holds the bare error.
  const std::string w = "post-commit application update warning: dashboard event notification failed: window gone";
  EXPECT_EQ(f.state->snapshot()->warning, w);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{w}));

  // The warning changed the snapshot, so the next publication goes through.
  f.sink->emit_failure.reset();
  EXPECT_TRUE(f.publisher.publish_current().empty());
  ASSERT_EQ(f.sink->emitted.size(), 1u);
  EXPECT_EQ(f.sink->emitted[0].warning, w);

  f.sink->emit_failure = "a";
  f.sink->tray_failure = "b";
  errors = f.publisher.force_publish_current();
  EXPECT_EQ(errors, (std::vector<std::string>{"dashboard event notification failed: a", "tray refresh failed: b"}));
  // Both errors are joined by a semicolon into one reported line, though the returned list keeps
  // them apart.
  EXPECT_EQ(capture.lines().back(),
            "post-commit application update warning: dashboard event notification failed: a; tray refresh failed: b");

  f.sink->emit_failure.reset();
  f.sink->tray_failure.reset();
  // An exception from the sink must come back as an ordinary error carrying its text, not escape
  // to the caller.
  f.sink->emit_throws = true;
  EXPECT_EQ(f.publisher.publish_current(), (std::vector<std::string>{"dashboard event notification failed: view crashed"}));
  f.sink->emit_throws = false;
}

TEST(DashboardPublisher, AFailedForcedPublicationForgetsTheLastOne) {
  PublisherFixture f;
  testkit::ReportCapture capture;
  f.sink->tray_failure = "menu gone";
  // The sink accepts this snapshot and only the tray fails. The warning that leaves behind makes
  // the next unforced call send again, so sent is 2 below.
  f.publisher.force_publish_current();
  f.sink->tray_failure.reset();
  ASSERT_TRUE(f.publisher.publish_current().empty());
  const std::size_t sent = f.sink->emitted.size();

  // The same failure again adds no new warning line, so the snapshot is unchanged;
  // still the next publication goes out, because the forced failure dropped the fingerprint.
  f.sink->tray_failure = "menu gone";
  f.publisher.force_publish_current();
  f.sink->tray_failure.reset();
  EXPECT_EQ(f.sink->emitted.size(), sent + 1);
  EXPECT_EQ(f.sink->emitted.back(), f.sink->emitted[sent - 1]);
  EXPECT_TRUE(f.publisher.publish_current().empty());
  EXPECT_EQ(f.sink->emitted.size(), sent + 2);
  EXPECT_TRUE(f.publisher.publish_current().empty());
  EXPECT_EQ(f.sink->emitted.size(), sent + 2);
}

TEST(DashboardPublisher, ABrokenStateIsReportedAndNothingIsSent) {
  PublisherFixture f;
  testkit::ReportCapture capture;
  // The single throw is used up by the snapshot call that follows, which leaves the state's lock
  // poisoned for the publication under test.
  f.clock->throw_once();
  (void)f.state->snapshot();
  auto errors = f.publisher.force_publish_current();
  EXPECT_EQ(errors, (std::vector<std::string>{"dashboard snapshot failed: application state lock is poisoned"}));
  EXPECT_TRUE(f.sink->emitted.empty());
  // This report has no warning prefix: it is the returned error as it stands.
  EXPECT_EQ(capture.lines().back(), errors[0]);

  NoopDashboardPublisher noop;
  EXPECT_TRUE(noop.publish_current().empty());
  EXPECT_TRUE(noop.force_publish_current().empty());
}

}  // namespace
}  // namespace tovarindle::dashboard
