/*
 * Brings up the shell over fixture pages and runs JavaScript in its windows, waiting on the test's
 * own thread. SetUp only fills in assets and context, so a test can still change them before
 * start_shell builds app from them; window and make_panel need app. wait_ready and invoke go
 * through run_js, which turns an asynchronous script result into a plain Json return.
 */
#include "shell/gtk/shell_fixture.hpp"

namespace tovarindle::testing_desktop {

Json run_js(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    std::string text;
    std::string error;
  } out;
  // The wrapper lets body use await and return. undefined becomes null because
  // JSON.stringify(undefined) gives no string; "return 1;" yields the text 1, parsed below into a
  // number.
  const std::string fn = "const v = await (async () => {" + body + "})(); return JSON.stringify(v === undefined ? null : v);";
  webkit_web_view_call_async_javascript_function(
      view, fn.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* r, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* e = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), r, &e);
        if (value) {
          gchar* s = jsc_value_to_string(value);
          o->text = s ? s : "null";
          g_free(s);
          g_object_unref(value);
        }
        if (e) {
          o->error = e->message;
          g_error_free(e);
        }
        o->done = true;
      },
      &out);
  if (!spin_until([&] { return out.done; })) return Json{{"jsTimeout", true}};
  if (!out.error.empty()) return Json{{"jsError", out.error}};
  Json parsed = Json::parse(out.text, nullptr, false);
  return parsed.is_discarded() ? Json(out.text) : parsed;
}

void ShellTest::SetUp() {
  assets->files["/ready.js"] = {"window.__ready = true;", "text/javascript; charset=utf-8", ""};
  assets->files["/index.html"] = page("<p>main</p>");
  assets->files["/reminder.html"] = page("<p>reminder</p>");
  context.package.name = "Tovarindle";
  context.package.version = "0.1.5";
  context.identifier = "org.tovarindle.desktop-test";
  context.asset_origin = "app://localhost";
  context.assets = assets;
  shell::WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Tovarindle";
  main.inner_size = {440, 680};
  main.min_inner_size = {400, 600};
  context.windows = {main};
}

void ShellTest::TearDown() {
  // app is still null when a test skipped before start_shell.
  if (app) app->close();
  app.reset();
  drain();
}

void ShellTest::start_shell() {
  shell::gtk::DesktopOptions desktop;
  desktop.single_instance = false;
  desktop.force_null_tray = true;
  auto created = shell::gtk::DesktopShell::create(context, options, {"/usr/bin/tovarindle_desktop"}, desktop);
  ASSERT_TRUE(created) << created.error();
  app = *created;
  auto st = app->start();
  ASSERT_TRUE(st) << st.error();
}

bool ShellTest::wait_ready(shell::gtk::WebWindow& w) {
  // run_js reports timeouts and script errors as objects, which never equal true, so a page still
  // loading is polled again until the limit.
  return spin_until([&] { return run_js(w.view(), "return !!window.__ready && !!window.__TOVARINDLE_BRIDGE__;") == true; },
                    std::chrono::milliseconds(15000));
}

std::shared_ptr<shell::gtk::WebWindow> ShellTest::window(const std::string& label) { return app->find_window(label); }

shell::gtk::WebWindow& ShellTest::make_panel(shell::Rect frame) {
  shell::PanelSpec spec;
  spec.frame = frame;
  auto panel = app->create_panel(spec);
  EXPECT_TRUE(panel) << panel.error();
  // The reference does not own the window: the shared pointer it comes from ends with this
  // statement, so app must keep the window alive.
  return *window("reminder");
}

Json ShellTest::invoke(shell::gtk::WebWindow& w, const std::string& command, const std::string& args_js) {
  // dump() quotes the command as a string literal, while args_js is pasted in as code.
  return run_js(w.view(), "return await window.__TOVARINDLE_BRIDGE__.invoke(" + Json(command).dump() + ", " + args_js +
                              ").then(v => ({ok: v}), e => ({err: e}));");
}

}  // namespace tovarindle::testing_desktop
