#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/runtime.hpp"
#include "testkit/eventually.hpp"
#include "testkit/report_capture.hpp"

namespace tovarindle::support {
namespace {

using namespace std::chrono_literals;

// Generous bound so that a broken runtime fails instead of hanging the run.
constexpr auto kPatience = 10s;

template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(kPatience) == std::future_status::ready;
}

TEST(Runtime, TimerRunsItsJobOnThePool) {
  auto rt = Runtime::create();
  std::promise<std::thread::id> ran;
  auto fut = ran.get_future();
  TimerHandle h = rt->schedule_after(1ms, [&] { ran.set_value(std::this_thread::get_id()); });
  ASSERT_TRUE(ready(fut));
  EXPECT_NE(fut.get(), std::this_thread::get_id());
  EXPECT_FALSE(h.pending());
}

// A command's body that throws on the pool must not end the process: the throw is one line
// on standard error, what the job held is released (a command's reply then answers that it
// ended without one), and the pool serves the next job.
TEST(Runtime, AJobThatThrowsIsReportedAndReleasedAndThePoolGoesOn) {
  testkit::ReportCapture capture;
  auto rt = Runtime::create();
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  rt->spawn([held = std::move(held)] { throw std::runtime_error("a command's fault"); });
  std::promise<void> timer_ran;
  TimerHandle h = rt->schedule_after(1ms, [] { throw 5; });
  TimerHandle after = rt->schedule_after(20ms, [&] { timer_ran.set_value(); });
  auto fut = timer_ran.get_future();
  ASSERT_TRUE(ready(fut));
  EXPECT_TRUE(testkit::eventually([&] { return watch.expired() && capture.lines().size() == 2; }));
  auto lines = capture.lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"a job on the runtime failed: a command's fault",
                                             "a job on the runtime failed: an exception that is no std::exception"}));
}

TEST(Runtime, DroppingOrCancellingAHandleStopsAJobThatHasNotStarted) {
  auto rt = Runtime::create();
  std::atomic<int> runs{0};
  {
    TimerHandle dropped = rt->schedule_after(20ms, [&] { ++runs; });
    EXPECT_TRUE(dropped.pending());
  }
  TimerHandle cancelled = rt->schedule_after(20ms, [&] { ++runs; });
  cancelled.cancel();
  EXPECT_FALSE(cancelled.pending());
  TimerHandle replaced = rt->schedule_after(20ms, [&] { ++runs; });
  replaced = rt->schedule_after(20ms, [&] { runs += 100; });

  // A later timer as a fence: once it ran, the earlier ones had their turn.
  std::promise<void> fence;
  auto done = fence.get_future();
  TimerHandle after = rt->schedule_after(60ms, [&] { fence.set_value(); });
  ASSERT_TRUE(ready(done));
  EXPECT_EQ(runs.load(), 100);
}

TEST(Runtime, DroppingAHandleDoesNotWaitForARunningJob) {
  auto rt = Runtime::create();
  std::promise<void> started;
  auto started_f = started.get_future();
  std::promise<void> release;
  auto release_f = release.get_future().share();
  std::promise<void> finished;
  auto finished_f = finished.get_future();
  {
    TimerHandle h = rt->schedule_after(0ms, [&, release_f] {
      started.set_value();
      release_f.wait();
      finished.set_value();
    });
    ASSERT_TRUE(ready(started_f));
  }  // dropped while its job blocks: must return at once
  EXPECT_EQ(finished_f.wait_for(0ms), std::future_status::timeout);
  release.set_value();
  ASSERT_TRUE(ready(finished_f));
}

TEST(Runtime, AJobWaitingForAJobQueuedBehindItCompletes) {
  auto rt = Runtime::create();
  constexpr int kChain = 16;
  std::vector<std::promise<void>> steps(kChain);
  std::vector<std::shared_future<void>> futures;
  for (auto& p : steps) futures.push_back(p.get_future().share());
  // Job i waits for job i+1, which is spawned after it: each needs its own thread.
  for (int i = 0; i < kChain; ++i) {
    rt->spawn([&, i] {
      if (i + 1 < kChain) futures[i + 1].wait();
      steps[i].set_value();
    });
  }
  ASSERT_EQ(futures[0].wait_for(kPatience), std::future_status::ready);
  EXPECT_GE(rt->pool_threads(), static_cast<std::size_t>(kChain));
}

