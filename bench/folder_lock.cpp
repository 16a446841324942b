// The data folder's lock as a start takes it: open the lock file, lock it, and (for the
// next round) release it; against a folder that another descriptor holds, the refusal.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "shell/services/folder_lock.hpp"

namespace {

namespace fs = std::filesystem;
using tovarindle::shell::services::FolderLock;

fs::path folder(const char* name) {
  fs::path p = fs::temp_directory_path() / (std::string("tovarindle-bench-lock-") + name);
  fs::create_directories(p);
  return p;
}

void BM_AcquireFreeFolder(benchmark::State& state) {
  const fs::path dir = folder("free");
  for (auto _ : state) {
    auto lock = FolderLock::acquire(dir);
    if (!lock || lock->state() != FolderLock::State::Held) state.SkipWithError("the lock was not taken");
    benchmark::DoNotOptimize(lock);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_AcquireFreeFolder);

void BM_AcquireHeldFolder(benchmark::State& state) {
  const fs::path dir = folder("held");
  auto holder = FolderLock::acquire(dir);
  if (!holder || holder->state() != FolderLock::State::Held) state.SkipWithError("the first lock was not taken");
  for (auto _ : state) {
    auto lock = FolderLock::acquire(dir);
    if (!lock || lock->state() != FolderLock::State::HeldElsewhere) state.SkipWithError("the held lock was taken");
    benchmark::DoNotOptimize(lock);
  }
  holder->release();
  fs::remove_all(dir);
}
BENCHMARK(BM_AcquireHeldFolder);

}  // namespace
