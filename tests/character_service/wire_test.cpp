/*
 * Feeds JSON bodies to `read_wire` and checks which are read, which are refused and how the
 * refusal is worded. The tests hand tables of cases to `expect_cases`, whose template argument
 * picks the record to be read; some then read one more body themselves to look at the values that
 * came out. Records appear both as objects, matched by key, and as arrays, matched by position, so
 * the tables cover both forms.
 */
#include <gtest/gtest.h>

#include <string>

#include "character_service/wire.hpp"

namespace tovarindle::character_service {
namespace {

struct WireCase {
  std::string body;
  std::string error;  // empty: the body reads; else a prefix of the reader's message
};

// The record type cannot be deduced from the table, so each call names it. A body that is read
// when it should be refused ends this function through `ASSERT_FALSE`, since there is no error to
// look at; the rest of that table is skipped, but the calling test goes on.
template <class Wire>
void expect_cases(const std::vector<WireCase>& cases) {
  for (const auto& c : cases) {
    auto read = read_wire<Wire>(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.body << ": " << read.error().text();
    } else {
      ASSERT_FALSE(read) << c.body;
      // Only as many characters as the case gives are compared, so "invalid" matches any message
      // that starts that way. A message shorter than the prefix fails the comparison and does not
      // throw.
      EXPECT_EQ(read.error().message.substr(0, c.error.size()), c.error) << c.body << ": " << read.error().text();
    }
  }
}

const std::string kCandidate = R"({"id":"c1","label":"A","imageUrl":"https://x/","selected":false})";

// `members` is spliced in before `rerollAvailable`, so it must end with its own comma unless it is
// empty. The fixed part already holds `rerollAvailable`, which is how a case that adds the key
// again gets a duplicate.
std::string status_with(const std::string& members) {
  return R"({"characterId":"id","status":"draft","message":"m",)" + members +
         R"("rerollAvailable":true,"ready":false,"updatedAt":"t"})";
}

TEST(CharacterStatusWire, ReadsOptionalKeysAsNoneAndRefusesAnythingElse) {
  // `inputError` and `selectedCandidateId` may be left out or null in an object, while
  // `candidates` must be there and be an array. An array body has no such leeway: nine values,
  // with null standing where a value is absent. A key given twice is refused even when both values
  // are null, so what counts is having met the key, not having stored something.
  expect_cases<CharacterStatusWire>({
      {status_with(R"("candidates":[],)"), ""},
      {status_with(R"("inputError":null,"candidates":[],"selectedCandidateId":null,)"), ""},
      {status_with(R"("inputError":"","candidates":[)" + kCandidate + "],"), ""},
      // A candidate may be a four-value array.
      {status_with(R"("candidates":[["c1","A","https://x/",true]],)"), ""},
      {R"(["id","draft","m",null,[],true,null,false,"t"])", ""},
      {status_with(R"("candidates":[],"extra":null,)"), "unknown field `extra`"},
      {R"({"characterid":"id","status":"draft","message":"m","candidates":[],"rerollAvailable":true,"ready":false,"updatedAt":"t"})",
       "unknown field `characterid`"},
      {status_with(R"("inputError":null,"inputError":null,"candidates":[],)"), "duplicate field `inputError`"},
      {status_with(""), "missing field `candidates`"},
      {status_with(R"("candidates":null,)"), "invalid type: null, expected a sequence"},
      {status_with(R"("candidates":[{"id":"c1","label":"A","imageUrl":null,"selected":false}],)"),
       "invalid type: null, expected a string"},
      {status_with(R"("candidates":[["c1","A","https://x/"]],)"),
       "invalid length 3, expected struct CandidateWire with 4 elements"},
      {R"(["id","draft","m",null,[],true,null,false])",
       "invalid length 8, expected struct CharacterStatusWire with 9 elements"},
      {R"("status")", "invalid type: string \"status\", expected struct CharacterStatusWire"},
      {status_with(R"("candidates":[7],)"), "invalid type: integer `7`, expected struct CandidateWire"},
      {status_with(R"("candidates":[],"rerollAvailable":false,)"), "duplicate field `rerollAvailable`"},
  });
}

TEST(InputUpdateWire, TakesOnlyPlainIntegersInTheUnsigned64BitRange) {
  // The revision goes in unquoted, so a case can supply text that is no valid number; the string
  // case brings its own quotes.
  auto with = [](const std::string& revision) {
    return R"({"characterId":"id","inputRevision":)" + revision + R"(,"updatedAt":"t"})";
  };
  // The largest value accepted is 2^64 - 1, and one more is refused. `1.0` and `1e3` are refused
  // although they are whole numbers, while `01` and `+1` are not JSON numbers at all and so fail
  // as syntax, not as a type.
  expect_cases<InputUpdateWire>({
      {with("0"), ""},
      {with("18446744073709551615"), ""},
      {with("18446744073709551616"), "invalid"},
      {with("-1"), "invalid value: integer `-1`, expected u64"},
      {with("1.0"), "invalid type: floating point `1.0`, expected u64"},
      {with("1e3"), "invalid type"},
      {with("\"1\""), "invalid type: string \"1\", expected u64"},
      {with("01"), "syntax error"},
      {with("+1"), "syntax error"},
  });
  // Being accepted does not prove the number survived: a detour through a double would round it to
  // 2^64.
  auto max = read_wire<InputUpdateWire>(with("18446744073709551615"));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->input_revision, 18446744073709551615ull);
}

TEST(ReferenceWires, ArraysFollowEachRecordsOwnFieldOrder) {
  // The two records hold the same kinds of value in a different order, so `["id",true,3]` reads as
  // a delete and is refused as an upload.
  expect_cases<ReferenceDeleteWire>({
      {R"(["id",true,3])", ""},
      {R"(["id",3,true])", "invalid type: integer `3`, expected a boolean"},
      {R"(["id",true])", "invalid length 2, expected struct ReferenceDeleteWire with 3 elements"},
  });
  expect_cases<ReferenceUploadWire>({
      {R"(["id",3,true])", ""},
      {R"(["id",true,3])", "invalid type: boolean `true`, expected u64"},
  });
  auto deleted = read_wire<ReferenceDeleteWire>(R"(["id",false,3])");
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(deleted->deleted);
  EXPECT_EQ(deleted->input_revision, 3u);
}

TEST(SmallWires, ReadTheirKeysStrictly) {
  // An array with too many values is refused like one with too few: `[true,1]` counts as length 2
  // where 1 is expected.
  expect_cases<ImportCompleteWire>({
      {R"({"imported":false})", ""},
      {R"([true])", ""},
      {R"({})", "missing field `imported`"},
      {R"({"imported":true,"at":1})", "unknown field `at`, expected `imported`"},
      {R"([true,1])", "invalid length 2, expected struct ImportCompleteWire with 1 element"},
  });
  expect_cases<RerollWire>({
      {R"({"rerollRequested":true,"characterId":"id"})", ""},
      {R"(["id"])", "invalid length 1, expected struct RerollWire with 2 elements"},
  });
  expect_cases<SelectionWire>({
      {R"({"characterId":"id","selectedCandidateId":"c"})", ""},
      {R"({"characterId":"id","selectedCandidateId":null})", "invalid type: null, expected a string"},
  });
  expect_cases<ApiErrorWire>({
      {R"({"code":"invalid_prompt","message":"no"})", ""},
      {R"({"code":"invalid_prompt"})", "missing field `message`"},
      {R"({"code":7,"message":"no"})", "invalid type: integer `7`, expected a string"},
      {R"(["c"])", "invalid length 1, expected struct ApiErrorWire with 2 elements"},
  });
}

TEST(WireBodies, AllowOnlyWhiteSpaceAroundOneValidJsonValue) {
  const std::string ok = R"({"imported":true})";
  expect_cases<ImportCompleteWire>({
      {ok + "\n", ""},
      {" \t\r\n" + ok + " ", ""},
      {ok + R"({"imported":true})", "trailing characters"},
      {ok + ",", "trailing characters"},
      {ok + "x", "trailing characters"},
      {"", "syntax error"},
      {"\xEF\xBB\xBF" + ok, "a byte-order mark"},
      {R"({"imported":true,"a\u0000":1})", "unknown field"},
  });
  // The first two bodies are ordinary literals, so the compiler puts the real tab and the bytes C3
  // 28 into them; 28 cannot continue the sequence that C3 starts. The raw literals leave their
  // escapes for the reader to decode.
  expect_cases<ApiErrorWire>({
      {"{\"code\":\"a\tb\",\"message\":\"\"}", "syntax error"},  // unescaped control character
      {"{\"code\":\"\xC3\x28\",\"message\":\"\"}", "syntax error"},  // not UTF-8
      {R"({"code":"\uD800","message":""})", "syntax error"},      // unpaired surrogate
      {R"({"code":"\u00e9","message":""})", ""},
  });
  auto escaped = read_wire<ApiErrorWire>(R"({"c\u006fde":"x","message":""})");
  ASSERT_TRUE(escaped) << "keys are compared after their escapes are decoded";
  EXPECT_EQ(escaped->code, "x");
}

TEST(DownloadAuthorizationWire, KeepsTheTokenInGuardedMemory) {
  auto read = read_wire<DownloadAuthorizationWire>(R"(["id","tok\u0065n","2026-01-01T00:00:00Z"])");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->download_token.view(), "token");
  EXPECT_EQ(read->expires_at, "2026-01-01T00:00:00Z");
  expect_cases<DownloadAuthorizationWire>({
      {R"({"characterId":"id","downloadToken":1,"expiresAt":"t"})", "invalid type: integer `1`, expected a string"},
  });
}

}  // namespace
}  // namespace tovarindle::character_service
