/*
 * Pins down the text exchanged between the web page and the GTK shell. A posted message is turned
 * by parse_invocation into a command name, the argument text and, for small arguments, a JSON
 * tree; reply_envelope wraps the answer for the way back. PageListeners keeps the handlers each
 * window registered and builds the records delivered to them. Malformed input has to come back as
 * an error result, and several cases check that its text quotes just a short piece of the input.
 */
#include "shell/gtk/bridge_protocol.hpp"

#include <gtest/gtest.h>

#include "shell/gtk/asset_scheme.hpp"

using namespace tovarindle::shell;
using namespace tovarindle::shell::gtk;

TEST(PageOrigin, OnlyOurSchemeAndHostCount) {
  auto origin = parse_page_origin("app://localhost");
  ASSERT_TRUE(origin) << origin.error();
  EXPECT_EQ(origin->page_url("index.html"), "app://localhost/index.html");

  struct Case {
    const char* uri;
    std::optional<std::string> path;
  };
  // The path loses its query and fragment, and a bare host becomes "/". The hosts "localhost.evil"
  // and "localhost@evil" begin with the full origin text, so comparing a prefix without checking
  // what follows would let them through.
  const std::vector<Case> cases = {
      {"app://localhost/index.html", "/index.html"},
      {"app://localhost/assets/a-1.js?v=2#x", "/assets/a-1.js"},
      {"app://localhost", "/"},
      {"app://localhost#top", "/"},
      {"app://localhost.evil/index.html", std::nullopt},
      {"app://localhost@evil/index.html", std::nullopt},
      {"app://otherhost/index.html", std::nullopt},
      {"https://localhost/index.html", std::nullopt},
      {"file:///index.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_path_of(c.uri, *origin), c.path) << c.uri;

  // An origin is a scheme and a host and nothing more: a missing part, a path, a space in the
  // scheme, and https or file are all refused.
  for (const char* bad : {"localhost", "://localhost", "https://localhost", "file://x", "app://", "app://a/b", "a p://x"})
    EXPECT_FALSE(parse_page_origin(bad)) << bad;
}

TEST(CommandMessage, ReadsNameAndArgumentsAndRefusesTheRest) {
  auto ok = parse_invocation(R"({"command":"save_settings","args":{"settings":{"a":1}}})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->command, "save_settings");
  EXPECT_EQ(ok->args, (Json{{"settings", {{"a", 1}}}}));
  // Absent arguments are read as an empty object, so a command without any needs no args key.
  auto no_args = parse_invocation(R"({"command":"x"})");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args, Json::object());

  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  // The depth count has to follow quoting: a thousand brackets inside a text add no level.
  const std::string deep_in_string = R"({"command":"x","args":{"s":")" + std::string(1000, '[') + R"("}})";
  EXPECT_TRUE(parse_invocation(deep_in_string)) << "brackets inside a text are no nesting";
  // Besides broken JSON this covers a root that is no object, a missing or non-text command,
  // arguments that are an array, and text after the closing brace.
  for (const std::string& bad : {std::string("not json"), std::string("[]"), std::string(R"({"args":{}})"),
                                 std::string(R"({"command":1})"), std::string(R"({"command":"x","args":[1]})"), deep,
                                 std::string(R"({"command":"x"} trailing)")}) {
    auto r = parse_invocation(bad);
    EXPECT_FALSE(r) << bad.substr(0, 60);
  }
  auto long_name = parse_invocation(R"({"command":")" + std::string(100'000, 'c') + R"(","args":[1]})");
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error(), "invalid args for command `" + std::string(80, 'c') + "\u2026`: expected an object");
}

// What a hostile script can post on the channel: each is answered with a refusal, never an
// exception out of the signal handler that reads it.
TEST(CommandMessage, RefusesNumbersBeyondADoubleAndOtherUnreadableTextWithoutThrowing) {
  const std::string not_json = "invalid command message: the message is not valid JSON";
  // As long as the tree limit by itself, so the arguments that contain it are over the limit. Its
  // case shows that a number out of range is refused even where no tree is built.
  const std::string pad(kArgsTreeLimit, 'x');
  struct Case {
    std::string message;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"command":"get_dashboard_snapshot","args":{"a":1e999}})", not_json},
      {R"({"command":"get_dashboard_snapshot","args":{"a":-1e999}})", not_json},
      {R"({"command":"get_dashboard_snapshot","args":{"a":[1,2,1e400]}})", not_json},
      {R"({"command":"save_settings","args":{"settings":{"activeDays":[1],"startMinutes":1e999}}})", not_json},
      {R"({"command":"plugin:event|emit","args":{"event":"x","payload":{"p":1e999}}})", not_json},
      {R"({"command":"log_manual_squats","args":{"n":)" + std::string(400, '9') + "}}", not_json},
      {R"({"command":"get_dashboard_snapshot","args":{},"extra":1e999})", not_json},
      {R"({"command":1e999})", not_json},
      {R"({"command":"submit_character_inputs","args":{"pad":")" + pad + R"(","n":1e999}})", not_json},
      {"{\"command\":\"x\",\"args\":{\"s\":\"\xff\"}}", not_json},
      {"{\"command\":\"x\",\"args\":{\"s\":\"\xED\xA0\x80\"}}", not_json},
      {R"({"command":"x","args":{"s":"\uD800"}})", not_json},
      {R"({"command":"x","args":{"d":)" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}}",
       "invalid command message: the message is nested too deeply"},
  };
  for (const auto& c : cases) {
    const std::string shown = c.message.substr(0, 90);
    // Starts out as a failure with its own text, so a result that was never assigned cannot pass
    // for the expected refusal.
    Result<Invocation> r = fail("not run");
    ASSERT_NO_THROW(r = parse_invocation(c.message)) << shown;
    ASSERT_FALSE(r) << shown;
    EXPECT_EQ(r.error(), c.error) << shown;
  }

  // At the edges of the range the message is read, and its tree holds what nlohmann reads.
  const std::string edges = R"({"a":1.7976931348623157e308,"b":1e-400,"c":-0,"d":18446744073709551616,"e":4.9e-324})";
  Result<Invocation> ok = fail("not run");
  // Too small is not refused the way too large is: 1e-400 is read without an error.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so it is read as
  // a double.
  ASSERT_NO_THROW(ok = parse_invocation(R"({"command":"get_dashboard_snapshot","args":)" + edges + "}"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->args, Json::parse(edges));
}

