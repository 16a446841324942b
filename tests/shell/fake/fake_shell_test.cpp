/*
 * Exercises FakeShell both through the calls an application makes and through its test controls:
 * injected failures, recorded emits, scripted update checks and simulated clicks. The test bodies
 * run off the shell's main thread; command, window and tray handlers run on it, and on_main
 * carries a call across and brings its result back. A page call passes the grant check first, then
 * the handler, and comes back as an Answer that text_of flattens for comparison. The owner
 * returned by create ends the shell when it is destroyed, which the last test relies on.
 */
#include "shell/fake/fake_shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace tovarindle::shell::fake {
namespace {

// Declares main alone; a test that needs reminder names it in the create options or creates the
// panel itself. not_handled is granted but the command handler declines it, which separates "not
// found" from "not allowed by ACL".
AppContext two_window_context() {
  AppContext context;
  context.windows.push_back({.label = "main", .page = "index.html", .title = "T", .inner_size = {440, 680}});
  context.grants = GrantTable({
      {"save_settings", {{"main", std::nullopt}}},
      {"respond_to_reminder", {{"reminder", std::nullopt}}},
      {"not_handled", {{"main", std::nullopt}}},
      {std::string(kEventEmitCommand), {{"reminder", std::nullopt}, {"main", std::nullopt}}},
      {std::string(kOpenUrlCommand), {{"main", UrlScope{{"https://example.test/support"}}}}},
  });
  return context;
}

// Turns each kind of answer into one comparable string. A resolved value is dumped as JSON, so a
// resolved text keeps its quotes ("main" gives "\"main\"") and an empty success reads null. A
// coded rejection becomes "code: message".
std::string text_of(const Answer& answer) {
  if (auto* t = std::get_if<RejectedText>(&answer)) return t->text;
  if (auto* r = std::get_if<Rejected>(&answer)) return r->code + ": " + r->message;
  return std::get<Resolved>(answer).value.dump();
}

TEST(FakeShell, RecordsEmitsPerWindowAndFailsWhereTold) {
  auto shell = FakeShell::create(two_window_context(), {.windows = {"reminder"}});
  ASSERT_TRUE(shell->emit_to("main", "dashboard-changed", Json{{"n", 1}}));
  ASSERT_TRUE(shell->emit_all("character-library-changed", nullptr));
  // emit_all adds to each window's own record after what is already there, so main lists two
  // events and reminder one. The broadcast flag is what later tells such an entry from a direct
  // emit.
  EXPECT_EQ(shell->emitted_events("main"), (std::vector<std::string>{"dashboard-changed", "character-library-changed"}));
  EXPECT_EQ(shell->emitted_events("reminder"), (std::vector<std::string>{"character-library-changed"}));
  EXPECT_EQ(shell->emitted("main").front().payload, (Json{{"n", 1}}));
  EXPECT_TRUE(shell->emitted("main").back().broadcast);

  EXPECT_FALSE(shell->emit_to("nowhere", "x", nullptr));

  // Label and name must both match for the failure to strike, so another event to main and the
  // same event to reminder still succeed. The failure stays in force after its first hit: the
  // later emit_all fails because main is among its targets.
  shell->inject_failure(FakeOp::EmitTo, "webview gone", {.label = "main", .name = "update-available"});
  auto failed = shell->emit_to("main", "update-available", nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "webview gone");
  EXPECT_TRUE(shell->emit_to("main", "dashboard-changed", nullptr));
  EXPECT_TRUE(shell->emit_to("reminder", "update-available", nullptr));
  EXPECT_FALSE(shell->emit_all("update-available", nullptr));
}

TEST(FakeShell, WaitsForEmitsFromTheRuntime) {
  auto shell = FakeShell::create(two_window_context());
  // With nothing emitted the wait gives up after 20 ms and returns false instead of blocking.
  EXPECT_FALSE(shell->wait_for_emit("main", "dashboard-changed", 1, std::chrono::milliseconds(20)));
  // The raw pointer gives the task no share in the shell's ownership. The pause lets the wait
  // below normally begin before the emits, and asking for two means the first alone must not
  // satisfy it.
  shell->runtime().spawn([app = shell.get().get()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)app->emit_to("main", "dashboard-changed", nullptr);
    (void)app->emit_to("main", "dashboard-changed", nullptr);
  });
  EXPECT_TRUE(shell->wait_for_emit("main", "dashboard-changed", 2));
}

