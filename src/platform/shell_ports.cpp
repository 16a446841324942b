/*
 * Connects the reminder panel controller to the application's runtime, windows and managed state,
 * and handles the event with which the reminder page reports that it is hidden.
 * ReminderPanelController::create builds the ports; the listener is registered later, when
 * ensure_installed is called. An incoming event then passes from the listener to
 * panel_hidden_handler, which checks its source and payload, asks the controller to accept it and
 * finally starts a reconciliation. The controller, scheduler and reminder window must all exist
 * before the listener can be installed.
 */
#include "platform/shell_ports.hpp"

#include <chrono>

#include "support/json.hpp"
#include "support/report.hpp"

namespace tovarindle::platform {

namespace json = support::json;

void AsyncPhaseTimer::schedule(std::uint64_t delay_ms, OneShotJob job) {
  // Detaching leaves the caller no handle, so a job has to cope with its phase being out of date
  // by the time it runs.
  app_->runtime().schedule_after(std::chrono::milliseconds(delay_ms), std::move(job)).detach();
}

Status ShellReminderEventSink::emit_animation(const reminder::ReminderAnimationCommand& command) {
  // The command's JSON text is parsed again so that the page receives a structured value and not a
  // string containing JSON.
  return app_->emit_to(shell::kReminderWindowLabel, kReminderAnimationCommandEvent,
                       shell::Json::parse(reminder::to_json(command)));
}

Status ShellReminderEventSink::emit_application_warning(std::string_view text) {
  return app_->emit_to(shell::kMainWindowLabel, shell::kApplicationWarningEvent, shell::Json(std::string(text)));
}

void ShellReminderExitReconciler::invalidate_before_hide() {
  // Without a managed scheduler there is nothing to make stale; the problem is reported and the
  // caller carries on, since this port returns no status.
  if (auto scheduler = app_->state().try_get<scheduler::SchedulerService>()) {
    scheduler->invalidate_delivery();
  } else {
    support::report("failed to invalidate reminder delivery: scheduler service is not managed");
  }
}

void ShellReminderExitReconciler::reconcile_reminder_exit() {
  if (auto scheduler = app_->state().try_get<scheduler::SchedulerService>()) {
    spawn_reminder_exit_reconcile(scheduler);
  } else {
    support::report("failed to reconcile reminder exit: scheduler service is not managed");
  }
}

void SchedulerReminderExitReconciler::invalidate_before_hide() { scheduler_->invalidate_delivery(); }

void SchedulerReminderExitReconciler::reconcile_reminder_exit() { spawn_reminder_exit_reconcile(scheduler_); }

void spawn_reminder_exit_reconcile(const std::shared_ptr<scheduler::SchedulerService>& scheduler) {
  scheduler->spawn_reconcile(scheduler::ReconcileReason::ReminderExit);
}

Status OncePanelHiddenListenerInstaller::ensure_installed() {
  // The lock is held during install(), so a second caller waits for the outcome instead of
  // registering again. install() must therefore not call back into ensure_installed, as the mutex
  // is not recursive.
  std::lock_guard lock(mutex_);
  if (installed_) return {};
  auto installed = registration_->install();
  // A failure leaves the flag unset, so a later call tries again.
  if (installed) installed_ = true;
  return installed;
}

Status ShellPanelHiddenListenerRegistration::install() {
  // Everything is checked before listen, so a failed install leaves no listener behind and can be
  // repeated.
  auto controller = app_->state().try_get<ReminderPanelController>();
  if (!controller) return shell::fail("reminder panel controller is not managed");
  auto scheduler = app_->state().try_get<scheduler::SchedulerService>();
  if (!scheduler) return shell::fail("scheduler service is not managed");
  if (!app_->get_window(shell::kReminderWindowLabel)) return shell::fail("reminder webview was not created");

  auto reconciler = std::make_shared<SchedulerReminderExitReconciler>(scheduler);
  std::weak_ptr<shell::Application> weak_app = app_;
  // The listener stays for the life of the process.
  (void)app_->listen(shell::kReminderWindowLabel, shell::kReminderPanelHiddenEvent,
                     [weak_app, controller = *controller, reconciler](const shell::PageEvent& event) {
                       auto app = weak_app.lock();
                       // Once the application is gone there is no runtime to hand the event to, so
                       // it is dropped.
                       if (!app) return;
                       // The controller may wait for the main thread and takes its lock,
                       // so the event never reaches it there.
                       if (app->is_main_thread()) {
                         // The event is captured by copy because this job can outlive the
                         // callback's reference to it.
                         app->runtime().spawn_blocking([event, controller, reconciler] {
                           panel_hidden_handler(event, controller, *reconciler);
                         });
                       } else {
                         panel_hidden_handler(event, controller, *reconciler);
                       }
                     });
  return {};
}

void ShellBackgroundTaskQueue::enqueue(OneShotJob job) { app_->runtime().spawn_blocking(std::move(job)); }

namespace {

tl::expected<ReminderPanelHiddenPayload, std::string> read_payload_value(const json::Value& value) {
  ReminderPanelHiddenPayload payload;
  // Both overloads end here, so an event payload and JSON text follow the same rules. For example,
  // {"reminderId": 7} fails as an invalid type, while {"reminderId": "abc"} is a string but fails
  // as an invalid value.
  auto read = json::read_record(
      value, {"struct ReminderPanelHiddenPayload", json::UnknownKeys::Skip, true},
      {json::field("reminderId", payload.reminder_id, [](const json::Value& v) -> json::ReadResult<support::Uuid> {
        if (!v.is_string()) return json::invalid_type(v, "a UUID string");
        auto id = support::Uuid::parse(v.text);
        if (!id) return json::invalid_value(v, "a UUID string");
        return *id;
      })});
  if (!read) return tl::unexpected(read.error().text());
  return payload;
}

}  // namespace

tl::expected<ReminderPanelHiddenPayload, std::string> read_panel_hidden_payload(const shell::Json& payload) {
  return read_payload_value(json::from_nlohmann(payload));
}

tl::expected<ReminderPanelHiddenPayload, std::string> read_panel_hidden_payload(std::string_view json_text) {
  auto value = json::parse(json_text);
  // Malformed JSON stops here with the parser's message, before any field is looked at.
  if (!value) return tl::unexpected(value.error().text());
  return read_payload_value(*value);
}

void panel_hidden_handler(const shell::PageEvent& event, const ReminderPanelController& controller,
                          SchedulerReminderExitReconciler& reconciler) {
  // Only the reminder page may finish a reminder.
  if (event.source_label != shell::kReminderWindowLabel) {
    support::report("ignored reminder-panel-hidden event from window ", event.source_label);
    return;
  }
  auto payload = read_panel_hidden_payload(event.payload);
  if (!payload) {
    support::report("ignored invalid reminder-panel-hidden payload: ", payload.error());
    return;
  }
  // A rejected id ends the handling here, so an event for a reminder the controller no longer
  // accepts starts no reconciliation.
  if (auto done = controller.panel_hidden_with_reconciler(payload->reminder_id, reconciler); !done) {
    support::report("ignored stale reminder-panel-hidden event: ", done.error());
    return;
  }
  reconciler.reconcile_reminder_exit();
}

// Nothing is looked up or installed while the parts are built. The returned controller must be put
// into the managed state before its listener installer is used, because the registration fetches
// it from there.
ReminderPanelController ReminderPanelController::create(shell::AppHandle app, std::shared_ptr<state::AppState> state,
                                                        std::shared_ptr<PanelAdapter> adapter,
                                                        std::shared_ptr<dashboard::DashboardPublisher> publisher,
                                                        std::shared_ptr<ReminderUpdateNotifier> notifier) {
  ControllerParts parts;
  parts.state = std::move(state);
  parts.panel = std::make_shared<BoundPanelOperations>(app, std::move(adapter));
  parts.timer = std::make_shared<AsyncPhaseTimer>(app);
  parts.events = std::make_shared<ShellReminderEventSink>(app);
  parts.publisher = std::move(publisher);
  parts.hidden_listener_installer =
      std::make_shared<OncePanelHiddenListenerInstaller>(std::make_shared<ShellPanelHiddenListenerRegistration>(app));
  // This variant finds the scheduler at each call, so the controller can be created before the
  // scheduler is managed.
  parts.dispatch.exit_reconciler = std::make_shared<ShellReminderExitReconciler>(app);
  parts.dispatch.background = std::make_shared<ShellBackgroundTaskQueue>(app);
  // A null notifier leaves the default of ControllerParts in place.
  if (notifier) parts.dispatch.notifier = std::move(notifier);
  std::weak_ptr<shell::Application> weak_app = app;
  parts.is_main_thread = [weak_app] {
    auto a = weak_app.lock();
    // Yields false once the application is gone.
    return a && a->is_main_thread();
  };
  return from_parts(std::move(parts));
}

}  // namespace tovarindle::platform
