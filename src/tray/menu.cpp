/*
 * Builds the status-bar menu, keeps its changing texts current and turns clicks into actions.
 * `build` creates the items from one dashboard snapshot and stores the three changeable ones in
 * the application's state, where `refresh` looks them up, so `refresh` fails until `build` has
 * succeeded. Menu and icon events arrive through callbacks that lock a weak application handle and
 * pass it to the two event handlers. From there pausing is spawned on the runtime and an update
 * check goes through the replaceable hook, while opening the window and quitting run directly.
 */
#include "tray/menu.hpp"

#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>

#include "lifecycle/main_window.hpp"
#include "state/app_state.hpp"
#include "support/report.hpp"
#include "tray/icon.hpp"

namespace tovarindle::tray {

namespace {

// Monday comes first because the lookup uses the ISO weekday less one: Monday is 1 and reads index
// 0, Sunday is 7 and reads index 6.
constexpr const char* kWeekdays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Instants this far from the epoch still convert to a calendar date with any offset.
constexpr std::int64_t kLatestMs = std::numeric_limits<std::int64_t>::max() / 1'000'000 - 2 * 86'400'000;

// One clock for the whole process, built on first use; C++ runs that construction once even when
// several threads arrive together.
const scheduler::SystemClock& system_clock() {
  static const scheduler::SystemClock clock;
  return clock;
}

// Lets a lambda capture a weak pointer by initializer; capturing `app` itself would copy the
// owning handle.
std::weak_ptr<shell::Application> weak(const shell::AppHandle& app) { return app; }

// Shared by the "open" item and the icon click. Neither handler returns a status, so a failure to
// show the window becomes a warning here.
void open_main_window(shell::Application& app) {
  auto window = lifecycle::find_main_window(app);
  if (auto shown = lifecycle::show_main_window_with(window.get()); !shown) {
    report_tray_action_error(app, "failed to open Tovarindle", shown.error());
  }
}

// The no-status-bar-area warning stands exactly while the item has no area to show in.
void note_status_area(const shell::AppHandle& app, bool present, bool publish) {
  auto state = app->state().try_get<state::AppState>();
  if (!state) return;
  bool changed = true;
  if (present) {
    // Only a withdrawal can report that nothing changed, and then nothing is published. A
    // successful recording counts as a change whether or not the warning already stood.
    auto withdrawn = state->withdraw_application_warning(kNoStatusAreaWarning);
    if (!withdrawn) return support::report("failed to withdraw status-bar warning: ", withdrawn.error().outermost());
    changed = *withdrawn;
  } else if (auto recorded = state->record_application_warning(kNoStatusAreaWarning); !recorded) {
    return support::report("failed to record status-bar warning: ", recorded.error().outermost());
  }
  auto service = app->state().try_get<commands::CommandService>();
  if (!changed || !publish || !service) return;
  // Publications run on the runtime, never on the main thread.
  app->runtime().spawn([service] { (void)service->hooks().publish_dashboard(); });
}

}  // namespace

// Only exactly one is singular, so zero reads "0 snacks today".
std::string count_text(std::uint64_t count) {
  if (count == 1) return "1 snack today";
  return std::to_string(count) + " snacks today";
}

// The presence of a pause time decides, not its value: it is not compared with the clock, so the
// text changes once a snapshot arrives without it.
std::string pause_resume_text(const domain::DashboardSnapshot& snapshot) {
  return snapshot.paused_until_ms ? "Resume reminders" : "Pause until tomorrow";
}

// A pause hides any scheduled reminder. A missing reminder time and one out of range both fall
// through to the last text.
std::string tray_status(const domain::DashboardSnapshot& snapshot, support::Instant now,
                        const support::TimeZone& zone) {
  if (snapshot.paused_until_ms) return "Paused until tomorrow";
  // The bound is the signed 64-bit nanosecond range in milliseconds, less two days:
  // 9,223,372,036,854 - 172,800,000 = 9,223,199,236,854. The two days leave room for the zone
  // offset, and the check must come before the conversion, which could otherwise overflow.
  if (snapshot.next_reminder_ms && *snapshot.next_reminder_ms <= kLatestMs && *snapshot.next_reminder_ms >= -kLatestMs) {
    const support::LocalDateTime next = zone.at(support::from_unix_ms(*snapshot.next_reminder_ms));
    // Calendar days in the zone are compared, not elapsed hours: at 11:50 PM a reminder due at
    // 12:10 AM is "tomorrow", though it is twenty minutes away.
    const date::sys_days next_day{next.date()};
    const date::sys_days today{zone.at(now).date()};
    std::string day;
    if (next_day == today + date::days(1)) {
      day = " tomorrow";
    } else if (next_day != today) {
      // Reached for any day but today and tomorrow, past days included. The name carries no date,
      // so a reminder eight days ahead shows just its weekday.
      day = std::string(" ") + kWeekdays[support::iso_weekday(next_day) - 1];
    }
    const int minutes = next.minutes_of_day();
    // Twelve-hour clock, where hour 0 is written 12: minute 5 gives "12:05 AM", minute 720 gives
    // "12:00 PM" and minute 810 gives 13 % 12, so "1:30 PM".
    const int hour = minutes / 60 % 12 == 0 ? 12 : minutes / 60 % 12;
    char time[16];
    std::snprintf(time, sizeof time, "%d:%02d %s", hour, minutes % 60, minutes < 12 * 60 ? "AM" : "PM");
    return "Next reminder" + day + " at " + time;
  }
  return "No reminders scheduled";
}

std::string tray_status(const domain::DashboardSnapshot& snapshot) {
  return tray_status(snapshot, support::now(), *system_clock().zone());
}

// The new callback is allocated before the lock is taken. After the swap `next` holds the old one,
// and since `lock` was declared later it is released first, so the old callback's captures are not
// destroyed under the lock by this call.
void CheckUpdatesHook::install(Callback callback) {
  auto next = std::make_shared<Callback>(std::move(callback));
  std::unique_lock lock(mutex_);
  callback_.swap(next);
}

// The copied pointer keeps the callback alive even if `install` replaces it during the run. With
// the lock already released, the callback may itself call `install` without deadlock.
void CheckUpdatesHook::request() const {
  std::shared_ptr<Callback> callback;
  {
    std::shared_lock lock(mutex_);
    callback = callback_;
  }
  (*callback)();
}

// Stops at the first failure, and manages the items last, so a failed build does not give
// `refresh` a half-filled set.
shell::Status build(const shell::AppHandle& app, const domain::DashboardSnapshot& snapshot) {
  shell::Tray& tray = app->tray();
  std::vector<shell::TrayMenuEntry> entries;
  TrayMenuItems items;
  // One menu row. An empty `id` means a separator; `keep`, when set, points to the member of
  // `items` that receives the created item for later text changes.
  struct ItemSpec {
    std::string_view id;
    std::string text;
    bool enabled;
    const char* failure;
    std::shared_ptr<shell::TrayMenuItem>* keep;
  };
  // The rows appear in this order. They hold pointers into `items`, which therefore must not be
  // moved until the loop below has filled it.
  const ItemSpec specs[] = {
      {kCountItem, count_text(snapshot.today_snack_count), false, "failed to create tray count item: ", &items.count},
      {kStatusItem, tray_status(snapshot), false, "failed to create tray status item: ", &items.status},
      {{}, {}, false, nullptr, nullptr},
      {kOpenItem, "Open Tovarindle", true, "failed to create tray open item: ", nullptr},
      {kPauseResumeItem, pause_resume_text(snapshot), true, "failed to create tray pause item: ", &items.pause_resume},
      {kCheckUpdatesItem, "Check for Updates", true, "failed to create tray update item: ", nullptr},
      {{}, {}, false, nullptr, nullptr},
      {kQuitItem, "Quit", true, "failed to create tray quit item: ", nullptr},
  };
  for (const ItemSpec& spec : specs) {
    if (spec.id.empty()) {
      auto separator = tray.create_separator();
      if (!separator) return shell::fail("failed to create tray separator: " + separator.error());
      entries.push_back(*separator);
      continue;
    }
    auto item = tray.create_item(std::string(spec.id), spec.text, spec.enabled);
    if (!item) return shell::fail(spec.failure + item.error());
    if (spec.keep) *spec.keep = *item;
    entries.push_back(shell::TrayMenuEntry{*item});
  }
  auto menu = tray.create_menu(std::move(entries));
  if (!menu) return shell::fail("failed to create tray menu: " + menu.error());
  auto icon = tray.decode_icon(tray_icon_png());
  if (!icon) return shell::fail("failed to decode embedded tray icon: " + icon.error());

  shell::TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.icon = std::move(*icon);
  // A template image is drawn by macOS from its alpha channel, in a color that suits the menu bar.
  spec.icon_as_template = true;
  spec.menu = *menu;
  // Leaves the left click to `on_icon`, which opens the main window instead of the menu.
  spec.menu_on_left_click = false;
  // Weak: the shell keeps the spec, and the handlers must not keep the shell alive.
  spec.on_menu = [app = weak(app)](const std::string& id) {
    if (auto locked = app.lock()) handle_menu_event(locked, id);
  };
  spec.on_icon = [app = weak(app)](const shell::TrayIconEvent& event) {
    if (auto locked = app.lock()) handle_tray_icon_event(locked, event);
  };
  // Not emitted: the main window reads it with the dashboard, so it shows once. While the
  // item is being built the first publication is still to come; later a change publishes.
  auto building = std::make_shared<std::atomic<bool>>(true);
  // The flag is shared because these callbacks can outlive `build`, and atomic because they may
  // run on another thread than the one that clears it.
  spec.on_no_status_area = [app = weak(app), building] {
    if (auto locked = app.lock()) note_status_area(locked, false, !*building);
  };
  spec.on_status_area = [app = weak(app), building] {
    if (auto locked = app.lock()) note_status_area(locked, true, !*building);
  };
  // The area callbacks may already run during this call; they then change the warning but publish
  // nothing. The flag is cleared right after, before the result is checked.
  auto created = tray.create_tray_icon(std::move(spec));
  *building = false;
  if (!created) return shell::fail("failed to create tray icon: " + created.error());
  if (!app->state().manage(std::make_shared<TrayMenuItems>(std::move(items)))) {
    return shell::fail("tray menu state is already managed");
  }
  return {};
}

// The status text is fixed at the moment of the call. "tomorrow" does not turn into today's
// wording at midnight by itself; that takes another refresh.
shell::Status refresh(shell::Application& app, const domain::DashboardSnapshot& snapshot, support::Instant now,
                      const support::TimeZone& zone) {
  auto items = app.state().try_get<TrayMenuItems>();
  if (!items) return shell::fail("tray menu state is not managed");
  if (auto set = items->count->set_text(count_text(snapshot.today_snack_count)); !set) return set;
  if (auto set = items->status->set_text(tray_status(snapshot, now, zone)); !set) return set;
  return items->pause_resume->set_text(pause_resume_text(snapshot));
}

shell::Status refresh(shell::Application& app, const domain::DashboardSnapshot& snapshot) {
  return refresh(app, snapshot, support::now(), *system_clock().zone());
}

// Ids without a branch, such as the disabled count and status rows, are ignored.
void handle_menu_event(const shell::AppHandle& app, const std::string& item_id) {
  if (item_id == kOpenItem) {
    open_main_window(*app);
  } else if (item_id == kPauseResumeItem) {
    auto service = app->state().try_get<commands::CommandService>();
    if (!service) {
      report_tray_action_error(*app, "failed to toggle reminders", "command service is not managed");
      return;
    }
    // The place is taken here so that quick toggles run in the order chosen.
    struct Place {
      std::shared_ptr<commands::CommandService> service;
      commands::MutationTicket ticket;  // dropped before the service
    };
    // Held through a pointer, the ticket can be moved out inside the task, although the lambda's
    // own captures are const there.
    auto place = std::make_shared<Place>(Place{service, service->reserve_mutation()});
    // The task owns the application handle, unlike the long-lived callbacks, so the application
    // stays alive until the toggle has finished.
    app->runtime().spawn([app, place] { toggle_pause(app, *place->service, std::move(place->ticket)); });
  } else if (item_id == kCheckUpdatesItem) {
    auto hook = app->state().try_get<CheckUpdatesHook>();
    if (!hook) {
      support::report("check for updates hook is not managed");
      return;
    }
    // Runs the installed callback on this thread, so it must return quickly; the one from
    // `check_updates_callback` merely spawns a task.
    hook->request();
  } else if (item_id == kQuitItem) {
    if (!lifecycle::quit_explicitly(*app)) {
      report_tray_action_error(*app, "failed to quit Tovarindle", "explicit quitting state is not managed");
    }
  }
}

void handle_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event) {
  using E = shell::TrayIconEvent;
  // A click arrives as a press and a release. Acting on the release alone opens the window once
  // per click.
  if (event.kind != E::Kind::Click || event.button != E::Button::Left || event.state != E::State::Up) return;
  open_main_window(*app);
}

