#pragma once

// The application's self-update: checking the release feed, installing a
// release and restarting into it. One operation runs at a time, an identical
// request joins the running one, and no install or restart starts while a
// reminder is on screen: it waits until the reminder panel reports the
// reminder gone.
//
// Locks: the operation lock (held across the backend's blocking work), then
// the state lock (brief, innermost of the application), then a completion's
// slot lock. Blocking calls run on the runtime's pool, never on the main thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "shell/api/types.hpp"
#include "support/uuid.hpp"

namespace tovarindle::updates {

struct UpdateInfo {
  std::string version;
  std::optional<std::string> body;
  std::optional<std::string> date;  // "2026-03-01 9:05:00.0 +00:00:00"
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

enum class InstallStatus : std::uint8_t { Available, DeferredUntilReminder, Installing, InstalledAwaitingRestart };
enum class InstallDisposition : std::uint8_t { DeferredUntilReminder, RestartDeferred, RestartRequested };

struct AvailableUpdateSnapshot {
  UpdateInfo update;
  InstallStatus install_status = InstallStatus::Available;
  std::optional<std::string> error;
  std::uint64_t revision = 0;
  friend bool operator==(const AvailableUpdateSnapshot&, const AvailableUpdateSnapshot&) = default;
};

std::string_view install_status_name(InstallStatus status);
std::string_view install_disposition_name(InstallDisposition disposition);
shell::Json to_json(const UpdateInfo& info);
shell::Json to_json(const AvailableUpdateSnapshot& snapshot);

// Errors are display texts.
template <class T = void>
using UpdateResult = tl::expected<T, std::string>;

class InstallableUpdate {
 public:
  virtual ~InstallableUpdate() = default;
  virtual UpdateInfo info() const = 0;
  // Blocking.
  virtual UpdateResult<> download_and_install() = 0;
};

class UpdateBackend {
 public:
  virtual ~UpdateBackend() = default;
  // Blocking. Null when no release is offered.
  virtual UpdateResult<std::shared_ptr<InstallableUpdate>> check() = 0;
  virtual UpdateResult<> emit_update_available(const UpdateInfo& info) = 0;
  // Must only post the restart: it is called with both locks held.
  virtual void request_restart() = 0;
};

inline constexpr const char* kUpdateBusy = "update operation is already in progress";
inline constexpr const char* kNoCheckedUpdate = "no checked update is available";

// One result slot that many waiters may wait for.
template <class T>
class Completion {
 public:
  void finish(UpdateResult<T> result) {
    {
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
    }
    finished_.notify_all();
  }
  UpdateResult<T> wait() const {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return result_.has_value(); });
    return *result_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable finished_;
  std::optional<UpdateResult<T>> result_;
};

using CheckCompletion = Completion<void>;
using InstallCompletion = Completion<InstallDisposition>;

// Work that a hidden reminder hands out: a deferred install, or a restart.
struct ReservedInstall {
  std::shared_ptr<InstallableUpdate> release;
  std::shared_ptr<InstallCompletion> completion;
};
struct ReservedRestart {};
using ReservedUpdateWork = std::variant<ReservedInstall, ReservedRestart>;

class UpdateController {
 public:
  explicit UpdateController(std::shared_ptr<UpdateBackend> backend) : backend_(std::move(backend)) {}
  static std::shared_ptr<UpdateController> create(std::shared_ptr<UpdateBackend> backend) {
    return std::make_shared<UpdateController>(std::move(backend));
  }

  // An automatic check (manual false) never fails.
  UpdateResult<> check(bool manual);
  UpdateResult<InstallDisposition> install(const std::string& version);
  std::optional<AvailableUpdateSnapshot> get_available_update() const;

  void reminder_shown(const support::Uuid& reminder_id);
  std::optional<ReservedUpdateWork> reminder_hidden(const support::Uuid& reminder_id);

  UpdateResult<InstallDisposition> perform_install(const std::shared_ptr<InstallableUpdate>& release,
                                                   const std::shared_ptr<InstallCompletion>& completion);
  // A failed install is reported through `report` as "Update installation failed: {error}".
  void run_reserved_work(const ReservedUpdateWork& work, const std::function<void(const std::string&)>& report);

 private:
  struct Held {
    std::shared_ptr<InstallableUpdate> release;
    InstallStatus status = InstallStatus::Available;
  };
  struct Checking {
    std::shared_ptr<CheckCompletion> completion;
  };
  struct Installing {
    std::string version;
    std::shared_ptr<InstallCompletion> completion;
  };
  struct Restarting {};
  using Operation = std::variant<std::monostate, Checking, Installing, Restarting>;

  void bump_revision();

  std::shared_ptr<UpdateBackend> backend_;
  std::mutex operation_lock_;
  mutable std::mutex state_lock_;
  // Guarded by state_lock_.
  std::optional<Held> held_;
  std::optional<std::string> last_error_;
  Operation operation_;
  std::uint64_t revision_ = 0;
  std::optional<support::Uuid> visible_reminder_;
};

}  // namespace tovarindle::updates
