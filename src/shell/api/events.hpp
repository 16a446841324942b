#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "shell/api/types.hpp"

namespace tovarindle::shell {

// An event a page emitted. source_label is the window whose web view sent it,
// as the shell knows it; a page cannot choose it.
struct PageEvent {
  std::string event{};
  Json payload{};
  std::string source_label{};
};

using ListenerId = std::uint64_t;

// Runs off the main thread (it may wait for the main thread).
using PageEventHandler = std::function<void(const PageEvent&)>;

inline constexpr std::string_view kApplicationWarningEvent = "application-warning";
inline constexpr std::string_view kReminderPanelHiddenEvent = "reminder-panel-hidden";

// The events a page may emit: "application-warning" with a text payload from any
// window, and "reminder-panel-hidden" from the reminder panel only. Anything else
// is refused with a text.
Status check_page_emit(std::string_view source_label, std::string_view event, const Json& payload);

}  // namespace tovarindle::shell
