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

// Pseudo-random pixels: hardly compressible, so the files are as large as
// such images get.
std::vector<std::uint8_t> noise_png(std::uint32_t side, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side * 4);
  for (auto& p : pixels) p = static_cast<std::uint8_t>(rng());
  auto png = png::encode_rgba8(side, side, pixels);
  if (!png) throw std::runtime_error(png.error().message);
  return std::move(*png);
}

model::VerifiedBundle largest_bundle() {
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
    auto bytes = noise_png(std::string_view(key) == "character" ? 256 : 1024, seed++);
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
    if (!lib || !(*lib)->install_verified(largest_bundle()) || !(*lib)->select("bench-character")) {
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

BENCHMARK(BM_LoadSelectedCustomAssets)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
