#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/api/commands.hpp"
#include "shell/api/events.hpp"
#include "shell/api/types.hpp"

namespace tovarindle::shell::gtk {

// Limits on one message from a page. The largest valid one carries a reference
// image of 8,388,608 bytes as numbers of up to three digits and a comma (32 MiB)
// plus a short description and a few keys; a few MiB more is left for spacing.
inline constexpr std::size_t kMaxMessageBytes = 36u * 1024 * 1024;
inline constexpr int kMaxJsonDepth = 256;

// One message a page posted: {"command": <text>, "args": <object>}.
struct Invocation {
  std::string command;
  // Built only from arguments of at most kArgsTreeLimit bytes (see Call).
  Json args = Json::object();
  // The arguments object's text ("{}" when the message had none).
  std::shared_ptr<const std::string> args_text;
};

// Reads a page's message in one pass, without a tree of the whole message,
// and keeps the arguments' text (the message's own buffer, trimmed). Errors
// are the plain texts the page's call is rejected with.
Result<Invocation> parse_invocation(std::string text);

// The reply the page-side bridge unwraps: {"ok":true,"value":…} or {"ok":false,"error":…}.
std::string reply_envelope(const Answer& answer);

// Listeners that pages registered with "plugin:event|listen", per window label.
// Thread-safe.
class PageListeners {
 public:
  struct Delivery {
    long handler;        // the page's callback id
    std::string record;  // {"event":…,"id":…,"payload":…}
  };

  // Reads {event, target: {kind: "Any"}, handler} and returns the new event id.
  Result<ListenerId> listen(std::string_view label, const Json& args);
  // Reads {event, eventId}; an unknown id is no error.
  Status unlisten(std::string_view label, const Json& args);
  // The page navigated or its process ended: its callbacks are gone.
  void clear(std::string_view label);
  // What to hand to the page of `label` for one event.
  std::vector<Delivery> deliveries(std::string_view label, std::string_view event, const Json& payload) const;
  std::size_t count(std::string_view label) const;

 private:
  struct Entry {
    ListenerId id;
    std::string event;
    long handler;
  };
  mutable std::mutex mutex_;
  ListenerId next_id_ = 1;
  std::map<std::string, std::vector<Entry>, std::less<>> by_label_;
};

// Event names pages may use: letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

}  // namespace tovarindle::shell::gtk
