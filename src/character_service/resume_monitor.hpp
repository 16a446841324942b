#pragma once

// The resume monitor: the character service's one background task. Phase A
// settles the import journal, retried until one pass succeeds; phase B then
// refreshes every pending draft that can still move, over and over, every 5
// seconds, spread out to at most 60 seconds after network failures. After
// each step it tells the pages what changed: the library first, then the
// pending drafts, then what needs the user or what failed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "character/model.hpp"
#include "character_service/service.hpp"
#include "shell/api/application.hpp"
#include "support/time.hpp"

namespace tovarindle::character_service {

inline constexpr std::string_view kCharacterStateChangedEvent = "character-state-changed";
inline constexpr std::string_view kCharacterActionRequiredEvent = "character-action-required";
inline constexpr std::string_view kCharacterResumeErrorEvent = "character-resume-error";
inline constexpr std::string_view kCharacterLibraryChangedEvent = "character-library-changed";
inline constexpr std::string_view kReconciliationCompletedMessage = "Character import reconciliation completed.";
inline constexpr std::chrono::milliseconds kMonitorPause{5'000};

struct CharacterResumeEvent {
  std::string character_id;
  std::string status;
  std::string message;
  bool operator==(const CharacterResumeEvent&) const = default;
};

// {"characterId","status","message"}, compact.
std::string to_json(const CharacterResumeEvent& event);

// Callable from any thread; nothing it does can fail towards the monitor.
class CharacterResumeMonitorEvents {
 public:
  virtual ~CharacterResumeMonitorEvents() = default;
  virtual void state_changed(CharacterResumeEvent event) = 0;
  virtual void action_required(CharacterResumeEvent event) = 0;
  virtual void failed(CharacterResumeEvent event) = 0;
  virtual void library_changed() = 0;
};

// Each call an event to every page; a failed emission is dropped. Holds the
// application weakly, so a monitor that outlives it emits nothing.
class ShellCharacterResumeMonitorEvents final : public CharacterResumeMonitorEvents {
 public:
  explicit ShellCharacterResumeMonitorEvents(const shell::AppHandle& app) : app_(app) {}
  void state_changed(CharacterResumeEvent event) override;
  void action_required(CharacterResumeEvent event) override;
  void failed(CharacterResumeEvent event) override;
  void library_changed() override;

 private:
  void emit(std::string_view event, const shell::Json& payload);
  std::weak_ptr<shell::Application> app_;
};

// The library part differs: library_changed; then the pending part differs:
// state_changed with `event`.
void emit_monitor_snapshot_changes(CharacterResumeMonitorEvents& events, const MonitorMutationSnapshot& before,
                                   const MonitorMutationSnapshot& after, const CharacterResumeEvent& event);
// The status: the draft's in `snapshot`, else "ready" when it is installed
// there, else the record's own.
CharacterResumeEvent monitor_event_from_snapshot(const character::model::PendingDraftSummary& draft,
                                                 const MonitorMutationSnapshot& snapshot, std::string message);
CharacterResumeEvent resume_event_from_status(const character::model::CharacterStatus& status);

// 8-12 s, 16-24 s, 32-48 s, then 48-60 s for `failures` 1, 2, 3, 4 and more;
// the jitter mixes a process-wide sequence with the sub-second part of `wall`.
std::chrono::milliseconds monitor_backoff_delay(std::uint32_t failures, support::Instant wall = support::now());

// The monitor's state and one step at a time; the driver sleeps between steps.
class ResumeMonitor {
 public:
  ResumeMonitor(std::shared_ptr<CharacterService> service, std::shared_ptr<CharacterResumeMonitorEvents> events,
                std::function<support::Instant()> clock = support::now)
      : service_(std::move(service)), events_(std::move(events)), clock_(std::move(clock)) {}

  // One phase-A attempt or one phase-B pass; the pause before the next step.
  std::chrono::milliseconds step();
  bool polling() const { return polling_; }
  // The last pass found no draft to poll.
  bool idle() const { return idle_; }
  // The service has gone: there is nothing more to do.
  bool ended() const { return ended_; }
  std::shared_ptr<CharacterService> service() const { return service_.lock(); }

 private:
  std::chrono::milliseconds reconcile_step(CharacterService& service);
  std::chrono::milliseconds poll_step(CharacterService& service);

  // Weak: a parked monitor waits inside the service, which must not keep itself alive.
  std::weak_ptr<CharacterService> service_;
  std::shared_ptr<CharacterResumeMonitorEvents> events_;
  std::function<support::Instant()> clock_;
  bool polling_ = false;
  bool idle_ = false;
  bool ended_ = false;
  std::uint32_t reconcile_failures_ = 0;
  std::uint32_t poll_failures_ = 0;
  std::set<std::string> skipped_;
};

// Steps the monitor for ever: a step, the pause it asks for, the next step. After a pass
// with nothing to poll it waits for the drafts to change instead, and resumes on the beat.
void drive_resume_monitor(std::shared_ptr<ResumeMonitor> monitor, CharacterService::Sleeper sleeper);

}  // namespace tovarindle::character_service
