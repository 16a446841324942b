/*
 * Looks up a page's call by name in a fixed table and runs its body either at once on the calling
 * thread or as a task on the runtime. A body fetches its service from the application's state,
 * decodes any arguments, runs the command and turns the result into an answer; the first step that
 * fails ends it with a rejection. Commands flagged for a lock get their place in its queue before
 * the task is spawned, so the order of arrival is kept however the tasks are scheduled.
 */
#include "commands/dispatch.hpp"

#include <functional>
#include <optional>

#include "character_service/service.hpp"
#include "commands/app_commands.hpp"
#include "commands/reminder_commands.hpp"
#include "commands/service.hpp"
#include "domain/json_forms.hpp"
#include "reminder/reminder.hpp"
#include "support/json.hpp"
#include "support/json_stream.hpp"
#include "updates/controller.hpp"

namespace tovarindle::commands {

namespace {

namespace json = support::json;
using CharacterService = character_service::CharacterOperations;
using shell::Answer;
using shell::AppHandle;
using shell::Call;
using shell::Json;

// A step that either gives a value or the answer that ends the call.
template <class T>
using Step = tl::expected<T, Answer>;

// Rejects with bare text, for faults found outside the command itself, such as an unmanaged state
// or a bad argument. A command's own failure is sent as code and message instead.
Answer text_rejection(std::string text) { return shell::RejectedText{std::move(text)}; }

// Hands out shared ownership, so the object lasts as long as the body uses it. `type_name` serves
// only the rejection text.
template <class T>
Step<std::shared_ptr<T>> shared(shell::Application& app, std::string_view type_name) {
  auto value = app.state().try_get<T>();
  if (!value) return tl::unexpected(text_rejection("state `" + std::string(type_name) + "` is not managed"));
  return value;
}

// Reads the call's arguments by key; every failure names the key and the command.
// A call from a page carries its arguments as text: the members are located in
// one pass, small values are parsed on their own and the draft input under
// `streamed_key` is read during that pass, so no tree of the whole (possibly
// 30 MB) argument is ever built. As in the tree, a key given twice means its
// last value.
class Arguments {
 public:
  // Keeps a reference to `call` and views into its text, so the call must outlive this object.
  // Without argument text nothing is indexed and the getters use the parsed tree in `call.args`.
  explicit Arguments(const Call& call, std::string_view streamed_key = {}) : call_(call) {
    if (!call.args_text) return;
    if (!index_members(*call.args_text, streamed_key)) {
      // A draft input that does not read: locate the members without it, so
      // that the faults are reported in the order of a tree.
      members_.clear();
      streamed_.reset();
      // The result can be ignored, because without a streamed key this pass cannot return false.
      // For a submit with a broken `input` and no `characterId`, the missing id is now reported,
      // since the body asks for it first.
      index_members(*call.args_text, {});
    }
  }

  Step<bool> boolean(std::string_view key) const { return decoded<bool>(key); }
  Step<std::string> text(std::string_view key) const { return decoded<std::string>(key); }

  // Tells a wrong type from a wrong value: the number 5 gives the invalid-type text, the string
  // "abc" the invalid-value text.
  Step<support::Uuid> uuid(std::string_view key) const {
    auto value = required(key);
    if (!value) return tl::unexpected(value.error());
    if (!value->is_string()) {
      return invalid(key, json::invalid_type(*value, "a formatted UUID string").value().text());
    }
    auto parsed = support::Uuid::parse_any(value->text);
    if (!parsed) return invalid(key, json::invalid_value(*value, "a formatted UUID string").value().text());
    return *parsed;
  }

  Step<reminder::ReminderResponse> response(std::string_view key) const {
    auto value = required(key);
    if (!value) return tl::unexpected(value.error());
    // A string is wrapped as a JSON string and anything else converted as a tree, because the
    // reminder reader is given an nlohmann value.
    auto read = reminder::read_reminder_response(value->is_string() ? nlohmann::json(value->text)
                                                                     : nlohmann::json(value->to_nlohmann()));
    if (!read) return invalid(key, read.error());
    return *read;
  }