TEST(FakeShell, InvokeChecksGrantsBeforeTheHandlerAndRunsItOnTheMainThread) {
  auto shell = FakeShell::create(two_window_context(), {.windows = {"reminder"}});
  std::atomic<int> entered{0};
  // Returning false declines the call, and invoke then reports the command as not found. Returning
  // true promises an answer through reply, now or later. The capture is a raw pointer because the
  // shell keeps this handler, and a shared handle in it would keep the shell alive.
  shell->set_command_handler([&, app = shell.get().get()](const Call& call, Reply reply) {
    if (call.name == "not_handled") return false;
    // Counted after the declined name, so the count stands for calls taken. It is still 2 after
    // the refusals below, which shows that the grant check stopped them before the handler.
    ++entered;
    EXPECT_TRUE(app->is_main_thread());
    if (call.name == "save_settings") {
      // Answer later from another thread, as async commands do.
      app->runtime().spawn([reply, label = call.window_label] { reply.resolve(Json(label)); });
    } else {
      reply.reject("no_active_reminder", "none");
    }
    return true;
  });

  // The answer comes from a runtime thread after the handler has returned, so invoke has to wait
  // for the reply and not just for the handler.
  EXPECT_EQ(text_of(shell->invoke("main", "save_settings")), "\"main\"");
  EXPECT_EQ(text_of(shell->invoke("reminder", "respond_to_reminder")), "no_active_reminder: none");
  EXPECT_EQ(entered.load(), 2);

  EXPECT_EQ(text_of(shell->invoke("reminder", "save_settings")), "Command save_settings not allowed by ACL");
  EXPECT_EQ(text_of(shell->invoke("main", "unknown")), "Command unknown not allowed by ACL");
  EXPECT_EQ(text_of(shell->invoke("main", "save_settings", {}, PageOrigin::Other)),
            "Command save_settings not allowed by ACL");
  EXPECT_EQ(text_of(shell->invoke("main", "not_handled")), "Command not_handled not found");
  EXPECT_EQ(entered.load(), 2);
  // From the main thread itself the handler runs inline.
  EXPECT_EQ(shell->on_main([&] { return text_of(shell->invoke("reminder", "respond_to_reminder")); }),
            "no_active_reminder: none");
}

TEST(FakeShell, PageEmitsReachOnlyTheSendingWindowsListenersAndAreChecked) {
  auto shell = FakeShell::create(two_window_context(), {.windows = {"reminder"}});
  std::vector<PageEvent> seen;
  std::mutex mutex;
  auto record = [&](const PageEvent& e) {
    std::lock_guard lock(mutex);
    seen.push_back(e);
  };
  shell->listen("reminder", "reminder-panel-hidden", record);
  ListenerId main_listener = shell->listen("main", "application-warning", record);

  Json hidden = {{"event", "reminder-panel-hidden"}, {"payload", {{"reminderId", "abc"}}}};
  EXPECT_EQ(text_of(shell->invoke("reminder", "plugin:event|emit", hidden)), "null");
  // The same message succeeds from reminder and is refused from main, because the hidden report is
  // tied to the window that sends it.
  EXPECT_NE(text_of(shell->invoke("main", "plugin:event|emit", hidden)), "null");
  Json warning = {{"event", "application-warning"}, {"payload", "careful"}};
  EXPECT_EQ(text_of(shell->invoke("reminder", "plugin:event|emit", warning)), "null");  // no listener on reminder
  EXPECT_EQ(text_of(shell->invoke("main", "plugin:event|emit", warning)), "null");

  // Four emits leave two records: one was refused, and one was accepted from a window where nobody
  // listens, which is still a success for the page.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].source_label, "reminder");
  EXPECT_EQ(seen[0].payload, (Json{{"reminderId", "abc"}}));
  EXPECT_EQ(seen[1].source_label, "main");
  EXPECT_EQ(seen[1].payload, "careful");

  shell->unlisten(main_listener);
  // The return value counts the listeners reached, so zero shows that unlisten removed the one on
  // main.
  EXPECT_EQ(shell->deliver_page_event("main", "application-warning", "x"), 0u);
}

