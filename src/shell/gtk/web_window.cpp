#include "shell/gtk/web_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <utility>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro would hide ours
#endif


#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/desktop_shell.hpp"
#include "support/guard.hpp"
#include "support/report.hpp"

namespace tovarindle::shell::gtk {

using support::guarded_callback;

namespace {

// The panel without a compositor: the page on its own surface colour, framed like its cards.
constexpr const char* kPanelCardStyle =
    "html, body, #root { background: var(--color-surface, #ffffff) !important; }"
    "html { box-shadow: inset 0 0 0 1px var(--color-border, #b9cdc0); }";

// How long a window that was asked to show waits for its page at most.
constexpr guint kPageWaitMs = 5000;

// Run as the page's document arrives: resolves with the page's own background colour as soon
// as its stylesheets give it one, or once the document is parsed with no stylesheet pending.
constexpr const char* kPageReadyScript = R"JS(
const background = () => getComputedStyle(document.documentElement).backgroundColor;
const opaque = () => /^rgb\(/.test(background());
await new Promise(resolve => {
  const watched = new WeakSet(), settled = new WeakSet();
  const pending = () => [...document.querySelectorAll('link[rel=stylesheet]')].some(l => !l.sheet && !settled.has(l));
  const watch = new MutationObserver(() => check());
  const check = () => {
    for (const link of document.querySelectorAll('link[rel=stylesheet]')) {
      if (watched.has(link)) continue;
      watched.add(link);
      const done = () => { settled.add(link); check(); };
      link.addEventListener('load', done);
      link.addEventListener('error', done);
    }
    if (opaque() || (document.readyState !== 'loading' && !pending())) {
      watch.disconnect();
      resolve();
    }
  };
  watch.observe(document, {childList: true, subtree: true});
  document.addEventListener('readystatechange', check);
  check();
});
return background();
)JS";
// Returns once the page has drawn everything sent to it before: an update that lands just
// after the first frame's callbacks is drawn in the second frame, which is done by the third.
// A page still readying what it was sent (the reminder's sheets) says so first.
constexpr const char* kNextFrames =
    "const pending = window.__TOVARINDLE_PANEL_PENDING__; if (pending) await pending;"
    "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r))));";
// A shown panel is revealed by then even if its page never draws (a web process that hangs).
constexpr guint kRevealLimitMs = 600;
// The reminder's first command follows a show at once, and the page's last drawing must not
// be seen before it; a show that nothing follows waits this long for it.
constexpr guint kFirstCommandWaitMs = 150;
// A hidden panel is unmapped at the latest this long after it asked to shrink.
constexpr guint kShrinkWaitMs = 100;
// Once the panel has been gone this long, the web processes drop what no page holds any more:
// the reminder's decoded sheets, some megabytes each, would otherwise stay all day.
constexpr guint kReleaseAfterHideMs = 1000;

}  // namespace

struct WebWindow::Signals {
  static WebWindow& self(gpointer data) { return *static_cast<WebWindow*>(data); }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    WebWindow& w = self(data);
    auto keep = w.shared_from_this();
    std::string text;
    const bool is_text = jsc_value_is_string(value);
    if (is_text) {
      gchar* s = jsc_value_to_string(value);
      text = s ? s : "";
      g_free(s);
    }
    // The reply is answered exactly once, on the main thread, however the command ends.
    struct Slot {
      WebKitScriptMessageReply* reply;
      JSCContext* context;  // the message's own, so no context is built per reply
      std::weak_ptr<DesktopShell> alive;
      bool sent = false;
      void send(std::string envelope) {
        if (sent) return;
        sent = true;
        auto* r = reply;
        auto* ctx = context;
        reply = nullptr;
        context = nullptr;
        auto job = [r, ctx, envelope = std::move(envelope)] {
          JSCValue* v = jsc_value_new_string(ctx, envelope.c_str());
          webkit_script_message_reply_return_value(r, v);
          g_object_unref(v);
          g_object_unref(ctx);
          webkit_script_message_reply_unref(r);
        };
        auto sh = alive.lock();
        if (sh && !sh->main_thread().is_main_thread()) sh->main_thread().post(std::move(job));
        else if (sh) job();
      }
      ~Slot() {
        if (!sent) send(reply_envelope(RejectedText{"the command ended without an answer"}));
      }
    };
    auto slot = std::make_shared<Slot>();
    slot->reply = webkit_script_message_reply_ref(reply);
    slot->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    slot->alive = w.shell_.weak_from_this();
    Reply r([slot](Answer answer) { slot->send(reply_envelope(answer)); });
    if (!is_text) {
      r.reject_text("invalid command message: expected a text");
      return TRUE;
    }
    // Whatever fails in there, the page's promise is settled and the application goes on.
    if (!support::guarded("a page's message", [&] { w.shell_.handle_script_message(w, std::move(text), r); }))
      support::guarded("refusing a page's message", [&] { r.reject_text("the command could not be handled"); });
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    WebWindow& w = self(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool own = false;
    // A failure here refuses the navigation.
    support::guarded("a navigation", [&] {
      const std::string target = uri ? uri : "";
      own = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(target, w.shell_.page_origin());
      // Nothing else ever loads in our views: no other origin, no new window, no dropped file.
      if (!own && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
          webkit_navigation_action_is_user_gesture(action))
        w.shell_.open_external(target);
    });
    if (own) webkit_policy_decision_use(decision);
    else webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TOVARINDLE_TEST_AUTOMATION ? FALSE : TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    WebWindow& w = self(data);
    if (event == WEBKIT_LOAD_COMMITTED && !w.panel_) return w.wait_for_page();
    if (event != WEBKIT_LOAD_STARTED) return;
    w.generation_.fetch_add(1);
    w.shell_.page_navigating(w);
    w.stop_waiting();
    w.page_ready_ = false;
  }

