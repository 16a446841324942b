#pragma once

#include <functional>
#include <mutex>
#include <thread>

#include "support/main_thread.hpp"

namespace tovarindle::shell::gtk {

// The GTK main thread as a dispatch port. Jobs go to the default GLib main context through
// an attached source (never g_main_context_invoke, which runs the job on the caller's thread
// while no loop runs). Constructed on the thread that will run the GTK loop.
class GlibMainThread final : public support::MainThread {
 public:
  GlibMainThread();
  ~GlibMainThread() override;

  bool is_main_thread() const override { return std::this_thread::get_id() == owner_; }
  void post(std::function<void()> job) override;

  // After the loop has returned: refuses later posts and runs what was already queued.
  void shutdown();

 private:
  std::thread::id owner_;
  std::mutex mutex_;  // closing and attaching do not interleave
  bool closed_ = false;
};

}  // namespace tovarindle::shell::gtk