  Step<domain::Settings> settings(std::string_view key) const {
    auto value = required(key);
    if (!value) return tl::unexpected(value.error());
    auto read = domain::read_settings_value(*value);
    if (!read) return invalid(key, read.error().text());
    return std::move(*read);
  }

  // Absent and null both mean none when `optional`.
  Step<std::optional<character::model::CharacterGenerationInput>> generation_input(std::string_view key,
                                                                                  bool optional) const {
    // Checked before the lookup: an optional input lost behind a syntax error would otherwise pass
    // as no input at all.
    if (index_error_) return invalid(key, *index_error_);
    std::string dumped;
    std::string_view text;
    if (call_.args_text) {
      auto span = member_text(key);
      if (!span) {
        if (optional) return std::nullopt;
        return missing(key);
      }
      // Read already, when it is the key's last value.
      if (streamed_ && streamed_->text.data() == span->data()) return std::optional(std::move(streamed_->input));
      // Reached when the input did not read during the pass, so that its fault is reported now, or
      // when the last value is not the streamed one. For an `input` object followed by a null
      // `input`, the spans start at different places and the null is judged below.
      text = *span;
    } else {
      auto it = call_.args.is_object() ? call_.args.find(key) : call_.args.end();
      if (it == call_.args.end()) {
        if (optional) return std::nullopt;
        return missing(key);
      }
      // Written back to text so that both forms of a call go through the same reader. `dumped` is
      // declared further out because `text` is only a view of it.
      dumped = it->dump();
      text = dumped;
    }
    if (optional && text == "null") return std::nullopt;
    auto read = character::model::read_generation_input(text);
    if (!read) return invalid(key, read.error().text());
    return std::optional(std::move(*read));
  }

 private:
  // False when the streamed draft input did not read.
  bool index_members(std::string_view text, std::string_view streamed_key) {
    json::Cursor in(text);
    // Broken JSON outside the streamed input returns true: the fault is kept in index_error_, and
    // every getter reports it under the key it was asked for. False is reserved for the one case
    // that calls for a second pass.
    auto fail = [&](const json::ReadError& e) {
      index_error_ = e.text();
      return true;
    };
    if (auto r = in.enter_object(); !r) return fail(r.error());
    for (;;) {
      auto key = in.next_key();
      if (!key) return fail(key.error());
      if (!*key) break;
      auto kind = in.peek();
      if (!kind) return fail(kind.error());
      // A null is skipped like an ordinary value, since only generation_input knows whether it may
      // mean none.
      if (!streamed_key.empty() && **key == streamed_key && *kind != json::Cursor::Kind::Null) {
        // The cursor tells only how much is left, so positions come from subtraction. With 100
        // characters in all, 60 left before the value and 10 after it, the value starts at 40 and
        // is 50 long.
        const std::size_t start = text.size() - in.remaining();
        auto input = character::model::read_generation_input(in);
        if (!input) return false;
        const std::string_view value = text.substr(start, text.size() - in.remaining() - start);
        // Replaces an earlier input, so after duplicates the last one that was not null is held,
        // with its own span for the comparison in generation_input.
        streamed_.emplace(Streamed{value, std::move(*input)});
        members_.emplace_back(std::move(**key), value);
        continue;
      }
      // Only a view of the value is kept; it is parsed when a getter asks for it.
      auto value = in.skip_value();
      if (!value) return fail(value.error());
      members_.emplace_back(std::move(**key), *value);
    }
    if (auto r = in.finish(); !r) return fail(r.error());
    return true;
  }

  std::optional<std::string_view> member_text(std::string_view key) const {
    // Searched from the back so that the last duplicate wins: for a key given as 1 and then as 2,
    // the span of the 2 is returned.
    for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
      if (it->first == key) return it->second;
    }
    return std::nullopt;
  }

  std::optional<json::Value> find(std::string_view key) const {
    if (call_.args_text) {
      auto span = member_text(key);
      if (!span) return std::nullopt;
      // The same tree a whole-argument parse gives (without positions).
      Json value = Json::parse(*span, nullptr, false);
      if (value.is_discarded()) return std::nullopt;
      return json::from_nlohmann(value);
    }
    if (!call_.args.is_object()) return std::nullopt;
    auto it = call_.args.find(key);
    if (it == call_.args.end()) return std::nullopt;
    return json::from_nlohmann(*it);
  }