  static void on_page_ready(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<WebWindow>> weak(static_cast<std::weak_ptr<WebWindow>*>(data));
    GError* error = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    std::string background;
    if (v && jsc_value_is_string(v)) {
      gchar* text = jsc_value_to_string(v);
      background = text ? text : "";
      g_free(text);
    }
    if (v) g_object_unref(v);
    const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error) g_error_free(error);
    if (cancelled) return;
    // A failed wait (the page went away meanwhile) leaves the bounded wait to show the window.
    if (auto w = weak->lock(); w && v) w->page_ready(background);
  }

  static gboolean on_show_timeout(gpointer data) {
    WebWindow& w = self(data);
    w.show_timer_ = 0;
    if (w.show_pending_) {
      support::report("the page of window " + w.label_ + " is not ready yet; showing the window");
      w.show_now(w.focus_pending_);
    }
    return G_SOURCE_REMOVE;
  }

  // The page's own background under the view until it paints: never the toolkit's colour.
  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    WebWindow& w = self(data);
    if (w.has_background_) {
      cairo_set_source_rgba(cr, w.background_[0], w.background_[1], w.background_[2], w.background_[3]);
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_paint(cr);
    }
    return FALSE;
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    WebWindow& w = self(data);
    support::report("web process of window " + w.label_ + " ended (" +
                    (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended") + "); reloading its page");
    w.generation_.fetch_add(1);
    w.shell_.page_navigating(w);
    webkit_web_view_reload(view);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    WebWindow& w = self(data);
    auto keep = w.shared_from_this();
    return w.shell_.close_requested(w) ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    WebWindow& w = self(data);
    auto keep = w.shared_from_this();
    w.end_reveal();
    w.disarm(w.unmap_wait_);
    w.disarm(w.release_wait_);
    w.disarm(w.prime_wait_);
    w.window_ = nullptr;
    w.visible_ = false;
    w.generation_.fetch_add(1);
    w.shell_.window_destroyed(w);
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
    WebWindow& w = self(data);
    if (w.panel_) {
      // The panel's place is set_frame's. Once the window manager has shrunk the hidden panel,
      // it may go.
      if (w.shrunk_ && e->width <= 1 && e->height <= 1) w.unmap_shrunk();
      return FALSE;
    }
    std::lock_guard lock(w.frame_mutex_);
    w.frame_ = Rect{e->x, e->y, e->width, e->height};
    return FALSE;
  }

  static void on_composited_changed(GdkScreen*, gpointer data) { self(data).apply_panel_surface(); }

  // The panel is visible as the application sees it (shown), whether or not it is mapped.
  static void on_map(GtkWidget*, gpointer data) {
    if (!self(data).panel_) self(data).visible_ = true;
  }
  static void on_unmap(GtkWidget*, gpointer data) {
    WebWindow& w = self(data);
    if (!w.panel_) w.visible_ = false;
    else if (!w.shown_) w.arm(w.release_wait_, kReleaseAfterHideMs, &WebWindow::release_memory);
  }

