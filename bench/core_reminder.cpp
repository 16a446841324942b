// The reminder core's hot paths: planning the next slot, appending to a long
// squat log (with its synced write) and writing the dashboard snapshot.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "domain/dashboard.hpp"
#include "domain/json_forms.hpp"
#include "repository/local_repository.hpp"
#include "scheduler/calculator.hpp"
#include "support/zone.hpp"

namespace {

using namespace tovarindle;

// Ten years of ten sets a day.
constexpr int kEntries = 36'500;

std::shared_ptr<const support::TimeZone> berlin() { return *support::load_zone("Europe/Berlin"); }

support::LocalDateTime at(const support::TimeZone& z, int y, unsigned mo, unsigned d, int h, int mi) {
  auto t = support::LocalTime(date::local_days(date::year(y) / date::month(mo) / date::day(d)) + std::chrono::hours(h) +
                              std::chrono::minutes(mi));
  return *z.resolve(t).earliest();
}

domain::LogsStore long_log() {
  domain::LogsStore store;
  store.logs.reserve(kEntries + 1);
  for (int i = 0; i < kEntries; ++i) {
    domain::SquatLog e;
    e.id = support::Uuid::random_v4();
    e.timestamp_ms = 1'400'000'000'000 + static_cast<std::int64_t>(i) * 8'640'000;
    e.local_date = "2024-05-06";
    e.source = i % 3 ? domain::SquatLogSource::Manual : domain::SquatLogSource::Reminder;
    store.logs.push_back(e);
  }
  return store;
}

void BM_NextSlotTypical(benchmark::State& state) {
  auto z = berlin();
  domain::Settings s;
  s.onboarding_completed = true;
  const auto now = at(*z, 2024, 5, 6, 10, 30);  // Monday, a slot within the hour
  for (auto _ : state) benchmark::DoNotOptimize(scheduler::next_slot_after(now, s, *z));
}
BENCHMARK(BM_NextSlotTypical);

void BM_NextSlotWorstCase(benchmark::State& state) {
  // Only yesterday's weekday is active, with the longest overnight window and the
  // shortest interval: every slot of yesterday, today and the week is passed over
  // until next week's window.
  auto z = berlin();
  domain::Settings s;
  s.onboarding_completed = true;
  s.active_days = {7};
  s.start_minutes = 1;
  s.end_minutes = 0;
  s.interval_minutes = 45;
  const auto now = at(*z, 2024, 5, 6, 23, 59);  // Monday, after Sunday's window ended
  for (auto _ : state) benchmark::DoNotOptimize(scheduler::next_slot_after(now, s, *z));
}
BENCHMARK(BM_NextSlotWorstCase);

void BM_NextSlotAfter2037(benchmark::State& state) {
  // Past the zone file's listed changes, where its footer rule gives the offsets.
  auto z = berlin();
  domain::Settings s;
  s.onboarding_completed = true;
  const auto now = at(*z, 2040, 5, 7, 10, 30);  // Monday
  for (auto _ : state) benchmark::DoNotOptimize(scheduler::next_slot_after(now, s, *z));
}
BENCHMARK(BM_NextSlotAfter2037);

void BM_ReadLogsWithUnknownKeys(benchmark::State& state) {
  // About 10 MB: a short log whose entries carry many small values under a key
  // the reader does not know (as a later version might write them).
  std::string text = "{\"schemaVersion\": 1, \"logs\": [";
  for (int i = 0; i < 200; ++i) {
    if (i > 0) text += ',';
    text += R"({"id": "0b3c7a9e-5f0d-4c1e-9a2b-3c4d5e6f7a8b", "timestampMs": 1767225600000, )"
            R"("localDate": "2026-01-01", "quantity": 10, "source": "reminder", "later": [)";
    for (int k = 0; k < 25'000; ++k) text += k ? ",0" : "0";
    text += "]}";
  }
  text += "]}";
  for (auto _ : state) {
    auto r = domain::read_logs_store(text);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadLogsWithUnknownKeys)->Unit(benchmark::kMillisecond);

void BM_AppendToLongLog(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "tovarindle-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  repository::LocalRepository repo(dir);
  if (!repository::atomic_write(std::filesystem::path(dir) / "logs.json", long_log()) || !repo.load()) {
    state.SkipWithError("cannot prepare the log");
    return;
  }
  domain::SquatLog e;
  e.local_date = "2024-05-07";
  for (auto _ : state) {
    e.id = support::Uuid::random_v4();
    auto r = repo.append_log(e);
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AppendToLongLog)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SnapshotJson(benchmark::State& state) {
  domain::DashboardSnapshot s;
  s.app_version = "0.1.0";
  s.logs = long_log().logs;
  s.lifetime_squat_total = kEntries * 10;
  s.next_reminder_ms = 1'715'000'000'000;
  s.warning = "logs.json was invalid and has been reset to defaults: quantity must be 10";
  for (auto _ : state) benchmark::DoNotOptimize(domain::to_json(s));
}
BENCHMARK(BM_SnapshotJson)->Unit(benchmark::kMillisecond);

}  // namespace
