/*
 * Carries a reminder from its first showing to the hidden panel. present_reminder prepares the
 * panel, then under the presentation lock reads AppState again, starts a new generation, emits the
 * command and arms a timer. A timer whose generation still holds advances AppState, emits the next
 * phase and arms the next timer, until a phase without a delay ends the chain. begin_exit starts a
 * fresh chain at the HUD's hiding, and panel_hidden_with_reconciler completes the exit. Failed
 * panel steps and emits go through fail_presentation_locked, under the lock, and then
 * finish_failure, which releases it.
 */
#include "platform/controller.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "support/report.hpp"

namespace tovarindle::platform {

using reminder::ReminderAnimationCommand;
using reminder::ReminderPhase;
using support::Uuid;

std::optional<std::uint64_t> phase_delay_ms(ReminderPhase phase) {
  switch (phase) {
    case ReminderPhase::WalkingIn: return 1'400;
    case ReminderPhase::RevealingHud: return 180;
    case ReminderPhase::Squatting: return 10'000;
    case ReminderPhase::HidingHud: return 160;
    case ReminderPhase::Hidden:
    case ReminderPhase::Idle:
    // WalkingOut needs no timer: its end is reported by the page and arrives through
    // panel_hidden_with_reconciler.
    case ReminderPhase::WalkingOut: return std::nullopt;
  }
  return std::nullopt;
}

struct ReminderPanelController::Inner {
  explicit Inner(ControllerParts p) : parts(std::move(p)) {}

