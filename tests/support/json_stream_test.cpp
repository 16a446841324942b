/*
 * Exercises Cursor, which walks once through a JSON text and hands out values as they are asked
 * for, without building a tree. A caller enters an object or array, asks for the next key or
 * element, and reads or skips that value before asking again; finish then makes sure that nothing
 * but white space is left. The tree parser serves as the reference: both must accept the same
 * texts, at the same depth and within the same number range. The remaining tests fix the decoded
 * values, the error texts and the positions.
 */
#include "support/json_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovarindle::support::json {
namespace {

// Reads one whole value with the cursor and nothing after it.
ReadResult<std::string_view> skip_all(std::string_view text, std::size_t depth = 128) {
  Cursor in(text, depth);
  auto value = in.skip_value();
  if (!value) return value;
  // skip_value stops right after the value, so without this check "1 2" and "[1] x" would pass
  // here while the tree parser refuses them.
  if (auto end = in.finish(); !end) return tl::unexpected(end.error());
  return value;
}

TEST(JsonCursor, AcceptsExactlyWhatTheTreeParserAccepts) {
  const std::vector<std::string> texts = {
      "0", "-0", "1.5e-3", "1E+2", "-12.25", "01", "1.", ".5", "-", "+1", "1e", "0x1", "1.5.2",
      "true", "false", "null", "nul", "True", "tru e",
      R"("")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u00e9\uD83D\uDE00")", R"("\uD83D")", R"("\uDE00")",
      R"("\uD83Dx")", R"("\x")", R"("\u12G4")", "\"\x01\"", "\"\t\"", "\"\xC3\xA9\"", "\"\xC3\"", "\"\xE0\x80\xAF\"",
      "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"abc",
      "[]", "[1,2]", "[1,]", "[,1]", "[1 2]", "[", "]", "[[[]]]",
      "{}", R"({"a":1})", R"({"a":1,})", R"({"a" 1})", R"({a:1})", R"({"a":1,"a":2})", R"({"a":[{"b":{}}]})",
      R"({"a":1}})", "{", " \t\r\n[ 1 , { \"k\" : null } ]\n", "", "   ", "1 2", "[1] x",
      "\xEF\xBB\xBF{}",
      // Lists of numbers take a quicker road; it must agree too.
      "[1,2,3]", "[1,02]", "[1,2.5e3,-0,7]", "[1, 2 ,3]", "[255,256,1000,12345]", "[1,2,]", "[1,2", "[0,0,0,1e]",
      "[1,-]", "[1,2]]", "[[1,2],[3,4]]", "{\"a\":[1,2],\"b\":[3]}", "[1,\"x\",2]", "[9,9,9,9,9,9,9,9,9,01]",
  };
  // No verdict is written beside the texts, because the tree parser's answer is the expected one.
  // Only acceptance is compared; the two may word their errors differently.
  for (const auto& text : texts) {
    const bool tree = parse(text).has_value();
    EXPECT_EQ(skip_all(text).has_value(), tree) << '"' << text << '"';
  }
}