  struct FrameWait {
    std::weak_ptr<WebWindow> window;
    std::uint64_t round;
    std::uint64_t sent;
  };

  static void on_primed(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<WebWindow>> weak(static_cast<std::weak_ptr<WebWindow>*>(data));
    GError* error = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (v) g_object_unref(v);
    if (error) g_error_free(error);
    if (auto w = weak->lock()) w->end_prime();
  }

  static void on_frames_drawn(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<FrameWait> wait(static_cast<FrameWait*>(data));
    GError* error = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (v) g_object_unref(v);
    const bool failed = error != nullptr;
    if (error) g_error_free(error);
    auto w = wait->window.lock();
    if (!w || w->reveal_round_ != wait->round) return;
    w->waiting_ = false;
    // A page that cannot answer (reloading, its process gone) is revealed at the time limit.
    if (failed || !w->revealing_) return;
    if (w->sent_ != wait->sent) w->wait_for_frames();  // what came meanwhile may not be drawn yet
    else w->reveal_after_paint();
  }

  static void on_after_paint(GdkFrameClock*, gpointer data) {
    WebWindow& w = self(data);
    if (w.after_paint_ && w.paint_clock_) g_signal_handler_disconnect(w.paint_clock_, w.after_paint_);
    w.after_paint_ = 0;
    w.paint_clock_ = nullptr;
    w.finish_reveal();
  }

  static void on_js_done(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (v) g_object_unref(v);
    if (error) {
      support::report("event delivery to a page failed: ", error->message);
      g_error_free(error);
    }
  }
};

WebWindow::WebWindow(DesktopShell& shell, std::string label, bool panel)
    : shell_(shell), label_(std::move(label)), panel_(panel) {}

std::shared_ptr<WebWindow> WebWindow::create(DesktopShell& shell, const WebWindowSpec& spec, WebKitWebContext* context,
                                             WebKitWebView* related, bool automation) {
  std::shared_ptr<WebWindow> w(new WebWindow(shell, spec.label, spec.panel));

  w->content_ = webkit_user_content_manager_new();
  const std::string script(bridge_script());
  const std::string pattern = shell.page_origin().origin() + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w->content_, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content_, kMessageHandlerName, nullptr);
  const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandlerName;
  g_signal_connect(w->content_, signal.c_str(),
                   G_CALLBACK((guarded_callback<"a page's message", &Signals::on_message>)), w.get());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, TOVARINDLE_TEST_AUTOMATION ? TRUE : FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The main page is opaque and renders in software, which costs the least memory; so does
  // the panel while it is an opaque card (apply_panel_surface()).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  const gboolean driven = automation ? TRUE : FALSE;
  GObject* view = related ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                  w->content_, "settings", settings, "is-controlled-by-automation",
                                                  driven, nullptr))
                          : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                                  w->content_, "settings", settings, "is-controlled-by-automation",
                                                  driven, nullptr));
  g_object_unref(settings);
  w->view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Signals::on_decide_policy), w.get());
  g_signal_connect(view, "create", G_CALLBACK(&Signals::on_create), w.get());
  g_signal_connect(view, "context-menu", G_CALLBACK(&Signals::on_context_menu), w.get());
  g_signal_connect(view, "load-changed",
                   G_CALLBACK((guarded_callback<"a page load", &Signals::on_load_changed>)), w.get());
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK((guarded_callback<"a web process's end", &Signals::on_web_process_terminated>)), w.get());

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window_ = win;
  GtkWindow* gw = GTK_WINDOW(win);
  gtk_window_set_title(gw, spec.title.c_str());
  gtk_window_set_skip_taskbar_hint(gw, spec.skip_taskbar || spec.panel);
  gtk_window_set_skip_pager_hint(gw, spec.skip_taskbar || spec.panel);
  if (spec.panel) {
    // Undecorated, above everything, on every workspace, never focused; transparent where
    // a compositor runs, a small opaque card where none does.
    gtk_widget_set_app_paintable(win, TRUE);
    gtk_window_set_decorated(gw, FALSE);
    gtk_window_set_resizable(gw, FALSE);
    gtk_window_set_keep_above(gw, TRUE);
    gtk_window_stick(gw);
    gtk_window_set_accept_focus(gw, FALSE);
    gtk_window_set_focus_on_map(gw, FALSE);
    gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_widget_set_size_request(win, spec.width, spec.height);
    w->apply_panel_surface();
    w->screen_ = gtk_widget_get_screen(win);
    g_signal_connect(w->screen_, "composited-changed",
                     G_CALLBACK((guarded_callback<"a compositor change", &Signals::on_composited_changed>)), w.get());
  } else {
    gtk_window_set_resizable(gw, spec.resizable);
    if (spec.min_width > 0 || spec.min_height > 0) {
      GdkGeometry geometry{};
      geometry.min_width = spec.min_width;
      geometry.min_height = spec.min_height;
      gtk_window_set_geometry_hints(gw, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (spec.centered) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_default_size(gw, spec.width, spec.height);
  if (spec.position) gtk_window_move(gw, spec.position->x, spec.position->y);
  w->frame_ = Rect{spec.position ? spec.position->x : 0, spec.position ? spec.position->y : 0, spec.width, spec.height};
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view_));
  gtk_widget_show(GTK_WIDGET(w->view_));  // the window itself stays hidden

  g_signal_connect(win, "delete-event",
                   G_CALLBACK((guarded_callback<"a close request", &Signals::on_delete, TRUE>)), w.get());
  g_signal_connect(win, "destroy", G_CALLBACK((guarded_callback<"a window's end", &Signals::on_destroy>)), w.get());
  g_signal_connect(win, "configure-event",
                   G_CALLBACK((guarded_callback<"a window's new frame", &Signals::on_configure>)), w.get());
  g_signal_connect(win, "map", G_CALLBACK(&Signals::on_map), w.get());
  g_signal_connect(win, "unmap", G_CALLBACK(&Signals::on_unmap), w.get());
  if (!spec.panel) g_signal_connect(win, "draw", G_CALLBACK(&Signals::on_draw), w.get());

  webkit_web_view_load_uri(w->view_, spec.url.c_str());
  // Made while hidden, so that a show only maps: the X window and the view's surface are
  // ready while the page loads, and the first show draws the page without that wait. The
  // page lays out at the window's size from the start.
  w->realize();
  if (!spec.panel) {
    GtkAllocation size{0, 0, spec.width, spec.height};
    gtk_widget_size_allocate(win, &size);
  }
  return w;
}