TEST(FakeShell, OpenUrlFollowsTheScopeAndTheOpener) {
  auto shell = FakeShell::create(two_window_context());
  EXPECT_EQ(text_of(shell->invoke("main", "plugin:opener|open_url", {{"url", "https://example.test/support"}})),
            "null");
  EXPECT_EQ(text_of(shell->invoke("main", "plugin:opener|open_url", {{"url", "https://evil.test/"}})),
            "Not allowed to open url https://evil.test/");
  shell->inject_failure(FakeOp::OpenUrl, "no browser");
  EXPECT_EQ(text_of(shell->invoke("main", "plugin:opener|open_url", {{"url", "https://example.test/support"}})),
            "no browser");
  // Of three attempts one is recorded: the address outside the scope never got to the opener, and
  // the injected failure left no entry.
  EXPECT_EQ(shell->opened_urls(), std::vector<std::string>{"https://example.test/support"});
}

TEST(FakeShell, WindowsCloseUnlessPreventedAndPanelCallsNeedTheMainThread) {
  auto shell = FakeShell::create(two_window_context());
  shell->set_window_event_handler([](AppHandle app, WindowEvent& event) {
    EXPECT_TRUE(app->is_main_thread());
    if (event.label == "main") event.prevent_close();
  });
  // True means the window stays, because the handler prevented the close. For reminder, which the
  // handler lets go, the same call returns false and the window is gone.
  EXPECT_TRUE(shell->close_request("main"));
  EXPECT_NE(shell->get_window("main"), nullptr);

  // Off the main thread the call returns an error and creates nothing, so the label is still free
  // for the creation through on_main below.
  auto off_main = shell->create_panel(PanelSpec{});
  ASSERT_FALSE(off_main);
  EXPECT_EQ(off_main.error(), "create_panel must run on the main thread");

  auto panel = shell->on_main([&] { return shell->create_panel(PanelSpec{}); });
  ASSERT_TRUE(panel);
  EXPECT_FALSE((*panel)->is_visible());
  EXPECT_FALSE((*panel)->set_frame({1, 2, 3, 4}));  // not on the main thread
  // Showing the panel makes it visible but must not give it the focus, which the check on the
  // reminder window confirms.
  EXPECT_TRUE(shell->on_main([&] { return (*panel)->show_without_activation(); }));
  EXPECT_TRUE((*panel)->is_visible());
  EXPECT_FALSE(shell->window("reminder")->is_focused());
  EXPECT_FALSE(shell->on_main([&] { return shell->create_panel(PanelSpec{}); }));  // label taken

  EXPECT_FALSE(shell->close_request("reminder"));
  EXPECT_EQ(shell->get_window("reminder"), nullptr);

  shell->inject_failure(FakeOp::WindowShow, "cannot show", {.label = "main"});
  // A failed show leaves the window hidden, so the fake's state agrees with the result it
  // returned.
  EXPECT_FALSE(shell->get_window("main")->show());
  EXPECT_FALSE(shell->get_window("main")->is_visible());
}

