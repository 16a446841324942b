#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/system_changes.hpp"

namespace tovarindle::platform::linux {

// What the observers report; every callback runs on the GTK main thread.
using SystemChangeHandlers = platform::SystemChangeCallbacks;

struct SystemObserverOptions {
  // Files whose replacement or change means a new time zone.
  std::vector<std::filesystem::path> timezone_files{"/etc/localtime", "/etc/timezone"};
  // Address of the bus on which logind announces sleep; empty: the system bus's.
  std::string sleep_bus_address;
  // How often a bus that went away is tried again.
  std::chrono::milliseconds sleep_bus_retry = scheduler::kWatchdogPeriod;
  bool watch_screen = true;
};

// Keeps the subscriptions; dropping it ends them. Must be created and dropped on the
// thread that runs the default GLib main context.
class SystemObserverSet {
 public:
  ~SystemObserverSet();
  SystemObserverSet(const SystemObserverSet&) = delete;
  SystemObserverSet& operator=(const SystemObserverSet&) = delete;

  // Subscribes to all four kinds of change. A missing system bus is no failure: one line
  // goes to standard error and the scheduler's watchdog covers wake-ups. A bus that goes
  // away later is said once and tried again until it is back.
  static tl::expected<std::unique_ptr<SystemObserverSet>, std::string> start(SystemChangeHandlers handlers,
                                                                              SystemObserverOptions options = {});

  bool watching_sleep() const;

  struct Impl;

 private:
  struct SleepWatch;

  SystemObserverSet();
  tl::expected<void, std::string> start_clock();
  tl::expected<void, std::string> start_timezone(const std::vector<std::filesystem::path>& files);
  void start_sleep(const SystemObserverOptions& options);
  void start_screen();

  SystemChangeHandlers handlers_;
  int timer_fd_ = -1;
  unsigned timer_source_ = 0;
  int inotify_fd_ = -1;
  unsigned inotify_source_ = 0;
  std::vector<std::string> timezone_names_;
  std::unique_ptr<SleepWatch> sleep_;
  std::vector<std::pair<void*, unsigned long>> signal_handlers_;  // (instance, handler id)
  void* root_window_ = nullptr;

  friend struct Impl;
};

// The system-change source of the GTK desktop: started once, on the main thread, and kept
// for the life of the process.
class GtkSystemChangeSource final : public platform::SystemChangeSource {
 public:
  explicit GtkSystemChangeSource(SystemObserverOptions options = {}) : options_(std::move(options)) {}
  shell::Status start(platform::SystemChangeCallbacks callbacks) override;
  const SystemObserverSet* observers() const { return observers_.get(); }

 private:
  SystemObserverOptions options_;
  std::unique_ptr<SystemObserverSet> observers_;
};

}  // namespace tovarindle::platform::linux