  ControllerParts parts;
  // Guards nothing but itself: it orders generation changes with the reads,
  // emits and timer arming that go with them.
  std::mutex presentation_lock;
  // Changed only under the lock, but atomic because presentation_generation() reads it without
  // one. A timer keeps the value it was armed with and does nothing once this one differs.
  std::atomic<std::uint64_t> generation{0};
};

namespace {

using Inner = ReminderPanelController::Inner;
using InnerPtr = std::shared_ptr<Inner>;
using Lock = std::unique_lock<std::mutex>;

bool on_main_thread(const Inner& inner) {
  return inner.parts.is_main_thread && inner.parts.is_main_thread();
}

// Jobs run on runtime threads, where an escaping exception would end the process.
void run_guarded(const char* what, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    support::report(std::string(what) + ": ", e.what());
  } catch (...) {
    support::report(what, ": unknown exception");
  }
}

struct Failure {
  std::string text;
  // False when the failing reminder is no longer AppState's active one: then
  // the panel and the generation belong to another reminder and stay as they are.
  bool active = true;
};

void queue_dashboard_publication(const Inner& inner) {
  auto publisher = inner.parts.publisher;
  // The job captures the publisher alone, so a queued publication does not keep the controller
  // alive.
  inner.parts.dispatch.background->enqueue([publisher] {
    run_guarded("dashboard publication job failed", [&] { (void)publisher->publish_current(); });
  });
}

// With the presentation lock held.
Failure fail_presentation_locked(Inner& inner, const Uuid& id, const std::string& message) {
  // Stays active unless the read succeeds and gives something other than this id; an empty result,
  // with no reminder active, differs from it too.
  Failure failure;
  // A failed read (a broken state lock) counts as active: the reminder is then cancelled as usual.
  if (auto active = inner.parts.state->active_reminder_id(); active && *active != std::optional<Uuid>(id)) {
    failure.active = false;
  }
  // Makes the reminder's pending timer stale: armed at generation 4, it finds 5 and returns.
  if (failure.active) inner.generation.fetch_add(1);
  failure.text = "reminder panel presentation failed: " + message;
  // The warning is recorded and emitted for an inactive failure too. If either step fails it is
  // only reported, so that the rest of the cleanup still runs.
  if (auto recorded = inner.parts.state->record_application_warning(failure.text); !recorded) {
    support::report("failed to record reminder panel warning: ", recorded.error());
  }
  if (failure.active) {
    // The same order as in panel_hidden_with_reconciler: first the invalidation, then the change
    // in AppState.
    inner.parts.dispatch.exit_reconciler->invalidate_before_hide();
    (void)inner.parts.state->cancel_reminder(id);
  }
  if (auto emitted = inner.parts.events->emit_application_warning(failure.text); !emitted) {
    support::report("failed to emit reminder panel warning: ", emitted.error());
  }
  return failure;
}

// The common end of a failure found under the lock; releases it.
void finish_failure(Inner& inner, const Uuid& id, const Failure& failure, Lock& lock) {
  // Released before hide(), which may wait for the main thread; other presentation steps need not
  // wait along with it.
  lock.unlock();
  if (failure.active) (void)inner.parts.panel->hide();
  // From here on the steps do not depend on failure.active; only the hide above does.
  inner.parts.dispatch.notifier->reminder_hidden(id);
  queue_dashboard_publication(inner);
  inner.parts.dispatch.exit_reconciler->reconcile_reminder_exit();
}

// For callers that do not hold the lock: the mutex is not recursive, so a caller that holds it
// must use fail_locked_and_finish. The returned text already carries the common prefix.
std::string fail_presentation(Inner& inner, const Uuid& id, const std::string& message) {
  Lock lock(inner.presentation_lock);
  Failure failure = fail_presentation_locked(inner, id, message);
  finish_failure(inner, id, failure, lock);
  return failure.text;
}

// Moves the cleanup to a background job, for callers that should not take the lock or hide the
// panel themselves. The job holds a strong reference, so the controller lives at least until it
// has run.
void queue_presentation_failure(const InnerPtr& inner, const Uuid& id, std::string message) {
  inner->parts.dispatch.background->enqueue([inner, id, message = std::move(message)] {
    run_guarded("reminder panel failure job failed", [&] { (void)fail_presentation(*inner, id, message); });
  });
}

// Declared ahead because the two functions form a loop: schedule_phase arms the timer that calls
// this one, and this one schedules the phase that follows.
void phase_timer_fired(const InnerPtr& inner, const Uuid& id, std::uint64_t generation, ReminderPhase phase);

// With the presentation lock held.
void schedule_phase(const InnerPtr& inner, const ReminderAnimationCommand& command, std::uint64_t generation) {
  auto delay = phase_delay_ms(command.phase);
  if (!delay) return;
  // A weak reference: a pending timer must not keep the controller (and through
  // it the shell) alive once everything else has let go of it.
  std::weak_ptr<Inner> weak = inner;
  // The callback carries the values of the moment of arming. For WalkingIn at generation 3 it
  // fires after 1,400 ms with exactly that pair; phase_timer_fired compares the generation, and
  // AppState is asked to advance from that phase.
  inner->parts.timer->schedule(*delay, [weak, id = command.reminder_id, generation, phase = command.phase] {
    auto strong = weak.lock();
    if (!strong) return;
    run_guarded("reminder phase timer failed", [&] { phase_timer_fired(strong, id, generation, phase); });
  });
}

void phase_timer_fired(const InnerPtr& inner, const Uuid& id, std::uint64_t generation, ReminderPhase phase) {
  Lock lock(inner->presentation_lock);
  if (generation != inner->generation.load()) return;  // stale
  // Fails when the reminder was answered, replaced or removed meanwhile.
  auto next = inner->parts.state->advance_reminder_from(id, phase);
  if (!next) return;
  if (auto emitted = inner->parts.events->emit_animation(*next); !emitted) {
    Failure failure =
        fail_presentation_locked(*inner, id, "failed to emit reminder animation command: " + emitted.error());
    finish_failure(*inner, id, failure, lock);
    return;
  }
  // Passes the same generation on: all timers of one chain share it, so a single increment stops
  // whichever of them is pending.
  schedule_phase(inner, *next, generation);
}

// For callers that hold the lock and return a Status. The lock is released when this returns, so
// nothing that needs it may follow.
Status fail_locked_and_finish(Inner& inner, const Uuid& id, const std::string& message, Lock& lock) {
  Failure failure = fail_presentation_locked(inner, id, message);
  finish_failure(inner, id, failure, lock);
  return shell::fail(failure.text);
}

// With the presentation lock held: a new generation, the command sent to the page
// and its phase timed.
Status emit_and_schedule_locked(const InnerPtr& inner, const Uuid& id, const ReminderAnimationCommand& command,
                                std::string_view emit_failure, Lock& lock) {
  // fetch_add returns the old value: from 4 the counter moves to 5, and 5 is what the new timer
  // gets. Older timers are stale from here on, even if the emit fails; that failure raises the
  // counter once more if the reminder is still active.
  const std::uint64_t generation = inner->generation.fetch_add(1) + 1;
  if (auto emitted = inner->parts.events->emit_animation(command); !emitted) {
    return fail_locked_and_finish(*inner, id, std::string(emit_failure) + emitted.error(), lock);
  }
  schedule_phase(inner, command, generation);
  return {};
}

class ControllerPresentationSink final : public scheduler::ReminderPresentationSink {
 public:
  explicit ControllerPresentationSink(ReminderPanelController controller) : controller_(std::move(controller)) {}