// The two deliveries are independent: the state keeps the warning for later readers, the event
// reaches a window that is open now. A failure of either goes to `support::report` and not back
// here, which would recurse.
void report_tray_action_error(shell::Application& app, std::string_view context, std::string_view error) {
  const std::string message = std::string(context) + ": " + std::string(error);
  if (auto state = app.state().try_get<state::AppState>()) {
    if (auto recorded = state->record_application_warning(message); !recorded) {
      support::report("failed to record tray action warning: ", recorded.error().outermost());
    }
  }
  if (auto emitted = app.emit_to(shell::kMainWindowLabel, shell::kApplicationWarningEvent, shell::Json(message));
      !emitted) {
    support::report("failed to emit tray action warning: ", emitted.error());
  }
}

void toggle_pause(const shell::AppHandle& app, commands::CommandService& service, commands::MutationTicket place) {
  commands::CommandResult<domain::DashboardSnapshot> result;
  {
    // Held from reading the state to changing it, so no other holder of the lock can pause or
    // resume in between. Two quick clicks on a running schedule thus pause, then resume.
    auto lock = service.lock_mutation(std::move(place));
    // If the state cannot be read, neither action is tried, as a guess could do the opposite of
    // what was chosen.
    auto snapshot = service.state().snapshot();
    if (!snapshot) {
      result = commands::command_error("storage", "failed to inspect pause state: " + snapshot.error().outermost());
    } else if (snapshot->paused_until_ms) {
      result = service.resume_reminders_locked();
    } else {
      result = service.pause_until_tomorrow_locked();
    }
  }
  // Reported after the scope above has released the mutation lock.
  if (!result) report_tray_action_error(*app, "failed to toggle reminders", result.error().message);
}

CheckUpdatesHook::Callback check_updates_callback(const shell::AppHandle& app,
                                                  std::shared_ptr<updates::UpdateController> controller) {
  // The application's state holds the hook and the hook holds this callback, so an owning handle
  // here would form a cycle and keep the application alive.
  return [app = weak(app), controller = std::move(controller)] {
    auto locked = app.lock();
    if (!locked) return;
    locked->runtime().spawn([app = locked, controller] { manual_update_check_task(*app, *controller); });
  };
}

// Passes `true` so that a refusal because the updater is busy comes back as an error too; a
// background check would report success.
void manual_update_check_task(shell::Application& app, updates::UpdateController& controller) {
  if (auto checked = controller.check(true); !checked) {
    report_tray_action_error(app, "failed to check for updates", checked.error());
  }
}

}  // namespace tovarindle::tray
