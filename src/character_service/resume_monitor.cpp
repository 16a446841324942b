/*
 * Moves pending drafts forward in the background and tells the pages what changed. ResumeMonitor
 * works one step at a time: reconciliation until it succeeds, then passes over the drafts for
 * good. MonitorLoop runs a step, then hands the next one to the sleeper or, when there was nothing
 * to poll, leaves a waiter with the service. Snapshots taken before and after an operation decide
 * which events go out. Between steps no strong reference to the service is kept, so the service's
 * end also ends the loop.
 */
#include "character_service/resume_monitor.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace tovarindle::character_service {

namespace {

using character::model::PendingDraftSummary;

// Shared by the whole process, so two delays worked out at the same instant still start from
// different numbers. It orders no other data, which is why relaxed access is enough.
std::atomic<std::uint64_t> resume_jitter_sequence{0};

// Stops at the maximum, since wrapping to 0 would drop the longest delay back to the 5 s base.
std::uint32_t raised(std::uint32_t count) {
  return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

bool library_differs(const MonitorMutationSnapshot& a, const MonitorMutationSnapshot& b) {
  return a.selected_character_id != b.selected_character_id || a.characters != b.characters;
}

// Skipped by the monitor: nothing moves until the user acts, or ever again.
bool is_settled(std::string_view status) { return status == "draft" || status == "failed"; }

// Neither status is settled, so poll_step() keeps refreshing such a draft and emits
// action_required on each pass that still finds it so.
bool needs_user(std::string_view status) { return status == "actionRequired" || status == "awaitingSelection"; }

}  // namespace

std::string to_json(const CharacterResumeEvent& event) {
  return shell::Json{{"characterId", event.character_id}, {"status", event.status}, {"message", event.message}}.dump();
}

void ShellCharacterResumeMonitorEvents::emit(std::string_view event, const shell::Json& payload) {
  if (auto app = app_.lock()) (void)app->emit_all(event, payload);
}

void ShellCharacterResumeMonitorEvents::state_changed(CharacterResumeEvent) {
  emit(kCharacterStateChangedEvent, shell::Json(nullptr));
}

void ShellCharacterResumeMonitorEvents::action_required(CharacterResumeEvent event) {
  emit(kCharacterActionRequiredEvent, shell::Json::parse(to_json(event)));
}

void ShellCharacterResumeMonitorEvents::failed(CharacterResumeEvent event) {
  emit(kCharacterResumeErrorEvent, shell::Json::parse(to_json(event)));
}

void ShellCharacterResumeMonitorEvents::library_changed() { emit(kCharacterLibraryChangedEvent, shell::Json(nullptr)); }

void emit_monitor_snapshot_changes(CharacterResumeMonitorEvents& events, const MonitorMutationSnapshot& before,
                                   const MonitorMutationSnapshot& after, const CharacterResumeEvent& event) {
  if (library_differs(before, after)) events.library_changed();
  if (before.pending != after.pending) events.state_changed(event);
}

CharacterResumeEvent monitor_event_from_snapshot(const PendingDraftSummary& draft,
                                                 const MonitorMutationSnapshot& snapshot, std::string message) {
  CharacterResumeEvent event{draft.character_id, draft.last_public_status, std::move(message)};
  auto pending = std::find_if(snapshot.pending.begin(), snapshot.pending.end(),
                              [&](const PendingDraftSummary& d) { return d.character_id == draft.character_id; });
  // The snapshot is asked first because a refresh can record a newer status and fail afterwards,
  // for example when the import of a ready draft breaks off.
  if (pending != snapshot.pending.end()) {
    event.status = pending->last_public_status;
  } else if (std::any_of(snapshot.characters.begin(), snapshot.characters.end(),
                         [&](const auto& c) { return c.id == draft.character_id; })) {
    event.status = "ready";
  }
  return event;
}

CharacterResumeEvent resume_event_from_status(const character::model::CharacterStatus& status) {
  return {status.character_id, status.status, status.message};
}

std::chrono::milliseconds monitor_backoff_delay(std::uint32_t failures, support::Instant wall) {
  // Keeps the shift small for any count; 5,000 << 4 = 80,000 is already past the 60,000 cap on the
  // next line.
  const std::uint32_t doublings = std::min<std::uint32_t>(failures, 4);
  const std::uint64_t base = std::min<std::uint64_t>(60'000, 5'000ull << doublings);
  const std::uint64_t sequence = resume_jitter_sequence.fetch_add(1, std::memory_order_relaxed);
  const auto since_epoch = wall.time_since_epoch();
  std::uint64_t nanos = 0;
  if (since_epoch.count() >= 0) {
    nanos = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch % std::chrono::seconds(1)).count());
  }
  // With 2 failures the base is 20,000. Sequence 1 rotates to 131,072, so with nanos 0 r is 1,059,
  // the factor about 0.842 and the delay 16,847 ms.
  const std::uint64_t r = (std::rotl(sequence, 17) ^ nanos) % 10'001;
  const double factor = 0.8 + 0.4 * std::min(1.0, static_cast<double>(r) / 10'000.0);
  const auto ms = static_cast<std::uint64_t>(std::llround(static_cast<double>(base) * factor));
  // A base of 60,000 times 1.2 would be 72,000, so the cap is needed again after the jitter.
  return std::chrono::milliseconds(std::min<std::uint64_t>(ms, 60'000));
}

std::chrono::milliseconds ResumeMonitor::step() {
  auto service = service_.lock();
  if (!service) {
    ended_ = true;
    return kMonitorPause;
  }
  idle_ = false;
  return polling_ ? poll_step(*service) : reconcile_step(*service);
}

std::chrono::milliseconds ResumeMonitor::reconcile_step(CharacterService& service) {
  const auto before = service.monitor_mutation_snapshot();
  // Read beforehand because a successful pass removes its records and leaves none to name. An id
  // found afterwards is preferred, as its record is still unsettled.
  const auto first_before = service.first_import_completion_id();
  const auto result = service.reconcile_local_completions();
  const auto after = service.monitor_mutation_snapshot();
  auto id = service.first_import_completion_id();
  if (!id) id = first_before;
  if (!id) {
    if (result) {
      polling_ = true;
      return std::chrono::milliseconds(0);
    }
    return kMonitorPause;
  }
  // The journal holds no status, so `ready` serves when the snapshot has the character neither as
  // a draft nor as installed.
  const PendingDraftSummary fallback{*id, support::format_rfc3339_utc_ms(clock_()), "ready", std::nullopt};
  const auto event = monitor_event_from_snapshot(
      fallback, after, result ? std::string(kReconciliationCompletedMessage) : std::string(display_text(result.error())));
  emit_monitor_snapshot_changes(*events_, before, after, event);
  if (result) {
    polling_ = true;
    return std::chrono::milliseconds(0);
  }
  events_->failed(event);
  // Only network failures lengthen the wait; another error clears the count and is retried after
  // the plain pause.
  if (result.error() == CharacterServiceError::Network) {
    reconcile_failures_ = raised(reconcile_failures_);
    return monitor_backoff_delay(reconcile_failures_, clock_());
  }
  reconcile_failures_ = 0;
  return kMonitorPause;
}

std::chrono::milliseconds ResumeMonitor::poll_step(CharacterService& service) {
  // A draft skipped after a vault error is polled again once its capability shows up in the cache.
  for (const auto& id : service.cached_capability_ids()) skipped_.erase(id);
  std::vector<PendingDraftSummary> drafts;
  for (auto& d : service.pending_drafts()) {
    if (!is_settled(d.last_public_status) && !skipped_.contains(d.character_id)) drafts.push_back(std::move(d));
  }
  idle_ = drafts.empty();
  bool network = false;
  for (const auto& draft : drafts) {
    bool action_required = false;
    std::optional<CharacterServiceError> error;
    CharacterResumeEvent event;
    const auto before = service.monitor_mutation_snapshot();
    auto status = service.refresh_status(draft.character_id);
    if (status) {
      event = resume_event_from_status(*status);
      action_required = needs_user(status->status);
    } else {
      if (status.error() == CharacterServiceError::Network) network = true;
      if (status.error() == CharacterServiceError::Vault) skipped_.insert(draft.character_id);
      error = status.error();
    }
    const auto after = service.monitor_mutation_snapshot();
    if (error) event = monitor_event_from_snapshot(draft, after, std::string(display_text(*error)));
    emit_monitor_snapshot_changes(*events_, before, after, event);
    if (action_required) events_->action_required(event);
    if (error) events_->failed(event);
  }
  // One network failure is enough to lengthen the next pause, even if other drafts were refreshed.
  // A pass without one resets the count.
  if (network) {
    poll_failures_ = raised(poll_failures_);
    return monitor_backoff_delay(poll_failures_, clock_());
  }
  poll_failures_ = 0;
  return kMonitorPause;
}

namespace {
struct MonitorLoop : std::enable_shared_from_this<MonitorLoop> {
  MonitorLoop(std::shared_ptr<ResumeMonitor> m, CharacterService::Sleeper s)
      : monitor(std::move(m)), sleeper(std::move(s)) {}
  void once() {
    auto service = monitor->service();
    // Read before the step, so a change made while the step runs leaves this number stale and
    // park() is woken at once instead of missing it.
    const auto seen = service ? service->work_generation() : 0;
    service.reset();
    const auto pause = monitor->step();
    if (monitor->ended()) return;
    if (monitor->idle()) {
      park(seen, pause);
      return;
    }
    sleeper(pause, [self = shared_from_this()] { self->once(); });
  }
  // Nothing to poll: rather than wake each pause for an empty pass, wait until the pending
  // drafts or the cached capabilities change, then go on with the passes' own beat.
  void park(std::uint64_t seen, std::chrono::milliseconds pause) {
    auto service = monitor->service();
    if (!service) return;
    const auto parked = std::chrono::steady_clock::now();
    service->on_work_change(seen, [self = shared_from_this(), parked, pause] {
      const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - parked);
      // Waits for the next multiple of the pause since parking: woken after 12,300 ms with a pause
      // of 5,000, the remainder is 2,300 and the next pass comes 2,700 ms later. A pause of 0 must
      // not reach the remainder.
      const auto wait = pause.count() > 0 ? pause - since % pause : pause;
      self->sleeper(wait, [self] { self->once(); });
    });
  }
  std::shared_ptr<ResumeMonitor> monitor;
  CharacterService::Sleeper sleeper;
};
}  // namespace

// The first step runs on the calling thread. Afterwards only the callbacks own the loop, so
// dropping the waiting callback destroys it.
void drive_resume_monitor(std::shared_ptr<ResumeMonitor> monitor, CharacterService::Sleeper sleeper) {
  std::make_shared<MonitorLoop>(std::move(monitor), std::move(sleeper))->once();
}

bool CharacterService::start_resume_monitor(std::shared_ptr<CharacterResumeMonitorEvents> events, Sleeper sleeper) {
  bool expected = false;
  // Claims the start atomically, so later callers get false. The claim also stands for an
  // unavailable service, where true is returned with nothing running.
  if (!monitor_started_.compare_exchange_strong(expected, true)) return false;
  if (!available_) return true;
  auto monitor = std::make_shared<ResumeMonitor>(shared_from_this(), std::move(events), clock_);
  sleeper(std::chrono::milliseconds(0), [monitor, sleeper] { drive_resume_monitor(monitor, sleeper); });
  return true;
}

bool CharacterService::start_resume_monitor(const shell::AppHandle& app) {
  // Held weakly: once the runtime is gone, the next step is dropped and the loop goes with it.
  std::weak_ptr<support::Runtime> runtime = app->runtime().shared_from_this();
  return start_resume_monitor(std::make_shared<ShellCharacterResumeMonitorEvents>(app),
                              [runtime](std::chrono::milliseconds pause, std::function<void()> next) {
                                if (auto r = runtime.lock()) r->schedule_after(pause, std::move(next)).detach();
                              });
}

}  // namespace tovarindle::character_service
