#pragma once

#include <gtk/gtk.h>

#include <sys/types.h>

#include <array>
#include <map>
#include <string>

namespace tovarindle::testing_desktop {

// The X window id of a realised GTK window.
unsigned long xid_of(GtkWidget* window);
// Output of a shell command (the X tools), empty when it failed.
std::string command_output(const std::string& command);
// xwininfo's "Key: value" lines for a window (none for a window not realised yet).
std::map<std::string, std::string> xwininfo(unsigned long xid);
// The root window's _NET_ACTIVE_WINDOW (0 when none or no window manager).
unsigned long active_window();
bool have_window_manager();

using Rgb = std::array<int, 3>;
// The screen's pixel at a point, as the user sees it (read from the root window).
Rgb screen_pixel(int x, int y);

// The X compositor (xcompmgr), for as long as the object lives.
class Compositor {
 public:
  Compositor();
  ~Compositor() { stop(); }
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;
  bool started() const { return pid_ > 0; }
  void stop();

 private:
  pid_t pid_ = 0;
};

// Whether a compositor runs on the default screen.
bool composited();

}  // namespace tovarindle::testing_desktop
