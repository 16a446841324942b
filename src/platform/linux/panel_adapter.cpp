/*
 * Creates, places, shows and hides the reminder panel through the shell. The adapter's methods
 * pass their bodies to on_main_thread, which hands the body's status back to the caller. No window
 * is kept between calls: each body looks the panel up by its label, so ensure_created has to come
 * first, and the other operations fail while there is no panel.
 */
#include "platform/linux/panel_adapter.hpp"

namespace tovarindle::platform::linux {
namespace {

constexpr const char* kNotCreated = "reminder panel has not been created";

std::shared_ptr<shell::Window> find_panel(const shell::AppHandle& app) {
  return app->get_window(shell::kReminderWindowLabel);
}

}  // namespace

// In a work area of 1920 by 1040 at (0, 0), a small panel gets x = 1920 - 288 - 24 = 1608 and y =
// 1040 - 184 - 24 = 832. A big one gets y = 704, and both end at 1016.
shell::Rect panel_frame(const shell::Rect& work_area, domain::CharacterSize size) {
  const int height = size == domain::CharacterSize::Big ? kPanelBigHeight : kPanelSmallHeight;
  return {work_area.x + work_area.width - kPanelWidth - kPanelMargin,
          work_area.y + work_area.height - height - kPanelMargin, kPanelWidth, height};
}

Status on_main_thread(const shell::AppHandle& app, const std::function<Status()>& body) {
  auto result = app->main_thread().run_on_main([&body]() -> support::Result<> {
    auto st = body();
    if (!st) return support::fail(st.error());
    return {};
  });
  if (result) return {};
  // Cancellation is recognised by its message text alone, so the comparison needs exactly that
  // constant.
  if (result.error().message() == support::kMainThreadJobCancelled)
    return shell::fail("GTK main-thread operation was cancelled");
  return shell::fail(result.error().message());
}

Status GtkPanelAdapter::ensure_created(const shell::AppHandle& app) {
  return on_main_thread(app, [&]() -> Status {
    // An existing panel counts as success and is left as it is, so present_reminder can call this
    // for each reminder.
    if (find_panel(app)) return {};
    shell::PanelSpec spec;
    // Placed where a small panel goes, so its first showing lands right even unplaced.
    if (auto area = app->primary_work_area()) spec.frame = panel_frame(*area, domain::CharacterSize::Small);
    auto panel = app->create_panel(spec);
    if (!panel) return shell::fail(panel.error());
    return (*panel)->hide();
  });
}

Status GtkPanelAdapter::show_without_activation(const shell::AppHandle& app) {
  return on_main_thread(app, [&]() -> Status {
    auto panel = find_panel(app);
    if (!panel) return shell::fail(kNotCreated);
    return panel->show_without_activation();
  });
}

Status GtkPanelAdapter::hide(const shell::AppHandle& app) {
  return on_main_thread(app, [&]() -> Status {
    auto panel = find_panel(app);
    if (!panel) return shell::fail(kNotCreated);
    return panel->hide();
  });
}

Status GtkPanelAdapter::resize_and_reposition(const shell::AppHandle& app, domain::CharacterSize size) {
  return on_main_thread(app, [&]() -> Status {
    if (!app->is_main_thread()) return shell::fail("GTK positioning did not run on the main thread");
    auto area = app->primary_work_area();
    if (!area) return shell::fail("GDK did not report a primary screen");
    const shell::Rect frame = panel_frame(*area, size);
    auto panel = find_panel(app);
    if (!panel) return shell::fail(kNotCreated);
    return panel->set_frame(frame);
  });
}

std::shared_ptr<PanelAdapter> default_panel_adapter() { return std::make_shared<GtkPanelAdapter>(); }

}  // namespace tovarindle::platform::linux
