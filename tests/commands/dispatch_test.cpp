/*
 * Tests the path from a command's name and arguments to its answer. Names must match exactly,
 * arguments are read from a tree or from a page's raw text with the same error wording, and
 * commands answer either inside the handler or later from another thread. Refusals come in two
 * kinds: plain text when the arguments or the shared objects are unusable, and a code with a
 * message when the command itself fails. Many tests rely on that difference to show how far a call
 * got, and compare hooks and snapshots to show that a refused call changed nothing.
 */
#include <gtest/gtest.h>

#include <set>

#include "character_service/service.hpp"
#include "commands/dispatch.hpp"
#include "commands/command_fixture.hpp"
#include "lifecycle/main_window.hpp"
#include "testkit/refusing_character_service.hpp"
#include "updates/controller.hpp"

namespace tovarindle::testcommands {
namespace {

using shell::Json;

using NoLibraryService = testkit::RefusingCharacterService;

// Adds the shared objects that the base fixture leaves out, so that the character, update and quit
// commands get past the lookup. The character service refuses its calls but records them, which
// lets tests see what the dispatcher passed on.
struct DispatchFixture : CommandFixture {
  std::shared_ptr<NoLibraryService> characters = std::make_shared<NoLibraryService>();
  DispatchFixture() {
    // The explicit type files the fake under the interface that commands ask for, not under its
    // own class.
    shell->state().manage<character_service::CharacterOperations>(characters);
    shell->state().manage(updates::UpdateController::create(std::make_shared<UnreachableFeed>()));
    shell->state().manage(std::make_shared<lifecycle::ExplicitQuitFlag>());
  }
};

// Comparing two booleans checks both directions: a listed command must run on the main thread, and
// a command that isn't listed must not. The total at the end catches a command added or removed
// elsewhere in the table, so a new command means changing the count, and the set as well if it
// runs on the main thread.
TEST(CommandTable, ListsEveryCommandOnceWithWhereItRuns) {
  const std::set<std::string> main_thread = {"get_dashboard_snapshot", "get_current_reminder_animation_command",
                                             "get_available_update", "get_selected_character_assets",
                                             "get_installed_character_previews", "show_main_window",
                                             "hide_main_window", "quit_app"};
  std::set<std::string> seen;
  for (const auto& entry : commands::command_table()) {
    // insert reports false in second when the name is already there, which is how a duplicate
    // shows up.
    EXPECT_TRUE(seen.insert(std::string(entry.name)).second) << entry.name;
    EXPECT_EQ(entry.runs == commands::Runs::MainThread, main_thread.contains(std::string(entry.name))) << entry.name;
  }
#if TOVARINDLE_TEST_AUTOMATION
  EXPECT_TRUE(seen.contains("test_adopt_character_draft"));
  EXPECT_EQ(seen.size(), 25u);
#else
  EXPECT_EQ(seen.size(), 24u);
#endif
}

TEST(Dispatch, OnlyTheExactNameIsHandled) {
  DispatchFixture f;
  for (const char* name : {"Get_dashboard_snapshot", "get_dashboard_snapshot ", " get_dashboard_snapshot",
                           "GET_DASHBOARD_SNAPSHOT", "get-dashboard-snapshot", ""}) {
    EXPECT_FALSE(f.invoke(name).has_value()) << '"' << name << '"';
  }
  // The exact name works on the same fixture, so the refusals above come from the names and not
  // from the setup.
  EXPECT_TRUE(resolved(f.invoke("get_dashboard_snapshot")));
}

TEST(Dispatch, MainThreadCommandsAnswerInsideTheHandlerAndAsyncOnesLater) {
  DispatchFixture f;
  auto handled_and_answered = [&](const std::string& name) {
    shell::Reply reply([](shell::Answer) {});
    shell::Call call{name, "main", Json::object(), {}};
    return f.shell->on_main([&] {
      bool handled = commands::handle_command(f.shell.handle(), call, reply);
      // Read on the main thread right after the handler returns, so only an answer given inside
      // the handler counts.
      return handled && reply.answered();
    });
  };
  EXPECT_TRUE(handled_and_answered("get_dashboard_snapshot"));
  // The async body waits here for the lock, so it cannot have answered yet.
  {
    auto lock = f.service->lock_mutation();
    EXPECT_FALSE(handled_and_answered("log_manual_squats"));
  }
  // A preview calls the present hook, so the flag below has been tested by a real call. It staying
  // false shows that the command's body ran off the main thread.
  ASSERT_TRUE(resolved(f.invoke("play_reminder_preview")));
  EXPECT_FALSE(f.hooks->ran_on_main());
}

struct ArgumentCase {
  const char* command;
  Json args;
  const char* expected;  // the whole text, or its beginning when it ends in "*"
};

// Runs each bad argument set twice, as a tree and as text, and expects the same words both times.
// The cases cover missing keys, wrong types, an unknown variant that differs only in case, very
// long input, and an array where an object belongs. New commands with arguments should get a case
// here.
TEST(Dispatch, ArgumentErrorsNameKeyAndCommandAndChangeNothing) {
  const Uuid id = Uuid::random_v4();
  const std::vector<ArgumentCase> cases = {
      {"respond_to_reminder", {{"response", "log"}},
       "invalid args `reminderId` for command `respond_to_reminder`: missing field `reminderId`"},
      {"respond_to_reminder", {{"reminderId", "not-a-uuid"}, {"response", "log"}},
       "invalid args `reminderId` for command `respond_to_reminder`: invalid value: string \"not-a-uuid\", expected a "
       "formatted UUID string"},
      {"respond_to_reminder", {{"reminderId", 7}, {"response", "log"}},
       "invalid args `reminderId` for command `respond_to_reminder`: invalid type: integer `7`, expected a formatted "
       "UUID string"},
      {"respond_to_reminder", {{"reminderId", id.to_string()}, {"response", "Log"}},
       "invalid args `response` for command `respond_to_reminder`: unknown variant `Log`, expected `log` or "
       "`dismiss`"},
      {"respond_to_reminder", {{"reminderId", id.to_string()}},
       "invalid args `response` for command `respond_to_reminder`: missing field `response`"},
      // Outside input is quoted by a short prefix only.
      {"respond_to_reminder", {{"reminderId", std::string(100'000, 'f')}, {"response", "log"}},
       "invalid args `reminderId` for command `respond_to_reminder`: invalid value: string \"ffffffffffffffffffffffffffff"
       "ffffffffffffffffffffffffffffffffffffffffffffffffffff\u2026\", expected a formatted UUID string"},
      {"respond_to_reminder", {{"reminderId", id.to_string()}, {"response", std::string(100'000, 'L')}},
       "invalid args `response` for command `respond_to_reminder`: unknown variant `LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL"
       "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL\u2026`, expected `log` or `dismiss`"},
      {"check_for_updates", Json::object(), "invalid args `manual` for command `check_for_updates`: missing field `manual`"},
      {"check_for_updates", {{"manual", "true"}}, "invalid args `manual` for command `check_for_updates`: invalid type*"},
      {"set_launch_at_login", {{"enabled", nullptr}}, "invalid args `enabled` for command `set_launch_at_login`: *"},
      {"install_update", {{"version", 1}}, "invalid args `version` for command `install_update`: invalid type*"},
      {"save_settings", {{"settings", {{"schemaVersion", 1}}}}, "invalid args `settings` for command `save_settings`: *"},
      {"select_character_candidate", {{"characterId", "a"}},
       "invalid args `candidateId` for command `select_character_candidate`: missing field `candidateId`"},
      {"submit_character_inputs", {{"characterId", "a"}, {"input", nullptr}},
       "invalid args `input` for command `submit_character_inputs`: *"},
      {"request_character_reroll", {{"characterId", "a"}, {"input", 5}},
       "invalid args `input` for command `request_character_reroll`: *"},
      {"select_installed_character", Json::array(), "invalid args `characterId` for command `select_installed_character`: *"},
#if TOVARINDLE_TEST_AUTOMATION
      {"test_adopt_character_draft", {{"characterId", "a"}, {"expiresAt", "x"}, {"createdAt", "x"}},
       "invalid args `capabilityToken` for command `test_adopt_character_draft`: missing field `capabilityToken`"},
#endif
  };
  DispatchFixture f;
  // Taken before the first case and compared after the last, so a change made by any of the calls
  // between would show.
  const auto before = f.snap();
  for (const auto& c : cases) {
    // The same words whether the arguments came as a tree or as a page's text.
    for (const bool as_text : {false, true}) {
      // These errors are plain text. If a call got through to the command and failed there with a
      // code, rejected_text would give none and the assertion below would stop the test.
      auto text = rejected_text(as_text ? f.invoke_text(c.command, c.args.dump()) : f.invoke(c.command, c.args));
      ASSERT_TRUE(text) << c.command << " " << c.args.dump();
      std::string expected = c.expected;
      // The star isn't compared: it is cut off, and the rest must match the beginning of the
      // answer. For example, \"invalid type*\" accepts any wording after \"invalid type\".
      if (expected.ends_with('*')) {
        EXPECT_TRUE(text->starts_with(expected.substr(0, expected.size() - 1))) << *text;
      } else {
        EXPECT_EQ(*text, expected);
      }
    }
  }
  EXPECT_TRUE(f.hooks->calls().empty());
  EXPECT_EQ(f.snap(), before);
  // The login item lives in the shell and not in the snapshot, so it needs its own check.
  EXPECT_FALSE(f.shell->launch_at_login_enabled());
}

// A page's text that holds a number beyond a double is refused by the shell's bridge; read
// here all the same, it is an argument error that names the number, and nothing runs.
TEST(Dispatch, ANumberBeyondADoubleInAPagesTextIsAnArgumentError) {
  struct Case {
    std::string command;
    std::string args;
  };
  // 1e999 is far above the largest double, about 1.8e308, and so are 400 nines written as an
  // integer. The second case hides the number under a key the command doesn't use, and the third
  // also lacks its response, yet the overflow is what each error must report.
  const std::vector<Case> cases = {
      {"save_settings", R"({"settings":{"startMinutes":1e999}})"},
      {"set_launch_at_login", R"({"enabled":true,"extra":[-1e999]})"},
      {"respond_to_reminder", R"({"reminderId":)" + std::string(400, '9') + "}"},
      {"submit_character_inputs", R"({"characterId":"a","input":{"referenceBytes":[1,2,1E400]}})"},
  };
  DispatchFixture f;
  const auto before = f.snap();
  for (const auto& c : cases) {
    auto text = rejected_text(f.invoke_text(c.command, c.args));
    ASSERT_TRUE(text) << c.args;
    // Only the beginning is fixed here, because which key the message names isn't part of this
    // check. The next line then ties the overflow to the right command.
    EXPECT_TRUE(text->starts_with("invalid args `")) << *text;
    EXPECT_NE(text->find("for command `" + c.command + "`: number overflow parsing '"), std::string::npos) << *text;
  }
  EXPECT_TRUE(f.hooks->calls().empty());
  EXPECT_EQ(f.snap(), before);
  EXPECT_FALSE(f.shell->launch_at_login_enabled());
}

TEST(Dispatch, UuidArgumentsTakeEveryFormTheSupportCodeReads) {
  DispatchFixture f;
  const Uuid id = Uuid::random_v4();
  std::string plain = id.to_string();
  // Removes the hyphens, which leaves the bare form of 32 hexadecimal digits.
  plain.erase(std::remove(plain.begin(), plain.end(), '-'), plain.end());
  for (const std::string& form : {id.to_string(), "{" + id.to_string() + "}", "urn:uuid:" + id.to_string(), plain}) {
    // No reminder is active, so the command itself refuses with a code. That code is the proof
    // that the ID was read, because an unreadable ID would be refused earlier as plain text and
    // rejected would give none.
    auto error = rejected(f.invoke("respond_to_reminder", {{"reminderId", form}, {"response", "dismiss"}}));
    ASSERT_TRUE(error) << form;
    EXPECT_EQ(error->code, "no_active_reminder") << form;
  }
}

TEST(Dispatch, RerollInputAbsentAndNullBothMeanNone) {
  DispatchFixture f;
  for (const Json& args : {Json{{"characterId", "a"}}, Json{{"characterId", "a"}, {"input", nullptr}}}) {
    for (const bool as_text : {false, true}) {
      auto error = rejected(as_text ? f.invoke_text("request_character_reroll", args.dump())
                                    : f.invoke("request_character_reroll", args));
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, "character");
    }
  }
  // Two argument sets in two forms make four calls, and each false records a reroll that reached
  // the service without an input.
  EXPECT_EQ(f.characters->rerolls, (std::vector<bool>{false, false, false, false}));
}

TEST(Dispatch, ADraftInputInAPagesTextIsStreamedAndKeepsAtMostOneByteOverTheLimit) {
  DispatchFixture f;
  // Builds the message by hand to control its size and the order of its keys. Element i is i * 7
  // cut to eight bits, so element 2 is 14 and element 37 is 259 & 255 = 3, which keeps every
  // element within a byte.
  auto args_with = [](std::size_t bytes, const char* key_order) {
    std::string list;
    // Room for up to three digits and a comma for each byte.
    list.reserve(bytes * 4);
    for (std::size_t i = 0; i < bytes; ++i) {
      if (i > 0) list += ',';
      list += std::to_string((i * 7) & 255);
    }
    const std::string input = R"({"prompt":" hero ","referenceBytes":[)" + list +
                              R"(],"referenceContentType":"image/png","rightsConfirmed":true})";
    const std::string id = R"("characterId":"a")";
    return std::string(key_order) == "id first" ? "{" + id + R"(,"input":)" + input + "}"
                                                : R"({"input":)" + input + "," + id + "}";
  };
  // Three bytes must be kept whole, while kReferenceBytesKept + 5 bytes must lose the last five.
  // The second case also puts the input before the ID, so the reader can't depend on the ID coming
  // first.
  for (const auto& [bytes, order] : std::vector<std::pair<std::size_t, const char*>>{
           {3, "id first"}, {character::model::kReferenceBytesKept + 5, "input first"}}) {
    ASSERT_TRUE(rejected(f.invoke_text("submit_character_inputs", args_with(bytes, order))));
    // The service refuses the call but has already recorded the input, so what the dispatcher read
    // can be inspected.
    ASSERT_FALSE(f.characters->submitted.empty());
    const auto& input = f.characters->submitted.back();
    // The blanks around the prompt are still there: reading the arguments doesn't trim it.
    EXPECT_EQ(input.prompt, " hero ");
    ASSERT_TRUE(input.reference_bytes);
    EXPECT_EQ(input.reference_bytes->size(), std::min(bytes, character::model::kReferenceBytesKept));
    EXPECT_EQ((*input.reference_bytes)[2], 14);
    EXPECT_EQ(input.reference_content_type, "image/png");
  }
  // A bad element after the kept ones still makes the argument unreadable.
  std::string late = args_with(character::model::kReferenceBytesKept + 2, "id first");
  // Swaps the closing bracket for \",256]\", so the list ends in a value one above the largest
  // byte. Elements past the kept ones are dropped, but they must still be checked.
  late.replace(late.find("],\"referenceContentType\""), 1, ",256]");
  auto text = rejected_text(f.invoke_text("submit_character_inputs", late));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("invalid args `input` for command `submit_character_inputs`: invalid value: integer "
                                "`256`, expected u8"))
      << *text;
}

TEST(Dispatch, AnswersAreNullAJsonValueOrAnObjectOfCodeAndMessage) {
  DispatchFixture f;
  auto nothing = resolved(f.invoke("play_reminder_preview"));
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->is_null());
  // No check has found an update yet, and that is answered as null and not as an error.
  auto update = resolved(f.invoke("get_available_update"));
  ASSERT_TRUE(update);
  EXPECT_TRUE(update->is_null());
  auto dashboard = resolved(f.invoke("get_dashboard_snapshot"));
  ASSERT_TRUE(dashboard);
  EXPECT_EQ(dashboard->at("appVersion"), "1.2.3");

  auto answer = f.invoke("check_for_updates", {{"manual", true}});
  auto error = rejected(answer);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, (commands::CommandError{"update", "feed unreachable"}));
  // std::get throws if the answer is of another kind; the assertion above has already ruled that
  // out.
  Json form = shell::rejection_json(std::get<shell::Rejected>(*answer));
  EXPECT_EQ(form.dump(), R"({"code":"update","message":"feed unreachable"})");
  // The shell and the command code each have a function that writes an error as JSON, and both
  // must give the same text.
  EXPECT_EQ(commands::to_json(*error).dump(), form.dump());
  // The same unreachable feed is an error for a manual check but null for an automatic one.
  // Comparing with a filled null also rules out a missing answer.
  EXPECT_EQ(resolved(f.invoke("check_for_updates", {{"manual", false}})), Json(nullptr));
}

// Two stages can be unprepared: a managed object may be absent when a command looks for it, or the
// handler may have no application at all. Neither may leave the caller without an answer.
TEST(Dispatch, MissingSharedObjectsAndAnUnboundHandlerAreTurnedAwayAsText) {
  CommandFixture f;  // no update controller, character service or quit flag
  EXPECT_EQ(rejected_text(f.invoke("get_available_update")), "state `UpdateController` is not managed");
  EXPECT_EQ(rejected_text(f.invoke("select_installed_character", {{"characterId", "x"}})),
            "state `CharacterService` is not managed");
  // Quitting reports the absent flag as its own window error with a code, unlike the two commands
  // above, which are refused as text.
  EXPECT_EQ(*rejected(f.invoke("quit_app")),
            (commands::CommandError{"window", "failed to quit application: explicit quitting state is not managed"}));

  // The slot stays empty, so the handler has no application to run commands with.
  auto slot = std::make_shared<commands::ApplicationSlot>();
  auto handler = commands::command_handler(slot);
  std::optional<shell::Answer> answer;
  shell::Reply reply([&](shell::Answer a) { answer = std::move(a); });
  // An unknown name is declined and leaves the reply unused, so the next line can pass the same
  // one. A known name is taken and then refused, and its answer is there as soon as the handler
  // returns.
  EXPECT_FALSE(handler(shell::Call{"no_such_command", "main", Json::object(), {}}, reply));
  EXPECT_TRUE(handler(shell::Call{"get_dashboard_snapshot", "main", Json::object(), {}}, reply));
  EXPECT_EQ(rejected_text(answer), commands::kApplicationNotReady);
}

}  // namespace
}  // namespace tovarindle::testcommands
