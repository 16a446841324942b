/*
 * Tests handing work to a HeadlessMainLoop, which runs posted jobs on a thread of its own in the
 * role of the main thread. run_on_main queues a call and waits for its result, or runs it at once
 * when already on that thread; a dropped job gives an error, so the caller is not left waiting.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "support/main_thread.hpp"

namespace tovarindle::support {
namespace {

TEST(MainThread, PostedCallWaitsForTheLoopAndReturnsItsValue) {
  HeadlessMainLoop loop;
  EXPECT_FALSE(loop.is_main_thread());
  auto r = loop.run_on_main([&] { return loop.is_main_thread() ? 7 : -1; });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);

  // A job that itself returns a Result is not wrapped twice: its error arrives as the error of
  // run_on_main.
  auto failed = loop.run_on_main([]() -> Result<int> { return fail("no window"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().outermost(), "no window");

  // The capture can only be moved, so the callable must be accepted without a copy.
  auto unit = loop.run_on_main([p = std::make_unique<int>(1)] { (void)*p; });
  EXPECT_TRUE(unit);
}

TEST(MainThread, RunsInlineWhenAlreadyOnTheMainThread) {
  HeadlessMainLoop loop;
  std::promise<Result<std::thread::id>> inner;
  auto fut = inner.get_future();
  loop.post([&] {
    // A posted wait here would dead-lock the loop; inline it runs at once.
    inner.set_value(loop.run_on_main([] { return std::this_thread::get_id(); }));
  });
  auto r = fut.get();
  ASSERT_TRUE(r);
  auto loop_id = loop.run_on_main([] { return std::this_thread::get_id(); });
  EXPECT_EQ(*r, *loop_id);
}

TEST(MainThread, AJobTheLoopDropsIsReportedCancelled) {
  auto loop = std::make_unique<HeadlessMainLoop>();
  std::promise<void> release;
  auto release_f = release.get_future().share();
  std::promise<void> blocking;
  auto blocking_f = blocking.get_future();
  // Keeps the loop's thread busy until `release` is set, so that the next job has to stay in the
  // queue.
  loop->post([&, release_f] {
    blocking.set_value();
    release_f.wait();
  });
  blocking_f.wait();

  // Queued behind the blocked job, then dropped by stop().
  auto waiter = std::async(std::launch::async, [&] { return loop->run_on_main([] { return 1; }); });
  while (loop->pending() == 0) std::this_thread::yield();
  std::thread stopper([&] { loop->stop(); });
  // The answer must arrive while the first job is still blocked, so it is awaited before `release`
  // is set.
  auto r = waiter.get();
  release.set_value();
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), kMainThreadJobCancelled);

  auto after = loop->run_on_main([] { return 2; });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().outermost(), kMainThreadJobCancelled);
}

TEST(MainThread, DrainWaitsForEveryEarlierJob) {
  HeadlessMainLoop loop;
  int count = 0;
  // The counter needs no lock: the jobs run one after another on the loop's thread, and it is read
  // only after drain.
  for (int i = 0; i < 100; ++i) loop.post([&] { ++count; });
  loop.drain();
  EXPECT_EQ(count, 100);
}

}  // namespace
}  // namespace tovarindle::support