TEST(FakeShell, TrayIsBuiltStepByStepAndDeliversEventsOnTheMainThread) {
  auto shell = FakeShell::create();
  Tray& tray = shell->tray();
  auto count = tray.create_item("count", "0 snacks today", false);
  auto separator = tray.create_separator();
  auto quit = tray.create_item("quit", "Quit", true);
  ASSERT_TRUE(count && separator && quit);
  auto menu = tray.create_menu({{*count}, *separator, {*quit}});
  ASSERT_TRUE(menu);
  std::vector<std::string> clicks;
  std::atomic<bool> on_main{false};
  auto handle = tray.create_tray_icon({.id = "tovarindle-tray",
                                       .menu = *menu,
                                       .on_menu = [&](const std::string& id) {
                                         // The click is delivered before tray_menu_click returns,
                                         // which is why the test can read clicks right afterwards
                                         // without a lock.
                                         on_main = shell->is_main_thread();
                                         clicks.push_back(id);
                                       }});
  ASSERT_TRUE(handle);
  // The item is changed after the menu was built, and the menu shows the new text, so both refer
  // to the same item.
  ASSERT_TRUE((*count)->set_text("1 snack today"));
  EXPECT_EQ(shell->tray_menu_texts(), (std::vector<std::string>{"count=1 snack today", "-", "quit=Quit"}));
  shell->tray_menu_click("quit");
  EXPECT_EQ(clicks, std::vector<std::string>{"quit"});
  EXPECT_TRUE(on_main.load());

  shell->inject_failure(FakeOp::TrayCreateItem, "no menus", {.name = "status"});
  EXPECT_FALSE(tray.create_item("status", "x", false));
  EXPECT_TRUE(tray.create_item("open", "Open", true));
  shell->inject_failure(FakeOp::TraySetText, "gone");
  EXPECT_FALSE((*count)->set_text("2 snacks today"));
  // The failed change leaves the earlier text in place.
  EXPECT_EQ((*count)->text(), "1 snack today");

  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13,
                                         'I',  'H', 'D', 'R', 0,    0,    0,    44,   0, 0, 0, 44};
  // Twenty-four bytes hold no complete picture, yet the width is reported, so this decode does not
  // depend on pixel data. Three bytes are refused.
  auto icon = tray.decode_icon(png);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 44);
  EXPECT_FALSE(tray.decode_icon({1, 2, 3}));
}

TEST(FakeShell, ServicesFollowTheirScriptsAndFailures) {
  auto shell = FakeShell::create();
  ASSERT_TRUE(shell->launch_at_login().enable());
  EXPECT_EQ(shell->launch_at_login().is_enabled(), true);
  shell->inject_failure(FakeOp::LaunchAtLoginDisable, "read-only");
  EXPECT_FALSE(shell->launch_at_login().disable());
  // The failed disable leaves the setting on.
  EXPECT_TRUE(shell->launch_at_login_enabled());

  auto release = std::make_shared<FakeRelease>(ReleaseInfo{"0.2.0", "notes", std::nullopt});
  // Scripted results are used up in order: first the release, then the error. Once none are left,
  // a check succeeds with a null release, which stands for no update. Failed and empty checks
  // count as well, giving 3.
  shell->script_update_check(release);
  shell->script_update_check(tl::unexpected<std::string>("feed down"));
  auto first = shell->updater().check();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->info().version, "0.2.0");
  EXPECT_EQ(shell->updater().check().error(), "feed down");
  auto none = shell->updater().check();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(shell->update_checks(), 3);

  release->hold();
  // std::launch::async is needed: a deferred task would not start until get(), and wait_for would
  // report deferred instead of timeout. The timeout shows that hold() keeps the install blocked
  // until release().
  auto installing = std::async(std::launch::async, [&] { return release->download_and_install(); });
  EXPECT_EQ(installing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release->release();
  EXPECT_TRUE(installing.get());
  EXPECT_EQ(release->installs(), 1);

  // Only records the status; the process goes on, so the restart request can follow and becomes
  // the last journal entry.
  shell->exit(0);
  shell->request_restart();
  EXPECT_EQ(shell->exit_status(), 0);
  EXPECT_EQ(shell->restart_requests(), 1);
  EXPECT_EQ(shell->journal().back(), "request_restart");
}

TEST(FakeShell, StartRunsSetupOnTheMainThreadAndShutdownBreaksHandleCycles) {
  struct HoldsApp {
    AppHandle app;
  };
  auto shell = FakeShell::create(two_window_context());
  ShellOptions options;
  options.setup = [](AppHandle app) -> Status {
    if (!app->is_main_thread()) return fail("off main");
    // The shell's registry now holds a handle to the shell itself, and the listener below captures
    // another, so reference counting alone would never free it.
    app->state().manage(std::make_shared<HoldsApp>(HoldsApp{app}));
    app->listen("main", "x", [app](const PageEvent&) {});
    return {};
  };
  ASSERT_TRUE(shell->start(std::move(options)));
  EXPECT_TRUE(shell->state().contains<HoldsApp>());
  std::weak_ptr<FakeShell> weak = shell.get();
  { FakeShellOwner gone = std::move(shell); }
  // Expires only if destroying the owner dropped both the managed value and the listener; either
  // one left behind would hold the last reference.
  EXPECT_TRUE(weak.expired());  // the leak checker would also report the cycle
}

}  // namespace
}  // namespace tovarindle::shell::fake
