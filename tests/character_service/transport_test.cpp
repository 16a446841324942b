/*
 * Exercises the steps around one HTTP exchange without opening a connection: the Authorization
 * line, header checks, the body buffer, failure classification and the delay before a retry.
 * Response heads are built in memory by head_with and go to the header checks or to
 * BoundedBody::begin. A body is begun with its head before bytes are appended, and the filled
 * buffer is what classify_failure reads. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "character_service/transport.hpp"

namespace tovarindle::character_service {
namespace {

using E = CharacterApiError;

// Keeps the headers in the order given, which the check on repeated Content-Type headers depends
// on.
HttpsResponseHead head_with(std::vector<std::pair<std::string, std::string>> headers, long status = 200) {
  HttpsResponseHead head;
  head.status = status;
  for (auto& [name, value] : headers) head.headers.push_back({name, value});
  return head;
}

// A token needs 1 to 4096 bytes. Tab and bytes from 0x80 up pass; the line breaks, NUL, 0x7f and
// other control characters listed do not, since a line break would end the header early.
TEST(AuthorizationHeader, RefusesTokensThatCouldBreakTheHeader) {
  struct Case {
    std::string token;
    bool accepted;
  };
  // The NUL row passes its length explicitly: built from the literal alone, the string would stop
  // at the NUL and hold just "a".
  const std::vector<Case> cases{
      {"t", true},
      {std::string(4096, 'x'), true},
      {"a\tb", true},
      {"caf\xc3\xa9 \x80\xff", true},
      {"", false},
      {std::string(4097, 'x'), false},
      {"a\nb", false},
      {"a\rb", false},
      {"a\x7f", false},
      {std::string("a\0", 2), false},
      {"\x08", false},
      {"\x1f", false},
  };
  for (const auto& c : cases) {
    auto value = authorization_header("Draft", support::SecretBuffer(c.token));
    ASSERT_EQ(value.has_value(), c.accepted) << c.token.size();
    if (value) {
      EXPECT_EQ(value->value(), "Draft " + c.token);
      EXPECT_EQ(value->line().view(), "Authorization: Draft " + c.token);
      EXPECT_EQ(std::string(value->line().c_str()), "Authorization: Draft " + c.token);
    } else {
      EXPECT_EQ(value.error(), E::Rejected);
    }
  }
  EXPECT_EQ(authorization_header("Download", support::SecretBuffer("d"))->value(), "Download d");
}

TEST(ContentLength, IsAPlainDecimalWithinTheLimit) {
  struct Case {
    std::vector<std::string> values;  // none: no header
    std::uint64_t limit;
    bool zero_allowed;
    bool accepted;
  };
  // 18446744073709551616 is 2^64 and would wrap to 0, which its row allows, so only overflow
  // detection can refuse it. The 12 with many leading zeros passes, so counting digits can't
  // replace that detection. Repeated headers pass when they agree.
  const std::vector<Case> cases{
      {{}, 10, false, true},
      {{"12"}, 12, true, true},
      {{"+12"}, 12, true, true},
      {{"13"}, 12, true, false},
      {{"0"}, 12, true, true},
      {{"0"}, 12, false, false},
      {{"+0"}, 12, false, false},
      {{"-12"}, 100, true, false},
      {{" 12"}, 100, true, false},
      {{"12 "}, 100, true, false},
      {{"1 2"}, 100, true, false},
      {{"+"}, 100, true, false},
      {{"++12"}, 100, true, false},
      {{""}, 100, true, false},
      {{"0x10"}, 100, true, false},
      {{"12\t"}, 100, true, false},
      {{"1\xc3\xa9"}, 100, true, false},
      {{"18446744073709551615"}, UINT64_MAX, true, true},
      {{"18446744073709551616"}, UINT64_MAX, true, false},
      {{"99999999999999999999"}, UINT64_MAX, true, false},
      {{"000000000000000000000000012"}, 12, true, true},
      {{"12", "12"}, 12, true, true},
      {{"12", "13"}, 100, true, false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // The odd casing matters: if names were matched by exact case, no header would be found and
    // the refused rows would pass.
    for (const auto& v : c.values) headers.emplace_back("content-LENGTH", v);
    auto checked = validate_content_length(head_with(headers), c.limit, c.zero_allowed);
    EXPECT_EQ(checked.has_value(), c.accepted) << (c.values.empty() ? "(none)" : c.values[0]) << " limit " << c.limit;
    if (!checked) {
      EXPECT_EQ(checked.error(), E::InvalidResponse);
    }
  }
}

TEST(ContentType, MustBeExactlyTheOneExpected) {
  struct Case {
    std::optional<std::string> value;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"image/png", true},
      {std::nullopt, false},
      {"", false},
      {"image/png; charset=binary", false},
      {"image/png;", false},
      {"IMAGE/PNG", false},
      {"image/png ", false},
      {"image/jpeg", false},
      {"image/png\xc2\xa0", false},
  };
  for (const auto& c : cases) {
    // A missing header and a header with an empty value are separate cases, and both are refused.
    auto head = c.value ? head_with({{"Content-Type", *c.value}}) : head_with({});
    EXPECT_EQ(has_content_type(head, "image/png"), c.accepted) << c.value.value_or("(none)");
  }
  EXPECT_TRUE(has_content_type(head_with({{"content-type", "image/png"}, {"Content-Type", "text/plain"}}), "image/png"))
      << "the first of repeated headers counts";
}

TEST(RetryDelay, Is80Or160MillisecondsPlusTheJitterOfTheClock) {
  using std::chrono::nanoseconds;
  struct Case {
    int attempt;
    std::int64_t clock_ns;
    long expected_ms;
  };
  // Only the nanoseconds within the second count. At 5,000,000,123 that is 123: 5,308,871,538 mod
  // 81 is 75, and (75 + 123) mod 81 is 36, giving 196 ms. For -1, a plain signed remainder would
  // give 113 instead of 114.
  const std::vector<Case> cases{
      {0, 1'767'225'600'000'000'000, 114},  // 80 + 2,654,435,769 mod 41
      {1, 1'767'225'600'000'000'000, 235},  // 160 + 5,308,871,538 mod 81
      {0, 0, 114},
      {0, -1, 114},                           // before the epoch: the sub-second part is 0
      {0, 1'767'225'600'000'000'007, 80},    // (2,654,435,769 + 7) mod 41 = 0
      {0, 999'999'999, 80 + (2'654'435'769ull + 999'999'999ull) % 41},
      {1, 5'000'000'123, 160 + (5'308'871'538ull + 123ull) % 81},
  };
  for (const auto& c : cases) {
    auto delay = retry_delay(c.attempt, support::Instant(nanoseconds(c.clock_ns)));
    EXPECT_EQ(delay.count(), c.expected_ms) << c.attempt << " at " << c.clock_ns;
  }
  // The step shares no factor with 41 or 81, and the loop makes 129 steps within one second, so it
  // reaches each jitter value of both attempts, including the two ends of each range.
  for (std::int64_t n = 0; n < 1'000'000'000; n += 7'777'777) {
    const auto first = retry_delay(0, support::Instant(nanoseconds(n))).count();
    const auto second = retry_delay(1, support::Instant(nanoseconds(n))).count();
    ASSERT_TRUE(first >= 80 && first <= 120) << n;
    ASSERT_TRUE(second >= 160 && second <= 240) << n;
  }
}

// The limit is inclusive: 1000 + 1000 + 500 bytes fill it. Without a Content-Length only the
// running count can stop the body; a declared 2501 is refused in begin, before any byte arrives.
TEST(BoundedBody, TakesExactlyTheLimitAndRefusesOneByteMore) {
  const std::vector<std::uint8_t> chunk(1000, 'x');
  BoundedBody body(2500);
  ASSERT_TRUE(body.begin(head_with({})));
  EXPECT_TRUE(body.append(chunk));
  EXPECT_TRUE(body.append(chunk));
  EXPECT_TRUE(body.append(std::span(chunk).first(500)));
  EXPECT_EQ(body.text().size(), 2500u);
  EXPECT_EQ(body.append(std::span(chunk).first(1)).error(), E::InvalidResponse);

  BoundedBody declared(2500);
  EXPECT_EQ(declared.begin(head_with({{"Content-Length", "2501"}})).error(), E::InvalidResponse);
}

TEST(FailureClassification, NeedsAWholeErrorRecordForAnythingButRejected) {
  // Returns an owning pointer. In the calls that use body_of(...).get() directly, the temporary
  // lives until the full expression ends, so the raw pointer stays valid while classify_failure
  // runs.
  const auto body_of = [](std::string text) {
    auto body = std::make_unique<BoundedBody>(kJsonBodyLimit);
    EXPECT_TRUE(body->begin(head_with({})));
    EXPECT_TRUE(body->append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    return body;
  };
  auto prompt = body_of(R"({"code":"invalid_prompt","message":"m"})");
  EXPECT_EQ(classify_failure(400, prompt.get()), E::InvalidPrompt);
  EXPECT_EQ(classify_failure(302, prompt.get()), E::InvalidPrompt);
  // For 429 and 500 the status decides, even though the body holds a complete invalid_prompt
  // record.
  EXPECT_EQ(classify_failure(429, prompt.get()), E::Network);
  EXPECT_EQ(classify_failure(500, prompt.get()), E::Network);
  EXPECT_EQ(classify_failure(599, nullptr), E::Network);
  EXPECT_EQ(classify_failure(400, nullptr), E::Rejected);
  EXPECT_EQ(classify_failure(400, body_of("").get()), E::Rejected);
  EXPECT_EQ(classify_failure(400, body_of(R"({"code":"invalid_prompt","message":"m"} x)").get()), E::Rejected);
}

}  // namespace
}  // namespace tovarindle::character_service
