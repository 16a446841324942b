#pragma once

// A file-operations wrapper for the tests of crash-safe writes.

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "character/durable.hpp"

namespace tovarindle::testkit {

// Wraps the real file operations. Changes (directory creation, file writes,
// syncs, renames, removals) are counted from the moment the wrapper is armed:
// `fail_change(n)` fails only the n-th one; `stop_after(n)` lets n through
// and fails every later one, as if the process died there (the change that
// would have been the (n+1)-th, when it is a file write, leaves half a file).
// `fail_reads_of` makes every read of one path (status and content) fail.
class FaultyFileOps final : public character::library::FileOps {
 public:
  using Path = std::filesystem::path;
  template <class T>
  using OsResult = character::library::OsResult<T>;

  explicit FaultyFileOps(std::shared_ptr<character::library::FileOps> base = character::library::posix_file_ops())
      : base_(std::move(base)) {}

  // The failed change answers `error` (a full disk: std::errc::no_space_on_device).
  void fail_change(std::size_t n, std::errc error = std::errc::io_error) {
    reset(Mode::FailOne, n);
    error_ = error;
  }
  void stop_after(std::size_t n) { reset(Mode::StopAfter, n); }
  void count_only() { reset(Mode::Count, 0); }
  void fail_reads_of(const Path& path, std::errc error) { read_faults_[path] = error; }
  std::size_t changes() const { return changes_; }
  const std::vector<std::string>& log() const { return log_; }

  OsResult<character::library::EntryKind> entry_kind(const Path& p, bool follow) override {
    if (auto fault = read_fault(p)) return tl::unexpected(*fault);
    return base_->entry_kind(p, follow);
  }
  OsResult<std::vector<std::string>> list_directory(const Path& p) override { return base_->list_directory(p); }
  OsResult<character::library::FileContent> read_file(const Path& p, std::uint64_t cap, bool follow) override {
    if (auto fault = read_fault(p)) return tl::unexpected(*fault);
    return base_->read_file(p, cap, follow);
  }
  OsResult<Path> canonical(const Path& p) override { return base_->canonical(p); }

  OsResult<void> make_directory(const Path& p) override {
    if (!admit("mkdir " + p.string())) return eio();
    return base_->make_directory(p);
  }
  OsResult<void> write_new_file(const Path& p, std::span<const std::uint8_t> bytes) override {
    if (!admit("write " + p.string())) {
      if (leave_partial_) (void)base_->write_new_file(p, bytes.first(bytes.size() / 2));
      return eio();
    }
    return base_->write_new_file(p, bytes);
  }
  OsResult<void> sync(const Path& p) override {
    if (!admit("sync " + p.string())) return eio();
    return base_->sync(p);
  }
  OsResult<void> rename(const Path& a, const Path& b) override {
    if (!admit("rename " + a.string() + " -> " + b.string())) return eio();
    return base_->rename(a, b);
  }
  OsResult<void> remove_file(const Path& p) override {
    if (!admit("unlink " + p.string())) return eio();
    return base_->remove_file(p);
  }
  OsResult<void> remove_tree(const Path& p) override {
    if (!admit("rmtree " + p.string())) return eio();
    return base_->remove_tree(p);
  }

 private:
  enum class Mode { Count, FailOne, StopAfter };

  void reset(Mode mode, std::size_t n) {
    mode_ = mode;
    n_ = n;
    error_ = std::errc::io_error;
    changes_ = 0;
    log_.clear();
  }

  std::optional<std::error_code> read_fault(const Path& p) const {
    auto it = read_faults_.find(p);
    if (it == read_faults_.end()) return std::nullopt;
    return std::make_error_code(it->second);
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

  tl::unexpected<std::error_code> eio() const { return tl::unexpected(std::make_error_code(error_)); }

  std::shared_ptr<character::library::FileOps> base_;
  Mode mode_ = Mode::Count;
  std::size_t n_ = 0;
  std::size_t changes_ = 0;
  bool leave_partial_ = false;
  std::errc error_ = std::errc::io_error;
  std::vector<std::string> log_;
  std::map<Path, std::errc> read_faults_;
};

}  // namespace tovarindle::testkit