// Numbers at and beyond the edges of a double, in every place a value can stand. The tree
// parser refuses those it cannot hold and reads the others; so must the cursor, since its
// callers hand what it accepted to nlohmann, which throws on them.
TEST(JsonCursor, RefusesNumbersOutsideTheDoubleRangeWhereverTheyStand) {
  struct Case {
    std::string number;
    // True when the nearest double is finite. A number too small for a double still fits, as it
    // becomes zero; only too large a magnitude is refused.
    bool fits;
  };
  const std::vector<Case> numbers = {
      {"1e999", false},
      {"-1e999", false},
      {"1E400", false},
      {"1e+309", false},
      {"1.7976931348623159e308", false},  // rounds up past the largest double
      {"-1.7976931348623159e308", false},
      {std::string(310, '9'), false},           // an integer of 310 digits
      {"-" + std::string(400, '9'), false},
      {std::string(400, '9') + "e-90", false},  // the digits outweigh the exponent
      {"0.00001e99999999999999999999", false},
      {"1.7976931348623157e308", true},
      {"1.7976931348623158e308", true},  // rounds down to the largest double
      {"1" + std::string(308, '0'), true},
      {"18446744073709551616", true},  // past u64, still a double
      {"-9223372036854775809", true},
      {"1e-400", true},  // too small: read as zero
      {"4.9e-324", true},
      {"2.4e-324", true},
      {"0." + std::string(400, '0') + "1", true},
      {"1e-99999999999999999999", true},
      {"0e99999999999999999999", true},
      {"0.0e400", true},
      {std::string(400, '0').insert(0, "0."), true},
      {"-0", true},
      {"-0.0", true},
  };
  // A number may be read by different code depending on where it stands, for example in a list of
  // plain numbers, so every number is tried alone, in lists and inside nested objects.
  const std::vector<std::pair<std::string, std::string>> places = {
      {"", ""},
      {"[", "]"},
      {"[1,2,", ",3]"},
      {R"({"a":)", "}"},
      {R"({"a":{"b":[0,)", "]}}"},
      {R"({"command":"save_settings","args":{"settings":{"startMinutes":)", "}}}"},
  };
  for (const auto& [number, fits] : numbers) {
    for (const auto& [before, after] : places) {
      const std::string text = before + number + after;
      const auto shown = text.substr(0, 80);
      // These are ASSERTs because the code below opens `skipped.error()`, which exists only if the
      // cursor really refused the number.
      ASSERT_EQ(parse(text).has_value(), fits) << shown;
      auto skipped = skip_all(text);
      ASSERT_EQ(skipped.has_value(), fits) << shown;
      if (fits) {
        EXPECT_NO_THROW([[maybe_unused]] auto j = nlohmann::json::parse(text)) << shown;
      } else {
        EXPECT_TRUE(skipped.error().message.starts_with("number overflow parsing ")) << skipped.error().message;
      }
    }
    // None of them is a u64; the refusal quotes only a short part of the number.
    Cursor in(number);
    auto n = in.read_unsigned(UINT64_MAX, "u64");
    ASSERT_FALSE(n) << number.substr(0, 40);
    // Some of the numbers have over 400 digits, so a message under 200 bytes shows that the number
    // was cut.
    EXPECT_LT(n.error().message.size(), 200u) << n.error().message.substr(0, 80);
  }
}

TEST(JsonCursor, SkippedValueIsItsOwnTextAndDepthIsBounded) {
  Cursor in(R"( {"a": [1, "x"] , "b":{}} )");
  ASSERT_TRUE(in.enter_object());
  auto key = in.next_key();
  // There are two layers: the outer one says whether reading worked, the inner one whether there
  // was another key. At the closing brace the outer layer is still a success and the inner one is
  // empty, as checked further down.
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, "a");
  // The text keeps the space inside the list but not the one after it, so it can be handed on as a
  // complete value.
  EXPECT_EQ(*in.skip_value(), R"([1, "x"])");
  key = in.next_key();
  EXPECT_EQ(**key, "b");
  EXPECT_EQ(*in.skip_value(), "{}");
  key = in.next_key();
  ASSERT_TRUE(key);
  EXPECT_FALSE(*key);
  EXPECT_TRUE(in.finish());

  // Ten nested lists need a depth of exactly ten. A limit of nine must fail in both the cursor and
  // the tree parser.
  const std::string deep = std::string(10, '[') + std::string(10, ']');
  EXPECT_TRUE(skip_all(deep, 10));
  auto too_deep = skip_all(deep, 9);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(parse(deep, ParseOptions{9}).has_value(), false);
}

TEST(JsonCursor, StringsDecodeEscapesAndKeepUtf8) {
  // The two surrogates join into one code point: 0x3D * 0x400 + 0x200 + 0x10000 is 0x1F600, four
  // bytes in UTF-8. The zero byte is part of the string and must not end it, which is why the
  // expected text adds it as a counted string and not inside a literal.
  Cursor in(R"("a\u00e9\uD83D\uDE00\n\u0000é")");
  auto text = in.read_string();
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, std::string("a\xC3\xA9\xF0\x9F\x98\x80\n") + std::string(1, '\0') + "\xC3\xA9");
}

struct UnsignedCase {
  const char* text;
  // The largest value allowed, itself included: with 255, "255" is read and "256" is refused.
  std::uint64_t max;
  const char* expected;  // the value, or the error text without its position
};

