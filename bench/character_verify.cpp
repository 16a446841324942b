// verify_bundle of the largest valid package: 256 x 256 frames, 1024 x 1024
// sheets of pseudo-random pixels (hardly compressible, so the file is as big
// as such a package gets). Target: under 250 ms.

#include <benchmark/benchmark.h>

#include "character/bundle.hpp"
// The test package builder and its temporary directory, compiled into this
// program (benchmarks link no test code).
#include "character/package_builder.cpp"
#include "testkit/temp_dir.cpp"

namespace {

using namespace tovarindle::character;

void BM_VerifyLargestPackage(benchmark::State& state) {
  testing::TempDir dir;
  testing::PackageBuilder builder(256, /*noise=*/true);
  const auto path = builder.write(dir.path());
  const auto ring = builder.keyring();
  state.counters["package_bytes"] = static_cast<double>(std::filesystem::file_size(path));
  for (auto _ : state) {
    auto bundle = bundle::verify_bundle(path, ring);
    if (!bundle) {
      state.SkipWithError("package refused");
      break;
    }
    benchmark::DoNotOptimize(bundle);
  }
}
BENCHMARK(BM_VerifyLargestPackage)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
