#pragma once

#include <memory>

#include "domain/settings.hpp"
#include "platform/ports.hpp"
#include "shell/api/application.hpp"

namespace tovarindle::platform::linux {

inline constexpr int kPanelWidth = 288;
inline constexpr int kPanelSmallHeight = 184;
inline constexpr int kPanelBigHeight = 312;
inline constexpr int kPanelMargin = 24;

// The panel's frame in the work area (top-left origin): 24 px from its right and bottom
// edges; a big character makes it taller upwards, the bottom edge stays.
shell::Rect panel_frame(const shell::Rect& work_area, domain::CharacterSize size);

// The panel adapter over the shell's window operations. Every body runs on the GTK main
// thread; callers elsewhere wait for it.
class GtkPanelAdapter final : public PanelAdapter {
 public:
  Status ensure_created(const shell::AppHandle& app) override;
  Status show_without_activation(const shell::AppHandle& app) override;
  Status hide(const shell::AppHandle& app) override;
  Status resize_and_reposition(const shell::AppHandle& app, domain::CharacterSize size) override;
};

std::shared_ptr<PanelAdapter> default_panel_adapter();

// Runs the body on the main thread (inline when already there) and returns its result;
// a job the loop dropped answers "GTK main-thread operation was cancelled".
Status on_main_thread(const shell::AppHandle& app, const std::function<Status()>& body);

}  // namespace tovarindle::platform::linux
