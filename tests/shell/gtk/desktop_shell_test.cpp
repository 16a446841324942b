/*
 * Drives the desktop shell end to end through real WebKit views on a GTK display, and skips each
 * test where there is none. A test first fills the fixture's assets, grants and options, then
 * starts the shell, waits until its pages are ready, and works from both sides: script run inside
 * a page, and calls on the native app object. Answers and events travel through the main loop, so
 * results that arrive later are awaited by spinning it. One test also counts the web processes
 * this process has started.
 */
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "shell/gtk/shell_fixture.hpp"
#include "support/digest.hpp"
#include "support/encoding.hpp"

using namespace tovarindle;
using namespace tovarindle::testing_desktop;
using shell::GrantEntry;

namespace {

// Builds the table keyed by command, with one entry for each window label allowed to call it. Rows
// that repeat a command add to its entry, and a command listed with no windows gets none at all.
shell::GrantTable grants_for(std::initializer_list<std::pair<const char*, std::vector<std::string>>> rows) {
  std::map<std::string, std::vector<GrantEntry>, std::less<>> table;
  for (const auto& [command, windows] : rows)
    for (const auto& w : windows) table[command].push_back(GrantEntry{w, std::nullopt});
  return shell::GrantTable(std::move(table));
}

// Gives a script's source expression for a content security policy. The single quotes belong to
// the syntax, and the digest covers the exact bytes between the script tags, so one added space or
// newline would give another hash.
std::string csp_hash(const std::string& script) {
  auto digest = support::sha256(script);
  return "'sha256-" + support::base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size())) + "'";
}

}  // namespace

TEST_F(ShellTest, PagesAreServedUnderTheirPolicy) {
  TV_REQUIRE_DISPLAY();
  const std::string hashed = "window.hashedRan = true;";
  const std::string png1x1 =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
  // Both scripts are inline and differ in one respect: the first one's hash is handed to the
  // page's policy. Its text comes from the same constant as the hash, so the two cannot drift
  // apart.
  assets->files["/index.html"] = page("<script>" + hashed + "</script><script>window.unhashedRan = true;</script>"
                                      "<img id=\"dot\" src=\"data:image/png;base64," + png1x1 + "\">",
                                      " " + csp_hash(hashed));
  start_shell();
  auto main = window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(wait_ready(*main));

  EXPECT_EQ(run_js(main->view(), "return window.hashedRan === true;"), true);
  // Comparing with true inside the page yields a plain false when the variable was not set,
  // instead of undefined.
  EXPECT_EQ(run_js(main->view(), "return window.unhashedRan === true;"), false) << "an unhashed inline script ran";
  // An image that failed to load also counts as complete, but its naturalWidth is 0. The 1
  // expected here is the width of the decoded picture.
  EXPECT_TRUE(spin_until([&] {
    return run_js(main->view(), "const i = document.getElementById('dot'); return i.complete && i.naturalWidth;") == 1;
  })) << "the data: image did not show";

  // Every fetch off the page is refused: another host of our scheme, loopback, the web.
  for (const char* url : {"app://otherhost/ready.js", "http://127.0.0.1:9/", "https://example.com/"}) {
    // A blocked fetch rejects its promise, so the catch turns that into a string that can be
    // compared like any other result.
    auto r = run_js(main->view(), std::string("try { await fetch('") + url + "'); return 'loaded'; } catch (e) { return 'refused'; }");
    EXPECT_EQ(r, "refused") << url;
  }
  // Navigation never leaves our origin; our own pages still load.
  run_js(main->view(), "location.href = 'https://example.com/'; return null;");
  run_js(main->view(), "location.href = 'file:///etc/passwd'; return null;");
  for (int i = 0; i < 20; ++i) drain();
  EXPECT_EQ(std::string(webkit_web_view_get_uri(main->view())), "app://localhost/index.html");
}