  tl::unexpected<Answer> invalid(std::string_view key, const std::string& cause) const {
    return tl::unexpected(text_rejection("invalid args `" + std::string(key) + "` for command `" + call_.name +
                                         "`: " + cause));
  }
  // For set_launch_at_login without its argument the full text reads: invalid args `enabled` for
  // command `set_launch_at_login`: missing field `enabled`.
  tl::unexpected<Answer> missing(std::string_view key) const {
    return invalid(key, "missing field `" + std::string(key) + "`");
  }

  // A fault in the whole object goes before an absent key, because indexing stopped at the fault
  // and cannot tell what followed it.
  Step<json::Value> required(std::string_view key) const {
    if (index_error_) return invalid(key, *index_error_);
    auto value = find(key);
    if (!value) return missing(key);
    return std::move(*value);
  }

  template <class T>
  Step<T> decoded(std::string_view key) const {
    auto value = required(key);
    if (!value) return tl::unexpected(value.error());
    auto read = json::Decode<T>::read(*value);
    if (!read) return invalid(key, read.error().text());
    return std::move(*read);
  }

  struct Streamed {
    std::string_view text;  // the value's text
    character::model::CharacterGenerationInput input;
  };

  const Call& call_;
  // In the order of the text, duplicates included; member_text relies on that order.
  std::vector<std::pair<std::string, std::string_view>> members_;
  mutable std::optional<Streamed> streamed_;  // its input is handed over (moved) once
  std::optional<std::string> index_error_;
};

// Compact JSON text written by a record's own writer.
Answer resolved_text(const std::string& text) {
  // Parsed back because the answer carries a JSON value rather than text. With exceptions turned
  // off, bad output becomes a rejection instead of a throw.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return text_rejection("the command's result could not be written as JSON");
  return shell::Resolved{std::move(value)};
}

template <class T, class Write>
Answer answer(CommandResult<T> result, Write write) {
  if (!result) return shell::Rejected{result.error().code, result.error().message};
  return write(*result);
}

// A command without a value resolves to null, so the page still learns that it succeeded.
Answer answer(CommandResult<> result) {
  if (!result) return shell::Rejected{result.error().code, result.error().message};
  return shell::Resolved{Json(nullptr)};
}

Answer dashboard(const domain::DashboardSnapshot& snapshot) { return resolved_text(domain::to_json(snapshot)); }

// Uses name the type, as in model_json<CharacterSnapshot>, because `answer` cannot deduce its
// `Write` parameter from a bare template name.
template <class T>
Answer model_json(const T& value) {
  return resolved_text(character::model::to_json(value));
}

using Body = std::function<Answer(const AppHandle&, const Call&, MutationTicket)>;

struct Entry {
  CommandEntry entry;
  Body body;
};

// Unwraps a step or returns its answer from the enclosing body.
#define TV_TRY(name, step)                            \
  auto name##_step = (step);                          \
  if (!name##_step) return std::move(name##_step.error()); \
  auto& name = *name##_step

// Built on first use and not changed afterwards, so pointers into it stay valid. The flags after
// the thread choose a lock queue: the first the mutation lock, the second the operation lock.
// TV_TRY returns from a body at the first failed step, so the order of the steps decides which
// fault is reported: an unmanaged service before a bad argument, and arguments in the order they
// are read.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> table = {
      {{"get_dashboard_snapshot", Runs::MainThread},
       [](const AppHandle& app, const Call&, MutationTicket) -> Answer {
         TV_TRY(service, shared<CommandService>(*app, "CommandService"));
         return answer(get_dashboard_snapshot(*service), dashboard);
       }},
      {{"get_current_reminder_animation_command", Runs::MainThread},
       [](const AppHandle& app, const Call&, MutationTicket) -> Answer {
         TV_TRY(service, shared<CommandService>(*app, "CommandService"));
         return answer(get_current_reminder_animation_command(*service),
                       [](const std::optional<reminder::ReminderAnimationCommand>& command) -> Answer {
                         // Having no current animation is a success with null, not a failure.
                         if (!command) return shell::Resolved{Json(nullptr)};
                         return resolved_text(reminder::to_json(*command));
                       });
       }},
      {{"log_manual_squats", Runs::Async, true},
       [](const AppHandle& app, const Call&, MutationTicket place) -> Answer {
         TV_TRY(service, shared<CommandService>(*app, "CommandService"));
         return answer(log_manual_squats(*service, std::move(place)), dashboard);
       }},
      {{"play_reminder_preview", Runs::Async, true},
       [](const AppHandle& app, const Call&, MutationTicket place) -> Answer {
         TV_TRY(service, shared<CommandService>(*app, "CommandService"));
         return answer(play_reminder_preview(*service, std::move(place)));
       }},
      {{"respond_to_reminder", Runs::Async, true},
       [](const AppHandle& app, const Call& call, MutationTicket place) -> Answer {
         TV_TRY(service, shared<CommandService>(*app, "CommandService"));
         Arguments args(call);
         TV_TRY(id, args.uuid("reminderId"));
         TV_TRY(response, args.response("response"));
         return answer(respond_to_reminder(*service, id, response, std::move(place)));
       }},
      {{"save_settings", Runs::Async, true},
       [](const AppHandle& app, const Call& call, MutationTicket place) -> Answer {
         TV_TRY(service, shared<CommandService>(*app, "CommandService"));
         // The temporary reader is gone after this statement, which is enough because its getters
         // return values and not views into it.
         TV_TRY(settings, Arguments(call).settings("settings"));
         return answer(save_settings(*service, std::move(settings), std::move(place)), dashboard);
       }},
      {{"pause_until_tomorrow", Runs::Async, true},
       [](const AppHandle& app, const Call&, MutationTicket place) -> Answer {
         TV_TRY(service, shared<CommandService>(*app, "CommandService"));
         return answer(pause_until_tomorrow(*service, std::move(place)), dashboard);
       }},
      {{"resume_reminders", Runs::Async, true},
       [](const AppHandle& app, const Call&, MutationTicket place) -> Answer {
         TV_TRY(service, shared<CommandService>(*app, "CommandService"));
         return answer(resume_reminders(*service, std::move(place)), dashboard);
       }},
      {{"get_launch_at_login", Runs::Async},
       [](const AppHandle& app, const Call&, MutationTicket) -> Answer {
         TV_TRY(service, shared<CommandService>(*app, "CommandService"));
         ShellLaunchAtLoginManager manager(app);
         return answer(get_launch_at_login(*service, manager), [](bool on) -> Answer { return shell::Resolved{Json(on)}; });
       }},
      {{"set_launch_at_login", Runs::Async, true},
       [](const AppHandle& app, const Call& call, MutationTicket place) -> Answer {
         TV_TRY(service, shared<CommandService>(*app, "CommandService"));
         TV_TRY(enabled, Arguments(call).boolean("enabled"));
         ShellLaunchAtLoginManager manager(app);
         return answer(set_launch_at_login(*service, manager, enabled, std::move(place)), dashboard);
       }},
      {{"get_available_update", Runs::MainThread},
       [](const AppHandle& app, const Call&, MutationTicket) -> Answer {
         TV_TRY(controller, shared<updates::UpdateController>(*app, "UpdateController"));
         auto snapshot = get_available_update(*controller);
         return shell::Resolved{snapshot ? updates::to_json(*snapshot) : Json(nullptr)};
       }},
      {{"check_for_updates", Runs::Async},
       [](const AppHandle& app, const Call& call, MutationTicket) -> Answer {
         TV_TRY(controller, shared<updates::UpdateController>(*app, "UpdateController"));
         TV_TRY(manual, Arguments(call).boolean("manual"));
         return answer(check_for_updates(*controller, manual));
       }},
      {{"install_update", Runs::Async},
       [](const AppHandle& app, const Call& call, MutationTicket) -> Answer {
         TV_TRY(controller, shared<updates::UpdateController>(*app, "UpdateController"));
         TV_TRY(version, Arguments(call).text("version"));
         return answer(install_update(*controller, version), [](updates::InstallDisposition d) -> Answer {
           // Sent by name, so the page does not depend on the enumerator's number.
           return shell::Resolved{Json(std::string(updates::install_disposition_name(d)))};
         });
       }},
      {{"get_selected_character_assets", Runs::MainThread},
       [](const AppHandle& app, const Call&, MutationTicket) -> Answer {
         TV_TRY(service, shared<CharacterService>(*app, "CharacterService"));
         return answer(get_selected_character_assets(*service), model_json<character::model::CharacterAssetLoad>);
       }},
      {{"get_installed_character_previews", Runs::MainThread},
       [](const AppHandle& app, const Call&, MutationTicket) -> Answer {
         TV_TRY(service, shared<CharacterService>(*app, "CharacterService"));
         return answer(get_installed_character_previews(*service),
                       model_json<std::vector<character::model::InstalledCharacterPreview>>);
       }},
      {{"select_installed_character", Runs::Async, false, true},
       [](const AppHandle& app, const Call& call, MutationTicket place) -> Answer {
         TV_TRY(service, shared<CharacterService>(*app, "CharacterService"));
         TV_TRY(id, Arguments(call).text("characterId"));
         return answer(select_installed_character(*app, *service, id, std::move(place)));
       }},
      {{"show_main_window", Runs::MainThread},
       [](const AppHandle& app, const Call&, MutationTicket) -> Answer { return answer(show_main_window(*app)); }},
      {{"hide_main_window", Runs::MainThread},
       [](const AppHandle& app, const Call&, MutationTicket) -> Answer { return answer(hide_main_window(*app)); }},
      {{"quit_app", Runs::MainThread},
       [](const AppHandle& app, const Call&, MutationTicket) -> Answer { return answer(quit_app(*app)); }},
      {{"get_character_snapshot", Runs::Async},
       [](const AppHandle& app, const Call&, MutationTicket) -> Answer {
         TV_TRY(service, shared<CharacterService>(*app, "CharacterService"));
         return answer(get_character_snapshot(*service), model_json<character::model::CharacterSnapshot>);
       }},
      {{"submit_character_inputs", Runs::Async, false, true},
       [](const AppHandle& app, const Call& call, MutationTicket place) -> Answer {
         TV_TRY(service, shared<CharacterService>(*app, "CharacterService"));
         // Naming `input` here has it read during the indexing pass; the getter below then only
         // hands it over.
         Arguments args(call, "input");
         TV_TRY(id, args.text("characterId"));
         TV_TRY(input, args.generation_input("input", false));
         // The dereference holds because generation_input gives an empty optional only when called
         // with `optional` set.
         return answer(submit_character_inputs(*app, *service, id, std::move(*input), std::move(place)),
                       model_json<character::model::CharacterStatus>);
       }},
      {{"refresh_character_status", Runs::Async, false, true},
       [](const AppHandle& app, const Call& call, MutationTicket place) -> Answer {
         TV_TRY(service, shared<CharacterService>(*app, "CharacterService"));
         TV_TRY(id, Arguments(call).text("characterId"));
         return answer(refresh_character_status(*app, *service, id, std::move(place)),
                       model_json<character::model::CharacterStatus>);
       }},
      {{"request_character_reroll", Runs::Async, false, true},
       [](const AppHandle& app, const Call& call, MutationTicket place) -> Answer {
         TV_TRY(service, shared<CharacterService>(*app, "CharacterService"));
         Arguments args(call, "input");
         TV_TRY(id, args.text("characterId"));
         // Here an absent or null `input` is accepted and reaches the service as nullopt.
         TV_TRY(input, args.generation_input("input", true));
         return answer(request_character_reroll(*service, id, std::move(input), std::move(place)),
                       model_json<character::model::CharacterStatus>);
       }},
      {{"select_character_candidate", Runs::Async, false, true},
       [](const AppHandle& app, const Call& call, MutationTicket place) -> Answer {
         TV_TRY(service, shared<CharacterService>(*app, "CharacterService"));
         Arguments args(call);
         TV_TRY(id, args.text("characterId"));
         TV_TRY(candidate, args.text("candidateId"));
         return answer(select_character_candidate(*service, id, candidate, std::move(place)),
                       model_json<character::model::CharacterStatus>);
       }},
#if TOVARINDLE_TEST_AUTOMATION
      // Test-automation builds only: places a draft, as nothing in the protocol does.
      {{"test_adopt_character_draft", Runs::Async},
       [](const AppHandle& app, const Call& call, MutationTicket) -> Answer {
         TV_TRY(service, shared<CharacterService>(*app, "CharacterService"));
         Arguments args(call);
         TV_TRY(id, args.text("characterId"));
         TV_TRY(token, args.text("capabilityToken"));
         TV_TRY(expires, args.text("expiresAt"));
         TV_TRY(created, args.text("createdAt"));
         return answer(adopt_character_draft(*app, *service, id, token, expires, created));
       }},
#endif
  };
  return table;
}