TEST(CommandMessage, KeepsTheArgumentsAsTextAndBuildsATreeOnlyForSmallOnes) {
  const std::string small_args = R"({"characterId":"a", "input":{"rightsConfirmed":true}})";
  auto small = parse_invocation(R"({"args": )" + small_args + R"( ,"command":"submit_character_inputs"})");
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->command, "submit_character_inputs");
  ASSERT_TRUE(small->args_text);
  // The text is the exact slice of the message: the space inside the object survives, and those
  // around it are dropped. Here args also comes before command, so the order of the keys does not
  // matter.
  EXPECT_EQ(*small->args_text, small_args);
  EXPECT_EQ(small->args, Json::parse(small_args));

  const std::string large_args = R"({"characterId":"a","pad":")" + std::string(kArgsTreeLimit, 'x') + R"("})";
  auto large = parse_invocation(R"({"command":"submit_character_inputs","args":)" + large_args + "}");
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(*large->args_text, large_args);
  // An empty tree therefore does not mean empty arguments; for large ones args_text is the source
  // to read. The event command is refused at this size instead of being passed on with an empty
  // tree.
  EXPECT_EQ(large->args, Json::object()) << "no tree of a large argument";
  EXPECT_EQ(parse_invocation(R"({"command":"plugin:event|emit","args":)" + large_args + "}").error(),
            "invalid args for command `plugin:event|emit`: the arguments are too large");

  auto none = parse_invocation(R"({"command":"x","args":null})");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none->args_text, "{}");
  auto repeated = parse_invocation(R"({"command":"a","args":{"n":1},"command":"b","args":{"n":2}})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->command, "b") << "as in a tree, the last value of a key counts";
  EXPECT_EQ(*repeated->args_text, R"({"n":2})");
  // The later, invalid command replaces the valid one, so the message is refused and does not fall
  // back to "a".
  EXPECT_FALSE(parse_invocation(R"({"command":"a","args":{"n":1},"command":7})"));
}

