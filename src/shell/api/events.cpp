/*
 * Decides by event name, then by payload type or source window, whether a page's emit is accepted.
 */
#include "shell/api/events.hpp"

#include "support/result.hpp"

namespace tovarindle::shell {

Status check_page_emit(std::string_view source_label, std::string_view event, const Json& payload) {
  if (event == kApplicationWarningEvent) {
    if (!payload.is_string()) return fail("the application-warning payload must be a text");
    return {};
  }
  // The payload is not examined here. The same event from another window falls through to the
  // refusal.
  if (event == kReminderPanelHiddenEvent && source_label == kReminderWindowLabel) return {};
  return fail("window " + std::string(source_label) + " may not emit the event " + support::excerpt(event));
}

}  // namespace tovarindle::shell