#undef TV_TRY

// Matches the name exactly. Null leaves it to the caller to decline the call, and a pointer stays
// valid because the table is static.
const Entry* find_entry(std::string_view name) {
  for (const Entry& e : entries()) {
    if (e.entry.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = [] {
    std::vector<CommandEntry> out;
    for (const Entry& e : entries()) out.push_back(e.entry);
    return out;
  }();
  return table;
}

// Stores a reference that does not keep the application alive; get() gives null before the first
// bind and once the application is gone.
void ApplicationSlot::bind(const shell::AppHandle& app) {
  std::lock_guard lock(mutex_);
  app_ = app;
}

// The lock keeps a concurrent bind from changing the reference midway. The caller receives an
// owning handle, so the application cannot vanish while it is in use.
shell::AppHandle ApplicationSlot::get() const {
  std::lock_guard lock(mutex_);
  return app_.lock();
}

// False means the name is unknown and nothing was replied; true means the reply has been given or
// is left to the spawned task.
bool handle_command(const shell::AppHandle& app, const Call& call, const shell::Reply& reply) {
  const Entry* entry = find_entry(call.name);
  if (!entry) return false;
  if (entry->entry.runs == Runs::MainThread) {
    // No place is reserved on this path, so a lock flag on a main-thread entry would have no
    // effect.
    reply.answer(entry->body(app, call, {}));
    return true;
  }
  // A changing command takes its place at the mutation lock now, in arrival order.
  struct Place {
    // Members are destroyed in reverse order of declaration; swapping these two would release the
    // service before the ticket for its lock.
    std::shared_ptr<void> lock_owner;
    MutationTicket ticket;  // dropped before the lock's owner
  };
  // Shared so that copies of the task refer to one ticket, and so that the task, whose captures
  // are const, can still move it out.
  auto place = std::make_shared<Place>();
  if (entry->entry.takes_mutation_lock) {
    auto service = app->state().try_get<CommandService>();
    // Reserving here and not in the task fixes the order: when save_settings arrives before
    // log_manual_squats, it holds the earlier place even if the other task starts first. Without a
    // service the ticket stays empty, and the body itself rejects the call.
    if (service) place->ticket = service->reserve_mutation();
    place->lock_owner = std::move(service);
  } else if (entry->entry.takes_operation_lock) {
    auto service = app->state().try_get<CharacterService>();
    // The character service has its own queue, so these commands do not wait behind settings
    // changes. An entry with both flags would join only the mutation queue.
    if (service) place->ticket = service->reserve_operation();
    place->lock_owner = std::move(service);
  }
  // Captures by value because the task can run after this function has returned. The handle keeps
  // the application alive, and `place` keeps the lock's owner while the body holds the ticket.
  app->runtime().spawn([app, call, reply, place, body = entry->body] {
    reply.answer(body(app, call, std::move(place->ticket)));
  });
  return true;
}

// Holds the slot and not the application, so the handler can be made before an application is
// bound.
shell::CommandHandler command_handler(std::shared_ptr<ApplicationSlot> slot) {
  return [slot = std::move(slot)](const Call& call, shell::Reply reply) {
    // Looked up first so that an unknown name is declined even while the application is not ready;
    // a known one is then rejected with text and counts as handled.
    if (!find_entry(call.name)) return false;
    auto app = slot->get();
    if (!app) {
      reply.reject_text(kApplicationNotReady);
      return true;
    }
    return handle_command(app, call, reply);
  };
}

}  // namespace tovarindle::commands
