#include "shell/gtk/main_thread.hpp"

#include <glib.h>

#include "support/guard.hpp"

namespace tovarindle::shell::gtk {
namespace {

struct Queued {
  std::function<void()> job;
};

gboolean run_queued(gpointer data) {
  auto* q = static_cast<Queued*>(data);
  if (q->job) {
    auto job = std::move(q->job);
    q->job = nullptr;
    support::guarded("a job on the main thread", job);
  }
  return G_SOURCE_REMOVE;
}

// Frees the job; one that never ran is dropped here, which its waiters see as cancelled.
void drop_queued(gpointer data) { delete static_cast<Queued*>(data); }

}  // namespace

GlibMainThread::GlibMainThread() : owner_(std::this_thread::get_id()) {}

GlibMainThread::~GlibMainThread() { shutdown(); }

void GlibMainThread::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (closed_) return;  // dropping the job reports it as cancelled
  GSource* source = g_idle_source_new();
  // Default priority: idle priority would be starved by redraws.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &run_queued, new Queued{std::move(job)}, &drop_queued);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void GlibMainThread::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  if (!is_main_thread()) return;
  // Bounded: jobs may queue further jobs, which are refused now.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

}  // namespace tovarindle::shell::gtk
