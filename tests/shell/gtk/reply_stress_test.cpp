#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "shell/gtk/shell_fixture.hpp"

using namespace tovarindle;
using namespace tovarindle::testing_desktop;
using shell::GrantEntry;

namespace {

// Answers handed to background threads, like the runtime's pool: each sleeps a little,
// then answers (or drops the reply unanswered).
class Pool {
 public:
  ~Pool() { join(); }
  void later(shell::Reply reply, Json args, int delay_ms, bool drop) {
    std::lock_guard lock(m_);
    threads_.emplace_back([reply = std::move(reply), args = std::move(args), delay_ms, drop]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      if (!drop) reply.resolve(Json{{"late", args}});
    });
  }
  void join() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(m_);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }

 private:
  std::mutex m_;
  std::vector<std::thread> threads_;
};

int rounds_from_env(int fallback) {
  const char* v = std::getenv("TOVARINDLE_REPLY_STRESS_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

}  // namespace

// Many concurrent calls answered inline and from other threads, some after the page reloaded
// and some after the view's script context sat idle: every call still ends and the UI
// process survives. TOVARINDLE_REPLY_STRESS_ROUNDS runs it longer.
TEST_F(ShellTest, RepliesSurviveBurstsReloadsAndIdleContexts) {
  TV_REQUIRE_DISPLAY();
  std::map<std::string, std::vector<GrantEntry>, std::less<>> table;
  for (const char* c : {"inline", "pool", "slow", "linger", "drop", "close_me"}) {
    table[c].push_back(GrantEntry{"main", std::nullopt});
    table[c].push_back(GrantEntry{"reminder", std::nullopt});
  }
  context.grants = shell::GrantTable(std::move(table));
  Pool pool;
  std::atomic<int> seen{0};
  options.command_handler = [&](const shell::Call& call, shell::Reply reply) {
    ++seen;
    const int n = call.args.value("n", 0);
    if (call.name == "inline") return reply.resolve(Json{{"n", n}}), true;
    if (call.name == "pool") return pool.later(std::move(reply), call.args, n % 7, false), true;
    if (call.name == "slow") return pool.later(std::move(reply), call.args, 150 + n % 50, false), true;
    // Outlives the engine's idle hold on its script context.
    if (call.name == "linger") return pool.later(std::move(reply), call.args, 1100 + n % 400, false), true;
    // Closes the asking window before answering, inside the message's own dispatch.
    if (call.name == "close_me") {
      if (auto w = app->find_window(call.window_label)) w->destroy();
      return reply.resolve(nullptr), true;
    }
    if (call.name == "drop") return pool.later(std::move(reply), call.args, n % 5, true), true;
    return false;
  };
  start_shell();
  auto main = window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(wait_ready(*main));

  // One burst: calls that settle now are checked; "slow" ones are left in flight.
  const char* burst = R"(
    const b = window.__TOVARINDLE_BRIDGE__;
    const kinds = ['inline', 'pool', 'drop', 'inline', 'pool'];
    const calls = [];
    for (let i = 0; i < 120; ++i) {
      const kind = kinds[i % kinds.length];
      calls.push(b.invoke(kind, {n: i, pad: 'x'.repeat(i % 7 === 0 ? 100000 : i * 13)}).then(v => [kind, i, 'ok', v], e => [kind, i, 'err', e]));
      if (i % 10 === 0) b.invoke('slow', {n: i}).catch(() => {});
      if (i % 40 === 0) b.invoke('linger', {n: i}).catch(() => {});
    }
    const out = await Promise.all(calls);
    let bad = [];
    for (const [kind, i, how, v] of out) {
      const good = kind === 'inline' ? how === 'ok' && v.n === i
                 : kind === 'pool' ? how === 'ok' && v.late.n === i
                 : how === 'err';
      if (!good) bad.push([kind, i, how, v]);
    }
    return {settled: out.length, bad: bad.slice(0, 3)};)";

  const int rounds = rounds_from_env(3);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Json r = run_js(main->view(), burst);
    ASSERT_EQ(r.value("settled", 0), 120) << r;
    EXPECT_EQ(r["bad"], Json::array()) << r;
    // Reload with "slow" answers still in flight, so they arrive for a page that is gone.
    webkit_web_view_reload(main->view());
    ASSERT_TRUE(wait_ready(*main));
    // Idle long enough for the engine to let go of its script context between bursts.
    spin_until([] { return false; }, std::chrono::milliseconds(round % 2 ? 1300 : 300));
  }
  // Answers that arrive after the panel that asked has been closed.
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("panel round " + std::to_string(round));
    auto& panel = make_panel();
    ASSERT_TRUE(wait_ready(panel));
    run_js(panel.view(), R"(
      const b = window.__TOVARINDLE_BRIDGE__;
      for (let i = 0; i < 60; ++i) b.invoke(['pool', 'slow', 'linger', 'drop', 'inline'][i % 5], {n: i}).catch(() => {});
      return null;)");
    spin_until([] { return false; }, std::chrono::milliseconds(round % 3 * 5));
    if (round % 2) {
      run_js(panel.view(), "window.__TOVARINDLE_BRIDGE__.invoke('close_me', {}).catch(() => {}); return null;");
      ASSERT_TRUE(spin_until([&] { return !window("reminder"); }));
    } else {
      panel.destroy();
    }
    spin_until([] { return false; }, std::chrono::milliseconds(round % 2 ? 1600 : 200));
  }
  pool.join();
  for (int i = 0; i < 20; ++i) drain();
  EXPECT_GT(seen.load(), rounds * 120);
  EXPECT_EQ(run_js(main->view(), "return 1;"), 1) << "the page stopped answering";
}

// Closing the shell with calls still in flight: answers that come during and after the close
// are dropped without touching the gone views.
TEST_F(ShellTest, RepliesInFlightAtCloseAreDropped) {
  TV_REQUIRE_DISPLAY();
  std::map<std::string, std::vector<GrantEntry>, std::less<>> table;
  table["pool"].push_back(GrantEntry{"main", std::nullopt});
  context.grants = shell::GrantTable(std::move(table));
  Pool pool;
  options.command_handler = [&](const shell::Call& call, shell::Reply reply) {
    pool.later(std::move(reply), call.args, call.args.value("n", 0) % 40, false);
    return true;
  };
  start_shell();
  auto main = window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(wait_ready(*main));
  run_js(main->view(), R"(
    const b = window.__TOVARINDLE_BRIDGE__;
    for (let i = 0; i < 200; ++i) b.invoke('pool', {n: i}).catch(() => {});
    return null;)");
  spin_until([] { return false; }, std::chrono::milliseconds(10));
  app->close();
  app.reset();
  pool.join();
  for (int i = 0; i < 20; ++i) drain();
}
