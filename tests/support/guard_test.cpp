/*
 * Checks the guards that stop exceptions from escaping into callers such as C code. guarded() runs
 * a body and tells whether it completed, while guarded_callback turns a function into a noexcept
 * pointer that answers a fallback when the function throws. Both report one line that starts with
 * the given place, and the tests read it through a capture.
 */
#include "support/guard.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/report_capture.hpp"

namespace tovarindle::support {
namespace {

// A global, because the callback is a plain function named as a template argument and cannot
// capture anything. It is raised before the parse, so it also counts calls that throw.
int thrown_signals = 0;

// Stand-ins for C callbacks: a GLib signal handler and a source.
int on_signal(int value, const char* text) {
  if (value < 0) {
    ++thrown_signals;
    const auto parsed = nlohmann::json::parse(text);  // throws on what the text holds
    return parsed.is_null() ? 0 : -1;
  }
  return value * 2;
}
void on_void(int value) {
  // An int is not a std::exception, so this reaches the guard's handling of unknown types.
  if (value < 0) throw 7;
}

TEST(Guard, AnEscapingExceptionIsReportedAsOneLineAndTheCallerGoesOn) {
  testkit::ReportCapture capture;
  struct Case {
    const char* where;
    std::function<void()> body;
    bool completes;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, true, ""},
      {"a page's message", [] { [[maybe_unused]] auto j = nlohmann::json::parse("1e999"); }, false,
       "a page's message failed: [json.exception.out_of_range.406] number overflow parsing '1e999'"},
      {"a timer", [] { throw std::bad_alloc(); }, false, "a timer failed: std::bad_alloc"},
      {"a menu item", [] { throw std::runtime_error("line one\nline two"); }, false,
       "a menu item failed: line one line two"},
      {"a D-Bus reply", [] { throw 42; }, false, "a D-Bus reply failed: an exception that is no std::exception"},
  };
  for (const auto& c : cases) {
    // Reports pile up in one capture across the cases, so each case is measured against the count
    // before it.
    const auto before = capture.lines().size();
    EXPECT_EQ(guarded(c.where, c.body), c.completes) << c.where;
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), before + (c.completes ? 0 : 1)) << c.where;
    if (!c.completes) {
      EXPECT_EQ(lines.back(), c.line);
    }
  }
}

TEST(Guard, AWrappedCallbackKeepsItsSignatureAndAnswersItsFallbackWhenItThrows) {
  testkit::ReportCapture capture;
  constexpr auto plain = guarded_callback<"a signal", &on_signal>;
  constexpr auto kept = guarded_callback<"a close request", &on_signal, 1>;
  constexpr auto silent = guarded_callback<"a source", &on_void>;
  // The wrapper must have the exact function pointer type, since a C interface could not take a
  // closure with state.
  static_assert(std::is_same_v<decltype(plain), int (*const)(int, const char*) noexcept>);

  EXPECT_EQ(plain(21, ""), 42) << "a callback that returns answers as it does";
  // 1e400 is too large for a double, so the parse throws and the callback's own return is never
  // reached.
  EXPECT_EQ(plain(-1, "[1e400]"), 0) << "value-initialised by default";
  EXPECT_EQ(kept(-1, "[1e400]"), 1) << "the given fallback";
  silent(1);
  silent(-1);
  // The two come from plain(-1) and kept(-1), as on_void leaves the counter alone. The three
  // report lines add the one from silent(-1).
  EXPECT_EQ(thrown_signals, 2);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("a signal failed: [json.exception.out_of_range.406]")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("a close request failed: ")) << lines[1];
  EXPECT_EQ(lines[2], "a source failed: an exception that is no std::exception");
}

}  // namespace
}  // namespace tovarindle::support
