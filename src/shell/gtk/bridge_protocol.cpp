#include "shell/gtk/bridge_protocol.hpp"

#include <algorithm>
#include <cctype>

#include "support/result.hpp"

namespace tovarindle::shell::gtk {
namespace {

std::string arg_error(std::string_view arg, std::string_view command, std::string_view why) {
  return "invalid args `" + std::string(arg) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

// Deepest nesting of arrays and objects, strings skipped; stops early past the limit.
int nesting_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > kMaxJsonDepth) return deepest;
    } else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

Result<Json> parse_bounded_json(std::string_view text) {
  if (text.size() > kMaxMessageBytes) return fail("the message is too large");
  if (nesting_depth(text) > kMaxJsonDepth) return fail("the message is nested too deeply");
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("the message is not valid JSON");
  return value;
}

Result<Invocation> parse_invocation(std::string_view text) {
  auto value = parse_bounded_json(text);
  if (!value) return fail("invalid command message: " + value.error());
  if (!value->is_object()) return fail("invalid command message: expected an object");
  auto command = value->find("command");
  if (command == value->end() || !command->is_string()) return fail("invalid command message: missing command name");
  Invocation inv{command->get<std::string>(), Json::object()};
  auto args = value->find("args");
  if (args != value->end() && !args->is_null()) {
    if (!args->is_object()) {
      return fail("invalid args for command `" + support::excerpt(inv.command) + "`: expected an object");
    }
    inv.args = std::move(*args);
  }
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
    auto kind = target->is_object() ? target->find("kind") : target->end();
    if (!target->is_object() || kind == target->end() || *kind != "Any")
      return fail(arg_error("target", cmd, "only the target {\"kind\":\"Any\"} is supported"));
  }
  auto handler = args.find("handler");
  if (handler == args.end() || !handler->is_number_integer()) return fail(arg_error("handler", cmd, "expected an integer"));
  std::lock_guard lock(mutex_);
  const ListenerId id = next_id_++;
  by_label_[std::string(label)].push_back({id, name, handler->get<long>()});
  return id;
}

Status PageListeners::unlisten(std::string_view label, const Json& args) {
  const std::string_view cmd = kEventUnlistenCommand;
  auto id = args.find("eventId");
  if (id == args.end() || !id->is_number_integer() || (!id->is_number_unsigned() && id->get<long long>() < 0))
    return fail(arg_error("eventId", cmd, "expected an unsigned integer"));
  const auto wanted = id->get<ListenerId>();
  std::lock_guard lock(mutex_);
  auto it = by_label_.find(label);
  if (it != by_label_.end())
    std::erase_if(it->second, [&](const Entry& e) { return e.id == wanted; });
  return {};
}

void PageListeners::clear(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = by_label_.find(label);
  if (it != by_label_.end()) by_label_.erase(it);
}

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