WebWindow::~WebWindow() {
  stop_waiting();
  if (show_timer_) g_source_remove(show_timer_);
  end_reveal();
  disarm(unmap_wait_);
  disarm(release_wait_);
  disarm(prime_wait_);
  if (screen_) g_signal_handlers_disconnect_by_data(screen_, this);
  if (card_sheet_) webkit_user_style_sheet_unref(card_sheet_);
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
  }
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
}

bool WebWindow::panel_is_transparent() const { return transparent_; }

void WebWindow::apply_panel_surface() {
  if (!window_ || !view_) return;
  GdkScreen* screen = gtk_widget_get_screen(window_);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  const bool transparent = rgba && gdk_screen_is_composited(screen);
  if (surface_applied_ && transparent == transparent_) return;
  surface_applied_ = true;
  transparent_ = transparent;

  // A window's visual is fixed once it has an X window: a realised panel is rebuilt, and
  // shown again where it was if it was shown.
  const bool shown = shown_;
  const bool realized = gtk_widget_get_realized(window_);
  if (realized) {
    end_reveal();
    disarm(unmap_wait_);
    shown_ = false;
    gtk_widget_hide(window_);
    gtk_widget_unrealize(window_);
  }
  gtk_widget_set_visual(window_, transparent ? rgba : gdk_screen_get_system_visual(screen));
  // A transparent panel composites: in software rendering a transparent view keeps the old
  // pixels of every element that moved or faded (walk trails, squat ghosts, a HUD that never
  // leaves). The opaque card paints over them, and so needs none of the GL stack's memory.
  webkit_settings_set_hardware_acceleration_policy(
      webkit_web_view_get_settings(view_),
      transparent ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  if (transparent) {
    if (card_sheet_) {
      webkit_user_content_manager_remove_style_sheet(content_, card_sheet_);
      webkit_user_style_sheet_unref(card_sheet_);
      card_sheet_ = nullptr;
    }
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  } else {
    // The page's own surface colour behind it, so it reads as a card, never a black box.
    const std::string pattern = shell_.page_origin().origin() + "/*";
    const gchar* allow[] = {pattern.c_str(), nullptr};
    card_sheet_ = webkit_user_style_sheet_new(kPanelCardStyle, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_STYLE_LEVEL_USER, allow, nullptr);
    webkit_user_content_manager_add_style_sheet(content_, card_sheet_);
    const GdkRGBA white{1, 1, 1, 1};
    webkit_web_view_set_background_color(view_, &white);
  }

  if (realized) realize();
  if (shown) show_panel();
  else if (realized) prime();
}

void WebWindow::prime() {
  // Only a panel that became composited while the application runs: its first drawing there
  // switches the engine to GL rendering, a few hundred milliseconds in which a reminder's
  // walk-in would go unseen. (A panel composited from the start loads its page that way.)
  if (!window_ || !transparent_ || shown_ || priming_ || gtk_widget_get_mapped(window_)) return;
  priming_ = true;
  map_curtained();
  arm(prime_wait_, kRevealLimitMs, &WebWindow::end_prime);
  webkit_web_view_call_async_javascript_function(view_, kNextFrames, -1, nullptr, nullptr, nullptr, nullptr,
                                                 guarded_callback<"a first drawing", &Signals::on_primed>,
                                                 new std::weak_ptr<WebWindow>(weak_from_this()));
}

void WebWindow::end_prime() {
  disarm(prime_wait_);
  if (!priming_) return;
  priming_ = false;
  if (!shown_) hide_panel();  // a show meanwhile keeps the window
}

void WebWindow::realize() {
  gtk_widget_realize(window_);
  gtk_widget_realize(GTK_WIDGET(view_));
  if (panel_) set_curtain(true);
}

void WebWindow::set_curtain(bool down) {
  GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
  if (!gdk) return;
  cairo_region_t* nothing = down ? cairo_region_create() : nullptr;
  gdk_window_input_shape_combine_region(gdk, nothing, 0, 0);
  if (transparent_) {
    // A compositor flashes a window black whenever its shape changes: only the opacity does.
    gtk_widget_set_opacity(window_, down ? 0.0 : 1.0);
    gdk_window_set_opacity(gdk, down ? 0.0 : 1.0);  // also on a rebuilt window
    gdk_window_shape_combine_region(gdk, nullptr, 0, 0);
  } else {
    // Without a compositor, one pixel: GTK draws nothing of a window without any, and the
    // view then renders nothing either.
    const cairo_rectangle_int_t corner{0, 0, 1, 1};
    cairo_region_t* peek = down ? cairo_region_create_rectangle(&corner) : nullptr;
    gdk_window_shape_combine_region(gdk, peek, 0, 0);
    if (peek) cairo_region_destroy(peek);
    gtk_widget_set_opacity(window_, 1.0);
    gdk_window_set_opacity(gdk, 1.0);
  }
  if (nothing) cairo_region_destroy(nothing);
}

void WebWindow::release_memory() {
  if (shown_ || !view_) return;
  // No cache for what no page holds: the engine drops the dead sheets' decoded pixels.
  webkit_web_context_set_cache_model(webkit_web_view_get_context(view_), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

void WebWindow::map_curtained() {
  disarm(unmap_wait_);
  disarm(release_wait_);
  const Rect at = frame();
  GtkWindow* gw = GTK_WINDOW(window_);
  set_curtain(true);
  shrunk_ = false;
  gtk_widget_set_size_request(window_, at.width, at.height);
  gtk_window_resize(gw, at.width, at.height);
  gtk_window_move(gw, at.x, at.y);
  // The window manager drops a withdrawn window's states: asked for again at every map.
  gtk_window_set_keep_above(gw, TRUE);
  gtk_window_stick(gw);
  gtk_widget_show(window_);
}

void WebWindow::show_panel() {
  if (!window_) return;
  if (shown_ && !shrunk_ && gtk_widget_get_mapped(window_)) return;  // on screen, or on its way
  shown_ = true;
  // While a reminder draws, the engine keeps the decoded sheets of its phases to come, even
  // those not drawn for a while, so no phase's sprite draws nothing while it decodes again.
  webkit_web_context_set_cache_model(webkit_web_view_get_context(view_), WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  visible_ = true;
  map_curtained();
  begin_reveal();
}

void WebWindow::hide_panel() {
  shown_ = false;
  visible_ = false;
  end_reveal();
  if (!window_ || !gtk_widget_get_mapped(window_) || shrunk_) return;
  set_curtain(true);
  if (!transparent_) {
    gtk_widget_hide(window_);
    return;
  }
  // A reparenting window manager leaves its frame of the window on screen, black, for a moment
  // after the window has gone: the frame is one pixel by then.
  shrunk_ = true;
  gtk_widget_set_size_request(window_, 1, 1);
  gtk_window_resize(GTK_WINDOW(window_), 1, 1);
  arm(unmap_wait_, kShrinkWaitMs, &WebWindow::unmap_shrunk);
}

void WebWindow::arm(unsigned int& slot, unsigned int ms, void (WebWindow::*step)()) {
  disarm(slot);
  struct Job {
    WebWindow* window;
    unsigned int* slot;
    void (WebWindow::*step)();
  };
  slot = g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        *job->slot = 0;
        support::guarded("a window's timer", [job] { (job->window->*job->step)(); });
        return G_SOURCE_REMOVE;
      },
      new Job{this, &slot, step}, [](gpointer data) { delete static_cast<Job*>(data); });
}

void WebWindow::disarm(unsigned int& slot) {
  if (slot) g_source_remove(slot);
  slot = 0;
}

void WebWindow::unmap_shrunk() {
  disarm(unmap_wait_);
  if (shrunk_ && !shown_ && window_) gtk_widget_hide(window_);
}

void WebWindow::begin_reveal() {
  end_reveal();
  revealing_ = true;
  arm(reveal_limit_, kRevealLimitMs, &WebWindow::finish_reveal);
  // The frames are awaited once the reminder's first command is delivered (deliver()).
  arm(first_command_wait_, kFirstCommandWaitMs, &WebWindow::wait_for_frames);
}

void WebWindow::wait_for_frames() {
  disarm(first_command_wait_);
  if (waiting_) return;
  waiting_ = true;
  auto* wait = new Signals::FrameWait{weak_from_this(), reveal_round_, sent_};
  webkit_web_view_call_async_javascript_function(view_, kNextFrames, -1, nullptr, nullptr, nullptr, nullptr,
                                                 guarded_callback<"a frame wait", &Signals::on_frames_drawn>, wait);
}

void WebWindow::reveal_after_paint() {
  // The page's frame is in the view: the curtain lifts once GTK has put it on the window.
  GdkFrameClock* clock = window_ ? gtk_widget_get_frame_clock(window_) : nullptr;
  if (!clock) {
    finish_reveal();
    return;
  }
  paint_clock_ = clock;
  after_paint_ = g_signal_connect(clock, "after-paint",
                                  G_CALLBACK((guarded_callback<"a painted frame", &Signals::on_after_paint>)), this);
  gtk_widget_queue_draw(window_);
}

void WebWindow::finish_reveal() {
  if (!revealing_) return;
  end_reveal();
  set_curtain(false);
}

void WebWindow::end_reveal() {
  revealing_ = false;
  waiting_ = false;
  ++reveal_round_;
  disarm(reveal_limit_);
  disarm(first_command_wait_);
  if (after_paint_ && paint_clock_) g_signal_handler_disconnect(paint_clock_, after_paint_);
  after_paint_ = 0;
  paint_clock_ = nullptr;
}

void WebWindow::destroy() {
  if (window_) gtk_widget_destroy(window_);  // the destroy handler does the rest
}

Status WebWindow::post_to_window(void (*op)(WebWindow&)) {
  if (shell_.exited()) return fail("the application has ended");
  // On the main thread at once, so it keeps its order with the inline operations.
  if (shell_.main_thread().is_main_thread()) {
    if (window_) op(*this);
    return {};
  }
  shell_.main_thread().post([weak = weak_from_this(), op] {
    if (auto w = weak.lock(); w && w->window_) op(*w);
  });
  return {};
}

Status WebWindow::show() {
  return post_to_window([](WebWindow& w) {
    if (w.panel_) w.show_panel();
    else w.request_show(false);
  });
}

Status WebWindow::focus() {
  return post_to_window([](WebWindow& w) { w.request_show(true); });
}

Status WebWindow::hide() {
  return post_to_window([](WebWindow& w) {
    if (w.panel_) return w.hide_panel();
    w.show_pending_ = w.focus_pending_ = false;
    gtk_widget_hide(w.window_);
  });
}

void WebWindow::request_show(bool focus) {
  // Until its page is ready, the window would show the toolkit's empty window: it waits (a
  // bounded while) and then shows on the page's own background.
  if (!panel_ && !page_ready_ && !gtk_widget_get_visible(window_)) {
    show_pending_ = true;
    focus_pending_ = focus_pending_ || focus;
    if (!show_timer_)
      show_timer_ = g_timeout_add(kPageWaitMs, guarded_callback<"a wait for a page", &Signals::on_show_timeout>, this);
    return;
  }
  show_now(focus);
}

void WebWindow::show_now(bool focus) {
  show_pending_ = focus_pending_ = false;
  if (show_timer_) g_source_remove(std::exchange(show_timer_, 0));
  if (!window_) return;
  gtk_widget_show(window_);
  if (!focus) return;
  guint32 when = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  // A real server time, so the window manager's focus-stealing rules let it through.
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk && GDK_IS_X11_WINDOW(gdk)) when = gdk_x11_get_server_time(gdk);
#endif
  gtk_window_present_with_time(GTK_WINDOW(window_), when);
}

void WebWindow::wait_for_page() {
  stop_waiting();
  page_wait_ = g_cancellable_new();
  webkit_web_view_call_async_javascript_function(view_, kPageReadyScript, -1, nullptr, nullptr, nullptr,
                                                 page_wait_,
                                                 guarded_callback<"a wait for the page", &Signals::on_page_ready>,
                                                 new std::weak_ptr<WebWindow>(weak_from_this()));
}

void WebWindow::stop_waiting() {
  if (!page_wait_) return;
  g_cancellable_cancel(page_wait_);
  g_object_unref(std::exchange(page_wait_, nullptr));
}

void WebWindow::page_ready(const std::string& background) {
  page_ready_ = true;
  GdkRGBA rgba;
  if (view_ && window_ && gdk_rgba_parse(&rgba, background.c_str()) && rgba.alpha == 1.0) {
    background_[0] = rgba.red, background_[1] = rgba.green, background_[2] = rgba.blue, background_[3] = 1.0;
    has_background_ = true;
    gtk_widget_set_app_paintable(window_, TRUE);
    webkit_web_view_set_background_color(view_, &rgba);
  }
  if (show_pending_) show_now(focus_pending_);
}

Status WebWindow::show_without_activation() {
  if (!shell_.main_thread().is_main_thread()) return fail("showing a window without activation must run on the main thread");
  if (!window_) return fail("window " + label_ + " has been closed");
  // Mapped, never presented: no raise of our other windows, no focus.
  if (panel_) show_panel();
  else gtk_widget_show(window_);
  return {};
}

Status WebWindow::set_frame(Rect frame) {
  if (!shell_.main_thread().is_main_thread()) return fail("placing a window must run on the main thread");
  if (!window_) return fail("window " + label_ + " has been closed");
  if (frame.width <= 0 || frame.height <= 0) return fail("window size must be positive");
  {
    std::lock_guard lock(frame_mutex_);
    frame_ = frame;
  }
  // A hidden panel takes its place when it is next shown.
  if (panel_ && !shown_) return {};
  GtkWindow* gw = GTK_WINDOW(window_);
  if (panel_) gtk_widget_set_size_request(window_, frame.width, frame.height);
  gtk_window_resize(gw, frame.width, frame.height);
  gtk_window_move(gw, frame.x, frame.y);
  return {};
}

Rect WebWindow::frame() const {
  std::lock_guard lock(frame_mutex_);
  return frame_;
}

void WebWindow::deliver(std::uint64_t generation, long handler, const std::string& record) {
  if (!view_ || generation != generation_.load()) return;
  ++sent_;
  const bool reveal_on_frames = panel_ && revealing_;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "h", g_variant_new_int64(handler));
  g_variant_builder_add(&args, "{sv}", "r", g_variant_new_string(record.c_str()));
  // The call neither takes nor sinks the arguments: owned here, or every event's record stays.
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(
      view_, "const b = window.__TOVARINDLE_BRIDGE__; if (b) b.__deliver(h, r);", -1, arguments,
      nullptr, nullptr, nullptr,
      guarded_callback<"an event delivery", &Signals::on_js_done>, nullptr);
  g_variant_unref(arguments);
  // After the delivery, so that the page has it before its frames are awaited.
  if (reveal_on_frames) wait_for_frames();
}

}  // namespace tovarindle::shell::gtk
