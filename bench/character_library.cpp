// Loading the selected custom character's images: every load reads, hashes,
// fully decodes and Base64-encodes the four PNG files of the package.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "character/library.hpp"
#include "character/png.hpp"
#include "support/digest.hpp"

namespace {

using namespace tovarindle::character;

// Pseudo-random pixels are hardly compressible, so those files are as large
// as such images get; a smooth gradient stands for a typical drawing.
std::vector<std::uint8_t> make_png(std::uint32_t side, std::uint32_t seed, bool noise) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = noise ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>((i / 4 / side + seed) & 0xff);
  auto png = png::encode_rgba8(side, side, pixels);
  if (!png) throw std::runtime_error(png.error().message);
  return std::move(*png);
}

model::VerifiedBundle largest_bundle(bool noise) {
  model::VerifiedBundle b;
  auto& m = b.manifest;
  m.schema_version = 2;
  m.character_id = "bench-character";
  m.display_name = "Custom Character";
  m.created_at = "2026-01-31T08:15:00.250Z";
  m.signing_key_id = "vrn-2026-01";
  m.frame = {256, 256};
  auto sheet = [](const char* path) { return model::AnimationMetadata{path, 4, 4, 16, 100}; };
  m.animations = {sheet("animations/walk.png"), sheet("animations/idle.png"), sheet("animations/squat.png")};
  const std::pair<const char*, const char*> assets[] = {{"character", "character.png"},
                                                         {"walk", "animations/walk.png"},
                                                         {"idle", "animations/idle.png"},
                                                         {"squat", "animations/squat.png"}};
  std::uint32_t seed = 1;
  for (const auto& [key, path] : assets) {
    auto bytes = make_png(std::string_view(key) == "character" ? 256 : 1024, seed++, noise);
    m.assets[key] = {path, tovarindle::support::sha256_hex(std::span<const std::uint8_t>(bytes)), bytes.size()};
    b.assets[key] = std::move(bytes);
  }
  return b;
}

void BM_LoadSelectedCustomAssets(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovarindle-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path dir = tmpl;
  {
    auto lib = library::CharacterLibrary::open(dir);
    if (!lib || !(*lib)->install_verified(largest_bundle(state.range(0) != 0)) || !(*lib)->select("bench-character")) {
      state.SkipWithError("set-up failed");
    } else {
      for (auto _ : state) {
        auto load = (*lib)->load_selected_assets();
        if (!load || load->warning) state.SkipWithError("the custom character did not load");
        benchmark::DoNotOptimize(load);
      }
    }
  }
  std::filesystem::remove_all(dir);
}

// Argument 1: noise images (the largest files), 0: smooth images. Wall time
// is what a caller waits; the images are checked on several threads, so the
// process CPU time shows the whole work.
BENCHMARK(BM_LoadSelectedCustomAssets)
    ->ArgName("noise")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace
