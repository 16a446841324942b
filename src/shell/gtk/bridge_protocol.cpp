/*
 * Translates between the JSON text that pages exchange with the shell and the native types.
 * parse_invocation turns a page's message into a command with arguments, and reply_envelope turns
 * the answer back into text. PageListeners keeps, per window label, the event registrations made
 * by pages: listen hands out the id that unlisten later takes, and deliveries produces the text
 * for each matching handler. Its methods share one mutex, so they may be called from different
 * threads.
 */
#include "shell/gtk/bridge_protocol.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "support/json_stream.hpp"

#include "support/result.hpp"

namespace tovarindle::shell::gtk {
namespace {

std::string arg_error(std::string_view arg, std::string_view command, std::string_view why) {
  return "invalid args `" + std::string(arg) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

}  // namespace

// Accepts names like "panel:item/saved_1" and refuses "a b" or "a.b". The cast matters because
// isalnum is undefined for negative char values.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// Takes the text by value because its buffer ends up holding the arguments. The message is scanned
// without building a tree of the whole, and the views found on the way point into the text, so it
// must stay unchanged until the final trimming.
Result<Invocation> parse_invocation(std::string text) {
  if (text.size() > kMaxMessageBytes)
    return fail("invalid command message: the message is larger than the limit of " +
                std::to_string(kMaxMessageBytes / (1024 * 1024)) + " MiB");
  support::json::Cursor in(text, kMaxJsonDepth);
  auto not_json = [](const support::json::ReadError& e) {
    // The reader tells this case apart only by its message, so the wording here must match the
    // reader's.
    const bool deep = e.message == "recursion limit exceeded";
    return fail(std::string("invalid command message: ") +
                (deep ? "the message is nested too deeply" : "the message is not valid JSON"));
  };
  auto kind = in.peek();
  if (!kind) return not_json(kind.error());
  if (*kind != support::json::Cursor::Kind::Object) {
    // The value is still read through, so that broken JSON is reported as such and only a
    // well-formed value, such as [1], gets the "expected an object" error.
    if (auto whole = in.skip_value(); !whole) return not_json(whole.error());
    return fail("invalid command message: expected an object");
  }
  if (auto r = in.enter_object(); !r) return not_json(r.error());
  // As in a parsed tree, a repeated key means its last value.
  std::optional<std::string> command;
  std::optional<std::string_view> args;
  for (;;) {
    auto key = in.next_key();
    if (!key) return not_json(key.error());
    if (!*key) break;
    auto value = in.skip_value();
    if (!value) return not_json(value.error());
    if (**key == "command") {
      // Clearing first lets a later key that isn't a string undo an earlier name:
      // {"command":"a","command":1} ends as a missing command name.
      command.reset();
      if (value->front() == '"') {
        // Checked above; read without exceptions all the same, since this runs in a signal handler.
        Json name = Json::parse(*value, nullptr, false);
        if (!name.is_string()) return not_json(support::json::ReadError{"unreadable command name", std::nullopt});
        command = name.get<std::string>();
      }
    } else if (**key == "args") {
      args = *value;
    }
  }
  // Checked before the command and arguments are judged, so a malformed message is reported as bad
  // JSON even if the name is missing too.
  if (auto r = in.finish(); !r) return not_json(r.error());
  if (!command) return fail("invalid command message: missing command name");

  Invocation inv{std::move(*command), Json::object(), nullptr};
  if (!args || *args == "null") {
    inv.args_text = std::make_shared<const std::string>("{}");
    return inv;
  }
  if (args->front() != '{')
    return fail("invalid args for command `" + support::excerpt(inv.command) + "`: expected an object");
  // Small arguments are passed on both as a tree and as text. Above the limit inv.args stays an
  // empty object, and a handler has to read args_text. Commands starting with "plugin:" are
  // refused there instead, as the empty tree would hide what the page sent.
  const bool small = args->size() <= kArgsTreeLimit;
  if (!small && inv.command.starts_with("plugin:"))
    return fail("invalid args for command `" + support::excerpt(inv.command) + "`: the arguments are too large");
  if (small) {
    inv.args = Json::parse(*args, nullptr, false);
    if (inv.args.is_discarded()) return not_json(support::json::ReadError{"unreadable arguments", std::nullopt});
  }
  // Keep the arguments in the message's own buffer rather than a copy of up to 36 MiB.
  const std::size_t begin = static_cast<std::size_t>(args->data() - text.data());
  const std::size_t size = args->size();
  // Cut the tail first, since erasing the front would shift the offsets. In
  // {"command":"a","args":{"x":1}} begin is 22 and size is 7: the text shrinks to 29 bytes, then
  // loses the first 22. The args view is invalid from here on.
  text.resize(begin + size);
  text.erase(0, begin);
  inv.args_text = std::make_shared<const std::string>(std::move(text));
  return inv;
}

std::string reply_envelope(const Answer& answer) {
  Json envelope = Json::object();
  if (const auto* ok = std::get_if<Resolved>(&answer)) {
    envelope["ok"] = true;
    envelope["value"] = ok->value;
  } else if (const auto* rejected = std::get_if<Rejected>(&answer)) {
    envelope["ok"] = false;
    envelope["error"] = rejection_json(*rejected);
  } else {
    // Plain text goes out as a JSON string, where the branch above sends what rejection_json
    // builds. A further alternative added to Answer would make std::get throw here.
    envelope["ok"] = false;
    envelope["error"] = std::get<RejectedText>(answer).text;
  }
  // Invalid UTF-8 from a native text must not make the reply fail.
  return envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<ListenerId> PageListeners::listen(std::string_view label, const Json& args) {
  const std::string_view cmd = kEventListenCommand;
  auto event = args.find("event");
  if (event == args.end() || !event->is_string()) return fail(arg_error("event", cmd, "expected a string"));
  const auto& name = event->get_ref<const std::string&>();
  if (!is_valid_event_name(name)) return fail(arg_error("event", cmd, "invalid event name " + support::excerpt(name)));
  auto target = args.find("target");
  if (target != args.end() && !target->is_null()) {
    // For a target that isn't an object, kind is just a placeholder; the is_object test comes
    // first in the condition below, so it is never dereferenced.
    auto kind = target->is_object() ? target->find("kind") : target->end();
    if (!target->is_object() || kind == target->end() || *kind != "Any")
      return fail(arg_error("target", cmd, "only the target {\"kind\":\"Any\"} is supported"));
  }
  auto handler = args.find("handler");
  if (handler == args.end() || !handler->is_number_integer()) return fail(arg_error("handler", cmd, "expected an integer"));
  std::lock_guard lock(mutex_);
  // One counter serves all windows, so two windows don't get the same id.
  const ListenerId id = next_id_++;
  by_label_[std::string(label)].push_back({id, name, handler->get<long>()});
  return id;
}

Status PageListeners::unlisten(std::string_view label, const Json& args) {
  const std::string_view cmd = kEventUnlistenCommand;
  auto id = args.find("eventId");
  // A non-negative number may still be stored as signed, so its value is tested as well as its
  // type: 3 passes either way and -1 is refused.
  if (id == args.end() || !id->is_number_integer() || (!id->is_number_unsigned() && id->get<long long>() < 0))
    return fail(arg_error("eventId", cmd, "expected an unsigned integer"));
  const auto wanted = id->get<ListenerId>();
  std::lock_guard lock(mutex_);
  auto it = by_label_.find(label);
  // Only the calling window's entries are searched, so a page can't remove another window's
  // listener. An unknown id or label still counts as success.
  if (it != by_label_.end())
    std::erase_if(it->second, [&](const Entry& e) { return e.id == wanted; });
  return {};
}

// The id counter isn't reset, so an eventId from before the clear won't hit a listener registered
// afterwards.
void PageListeners::clear(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = by_label_.find(label);
  if (it != by_label_.end()) by_label_.erase(it);
}

// Returns finished copies in order of registration, so the caller can run the handlers without
// holding the lock.
std::vector<PageListeners::Delivery> PageListeners::deliveries(std::string_view label, std::string_view event,
                                                               const Json& payload) const {
  std::vector<Delivery> out;
  std::lock_guard lock(mutex_);
  auto it = by_label_.find(label);
  if (it == by_label_.end()) return out;
  for (const auto& e : it->second) {
    if (e.event != event) continue;
    Json record = Json::object();
    record["event"] = e.event;
    // The id differs per listener, which is why the record is built anew for each match, even
    // though event and payload are the same.
    record["id"] = e.id;
    record["payload"] = payload;
    out.push_back({e.handler, record.dump(-1, ' ', false, Json::error_handler_t::replace)});
  }
  return out;
}

std::size_t PageListeners::count(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = by_label_.find(label);
  return it == by_label_.end() ? 0 : it->second.size();
}

}  // namespace tovarindle::shell::gtk
