#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "shell/api/window.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkScreen GdkScreen;
typedef struct _GdkFrameClock GdkFrameClock;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitUserStyleSheet WebKitUserStyleSheet;
typedef struct _GCancellable GCancellable;

namespace tovarindle::shell::gtk {

class DesktopShell;

struct WebWindowSpec {
  std::string label;
  std::string url;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool centered = true;
  bool skip_taskbar = false;
  bool resizable = true;
  bool panel = false;  // the reminder panel: transparent, undecorated, never focused
  std::optional<Rect> position;
};

// A GTK window holding one web view with a content manager of its own, so a message
// tells which window sent it. Created, used and destroyed on the main thread, except where
// the Window interface allows other threads.
class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  // `related` shares its web process with the new view (null: a process of its own).
  static std::shared_ptr<WebWindow> create(DesktopShell& shell, const WebWindowSpec& spec, WebKitWebContext* context,
                                           WebKitWebView* related, bool automation = false);
  ~WebWindow() override;

  const std::string& label() const override { return label_; }
  Status show() override;
  Status focus() override;
  Status hide() override;
  bool is_visible() const override { return visible_.load(); }
  Status show_without_activation() override;
  Status set_frame(Rect frame) override;
  Rect frame() const override;

  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }
  bool is_panel() const { return panel_; }
  // The panel: true while it draws transparent over a compositor, false while it is an
  // opaque card (no compositor).
  bool panel_is_transparent() const;
  // Counts page loads; a delivery meant for an earlier page is dropped.
  std::uint64_t page_generation() const { return generation_.load(); }
  // Main thread: hands one event record to a page callback.
  void deliver(std::uint64_t generation, long handler, const std::string& record);
  // Main thread: closes the window for good.
  void destroy();

  struct Signals;

 private:
  WebWindow(DesktopShell& shell, std::string label, bool panel);
  Status post_to_window(void (*op)(WebWindow&));
  // Main thread: the panel's visual and background for the screen as it is now.
  void apply_panel_surface();
  void realize();
  // Main thread. A window of a page is shown once its page has its own background colour
  // (or after a bounded wait), on that background.
  void request_show(bool focus);
  void show_now(bool focus);
  void wait_for_page();
  void page_ready(const std::string& background);
  void stop_waiting();
  // Main thread, the panel. A show maps it behind a curtain (fully transparent under a
  // compositor, one pixel without one) and lifts the curtain once the page has drawn what it
  // was sent since; until then the screen would show the page's last drawing, or nothing.
  void show_panel();
  void hide_panel();
  void map_curtained();
  void set_curtain(bool down);
  void begin_reveal();
  void wait_for_frames();
  void reveal_after_paint();
  void finish_reveal();
  void end_reveal();
  void unmap_shrunk();
  // The panel, gone for a while: the web processes drop the resources no page holds.
  void release_memory();
  // Main thread, the hidden panel on a surface that became composited: drawn once behind the
  // curtain and hidden again, so that the next show draws at once.
  void prime();
  void end_prime();
  // Main thread: runs `step` once after `ms`; the pending source's id stays in `slot`.
  void arm(unsigned int& slot, unsigned int ms, void (WebWindow::*step)());
  void disarm(unsigned int& slot);

  DesktopShell& shell_;
  std::string label_;
  bool panel_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitUserStyleSheet* card_sheet_ = nullptr;  // the panel's opaque card, while in use
  GdkScreen* screen_ = nullptr;                 // the panel follows its compositor
  bool surface_applied_ = false;
  bool transparent_ = false;
  // Main thread: whether the page that loads now is ready to be seen, a show that waits
  // for it, and the page's own background colour once known.
  bool page_ready_ = false;
  bool show_pending_ = false;
  bool focus_pending_ = false;
  unsigned show_timer_ = 0;
  GCancellable* page_wait_ = nullptr;
  bool has_background_ = false;
  double background_[4] = {0, 0, 0, 1};
  bool shown_ = false;      // the panel, as the application sees it
  bool revealing_ = false;  // mapped, waiting for the page's frames before the curtain lifts
  bool shrunk_ = false;     // one pixel, about to be unmapped (or unmapped so)
  bool waiting_ = false;    // a wait for the page's frames is in flight
  std::uint64_t reveal_round_ = 0;  // frame waits of an earlier reveal are dropped
  std::uint64_t sent_ = 0;          // events delivered to the page
  unsigned int reveal_limit_ = 0;
  unsigned int first_command_wait_ = 0;
  unsigned int unmap_wait_ = 0;
  unsigned int release_wait_ = 0;
  unsigned int prime_wait_ = 0;
  bool priming_ = false;
  unsigned long after_paint_ = 0;
  GdkFrameClock* paint_clock_ = nullptr;
  std::atomic<bool> visible_{false};
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex frame_mutex_;
  Rect frame_;
  friend struct Signals;
};

}  // namespace tovarindle::shell::gtk
