#pragma once

// The main-thread dispatch port. UI toolkits need some calls on their main
// thread; `run_on_main` runs inline when already there, otherwise posts the
// job and waits for it on a one-slot channel. A job the loop drops without
// running (because it stopped) is reported as cancelled.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "support/result.hpp"

namespace tovarindle::support {

inline constexpr const char* kMainThreadJobCancelled = "the main-thread job was cancelled";

class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual bool is_main_thread() const = 0;
  // Queues the job for the main thread. A loop that has stopped destroys the
  // job without running it.
  virtual void post(std::function<void()> job) = 0;

  // Runs f on the main thread and returns its result (f's Result as is, a
  // plain value wrapped), or the cancelled error.
  template <class F>
  auto run_on_main(F&& f);
};

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<tl::expected<T, Error>> : std::true_type {};

template <class R>
using MainResult = std::conditional_t<IsResult<R>::value, R, Result<R>>;

// Fulfils the channel with "cancelled" if the job is destroyed unrun.
template <class Out>
struct MainSlot {
  std::promise<Out> promise;
  bool done = false;
  ~MainSlot() {
    if (!done) promise.set_value(tl::unexpected<Error>(Error(kMainThreadJobCancelled)));
  }
};

}  // namespace detail

template <class F>
auto MainThread::run_on_main(F&& f) {
  using R = std::invoke_result_t<F&>;
  using Out = detail::MainResult<R>;
  auto call = [](F& fn) -> Out {
    if constexpr (std::is_void_v<R>) {
      fn();
      return Out{};
    } else {
      return Out(fn());
    }
  };
  if (is_main_thread()) return call(f);
  auto slot = std::make_shared<detail::MainSlot<Out>>();
  std::future<Out> result = slot->promise.get_future();
  // Shared so that move-only callables fit in std::function.
  auto fn = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
  post([slot, fn, call]() {
    Out out = call(*fn);
    slot->done = true;
    slot->promise.set_value(std::move(out));
  });
  slot.reset();
  return result.get();
}

// A headless main loop for tests and tools: one thread draining a queue.
class HeadlessMainLoop final : public MainThread {
 public:
  HeadlessMainLoop();  // starts the thread
  ~HeadlessMainLoop() override;  // stop()

  bool is_main_thread() const override;
  void post(std::function<void()> job) override;

  // Ends the loop after the running job; queued and later jobs are dropped.
  void stop();
  // Waits until every job posted before this call has run (not from the loop).
  void drain();
  // Jobs queued and not yet started.
  std::size_t pending() const;

 private:
  void loop();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  bool busy_ = false;
  std::thread thread_;
  std::thread::id id_;
};

}  // namespace tovarindle::support