  void present_reminder(const Uuid& id) override {
    if (auto r = controller_.present_reminder(id); !r) support::report("failed to present due reminder: ", r.error());
  }
  void reposition_if_visible() override {
    if (auto r = controller_.reposition_if_visible(); !r) {
      support::report("failed to reposition visible reminder: ", r.error());
    }
  }
  void refresh_if_visible() override {
    if (auto r = controller_.refresh_if_visible(); !r) support::report("failed to refresh visible reminder: ", r.error());
  }

 private:
  // A copy of the handle, so the sink keeps the shared controller alive for as long as it exists
  // itself.
  ReminderPanelController controller_;
};

}  // namespace

ReminderPanelController ReminderPanelController::from_parts(ControllerParts parts) {
  // An explicit null overrides the member's default. The no-op is put back because the methods
  // call the notifier without a check.
  if (!parts.dispatch.notifier) parts.dispatch.notifier = std::make_shared<NoopReminderUpdateNotifier>();
  return ReminderPanelController(std::make_shared<Inner>(std::move(parts)));
}

Status ReminderPanelController::present_reminder(const Uuid& id) const {
  Inner& inner = *inner_;
  if (on_main_thread(inner)) return shell::fail(kControllerOnMainThread);
  const ControllerParts& p = inner.parts;
  // Announced before the first step that can fail, so each failure below must take it back with
  // reminder_hidden, either directly or through finish_failure.
  p.dispatch.notifier->reminder_shown(id);
  auto command = p.state->reminder_animation_command(id);
  if (!command) {
    // Nothing has been shown or timed for this reminder yet, so only the announcement is
    // withdrawn: no warning is recorded and the generation stays.
    p.dispatch.notifier->reminder_hidden(id);
    return shell::fail("failed to read reminder animation state: " + command.error().chain());
  }

  // The panel steps wait for the main thread, so they run without the lock.
  std::optional<std::string> step_failure;
  // The chain stops at the first failure, and its order matters: the panel must exist before the
  // other steps use it, and it is placed before it is shown so that it does not appear at an old
  // position or size.
  if (auto r = p.panel->ensure_created(); !r) {
    step_failure = "failed to create reminder panel: " + r.error();
  } else if (auto i = p.hidden_listener_installer->ensure_installed(); !i) {
    step_failure = "failed to install reminder panel hidden listener: " + i.error();
  } else if (auto pl = p.panel->resize_and_reposition(command->character_size); !pl) {
    step_failure = "failed to reposition reminder panel: " + pl.error();
  } else if (auto s = p.panel->show_without_activation(); !s) {
    step_failure = "failed to show reminder panel: " + s.error();
  }
  if (step_failure) return shell::fail(fail_presentation(inner, id, *step_failure));

  Lock lock(inner.presentation_lock);
  // Read before the generation moves: when another reminder has taken this one's
  // place meanwhile, its timers must stay valid.
  auto current = p.state->reminder_animation_command(id);
  if (!current) {
    return fail_locked_and_finish(inner, id, "failed to read reminder animation state: " + current.error().chain(),
                                  lock);
  }
  // Sends the command read just now, not the first one, since the phase may have changed during
  // the panel steps.
  return emit_and_schedule_locked(inner_, id, *current, "failed to emit reminder animation command: ", lock);
}

Status ReminderPanelController::replace_reminder(const Uuid& previous, const Uuid& next) const {
  Inner& inner = *inner_;
  if (on_main_thread(inner)) return shell::fail(kControllerOnMainThread);
  {
    // Stops the previous reminder's timers at once; present_reminder raises the generation only
    // after its panel steps, and until then an old timer would still pass the check. The scope
    // ends before that call, which takes the same lock.
    Lock lock(inner.presentation_lock);
    inner.generation.fetch_add(1);
  }
  inner.parts.dispatch.notifier->reminder_hidden(previous);
  // The panel stays up; the new presentation places and shows it again.
  return present_reminder(next);
}

Status ReminderPanelController::begin_exit(const Uuid& id) const {
  Inner& inner = *inner_;
  if (on_main_thread(inner)) return shell::fail(kControllerOnMainThread);
  const ControllerParts& p = inner.parts;
  Lock lock(inner.presentation_lock);
  auto command = p.state->reminder_animation_command(id);
  if (!command) {
    return fail_locked_and_finish(inner, id, "failed to read reminder exit state: " + command.error().chain(), lock);
  }
  // AppState must already be in hidingHud. Any other phase is handled as a presentation failure,
  // which cancels the reminder if it is still active, and not as a mere refusal.
  if (command->phase != ReminderPhase::HidingHud) {
    return fail_locked_and_finish(
        inner, id, "cannot begin reminder exit from phase " + std::string(reminder::phase_debug_name(command->phase)),
        lock);
  }
  // The new generation also drops a timer left from an earlier phase, such as the 10,000 ms one of
  // squatting; the next step now comes after 160 ms.
  return emit_and_schedule_locked(inner_, id, *command, "failed to emit reminder exit animation: ", lock);
}

