#pragma once

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>

#include "shell/gtk/desktop_shell.hpp"
#include "shell/gtk/desktop_support.hpp"
#include "shell/gtk/web_window.hpp"

namespace tovarindle::testing_desktop {

using shell::Json;

// Pages of the tests' own, served like the embedded assets.
class FixtureAssets final : public shell::AssetResolver {
 public:
  std::map<std::string, shell::ServedAsset, std::less<>> files;
  std::optional<shell::ServedAsset> resolve(std::string_view path) const override {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
};

inline constexpr const char* kPolicy = "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data:";

// A page whose module script marks it ready.
inline shell::ServedAsset page(const std::string& body, const std::string& extra_script_sources = "") {
  return {"<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>t</title>"
          "<script type=\"module\" src=\"/ready.js\"></script></head><body>" +
              body + "</body></html>",
          "text/html; charset=utf-8",
          std::string(kPolicy) + "; script-src 'self'" + extra_script_sources};
}

// Runs `body` as an async function in the page and returns its JSON result.
Json run_js(WebKitWebView* view, const std::string& body);

// A shell with a "main" window (and optionally a panel) over fixture pages, driven on the
// test's thread.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds and starts the shell; false when there is no display.
  void start_shell();
  bool wait_ready(shell::gtk::WebWindow& w);
  std::shared_ptr<shell::gtk::WebWindow> window(const std::string& label);
  shell::gtk::WebWindow& make_panel(shell::Rect frame = {0, 0, 288, 184});
  // Invokes through the page's bridge: {"ok": value} or {"err": error}.
  Json invoke(shell::gtk::WebWindow& w, const std::string& command, const std::string& args_js = "{}");

  std::shared_ptr<FixtureAssets> assets = std::make_shared<FixtureAssets>();
  shell::AppContext context;
  shell::ShellOptions options;
  std::shared_ptr<shell::gtk::DesktopShell> app;
};

}  // namespace tovarindle::testing_desktop
