/*
 * Compares the streaming Writer with nlohmann's own dump and checks how it reports misuse. Calls
 * add to one growing text, and the Writer remembers which objects and arrays are open; faults come
 * out at the end, from finish, which takes the Writer as an rvalue and ends its use.
 */
#include <gtest/gtest.h>

#include "support/json.hpp"

namespace tovarindle::support::json {
namespace {

const char* kSample = R"({
  "schemaVersion": 1,
  "text": "quote \" backslash \\ slash / tab \t nl \n cr \r bell \u0007 del \u007f é ✓ 😀",
  "empty": {},
  "none": [],
  "list": [
    {
      "id": "a",
      "n": -3,
      "ok": true
    },
    [
      1,
      [],
      {}
    ]
  ],
  "big": 18446744073709551615,
  "real": 0.5,
  "nothing": null
})";

TEST(JsonWriter, MatchesNlohmannDumpInBothStyles) {
  // The ordered type keeps members as written. The plain json type would sort them by key.
  auto reference = nlohmann::ordered_json::parse(kSample);
  for (Style style : {Style::Pretty, Style::Compact}) {
    Writer w(style);
    w.value(reference);
    auto text = std::move(w).finish();
    ASSERT_TRUE(text) << text.error().chain();
    EXPECT_EQ(*text, style == Style::Pretty ? reference.dump(2) : reference.dump());
    EXPECT_EQ(*text, style == Style::Pretty ? *to_pretty(reference) : *to_compact(reference));
  }
}

TEST(JsonWriter, StreamsMembersInWrittenOrder) {
  Writer w;
  // An empty optional is written as null; the member is not left out.
  w.begin_object().member("schemaVersion", 1u).member("pausedUntilMs", std::optional<std::int64_t>{}).end_object();
  EXPECT_EQ(*std::move(w).finish(), "{\n  \"schemaVersion\": 1,\n  \"pausedUntilMs\": null\n}");

  Writer c(Style::Compact);
  c.begin_object().member("z", "x").key("logs").begin_array().end_array().member("a", std::int64_t{-1});
  // The object opened in the statement before is still open, so a chain may be split at any point.
  c.member("half", 0.5).member("text", std::string("t")).key("raw").value(nlohmann::ordered_json{{"k", 1.0}}).end_object();
  EXPECT_EQ(*std::move(c).finish(), R"({"z":"x","logs":[],"a":-1,"half":0.5,"text":"t","raw":{"k":1.0}})");

  Writer nested;
  nested.begin_object().key("logs").begin_array();
  nested.begin_object().member("id", "x").end_object();
  nested.end_array().end_object();
  EXPECT_EQ(*std::move(nested).finish(), "{\n  \"logs\": [\n    {\n      \"id\": \"x\"\n    }\n  ]\n}");
}

TEST(JsonWriter, ReportsInvalidUtf8AndBrokenStructure) {
  // In order: a byte UTF-8 never uses, an overlong zero, an encoded surrogate, a code point above
  // U+10FFFF, and a sequence cut short.
  for (const char* bad : {"\xFF", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "abc\xE2\x82"}) {
    Writer w;
    w.begin_object().member("k", bad).end_object();
    auto r = std::move(w).finish();
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("invalid UTF-8"), std::string::npos);
    EXPECT_FALSE(to_compact(nlohmann::ordered_json(std::string(bad))));
  }
  // A key without its value and an object left open must not yield text.
  Writer unfinished;
  unfinished.begin_object().key("a");
  EXPECT_FALSE(std::move(unfinished).finish());
  // Inside an object a value needs a key first.
  Writer keyless;
  keyless.begin_object().integer(1).end_object();
  EXPECT_FALSE(std::move(keyless).finish());
}

}  // namespace
}  // namespace tovarindle::support::json
