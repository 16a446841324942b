/*
 * Runs update checks and installations one at a time and holds back installs and restarts while a
 * reminder is visible. `state_lock_` guards the fields and is held briefly, while
 * `operation_lock_` covers the slow backend work; where both are needed, `operation_lock_` is
 * taken first. `operation_` says what is in progress, and callers asking for the same work wait on
 * its completion instead of starting it again. Work postponed for a reminder is handed out by
 * `reminder_hidden` and must then be passed to `run_reserved_work`, or the controller stays busy.
 */
#include "updates/controller.hpp"

#include <limits>

namespace tovarindle::updates {

namespace {
std::string changed(const std::string& requested, const std::string& other) {
  return "available update changed from " + requested + " to " + other;
}
}  // namespace

// The last case leaves the switch and shares the final return, so every path yields a name and the
// compiler can still warn about an unhandled enumerator.
std::string_view install_status_name(InstallStatus status) {
  switch (status) {
    case InstallStatus::Available: return "available";
    case InstallStatus::DeferredUntilReminder: return "deferredUntilReminder";
    case InstallStatus::Installing: return "installing";
    case InstallStatus::InstalledAwaitingRestart: break;
  }
  return "installedAwaitingRestart";
}

std::string_view install_disposition_name(InstallDisposition disposition) {
  switch (disposition) {
    case InstallDisposition::DeferredUntilReminder: return "deferredUntilReminder";
    case InstallDisposition::RestartDeferred: return "restartDeferred";
    case InstallDisposition::RestartRequested: break;
  }
  return "restartRequested";
}

// Absent fields are written as null, not left out, so readers find the same keys in every object.
shell::Json to_json(const UpdateInfo& info) {
  shell::Json out = shell::Json::object();
  out["version"] = info.version;
  out["body"] = info.body ? shell::Json(*info.body) : shell::Json(nullptr);
  out["date"] = info.date ? shell::Json(*info.date) : shell::Json(nullptr);
  return out;
}

shell::Json to_json(const AvailableUpdateSnapshot& snapshot) {
  shell::Json out = shell::Json::object();
  out["update"] = to_json(snapshot.update);
  out["installStatus"] = std::string(install_status_name(snapshot.install_status));
  out["error"] = snapshot.error ? shell::Json(*snapshot.error) : shell::Json(nullptr);
  out["revision"] = snapshot.revision;
  return out;
}

// Stops at the maximum instead of wrapping to 0, so a later revision does not compare as older.
void UpdateController::bump_revision() {
  if (revision_ != std::numeric_limits<std::uint64_t>::max()) ++revision_;
}

// A background check (`manual` false) returns success whatever happens; a manual one gets the real
// outcome, including that of a check it joined.
UpdateResult<> UpdateController::check(bool manual) {
  std::shared_ptr<CheckCompletion> completion;
  {
    std::unique_lock state(state_lock_);
    const bool busy_operation =
        std::holds_alternative<Installing>(operation_) || std::holds_alternative<Restarting>(operation_);
    // Nothing is running, but the held update is deferred or awaits a restart. A new check would
    // replace it with an available one and lose that pending step.
    const bool busy_status = std::holds_alternative<std::monostate>(operation_) && held_ &&
                             held_->status != InstallStatus::Available;
    if (busy_operation || busy_status) {
      if (manual) return tl::unexpected(std::string(kUpdateBusy));
      return {};
    }
    if (auto* running = std::get_if<Checking>(&operation_)) {
      // The completion is copied before unlocking, since `running` points into `operation_`, which
      // the finishing check overwrites. Waiting with the lock held would deadlock, because that
      // check needs it to finish.
      auto joined = running->completion;
      state.unlock();
      auto result = joined->wait();
      if (manual) return result;
      return {};
    }
    completion = std::make_shared<CheckCompletion>();
    // Set under the same lock as the tests above, so two simultaneous callers cannot both start a
    // check.
    operation_ = Checking{completion};
  }

  std::lock_guard operation(operation_lock_);
  UpdateResult<> result;
  // Runs without `state_lock_`, so snapshots and reminder changes are not held up by the backend.
  auto found = backend_->check();
  if (found) {
    std::optional<UpdateInfo> info;
    if (*found) info = (*found)->info();
    {
      std::lock_guard state(state_lock_);
      if (*found) {
        held_ = Held{*found, InstallStatus::Available};
      } else {
        // A successful check that finds nothing drops the update held before. A failed check
        // leaves it, the last error and the revision as they were.
        held_.reset();
      }
      last_error_.reset();
      bump_revision();
    }
    if (info) {
      // The update is already held at this point: a failed announcement fails the check but does
      // not remove the update.
      if (auto emitted = backend_->emit_update_available(*info); !emitted) result = tl::unexpected(emitted.error());
    }
  } else {
    result = tl::unexpected(found.error());
  }
  {
    std::lock_guard state(state_lock_);
    // Going idle and finishing the completion happen under one lock, so a new caller cannot join a
    // check that has already ended.
    operation_ = std::monostate{};
    completion->finish(result);
  }
  if (manual) return result;
  return {};
}

// Installs the held update if it is still the `version` the caller saw; asking for "1.2" while
// "1.3" is held gives an error naming both.
UpdateResult<InstallDisposition> UpdateController::install(const std::string& version) {
  std::shared_ptr<InstallableUpdate> release;
  std::shared_ptr<InstallCompletion> completion;
  {
    std::unique_lock state(state_lock_);
    if (std::holds_alternative<Checking>(operation_) || std::holds_alternative<Restarting>(operation_)) {
      return tl::unexpected(std::string(kUpdateBusy));
    }
    if (auto* installing = std::get_if<Installing>(&operation_)) {
      if (installing->version != version) return tl::unexpected(changed(version, installing->version));
      auto joined = installing->completion;
      state.unlock();
      return joined->wait();
    }
    if (!held_) return tl::unexpected(std::string(kNoCheckedUpdate));
    const std::string held_version = held_->release->info().version;
    if (held_->status == InstallStatus::Installing) return tl::unexpected(std::string(kUpdateBusy));
    if (held_version != version) return tl::unexpected(changed(version, held_version));
    // Repeating a request that is already deferred or installed returns the same answer without
    // starting work or raising the revision.
    switch (held_->status) {
      case InstallStatus::DeferredUntilReminder: return InstallDisposition::DeferredUntilReminder;
      case InstallStatus::InstalledAwaitingRestart: return InstallDisposition::RestartDeferred;
      case InstallStatus::Installing:
      case InstallStatus::Available: break;
    }
    last_error_.reset();
    bump_revision();
    // A visible reminder postpones even the download. `operation_` stays idle, and
    // `reminder_hidden` picks the install up from the status.
    if (visible_reminder_) {
      held_->status = InstallStatus::DeferredUntilReminder;
      return InstallDisposition::DeferredUntilReminder;
    }
    held_->status = InstallStatus::Installing;
    release = held_->release;
    completion = std::make_shared<InstallCompletion>();
    operation_ = Installing{version, completion};
  }
  return perform_install(release, completion);
}

// Expects `operation_` to be set to Installing with this completion, and `state_lock_` not to be
// held by the caller, since it is taken here after the download.
UpdateResult<InstallDisposition> UpdateController::perform_install(const std::shared_ptr<InstallableUpdate>& release,
                                                                   const std::shared_ptr<InstallCompletion>& completion) {
  std::lock_guard operation(operation_lock_);
  auto installed = release->download_and_install();
  std::lock_guard state(state_lock_);
  UpdateResult<InstallDisposition> result;
  if (!installed) {
    // Back to Available, so the same version can be tried again; the error stays readable in the
    // snapshot until the next attempt or successful check.
    held_ = Held{release, InstallStatus::Available};
    last_error_ = installed.error();
    result = tl::unexpected(installed.error());
  } else if (visible_reminder_) {
    // The reminder is looked at again because one may have appeared during the download, when
    // `state_lock_` was free. The restart then waits for it to be hidden.
    held_ = Held{release, InstallStatus::InstalledAwaitingRestart};
    last_error_.reset();
    result = InstallDisposition::RestartDeferred;
  } else {
    held_.reset();
    last_error_.reset();
    backend_->request_restart();
    result = InstallDisposition::RestartRequested;
  }
  bump_revision();
  operation_ = std::monostate{};
  completion->finish(result);
  return result;
}

// The fields are copied under one lock and so belong to the same revision. Without a held update
// there is no snapshot, even if an error is stored.
std::optional<AvailableUpdateSnapshot> UpdateController::get_available_update() const {
  std::lock_guard state(state_lock_);
  if (!held_) return std::nullopt;
  return AvailableUpdateSnapshot{held_->release->info(), held_->status, last_error_, revision_};
}

// Just the latest reminder is remembered; showing B replaces A.
void UpdateController::reminder_shown(const support::Uuid& reminder_id) {
  std::lock_guard state(state_lock_);
  visible_reminder_ = reminder_id;
}

std::optional<ReservedUpdateWork> UpdateController::reminder_hidden(const support::Uuid& reminder_id) {
  std::lock_guard state(state_lock_);
  // A late hide of A while B is visible is ignored, so it cannot release work that B still holds
  // back.
  if (!visible_reminder_ || *visible_reminder_ != reminder_id) return std::nullopt;
  visible_reminder_.reset();
  // A running install needs no handing out: it finds no visible reminder when it ends and requests
  // the restart itself.
  if (!std::holds_alternative<std::monostate>(operation_) || !held_) return std::nullopt;
  if (held_->status == InstallStatus::DeferredUntilReminder) {
    auto completion = std::make_shared<InstallCompletion>();
    held_->status = InstallStatus::Installing;
    last_error_.reset();
    bump_revision();
    // Reserved before the lock is released, so until the caller runs the work, a check is refused
    // and an install of the same version joins it.
    operation_ = Installing{held_->release->info().version, completion};
    return ReservedInstall{held_->release, completion};
  }
  if (held_->status == InstallStatus::InstalledAwaitingRestart) {
    operation_ = Restarting{};
    return ReservedRestart{};
  }
  return std::nullopt;
}

// Takes what `reminder_hidden` returned, and must be called without either lock held. `report` may
// be empty; the error then reaches just the joined callers and the snapshot.
void UpdateController::run_reserved_work(const ReservedUpdateWork& work,
                                         const std::function<void(const std::string&)>& report) {
  if (const auto* install = std::get_if<ReservedInstall>(&work)) {
    auto result = perform_install(install->release, install->completion);
    if (!result && report) report("Update installation failed: " + result.error());
    return;
  }
  std::lock_guard operation(operation_lock_);
  std::lock_guard state(state_lock_);
  // Ends the reservation first, so that the early return below also leaves the controller idle,
  // with the installed update still held.
  operation_ = std::monostate{};
  if (visible_reminder_) return;  // the next hidden reminder hands the restart out again
  held_.reset();
  last_error_.reset();
  bump_revision();
  backend_->request_restart();
}

}  // namespace tovarindle::updates
