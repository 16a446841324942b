#pragma once

// Code that C calls back (GLib signal handlers and sources, WebKit and D-Bus callbacks) must
// not let an exception out: it would cross C frames and end the process. Such code runs
// under `guarded`, which reports what escaped as one line on standard error and goes on.
//
//   if (!support::guarded("a page's message", [&] { handle(message, reply); }))
//     reply.reject_text("...");
//
// A callback connected as a function pointer is wrapped where it is connected:
//
//   g_signal_connect(win, "destroy", G_CALLBACK((support::guarded_callback<"closing a window", &on_destroy>)), w);
//
// When it throws, the wrapper returns `Fallback` (default: a value-initialised result, so
// FALSE, nullptr or G_SOURCE_REMOVE).

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string_view>
#include <type_traits>

#include "support/report.hpp"

namespace tovarindle::support {

namespace detail {
// Reports one escaped exception; never throws itself.
void report_escaped(std::string_view where, std::exception_ptr error) noexcept;
}  // namespace detail

// Runs `body`; false when it threw (already reported as "{where} failed: {what}").
template <class F>
bool guarded(std::string_view where, F&& body) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    detail::report_escaped(where, std::current_exception());
    return false;
  }
}

// A name given as a template argument.
template <std::size_t N>
struct Label {
  char text[N];
  constexpr Label(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <Label Where, auto F, auto... Fallback>
struct GuardedCallback;

template <Label Where, class R, class... A, R (*F)(A...), auto... Fallback>
struct GuardedCallback<Where, F, Fallback...> {
  static_assert(sizeof...(Fallback) <= 1, "one fallback at most");
  static R call(A... args) noexcept {
    if constexpr (std::is_void_v<R>) {
      guarded(Where.view(), [&] { F(args...); });
    } else {
      R out{static_cast<R>(Fallback)...};
      R result{};
      if (guarded(Where.view(), [&] { result = F(args...); })) out = result;
      return out;
    }
  }
};

// F with the same signature, run under `guarded`.
template <Label Where, auto F, auto... Fallback>
inline constexpr auto guarded_callback = &GuardedCallback<Where, F, Fallback...>::call;

}  // namespace tovarindle::support
