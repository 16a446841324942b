/*
 * Reads back what the X server shows so that tests can judge windows from outside the widget code.
 * GDK supplies window ids, pixels and the compositing state, while the X command-line tools run
 * through command_output and their printed text is parsed. A missing window, tool or property
 * comes back as 0, -1 colours or empty text instead of an error.
 */
#include "shell/gtk/x_probe.hpp"

#include <gdk/gdkx.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>

extern char** environ;

namespace tovarindle::testing_desktop {

unsigned long xid_of(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  return gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_window_get_xid(gdk) : 0;
}

Rgb screen_pixel(int x, int y) {
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
  if (!pb) return {-1, -1, -1};
  const guchar* p = gdk_pixbuf_get_pixels(pb);
  Rgb rgb{p[0], p[1], p[2]};
  g_object_unref(pb);
  return rgb;
}

std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::map<std::string, std::string> xwininfo(unsigned long xid) {
  std::map<std::string, std::string> info;
  if (!xid) return info;  // xwininfo would wait for a click to choose a window
  std::istringstream lines(command_output("xwininfo -id " + std::to_string(xid)));
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first colon only, so a value may hold colons itself; "  Width: 640" becomes
    // the key "Width" with the value "640".
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto key = line.substr(0, colon);
    key.erase(0, key.find_first_not_of(' '));
    auto value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    info[key] = value;
  }
  return info;
}

unsigned long active_window() {
  auto out = command_output("xprop -root _NET_ACTIVE_WINDOW");
  auto hash = out.find("# ");
  if (hash == std::string::npos) return 0;
  // For "window id # 0x1a00007" the parse starts after "# " and gives 27262983; base 16 accepts
  // the 0x prefix.
  return std::stoul(out.substr(hash + 2), nullptr, 16);
}

bool have_window_manager() { return command_output("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }

Compositor::Compositor() {
  char* argv[] = {const_cast<char*>("xcompmgr"), nullptr};
  if (posix_spawnp(&pid_, "xcompmgr", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
}

void Compositor::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  // Cleared once the child is reaped, so the destructor's later stop() cannot signal a reused
  // process id.
  pid_ = 0;
}

bool composited() { return gdk_screen_is_composited(gdk_screen_get_default()); }

}  // namespace tovarindle::testing_desktop