Status ReminderPanelController::panel_hidden_with_reconciler(const Uuid& id, ReminderExitReconciler& reconciler) const {
  Inner& inner = *inner_;
  if (on_main_thread(inner)) return shell::fail(kControllerOnMainThread);
  const ControllerParts& p = inner.parts;
  {
    Lock lock(inner.presentation_lock);
    // Refuses an event that does not fit the current state before the panel is touched.
    if (auto valid = p.state->validate_panel_hidden(id); !valid) {
      return shell::fail("invalid reminder-panel-hidden event: " + valid.error().chain());
    }
  }
  if (auto hidden = p.panel->hide(); !hidden) {
    (void)fail_presentation(inner, id, "failed to hide reminder panel: " + hidden.error());
    // Success for the caller, because fail_presentation has already recorded the failure, cleaned
    // up and asked for the reconciliation.
    return {};
  }
  {
    Lock lock(inner.presentation_lock);
    // Checked again because the lock was free during hide(), so the state may have changed since
    // the first check.
    if (auto valid = p.state->validate_panel_hidden(id); !valid) {
      return shell::fail("invalid reminder-panel-hidden event: " + valid.error().chain());
    }
    reconciler.invalidate_before_hide();
    if (auto done = p.state->complete_panel_hidden(id); !done) {
      return shell::fail("failed to finish reminder exit: " + done.error().chain());
    }
    // Raised only once AppState has completed the exit; a refused completion leaves the generation
    // as it was.
    inner.generation.fetch_add(1);
  }
  p.dispatch.notifier->reminder_hidden(id);
  queue_dashboard_publication(inner);
  return {};
}

Status ReminderPanelController::refresh_if_visible() const {
  Inner& inner = *inner_;
  if (on_main_thread(inner)) return shell::fail(kControllerOnMainThread);
  const ControllerParts& p = inner.parts;
  auto visible = p.state->current_reminder_animation_command();
  if (!visible) return shell::fail("failed to inspect reminder visibility: " + visible.error().chain());
  if (!*visible) return {};
  const Uuid id = (*visible)->reminder_id;
  Status result;
  {
    Lock lock(inner.presentation_lock);
    // Read again under the lock: a timer may have moved the phase on since,
    // and re-sending the older phase would step the page back.
    auto command = p.state->reminder_animation_command(id);
    if (!command) return {};  // the reminder left the screen meanwhile
    // Placing and emitting stay under the lock of the read, so no timer can emit a newer phase in
    // between. The generation is not raised and no timer is armed: the pending one goes on as
    // before.
    result = p.panel->resize_and_reposition(command->character_size);
    if (result) result = p.events->emit_animation(*command);
  }
  if (!result) {
    // The caller gets the bare status at once, while the cleanup follows in the background.
    queue_presentation_failure(inner_, id, result.error());
    return result;
  }
  return {};
}

Status ReminderPanelController::reposition_if_visible() const {
  const ControllerParts& p = inner_->parts;
  auto visible = p.state->current_reminder_animation_command();
  if (!visible) return shell::fail("failed to inspect reminder visibility: " + visible.error().chain());
  if (!*visible) return {};
  if (auto placed = p.panel->resize_and_reposition((*visible)->character_size); !placed) {
    // Queued because fail_presentation takes the presentation lock. refresh_if_visible holds that
    // lock while its panel call may wait for the main thread, so waiting for it on the main thread
    // could block both.
    queue_presentation_failure(inner_, (*visible)->reminder_id, placed.error());
    return placed;
  }
  return {};
}

const std::shared_ptr<PanelOperations>& ReminderPanelController::panel_operations() const {
  return inner_->parts.panel;
}

const std::shared_ptr<PanelHiddenListenerInstaller>& ReminderPanelController::hidden_listener_installer() const {
  return inner_->parts.hidden_listener_installer;
}

std::shared_ptr<scheduler::ReminderPresentationSink> ReminderPanelController::presentation_sink() const {
  return std::make_shared<ControllerPresentationSink>(*this);
}

std::uint64_t ReminderPanelController::presentation_generation() const { return inner_->generation.load(); }

}  // namespace tovarindle::platform
