#pragma once

// Helpers of the character library tests: verified packages without a zip,
// a file-operations wrapper that fails or "crashes", and small disk checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "character/durable.hpp"
#include "character/library.hpp"
#include "character/package_builder.hpp"
#include "testkit/faulty_file_ops.hpp"

namespace tovarindle::character::testing {

namespace fs = std::filesystem;

// A verified package of `id`; `seed` varies the images (and so the digests).
inline model::VerifiedBundle make_bundle(std::string id, std::uint32_t seed = 1, std::uint32_t frame = 64) {
  PackageBuilder p(frame);
  p.manifest.character_id = std::move(id);
  if (seed != 1) {
    std::uint32_t s = seed * 10;
    for (const char* k : {"character", "idle", "squat", "walk"}) {
      const std::uint32_t side = std::string_view(k) == "character" ? frame : frame * 4;
      p.set_image(k, rgba_png(side, side, s++));
    }
  }
  return model::VerifiedBundle{p.manifest, p.images};
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Names at the top of a directory, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Opens the library, failing the test when it does not open.
inline std::shared_ptr<library::CharacterLibrary> open_ok(
    const fs::path& dir, std::shared_ptr<library::FileOps> ops = library::posix_file_ops()) {
  auto lib = library::CharacterLibrary::open(dir, std::move(ops));
  EXPECT_TRUE(lib) << (lib ? "" : lib.error().detail());
  return lib ? *lib : nullptr;
}

inline void flip_last_byte(const fs::path& path) {
  std::string bytes = read_text(path);
  bytes.back() = static_cast<char>(bytes.back() ^ 1);
  write_text(path, bytes);
}

using testkit::FaultyFileOps;

}  // namespace tovarindle::character::testing
