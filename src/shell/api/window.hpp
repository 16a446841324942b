#pragma once

#include <functional>
#include <string>

#include "shell/api/types.hpp"

namespace tovarindle::shell {

// A web-view window, found by its label. Callable from any thread unless noted:
// show, focus and hide post to the main thread and return without waiting.
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  virtual Status show() = 0;
  virtual Status focus() = 0;
  virtual Status hide() = 0;
  virtual bool is_visible() const = 0;

  // Main thread only. Shows the window without activating it, raising another
  // window of this application or taking the keyboard focus.
  virtual Status show_without_activation() = 0;
  // Main thread only. Moves and resizes; visibility does not change.
  virtual Status set_frame(Rect frame) = 0;
  virtual Rect frame() const = 0;
};

// The reminder panel: a transparent, undecorated web view that never takes the focus.
struct PanelSpec {
  std::string label{kReminderWindowLabel};
  std::string page = "reminder.html";
  std::string title = "Tovarindle Reminder";
  Rect frame{0, 0, 288, 184};
  bool transparent = true;
  bool accept_first_mouse = true;
};

struct WindowEvent {
  enum class Kind { CloseRequested };
  Kind kind = Kind::CloseRequested;
  std::string label{};
  // Set by the handler to keep the window open (it decides what happens instead).
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

}  // namespace tovarindle::shell
