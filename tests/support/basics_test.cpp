/*
 * Checks small value helpers that take input and give back a value, an error or a report line,
 * without touching files. Several tests walk a table of inputs in one loop and stream the failing
 * input into the message, so a new case is usually a new row. The tests share no state. The one
 * for reports creates its capture first, because lines are read back from that object.
 */
#include <gtest/gtest.h>

#include "support/digest.hpp"
#include "support/encoding.hpp"
#include "support/report.hpp"
#include "support/result.hpp"
#include "support/semver.hpp"
#include "testkit/report_capture.hpp"

namespace tovarindle::support {
namespace {

TEST(Error, OutermostForUsersWholeChainForStandardError) {
  // Each context() call wraps what came before, so the text added last is outermost. chain() then
  // reads from the outside in, joined by ": ", and cause() steps one layer inward.
  Error e = Error("No space left on device").context("repository I/O failed").context("failed to save settings");
  EXPECT_EQ(e.outermost(), "failed to save settings");
  EXPECT_EQ(e.chain(), "failed to save settings: repository I/O failed: No space left on device");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->outermost(), "repository I/O failed");

  Result<int> failed = fail("inner");
  auto wrapped = with_context(failed, "outer");
  EXPECT_EQ(wrapped.error().chain(), "outer: inner");
  // A success passes through with its value, and the context text is attached to nothing.
  EXPECT_EQ(*with_context(Result<int>(5), "unused"), 5);
}

TEST(Error, ExcerptsKeepOrdinaryTextAndCutLongTextAtACharacter) {
  // The two lengths sit on either side of the limit of 80 bytes. 80 letters stay whole, while 81
  // are cut to 80 plus an ellipsis that is not counted. After 79 letters, "é" would occupy bytes
  // 80 and 81, so the cut backs up to 79.
  const std::string a79(79, 'a'), a80(80, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"short id", "short id"},
      {a80, a80},
      {a80 + "b", a80 + "\u2026"},
      {a79 + "\u00e9tude", a79 + "\u2026"},  // the two bytes of "é" stay together
      {std::string(1'000'000, 'x'), std::string(80, 'x') + "\u2026"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(excerpt(text), expected) << text.substr(0, 90);
  EXPECT_TRUE(is_utf8(excerpt(a79 + "\u00e9tude")));
}

TEST(Report, FoldsLineBreaksIntoOneLine) {
  testkit::ReportCapture capture;
  // A "\r\n" pair becomes a single space, as does a lone "\n" or "\r".
  report("warning: ", "a\r\nb\nc\rd");
  report("error: ", Error("inner\nline").context("outer"));
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"warning: a b c d", "error: outer: inner line"}));
}

TEST(Base64, EncodesAndStrictlyDecodesTheStandardPaddedForm) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  // Lengths zero to six cover each padding: one leftover byte gives "==", two give "=", none gives
  // no padding. The last vector needs "/", which ties the alphabet to the standard one.
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), plain);
  }
  // "Zh==" has valid characters and padding, but "h" is 33 (100001) and its low four bits are
  // dropped when decoding. They must be zero, so that one byte string has just one accepted
  // encoding.
  for (const char* bad : {"Zg", "Zg=", "Zm9v=", "Zh==", "Z===", "Zm9v\n", "Zg=a", "Zm-v", "=Zm9"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Utf8, AcceptsOnlyWellFormedSequences) {
  // The edges matter here: U+D7FF and U+E000 enclose the surrogates, and U+10FFFF is the last code
  // point. The final literal is split because "b" would otherwise be read as part of the hex
  // escape.
  for (const char* good : {"", "a", "\xC3\xA9", "\xE2\x82\xAC", "\xED\x9F\xBF", "\xEE\x80\x80", "\xF4\x8F\xBF\xBF",
                           "a\xF0\x9F\x98\x82" "b"}) {
    EXPECT_TRUE(is_utf8(good)) << good;
  }
  // Stray bytes, overlong forms, surrogates, beyond U+10FFFF, cut short.
  for (const char* bad : {"\x80", "\xFF", "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF",
                          "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "abc\xE2\x82", "\xC3" "a"}) {
    EXPECT_FALSE(is_utf8(bad)) << bad;
  }
  const std::string_view mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x82\xE2\x82";
  std::vector<std::size_t> lengths;
  // A length of 0 marks an invalid position, and stepping one byte keeps the loop from standing
  // still. The trailing E2 82 therefore gives two zeros: first a sequence cut short, then a stray
  // continuation byte.
  for (std::size_t i = 0; i < mixed.size();) {
    std::size_t n = utf8_sequence_length(mixed, i);
    lengths.push_back(n);
    i += n == 0 ? 1 : n;
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{1, 2, 3, 4, 0, 0}));
}

TEST(Hex, RoundTripsEitherCase) {
  // The explicit length is needed because the leading zero byte would otherwise end the string at
  // once.
  EXPECT_EQ(hex_encode(std::string_view("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hex_decode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Sha256, MatchesKnownDigestsWholeAndIncremental) {
  EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher h;
  // Feeding "abc" in two pieces must give the same digest as hashing it whole.
  h.update(std::string_view("a")).update(std::string_view("bc"));
  EXPECT_EQ(h.finish(), sha256(std::string_view("abc")));
}

TEST(SemVer, ParsesStrictlyAndOrdersByPrecedence) {
  // Leading zeros are allowed in build metadata ("+001") but not in a numeric pre-release part
  // ("-01" below). The round trip also shows that build metadata is kept.
  for (const char* good : {"0.0.0", "1.2.3", "10.20.30", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0+build.01",
                           "1.0.0-x-y-z.--", "1.0.0-alpha+001"}) {
    auto v = SemVer::parse(good);
    ASSERT_TRUE(v) << good;
    EXPECT_EQ(v->to_string(), good);
  }
  // The last entry exceeds what 64 bits hold and must be refused rather than wrapped.
  for (const char* bad : {"1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                          "1.2.3+", "1.2.3-a_b", " 1.2.3", "1.2.-3", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
  // Numeric parts compare as numbers, so beta.2 precedes beta.11. They also rank below words, a
  // shorter list ranks below its extension, and a pre-release ranks below its release.
  const char* ascending[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.1",            "1.1.0",         "2.0.0",            "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(*SemVer::parse(ascending[i]), *SemVer::parse(ascending[i + 1])) << ascending[i];
  }
  // Equality ignores build metadata, although to_string() preserves it.
  EXPECT_EQ(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b"));
}

}  // namespace
}  // namespace tovarindle::support
