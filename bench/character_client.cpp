// The character service client against the loopback service over TLS on
// 127.0.0.1. Targets: get_status on a reused connection, p50 under 3 ms (a
// selection too, and both on a new connection each, for comparison); a
// 16 MiB package downloaded into the staging folder in under 400 ms, with
// the peak memory staying flat (the package is streamed, never held whole).
// Needs a test-automation build: only that can trust the loopback CA.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "character_service/http_api_client.hpp"
#include "loopback/fake_character_service.hpp"
#include "loopback/test_pki.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace tovarindle;
using character_service::HttpCharacterApiClient;

constexpr std::string_view kId = "5b0c2a8e-3f47-4c1d-9e26-7a8b9c0d1e2f";
constexpr std::string_view kToken = "bench-capability";

#if TOVARINDLE_TEST_AUTOMATION

std::shared_ptr<HttpCharacterApiClient> client_for(const loopback::FakeCharacterService& service) {
  character_service::HttpCharacterApiClientOptions options;
  options.ca_file = loopback::TestPki::shared().ca_file().string();
  return *HttpCharacterApiClient::create(service.base_url(), options);
}

void seed(loopback::FakeCharacterService& service, std::string status) {
  loopback::FakeDraft draft;
  draft.character_id = std::string(kId);
  draft.capability_token = std::string(kToken);
  draft.status = std::move(status);
  service.seed(std::move(draft));
}

// A memory figure of the process in KiB: "VmRSS" now, "VmHWM" the peak
// since the last reset.
long memory_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field) && line[field.size()] == ':') return std::stol(line.substr(field.size() + 1));
  return -1;
}
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// One exchange timed again and again, on a kept connection (argument 0) or
// on a new connection each time, the service closing after every reply (1).
template <class Exchange>
void time_exchanges(benchmark::State& state, loopback::FakeCharacterService& service, Exchange exchange) {
  const bool fresh = state.range(0) == 1;
  if (!exchange()) {
    state.SkipWithError("refused");
    return;
  }
  service.close_after_each_reply(fresh);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool done = exchange();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!done) {
      state.SkipWithError("refused");
      break;
    }
  }
  state.SetLabel(fresh ? "a new connection each" : "a kept connection");
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["connections"] = static_cast<double>(service.server().connection_count());
}

void BM_GetStatus(benchmark::State& state) {
  loopback::FakeCharacterService service;
  seed(service, "generatingAnimations");
  auto client = client_for(service);
  const support::SecretBuffer capability(kToken);
  time_exchanges(state, service, [&] { return client->get_status(kId, capability).has_value(); });
}
BENCHMARK(BM_GetStatus)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(500)->Repetitions(3);

// A state-changing request, sent once.
void BM_SelectCandidate(benchmark::State& state) {
  constexpr std::string_view kCandidate = "0f1e2d3c-4b5a-4968-8776-655443322110";
  loopback::FakeCharacterService service;
  seed(service, "awaitingSelection");
  service.update(kId, [&](loopback::FakeDraft& d) { d.candidates = {{std::string(kCandidate), "A", "", false}}; });
  auto client = client_for(service);
  const support::SecretBuffer capability(kToken);
  time_exchanges(state, service, [&] { return client->select_candidate(kId, capability, kCandidate).has_value(); });
}
BENCHMARK(BM_SelectCandidate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(500)->Repetitions(3);

void BM_DownloadSixteenMiBPackage(benchmark::State& state) {
  constexpr std::size_t kPackage = 16'777'216;
  testkit::TempDir dir;
  const auto staging = dir.path() / "characters" / ".import-staging";
  loopback::FakeCharacterService service;
  seed(service, "ready");
  service.update(kId, [](loopback::FakeDraft& d) {
    std::string bytes(kPackage, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    d.package = std::make_shared<const std::string>(std::move(bytes));
  });
  auto client = client_for(service);
  const support::SecretBuffer capability(kToken);
  auto authorization = client->authorize_download(kId, capability, "c0ffee00-1234-4abc-8def-0123456789ab");
  if (!authorization) {
    state.SkipWithError("authorization refused");
    return;
  }
  // A first download warms the connection and the page cache.
  if (!client->download_package(*authorization, staging)) {
    state.SkipWithError("download refused");
    return;
  }
  const long before = memory_kib("VmRSS");
  reset_peak_memory();
  for (auto _ : state) {
    auto package = client->download_package(*authorization, staging);
    if (!package) {
      state.SkipWithError("download refused");
      break;
    }
    benchmark::DoNotOptimize(package);
  }
  state.counters["peak_rss_growth_kib"] = static_cast<double>(memory_kib("VmHWM") - before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackage));
}
BENCHMARK(BM_DownloadSixteenMiBPackage)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5);

#else

void BM_NeedsATestAutomationBuild(benchmark::State& state) {
  for (auto _ : state) {
  }
  state.SkipWithError("the loopback CA is trusted only by a test-automation build");
}
BENCHMARK(BM_NeedsATestAutomationBuild);

#endif

}  // namespace