TEST_F(ShellTest, CommandsRoundTripWithGrantsCheckedByWindow) {
  TV_REQUIRE_DISPLAY();
  // The handler below knows nothing of "unhandled", which is granted all the same: its refusal
  // comes from the handler. "no_such_command" has no row, so it is refused for want of a grant.
  context.grants = grants_for({{"echo", {"main"}},
                               {"both", {"main", "reminder"}},
                               {"fails", {"main"}},
                               {"later", {"main"}},
                               {"unhandled", {"main"}}});
  std::mutex m;
  std::vector<std::string> callers;
  std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<bool> ran_on_main{true};
  // Returning true means the handler has taken the call and answers it through the reply, now or
  // later; false leaves the shell to report the command as not found. The comma expressions answer
  // first and then yield true.
  options.command_handler = [&](const shell::Call& call, shell::Reply reply) {
    if (std::this_thread::get_id() != main_thread) ran_on_main = false;
    {
      std::lock_guard lock(m);
      callers.push_back(call.window_label + ":" + call.name);
    }
    if (call.name == "echo" || call.name == "both") return reply.resolve(call.args), true;
    if (call.name == "fails") return reply.reject("storage", "failed to save: disk full"), true;
    if (call.name == "later") {
      // Answered from another thread after the handler returned.
      std::thread([reply, args = call.args] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reply.resolve(Json{{"late", args}});
      }).detach();
      return true;
    }
    return false;
  };
  start_shell();
  auto main = window("main");
  auto& panel = make_panel();
  ASSERT_TRUE(wait_ready(*main));
  ASSERT_TRUE(wait_ready(panel));

  struct Case {
    shell::gtk::WebWindow* from;
    const char* command;
    const char* args;
    Json expected;
  };
  const std::vector<Case> cases = {
      {main.get(), "echo", "{text: 'q\"\\u2028</script>', n: 1, nested: {a: [1, null]}}",
       Json{{"ok", {{"text", "q\"\u2028</script>"}, {"n", 1}, {"nested", {{"a", {1, nullptr}}}}}}}},
      {main.get(), "both", "{}", Json{{"ok", Json::object()}}},
      {&panel, "both", "{x: true}", Json{{"ok", {{"x", true}}}}},
      {main.get(), "fails", "{}", Json{{"err", {{"code", "storage"}, {"message", "failed to save: disk full"}}}}},
      {main.get(), "later", "{v: 2}", Json{{"ok", {{"late", {{"v", 2}}}}}}},
      {&panel, "echo", "{}", Json{{"err", "Command echo not allowed by ACL"}}},
      {main.get(), "no_such_command", "{}", Json{{"err", "Command no_such_command not allowed by ACL"}}},
      {main.get(), "unhandled", "{}", Json{{"err", "Command unhandled not found"}}},
      // Values JSON cannot carry are dropped by the bridge instead of hanging the call.
      {main.get(), "echo", "{f: () => 1, s: Symbol('x'), keep: 1}", Json{{"ok", {{"keep", 1}}}}},
      {main.get(), "plugin:event|emit", "{event: 'application-warning', payload: 'x'}",
       Json{{"err", "Command plugin:event|emit not allowed by ACL"}}},
  };
  // Each call is awaited before the next one starts, so the list of callers is complete once the
  // loop ends.
  for (const auto& c : cases) EXPECT_EQ(invoke(*c.from, c.command, c.args), c.expected) << c.command << " " << c.args;

  // The sender is the view that posted, whatever the page claims.
  std::lock_guard lock(m);
  // The two checks work as a pair: the panel's granted call arrived under its own label, and its
  // refused one stopped before the handler.
  EXPECT_NE(std::find(callers.begin(), callers.end(), "reminder:both"), callers.end());
  EXPECT_EQ(std::find(callers.begin(), callers.end(), "reminder:echo"), callers.end()) << "handler ran without a grant";
  EXPECT_TRUE(ran_on_main.load());
}

// Raw texts a hostile script posts on the channel, and a handler that throws: each call is
// answered with a refusal, and the shell keeps answering afterwards.
TEST_F(ShellTest, HostileMessagesAndAThrowingHandlerAreAnsweredAndTheShellGoesOn) {
  TV_REQUIRE_DISPLAY();
  // Every command posted below is granted to the window that posts it, so the refusal can only
  // come from reading the message.
  context.grants = grants_for({{"echo", {"main"}},
                               {"get_dashboard_snapshot", {"main"}},
                               {"save_settings", {"main"}},
                               {"throws", {"main"}},
                               {"plugin:event|emit", {"reminder"}}});
  std::atomic<int> handled{0};
  options.command_handler = [&](const shell::Call& call, shell::Reply reply) {
    // Counted before the throw, so that a call which fails inside the handler still shows up as
    // having reached it.
    ++handled;
    if (call.name == "throws") throw std::runtime_error("a fault inside a command");
    return reply.resolve(call.args), true;
  };
  start_shell();
  auto main = window("main");
  auto& panel = make_panel();
  ASSERT_TRUE(wait_ready(*main));
  ASSERT_TRUE(wait_ready(panel));

  // This is the raw reply on the channel, with a false "ok" and an "error" text. The bridge's
  // invoke reports failures under "err" instead, as the later checks expect.
  const Json not_json = Json{{"ok", false}, {"error", "invalid command message: the message is not valid JSON"}};
  struct Case {
    shell::gtk::WebWindow* from;
    std::string text;
  };
  // These texts follow JSON's grammar, but their numbers do not fit a double, whose largest value
  // is about 1.8e308. The 400 nines overflow in the same way without an exponent.
  const std::vector<Case> cases = {
      {main.get(), R"({"command":"get_dashboard_snapshot","args":{"a":1e999}})"},
      {main.get(), R"({"command":"get_dashboard_snapshot","args":{"a":-1e999}})"},
      {main.get(), R"({"command":"echo","args":{"a":[1,1e400]}})"},
      {main.get(), R"({"command":"save_settings","args":{"settings":{"startMinutes":1e999}}})"},
      {main.get(), R"({"command":"echo","args":{"n":)" + std::string(400, '9') + "}}"},
      {&panel, R"({"command":"plugin:event|emit","args":{"event":"application-warning","payload":[1e999]}})"},
  };
  for (const auto& c : cases) {
    // Posts straight to the message handler, past the bridge, which would encode the arguments
    // itself: JSON.stringify turns an overflowed number into null. Dumping the text as a JSON
    // string makes it a quoted literal, so the page posts it unchanged.
    const Json reply = run_js(c.from->view(), "const r = await window.webkit.messageHandlers.tovarindle.postMessage(" +
                                                  Json(c.text).dump() + "); return JSON.parse(r);");
    EXPECT_EQ(reply, not_json) << c.text;
  }
  // Checked before the calls below, which do reach the handler and raise the count.
  EXPECT_EQ(handled.load(), 0) << "no hostile message reaches a handler";

  // The page gets a general refusal; the exception's own text does not appear in it.
  EXPECT_EQ(invoke(*main, "throws"), (Json{{"err", "the command could not be handled"}}));
  EXPECT_EQ(invoke(*main, "echo", "{n: 1}"), (Json{{"ok", {{"n", 1}}}})) << "the shell still answers";
}

TEST_F(ShellTest, EventsReachRegisteredCallbacksUntilRemovedOrReloaded) {
  TV_REQUIRE_DISPLAY();
  context.grants = grants_for({{"plugin:event|listen", {"main", "reminder"}},
                               {"plugin:event|unlisten", {"main", "reminder"}},
                               {"plugin:event|emit", {"reminder"}}});
  start_shell();
  auto main = window("main");
  auto& panel = make_panel();
  ASSERT_TRUE(wait_ready(*main));
  ASSERT_TRUE(wait_ready(panel));

  // Leaves its state on the page's window object for later scripts: the events received and the
  // listener's id. The callback is registered first because listen takes its id as the handler.
  // Running this again empties the list and adds another native listener.
  const char* subscribe = R"(
    window.got = [];
    const b = window.__TOVARINDLE_BRIDGE__;
    const cb = b.registerCallback(r => window.got.push([r.event, r.payload]));
    const r = await b.invoke('plugin:event|listen', {event: 'tick', target: {kind: 'Any'}, handler: cb});
    window.tickId = r;
    return r;)";
  auto id = run_js(main->view(), subscribe);
  ASSERT_TRUE(id.is_number()) << id;
  EXPECT_EQ(app->page_listeners().count("main"), 1u);

  // The line separator, the quote and the closing script tag would each upset a payload pasted
  // carelessly into script, so they must arrive as they were sent.
  ASSERT_TRUE(app->emit_to("main", "tick", Json{{"n", 1}, {"s", "a\u2028b\"</script>"}}));
  ASSERT_TRUE(app->emit_to("main", "other", 5));
  ASSERT_TRUE(app->emit_to("reminder", "tick", 9));  // nobody listens there
  ASSERT_TRUE(spin_until([&] { return run_js(main->view(), "return window.got.length;") == 1; }));
  EXPECT_EQ(run_js(main->view(), "return window.got;"), Json::parse(R"([["tick",{"n":1,"s":"a\u2028b\"</script>"}]])"));

  // Removed on the page side: silent at once, even before unlisten reaches native.
  run_js(main->view(), "window.__TOVARINDLE_BRIDGE__.removeListener('tick', window.tickId); return null;");
  // Sending still succeeds, since the window exists and the native record remains; it is the page
  // that drops the event.
  ASSERT_TRUE(app->emit_to("main", "tick", 2));
  for (int i = 0; i < 20; ++i) drain();
  EXPECT_EQ(run_js(main->view(), "return window.got.length;"), 1);
  // A label with no window gives false, unlike the panel above, which exists but has no listener.
  EXPECT_FALSE(app->emit_to("nowhere", "tick", 1));

  // An unregistered callback is gone from the bridge: its listener's records are dropped.
  run_js(main->view(), R"(
    const b = window.__TOVARINDLE_BRIDGE__;
    const cb = b.registerCallback(r => window.got.push([r.event, r.payload]));
    window.tockId = await b.invoke('plugin:event|listen', {event: 'tock', target: {kind: 'Any'}, handler: cb});
    b.unregisterCallback(cb);
    b.unregisterCallback(999999);
    return null;)");
  // Native still holds this listener, so the event is sent to a callback the bridge has already
  // let go.
  ASSERT_TRUE(app->emit_to("main", "tock", 3));
  for (int i = 0; i < 20; ++i) drain();
  EXPECT_EQ(run_js(main->view(), "return window.got.length;"), 1);
  run_js(main->view(), R"(
    return await window.__TOVARINDLE_BRIDGE__.invoke('plugin:event|unlisten', {event: 'tock', eventId: window.tockId});)");

  // A reload forgets the page's listeners.
  run_js(main->view(), subscribe);
  // The first tick listener was removed on the page side alone and still counts here, tock was
  // unlistened, and running the script again added one: 1 + 1 - 1 + 1 = 2.
  EXPECT_EQ(app->page_listeners().count("main"), 2u);
  webkit_web_view_reload(main->view());
  ASSERT_TRUE(spin_until([&] { return app->page_listeners().count("main") == 0; }));
  ASSERT_TRUE(wait_ready(*main));

  // Page emits: only the allowed events, reaching native listeners of the sending window.
  std::mutex m;
  std::vector<shell::PageEvent> seen;
  // Both windows listen for the same event name, so a delivery that ignored the sender would reach
  // the second listener and fail the test.
  app->listen("reminder", "reminder-panel-hidden", [&](const shell::PageEvent& e) {
    std::lock_guard lock(m);
    seen.push_back(e);
  });
  app->listen("main", "reminder-panel-hidden", [&](const shell::PageEvent&) { ADD_FAILURE() << "wrong window"; });
  const Json emitted = invoke(panel, "plugin:event|emit", "{event: 'reminder-panel-hidden', payload: {reminderId: 'r1'}}");
  EXPECT_EQ(emitted, (Json{{"ok", nullptr}}));
  // A grant for emit is not enough: this event name is refused, and so is the object sent as a
  // warning's payload below.
  auto forged = invoke(panel, "plugin:event|emit", "{event: 'dashboard-changed', payload: {}}");
  EXPECT_TRUE(forged.contains("err") && forged["err"].is_string()) << forged;
  auto bad_warning = invoke(panel, "plugin:event|emit", "{event: 'application-warning', payload: {a: 1}}");
  EXPECT_TRUE(bad_warning.contains("err")) << bad_warning;
  ASSERT_TRUE(spin_until([&] {
    std::lock_guard lock(m);
    return !seen.empty();
  }));
  // Taken after the wait, not before it: the wait's condition and the listener lock this same
  // mutex, which is not recursive.
  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].source_label, "reminder");
  EXPECT_EQ(seen[0].payload, (Json{{"reminderId", "r1"}}));
}

TEST_F(ShellTest, AClosedMainWindowStaysWhenTheHandlerPreventsIt) {
  TV_REQUIRE_DISPLAY();
  int requests = 0;
  options.on_window_event = [&](shell::AppHandle, shell::WindowEvent& e) {
    ++requests;
    if (e.label == "main") e.prevent_close();
  };
  start_shell();
  auto main = window("main");
  ASSERT_TRUE(main);
  main->show();
  // The delete event needs the widget's GDK window, which exists once the widget is realized;
  // waiting until it is visible guarantees that.
  ASSERT_TRUE(spin_until([&] { return main->is_visible(); }));
  GdkEvent* ev = gdk_event_new(GDK_DELETE);
  // Freeing the event releases the window it holds, so it is given a reference of its own.
  ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(main->widget())));
  // Dispatch happens inside this call, so the count can be read straight afterwards without
  // spinning the loop.
  gtk_main_do_event(ev);
  gdk_event_free(ev);
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(window("main")) << "a prevented close destroyed the window";
}

namespace {

// Web processes this test process started (the kernel keeps 15 letters of the name).
int web_processes() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // Entries that are not processes have no such file, and a process may end during the scan;
    // both are passed over.
    if (!std::getline(stat, line)) continue;
    // The name may itself hold spaces or parentheses, so it runs from the first "(" to the last
    // ")". In "71 (WebKitWebProces) S 70" the rest starts two places after the ")", giving state S
    // and parent 70.
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && line.substr(open + 1, close - open - 1).rfind("WebKitWebProces", 0) == 0) ++n;
  }
  return n;
}

}  // namespace

// Ending the process through one view takes the other view's page down too, so both must reload
// and answer again.
TEST_F(ShellTest, BothViewsShareOneWebProcessAndSurviveItsEnd) {
  TV_REQUIRE_DISPLAY();
  context.grants = grants_for({{"plugin:event|listen", {"main", "reminder"}}, {"both", {"main", "reminder"}}});
  options.command_handler = [](const shell::Call& call, shell::Reply reply) {
    // Answering with the caller's label shows whether each reloaded page is still known as its own
    // window.
    reply.resolve(call.window_label);
    return true;
  };
  start_shell();
  auto main = window("main");
  auto& panel = make_panel();
  ASSERT_TRUE(wait_ready(*main));
  ASSERT_TRUE(wait_ready(panel));
  EXPECT_EQ(web_processes(), 1);

  // This listener serves as a marker: its record vanishing tells the test that the shell has
  // noticed the process end, before it waits for the pages to be ready again.
  run_js(panel.view(), R"(
    const b = window.__TOVARINDLE_BRIDGE__;
    return await b.invoke('plugin:event|listen', {event: 'x', target: {kind: 'Any'}, handler: b.registerCallback(() => {})});)");
  EXPECT_EQ(app->page_listeners().count("reminder"), 1u);
  testing::internal::CaptureStderr();
  webkit_web_view_terminate_web_process(panel.view());
  ASSERT_TRUE(spin_until([&] { return app->page_listeners().count("reminder") == 0; }));
  // Both pages come back and answer as their own windows.
  ASSERT_TRUE(wait_ready(panel));
  ASSERT_TRUE(wait_ready(*main));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(invoke(panel, "both"), (Json{{"ok", "reminder"}}));
  EXPECT_EQ(invoke(*main, "both"), (Json{{"ok", "main"}}));
}