TEST(CommandMessage, AdmitsTheLargestValidDraftInputAndRefusesFarLargerMessages) {
  std::string list = "[";
  list.reserve(4 * 8'388'608 + 2);
  // Builds the longest spelling of 8 MiB of byte values: three digits each and a comma before all
  // but the first. With both brackets that is 4 * 8,388,608 + 1 = 33,554,433 characters, within
  // the space reserved above and below the limit of 36 MiB.
  for (std::size_t i = 0; i < 8'388'608; ++i) list += i == 0 ? "255" : ",255";
  list += "]";
  // Room for a description of 600 characters, each written as two six-character escapes.
  std::string message = R"({"command":"request_character_reroll","args":{"characterId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                        R"("input":{"prompt":")" + std::string(7200, 'p') + R"(","referenceBytes":)" + list +
                        R"(,"referenceContentType":"image/jpeg","rightsConfirmed":true}}})";
  // Taken before the move, which leaves message unspecified. The wrapper around the arguments is
  // 46 characters, so args_text must be longer than size - 60.
  const std::size_t size = message.size();
  auto largest = parse_invocation(std::move(message));
  ASSERT_TRUE(largest) << largest.error();
  EXPECT_GT(largest->args_text->size(), size - 60);

  // One byte over the limit and not JSON either; getting the size error shows that the length is
  // checked before any parsing.
  auto far = parse_invocation(std::string(kMaxMessageBytes + 1, ' '));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error(), "invalid command message: the message is larger than the limit of 36 MiB");
}

// A coded rejection gives the page an error object and a plain refusal gives it a string, so the
// page can tell them apart. A null result still has its value key. The last check needs special
// care in the reply, since nlohmann's dump throws on invalid UTF-8 by default.
TEST(CommandMessage, RepliesWrapResultsAndBothKindsOfRefusal) {
  EXPECT_EQ(reply_envelope(Resolved{Json{{"a", 1}}}), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(reply_envelope(Resolved{nullptr}), R"({"ok":true,"value":null})");
  EXPECT_EQ(reply_envelope(Rejected{"storage", "failed: x"}), R"({"ok":false,"error":{"code":"storage","message":"failed: x"}})");
  EXPECT_EQ(reply_envelope(RejectedText{"Command x not allowed by ACL"}), R"({"ok":false,"error":"Command x not allowed by ACL"})");
  // Broken UTF-8 in a native text still gives a reply the page can read.
  EXPECT_EQ(Json::parse(reply_envelope(RejectedText{"bad \xff byte"}))["ok"], false);
}

TEST(PageListenerTable, ListensPerWindowAndForgetsOnClear) {
  PageListeners table;
  // A target of kind Any means the same as no target: both listeners on main receive the event
  // below.
  auto a = table.listen("main", Json{{"event", "dashboard-changed"}, {"target", {{"kind", "Any"}}}, {"handler", 3}});
  auto b = table.listen("main", Json{{"event", "dashboard-changed"}, {"handler", 4}});
  auto c = table.listen("reminder", Json{{"event", "dashboard-changed"}, {"handler", 1}});
  ASSERT_TRUE(a && b && c);
  EXPECT_LT(*a, *b);
  EXPECT_LT(*b, *c) << "event ids are unique across windows";

  // One delivery per listener, in the order they were added, each pairing the page's handler
  // number with a record that carries the listener's own id.
  auto d = table.deliveries("main", "dashboard-changed", Json{{"n", 1}});
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].handler, 3);
  EXPECT_EQ(Json::parse(d[0].record), (Json{{"event", "dashboard-changed"}, {"id", *a}, {"payload", {{"n", 1}}}}));
  EXPECT_TRUE(table.deliveries("main", "other", 1).empty());

  ASSERT_TRUE(table.unlisten("main", Json{{"event", "dashboard-changed"}, {"eventId", *a}}));
  EXPECT_EQ(table.deliveries("main", "dashboard-changed", 1).size(), 1u);
  EXPECT_TRUE(table.unlisten("main", Json{{"eventId", 999}})) << "an unknown id is no error";
  table.clear("main");
  EXPECT_EQ(table.count("main"), 0u);
  EXPECT_EQ(table.count("reminder"), 1u);

  // Refused are a missing, blank or empty event name, a target other than Any, and a handler given
  // as text.
  for (const Json& bad : {Json{{"handler", 1}}, Json{{"event", "a b"}, {"handler", 1}}, Json{{"event", ""}, {"handler", 1}},
                          Json{{"event", "x"}, {"target", {{"kind", "Window"}, {"label", "main"}}}, {"handler", 1}},
                          Json{{"event", "x"}, {"handler", "1"}},
                          Json{{"event", std::string(100'000, ' ')}, {"handler", 1}}}) {
    auto r = table.listen("main", bad);
    ASSERT_FALSE(r) << bad.dump().substr(0, 60);
    // rfind with position 0 tests for a prefix without searching the rest of the text.
    EXPECT_EQ(r.error().rfind("invalid args `", 0), 0u) << r.error();
    EXPECT_LT(r.error().size(), 200u) << "quotes only a short prefix of the page's text";
  }
  // A negative id is malformed and refused, unlike 999 above, which is well formed and merely
  // unknown.
  EXPECT_FALSE(table.unlisten("main", Json{{"eventId", -1}}));
}
