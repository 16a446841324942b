#pragma once

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace tovarindle::testing_desktop {

// True once GTK is up on a display (the desktop tests skip without one).
bool have_display();

// Runs the default main context until `done` holds or the time is up (generous: a busy
// machine may be slow, and a holding condition returns at once).
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A ticking source bounds each blocking iteration. At the lowest priority: a context
  // runs only its most urgent ready sources, so a tick above GTK's layout and redraw
  // (which a busy machine finds ready on every turn) would starve them, and windows would
  // never take a new size.
  const guint tick = g_timeout_add_full(G_PRIORITY_LOW, 5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
                                        nullptr, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

// Runs whatever is ready without waiting.
inline void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Counts the SIGTERMs the process gets while it lives, so that one fails the test instead of
// ending it. They are counted as the default main context runs.
class SigtermCount {
 public:
  SigtermCount()
      : term_(g_unix_signal_add(SIGTERM, &count, &seen_)), mark_(g_unix_signal_add(SIGWINCH, &count, &marks_)) {}
  ~SigtermCount() {
    g_source_remove(term_);
    g_source_remove(mark_);
  }
  SigtermCount(const SigtermCount&) = delete;
  SigtermCount& operator=(const SigtermCount&) = delete;

  // Those sent so far. GLib hands signals on through a thread of its own, so a mark is sent
  // and waited for: what came before it has been counted once it has.
  int seen() {
    const int marked = marks_ + 1;
    ::kill(::getpid(), SIGWINCH);
    spin_until([&] { return marks_ >= marked; });
    return seen_;
  }

 private:
  static gboolean count(gpointer counter) {
    ++*static_cast<int*>(counter);
    return G_SOURCE_CONTINUE;
  }
  guint term_;
  guint mark_;
  int seen_ = 0;
  int marks_ = 0;
};

}  // namespace tovarindle::testing_desktop

#define TV_REQUIRE_DISPLAY()                                         \
  do {                                                               \
    if (!::tovarindle::testing_desktop::have_display()) GTEST_SKIP() << "no display"; \
  } while (0)
