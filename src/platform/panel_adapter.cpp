/*
 * Places the reminder panel on the screen and carries out its window operations on the main
 * thread. Each adapter method wraps its work in on_main_thread and looks the window up by label
 * inside that job, so no window pointer is kept between calls. ensure_created must have succeeded
 * first, because the other operations fail when the lookup finds nothing. Start-up goes through
 * the controller's ports instead of calling the adapter directly.
 */
#include "platform/panel_adapter.hpp"

#include <string>

#include "shell/api/zoom.hpp"
#include "support/report.hpp"

namespace tovarindle::platform {

int panel_height(domain::CharacterSize size) {
  return size == domain::CharacterSize::Big ? kPanelBigHeight : kPanelSmallHeight;
}

// With a work area of 1920x1040 at (0, 0), a small panel at zoom 1 is 288x184 and lands at x =
// 1920 - 288 - 24 = 1608, y = 1040 - 184 - 24 = 832.
shell::Rect panel_frame(shell::Rect work_area, domain::CharacterSize size, double zoom) {
  // One margin per axis is taken off, so a panel that fills the room starts exactly at the work
  // area's left or top edge.
  const shell::Size room{work_area.width - kPanelMargin, work_area.height - kPanelMargin};
  const shell::Size panel = shell::zoomed_size({kPanelWidth, panel_height(size)}, zoom, room);
  return shell::Rect{work_area.x + work_area.width - panel.width - kPanelMargin,
                     work_area.y + work_area.height - panel.height - kPanelMargin, panel.width, panel.height};
}

// Two results are nested here: the outer one says whether the job ran at all, the inner one is the
// body's own status.
Status on_main_thread(const shell::AppHandle& app, const std::function<Status()>& body) {
  auto ran = app->main_thread().run_on_main([&body] { return body(); });
  if (!ran) return shell::fail(kMainThreadCancelled);
  return *ran;
}

namespace {

std::shared_ptr<shell::Window> find_panel(shell::Application& app) {
  return app.get_window(shell::kReminderWindowLabel);
}

}  // namespace

Status ShellPanelAdapter::ensure_created(const shell::AppHandle& app) {
  return on_main_thread(app, [&app]() -> Status {
    // Lookup and creation share one main-thread job, so callers on other threads cannot slip in
    // between them.
    if (find_panel(*app)) return {};
    auto created = app->create_panel(shell::PanelSpec{});
    if (!created) return shell::fail(created.error());
    (void)(*created)->hide();
    return {};
  });
}

Status ShellPanelAdapter::show_without_activation(const shell::AppHandle& app) {
  return on_main_thread(app, [&app]() -> Status {
    auto panel = find_panel(*app);
    if (!panel) return shell::fail(kPanelNotCreated);
    return panel->show_without_activation();
  });
}

Status ShellPanelAdapter::hide(const shell::AppHandle& app) {
  return on_main_thread(app, [&app]() -> Status {
    auto panel = find_panel(*app);
    if (!panel) return shell::fail(kPanelNotCreated);
    return panel->hide();
  });
}

Status ShellPanelAdapter::resize_and_reposition(const shell::AppHandle& app, domain::CharacterSize size) {
  return on_main_thread(app, [&app, size]() -> Status {
    if (!app->is_main_thread()) return shell::fail(kPositioningOffMain);
    auto area = app->primary_work_area();
    if (!area) return shell::fail(kNoPrimaryScreen);
    const shell::Rect frame = panel_frame(*area, size, app->page_zoom());
    auto panel = find_panel(*app);
    if (!panel) return shell::fail(kPanelNotCreated);
    return panel->set_frame(frame);
  });
}

std::shared_ptr<PanelAdapter> default_panel_adapter() { return std::make_shared<ShellPanelAdapter>(); }

Status create_hidden_reminder_panel(const shell::AppHandle& app, state::AppState& state,
                                    const ReminderPanelController& controller) {
  PanelOperations& panel = *controller.panel_operations();
  std::string inner;
  // The order matters: the listener registration fails while the reminder window does not exist.
  // The first failing step supplies the message.
  if (auto created = panel.ensure_created(); !created) {
    inner = "failed to create reminder panel: " + created.error();
  } else if (auto installed = controller.hidden_listener_installer()->ensure_installed(); !installed) {
    (void)panel.hide();
    inner = "failed to install reminder panel hidden listener: " + installed.error();
  } else if (auto hidden = panel.hide(); !hidden) {
    inner = "failed to hide reminder panel: " + hidden.error();
  } else {
    return {};
  }

  std::string text = "reminder panel setup failed: " + inner;
  // If recording fails, the page is not told; the returned error then carries both texts.
  if (auto recorded = state.record_application_warning(text); !recorded) {
    return shell::fail(text + "; failed to record application warning: " + recorded.error().chain());
  }
  if (auto emitted = app->emit_to(shell::kMainWindowLabel, shell::kApplicationWarningEvent, shell::Json(text));
      !emitted) {
    support::report("failed to emit reminder panel setup warning: ", emitted.error());
  }
  return shell::fail(text);
}

}  // namespace tovarindle::platform