TEST(Runtime, ShutdownWaitsForRunningJobsAndDropsLaterOnes) {
  auto rt = Runtime::create();
  std::atomic<bool> finished{false};
  std::latch started(1);
  rt->spawn([&] {
    started.count_down();
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  started.wait();
  rt->shutdown();
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(rt->is_shut_down());
  std::atomic<bool> late{false};
  rt->spawn([&] { late = true; });
  TimerHandle t = rt->schedule_after(0ms, [&] { late = true; });
  EXPECT_FALSE(late.load());
}

// A job that waits on the outside (a transfer) sees the shutdown begin and
// gives up; only the jobs of the runtime being shut down see it.
TEST(Runtime, ItsRunningJobsSeeItsShutdownBeginAndNoOtherThreadDoes) {
  auto rt = Runtime::create();
  auto other = Runtime::create();
  std::latch started(2);
  std::atomic<bool> gave_up{false};
  std::atomic<bool> other_cancelled{false};
  rt->spawn([&] {
    started.count_down();
    // Bounded, so that a shutdown it never sees still ends the test.
    const auto give_up_anyway = std::chrono::steady_clock::now() + 10s;
    while (!current_job_cancelled() && std::chrono::steady_clock::now() < give_up_anyway)
      std::this_thread::sleep_for(1ms);
    gave_up = current_job_cancelled();
  });
  std::atomic<bool> stop_other{false};
  std::latch other_done(1);
  other->spawn([&] {
    started.count_down();
    while (!stop_other) other_cancelled = other_cancelled || current_job_cancelled();
    other_done.count_down();
  });
  started.wait();
  EXPECT_FALSE(current_job_cancelled());
  std::atomic<bool> shut{false};
  std::thread stopper([&] {
    rt->shutdown();
    shut = true;
  });
  EXPECT_TRUE(testkit::eventually([&] { return shut.load(); })) << "the shutdown waits for a job that never sees it";
  stop_other = true;
  stopper.join();
  EXPECT_TRUE(gave_up.load());
  // Its own shutdown is for that runtime's jobs to see: it comes once the job has ended.
  other_done.wait();
  other->shutdown();
  EXPECT_FALSE(other_cancelled.load());
  EXPECT_FALSE(current_job_cancelled()) << "not a job";
}

TEST(Runtime, MayBeReleasedFromOneOfItsOwnJobs) {
  auto rt = Runtime::create();
  std::promise<void> done;
  auto fut = done.get_future();
  std::shared_ptr<Runtime> holder = rt;
  rt.reset();
  Runtime* raw = holder.get();
  raw->spawn([&done, keep = std::move(holder)]() mutable {
    keep.reset();  // last reference: the runtime shuts down on its own thread
    done.set_value();
  });
  ASSERT_TRUE(ready(fut));
}

TEST(Runtime, IdleThreadsLeaveButTheKeptOnesAndTheRuntimeStillServesLaterJobs) {
  for (std::size_t kept : {0u, 1u, 2u}) {
    SCOPED_TRACE(kept);
    Runtime::Options options;
    options.idle_timeout = 5ms;
    options.kept_threads = kept;
    auto rt = Runtime::create(options);
    std::set<std::thread::id> served_by;
    for (int round = 0; round < 3; ++round) {
      // A burst of blocking jobs grows the pool past the kept threads.
      constexpr int kBurst = 4;
      std::latch all_running(kBurst);
      std::vector<std::future<std::thread::id>> ids;
      for (int i = 0; i < kBurst; ++i) {
        auto job = std::make_shared<std::packaged_task<std::thread::id()>>([&] {
          all_running.count_down();
          all_running.wait();
          return std::this_thread::get_id();
        });
        ids.push_back(job->get_future());
        rt->spawn([job] { (*job)(); });
      }
      for (auto& id : ids) {
        ASSERT_TRUE(ready(id));
        served_by.insert(id.get());
      }
      // Idle for many timeouts: the pool shrinks to the kept threads, no further.
      auto deadline = std::chrono::steady_clock::now() + kPatience;
      while (rt->pool_threads() > kept && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(30ms);
      EXPECT_EQ(rt->pool_threads(), kept);
    }
    // A kept thread serves the next job after a long idle gap: no thread is started for it.
    std::promise<std::thread::id> later;
    auto fut = later.get_future();
    rt->spawn([&] { later.set_value(std::this_thread::get_id()); });
    ASSERT_TRUE(ready(fut));
    const auto id = fut.get();
    if (kept > 0) {
      EXPECT_TRUE(served_by.count(id)) << "a new thread ran a job after an idle gap";
    }
  }
}

TEST(FairMutex, GrantsTheLockInArrivalOrder) {
  FairMutex m;
  std::vector<int> order;
  std::mutex order_mutex;
  m.lock();
  std::vector<std::thread> threads;
  std::atomic<int> queued{0};
  for (int i = 0; i < 8; ++i) {
    // Start each waiter only after the previous one holds its ticket.
    threads.emplace_back([&, i] {
      ++queued;
      std::lock_guard lock(m);
      std::lock_guard o(order_mutex);
      order.push_back(i);
    });
    while (queued.load() <= i) std::this_thread::yield();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(m.try_lock());
  m.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

}  // namespace
}  // namespace tovarindle::support