TEST(JsonCursor, UnsignedNumbersAreReadAsTheTreeDecodesThem) {
  const std::vector<UnsignedCase> cases = {
      {"255", 255, "255"},
      {"0", 255, "0"},
      {"18446744073709551615", UINT64_MAX, "18446744073709551615"},
      {"256", 255, "invalid value: integer `256`, expected u8"},
      {"-1", 255, "invalid value: integer `-1`, expected u8"},
      {"-0", 255, "invalid value: integer `-0`, expected u8"},
      {"1.0", 255, "invalid type: floating point `1.0`, expected u8"},
      {"1e2", 255, "invalid type: floating point `1e2`, expected u8"},
      {"18446744073709551616", UINT64_MAX, "invalid value: integer `18446744073709551616`, expected u8"},
      {"\"7\"", 255, "invalid type: string \"7\", expected u8"},
      {"[7]", 255, "invalid type: sequence, expected u8"},
      {"null", 255, "invalid type: null, expected u8"},
      {"true", 255, "invalid type: boolean `true`, expected u8"},
  };
  for (const auto& c : cases) {
    Cursor in(c.text);
    // The range check uses only `max`; "u8" is just the name put in the message. That is why the
    // case one above UINT64_MAX also says u8.
    auto n = in.read_unsigned(c.max, "u8");
    EXPECT_EQ(n ? std::to_string(*n) : n.error().message, c.expected) << c.text;
  }
}

struct ByteListCase {
  const char* text;
  // How many bytes may be stored. A longer list is no error: with 2, the list 1 to 5 gives {1, 2}.
  std::size_t keep;
  // Compared only when the read succeeds, so the empty lists in the failing rows say nothing about
  // what was stored before the fault.
  std::vector<std::uint8_t> bytes;
  const char* error;  // the start of the error text, or "" for none
};

// Elements beyond `keep` are dropped but still checked. In "[1,2,3,04]" with room for two, the
// fourth element reads as 0, and the 4 after it stands where a comma or bracket is expected.
TEST(JsonCursor, ByteListsKeepWhatTheyMayAndCheckEveryElement) {
  const std::vector<ByteListCase> cases = {
      {"[0,1,255]", 9, {0, 1, 255}, ""},
      {"[ 7 , 8 ]", 9, {7, 8}, ""},
      {"[]", 9, {}, ""},
      {"[1,2,3,4,5]", 2, {1, 2}, ""},
      {"[1,2,3,04]", 2, {}, "expected `,` or `]`"},
      {"[1,02]", 9, {}, "expected `,` or `]`"},
      {"[1,2.0]", 9, {}, "invalid type: floating point `2.0`, expected u8"},
      {"[1,2e1]", 9, {}, "invalid type: floating point `2e1`, expected u8"},
      {"[1,-1]", 9, {}, "invalid value: integer `-1`, expected u8"},
      {"[1,256]", 9, {}, "invalid value: integer `256`, expected u8"},
      {"[3,1000]", 9, {}, "invalid value: integer `1000`, expected u8"},
      {"[1,\"2\"]", 9, {}, "invalid type: string \"2\", expected u8"},
      {"[1,2,]", 9, {}, "trailing comma"},
      {"[1,2", 9, {}, "EOF while parsing a list"},
  };
  for (const auto& c : cases) {
    Cursor in(c.text);
    std::vector<std::uint8_t> bytes;
    auto read = in.read_byte_list(bytes, c.keep, "u8");
    if (*c.error == '\0') {
      ASSERT_TRUE(read) << c.text << ": " << read.error().text();
      EXPECT_EQ(bytes, c.bytes) << c.text;
      // Shows that the cursor has also passed the dropped elements and the closing bracket, so a
      // caller can go on with whatever follows the list.
      EXPECT_TRUE(in.finish()) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_TRUE(read.error().message.starts_with(c.error)) << c.text << ": " << read.error().message;
    }
  }
}

TEST(JsonCursor, FaultsNameTheirLineAndColumn) {
  Cursor in("[1,\n 2,\n x]");
  ASSERT_TRUE(in.enter_array());
  for (int i = 0; i < 2; ++i) {
    // Each call moves past the comma and says that a value follows; the read after it must take
    // that value before the next call.
    ASSERT_TRUE(*in.next_element());
    ASSERT_TRUE(in.read_unsigned(9, "u8"));
  }
  ASSERT_TRUE(*in.next_element());
  auto bad = in.read_unsigned(9, "u8");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "expected value at line 3 column 2");
}

}  // namespace
}  // namespace tovarindle::support::json
