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

// Wraps the real file operations. Changes (directory creation, file writes,
// syncs, renames, removals) are counted from the moment the wrapper is armed:
// `fail_change(n)` fails only the n-th one; `stop_after(n)` lets n through
// and fails every later one, as if the process died there (the change that
// would have been the (n+1)-th, when it is a file write, leaves half a file).
class FaultyFileOps final : public library::FileOps {
 public:
  explicit FaultyFileOps(std::shared_ptr<library::FileOps> base = library::posix_file_ops())
      : base_(std::move(base)) {}

  void fail_change(std::size_t n) { reset(Mode::FailOne, n); }
  void stop_after(std::size_t n) { reset(Mode::StopAfter, n); }
  void count_only() { reset(Mode::Count, 0); }
  std::size_t changes() const { return changes_; }
  const std::vector<std::string>& log() const { return log_; }

  library::OsResult<library::EntryKind> entry_kind(const fs::path& p, bool follow) override {
    return base_->entry_kind(p, follow);
  }
  library::OsResult<std::vector<std::string>> list_directory(const fs::path& p) override {
    return base_->list_directory(p);
  }
  library::OsResult<library::FileContent> read_file(const fs::path& p, std::uint64_t cap) override {
    return base_->read_file(p, cap);
  }
  library::OsResult<fs::path> canonical(const fs::path& p) override { return base_->canonical(p); }

  library::OsResult<void> make_directory(const fs::path& p) override {
    if (!admit("mkdir " + p.string())) return eio();
    return base_->make_directory(p);
  }
  library::OsResult<void> write_new_file(const fs::path& p, std::span<const std::uint8_t> bytes) override {
    if (!admit("write " + p.string())) {
      if (leave_partial_) (void)base_->write_new_file(p, bytes.first(bytes.size() / 2));
      return eio();
    }
    return base_->write_new_file(p, bytes);
  }
  library::OsResult<void> sync(const fs::path& p) override {
    if (!admit("sync " + p.string())) return eio();
    return base_->sync(p);
  }
  library::OsResult<void> rename(const fs::path& a, const fs::path& b) override {
    if (!admit("rename " + a.string() + " -> " + b.string())) return eio();
    return base_->rename(a, b);
  }
  library::OsResult<void> remove_file(const fs::path& p) override {
    if (!admit("unlink " + p.string())) return eio();
    return base_->remove_file(p);
  }
  library::OsResult<void> remove_tree(const fs::path& p) override {
    if (!admit("rmtree " + p.string())) return eio();
    return base_->remove_tree(p);
  }

 private:
  enum class Mode { Count, FailOne, StopAfter };

  void reset(Mode mode, std::size_t n) {
    mode_ = mode;
    n_ = n;
    changes_ = 0;
    log_.clear();
  }

  // Counts one change; false when it is to fail.
  bool admit(std::string what) {
    ++changes_;
    log_.push_back(std::move(what));
    leave_partial_ = false;
    switch (mode_) {
      case Mode::Count:
        return true;
      case Mode::FailOne:
        leave_partial_ = changes_ == n_;
        return changes_ != n_;
      case Mode::StopAfter:
        leave_partial_ = changes_ == n_ + 1;
        return changes_ <= n_;
    }
    return true;
  }

  static tl::unexpected<std::error_code> eio() { return tl::unexpected(std::error_code(EIO, std::generic_category())); }

  std::shared_ptr<library::FileOps> base_;
  Mode mode_ = Mode::Count;
  std::size_t n_ = 0;
  std::size_t changes_ = 0;
  bool leave_partial_ = false;
  std::vector<std::string> log_;
};

}  // namespace tovarindle::character::testing
