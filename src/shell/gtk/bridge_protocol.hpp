#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/api/commands.hpp"
#include "shell/api/events.hpp"
#include "shell/api/types.hpp"

namespace tovarindle::shell::gtk {

// Limits on one message from a page: big enough for a reference image sent as a byte array.
inline constexpr std::size_t kMaxMessageBytes = 64u * 1024 * 1024;
inline constexpr int kMaxJsonDepth = 256;

// One message a page posted: {"command": <text>, "args": <object>}.
struct Invocation {
  std::string command;
  Json args = Json::object();
};

// Reads a page's message. Errors are the plain texts the page's call is rejected with.
Result<Invocation> parse_invocation(std::string_view text);

// Parses JSON text no deeper than kMaxJsonDepth.
Result<Json> parse_bounded_json(std::string_view text);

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
