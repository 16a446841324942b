#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace tovarindle::shell {

// Keys keep the order they were written in.
using Json = nlohmann::ordered_json;

// Shell operations fail with the display text of the failure.
template <class T>
using Result = tl::expected<T, std::string>;
using Status = tl::expected<void, std::string>;

inline tl::unexpected<std::string> fail(std::string text) { return tl::unexpected<std::string>(std::move(text)); }

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kReminderWindowLabel = "reminder";

// Logical pixels, top-left origin.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace tovarindle::shell
