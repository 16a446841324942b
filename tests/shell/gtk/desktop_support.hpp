#pragma once

#include <gtk/gtk.h>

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

}  // namespace tovarindle::testing_desktop

#define TV_REQUIRE_DISPLAY()                                         \
  do {                                                               \
    if (!::tovarindle::testing_desktop::have_display()) GTEST_SKIP() << "no display"; \
  } while (0)
