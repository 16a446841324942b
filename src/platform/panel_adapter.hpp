#pragma once

// The reminder panel on the desktop shell: one transparent, undecorated web
// view labelled "reminder" that never takes the focus, kept in the
// bottom-right corner of the primary screen's work area. Every window step
// runs on the main thread; callers elsewhere hand it over and wait.

#include <functional>
#include <memory>

#include "domain/settings.hpp"
#include "platform/controller.hpp"
#include "platform/ports.hpp"
#include "shell/api/application.hpp"
#include "state/app_state.hpp"

namespace tovarindle::platform {

inline constexpr int kPanelWidth = 288;
inline constexpr int kPanelSmallHeight = 184;
inline constexpr int kPanelBigHeight = 312;
inline constexpr int kPanelMargin = 24;

inline constexpr const char* kPanelNotCreated = "reminder panel has not been created";
inline constexpr const char* kNoPrimaryScreen = "the display server did not report a primary screen";
inline constexpr const char* kPositioningOffMain = "GTK positioning did not run on the main thread";
inline constexpr const char* kMainThreadCancelled = "GTK main-thread operation was cancelled";

int panel_height(domain::CharacterSize size);

// The panel's frame in a work area (both in top-left screen coordinates): 24
// from its right and bottom edges; a bigger panel grows upwards. At a page
// zoom (the desktop's larger text) it grows by the zoom, within the work area.
shell::Rect panel_frame(shell::Rect work_area, domain::CharacterSize size, double zoom = 1.0);

// Runs the body on the main thread: inline there, otherwise posted while the
// caller waits. A job that the loop drops unrun is reported as cancelled.
Status on_main_thread(const shell::AppHandle& app, const std::function<Status()>& body);

// The panel adapter over the shell's panel window.
class ShellPanelAdapter final : public PanelAdapter {
 public:
  // Creates the panel once (hidden); a second call finds it and changes nothing.
  Status ensure_created(const shell::AppHandle& app) override;
  Status show_without_activation(const shell::AppHandle& app) override;
  Status hide(const shell::AppHandle& app) override;
  // Visibility does not change.
  Status resize_and_reposition(const shell::AppHandle& app, domain::CharacterSize size) override;
};

std::shared_ptr<PanelAdapter> default_panel_adapter();

// Start-up: creates the panel hidden and installs its hidden-listener through
// the controller's ports. A failure is recorded as an application warning,
// sent to the main window and returned (start-up carries on).
Status create_hidden_reminder_panel(const shell::AppHandle& app, state::AppState& state,
                                    const ReminderPanelController& controller);

}  // namespace tovarindle::platform
