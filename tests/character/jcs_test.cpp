// RFC 8785 texts and key order, against the published canonicalisation vectors.

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "character/jcs.hpp"
#include "character/package_builder.hpp"

namespace tovarindle::character::jcs {
namespace {

std::string slurp(const std::string& path) { return character::testing::read_text_file(path); }

std::string vector_file(const std::string& name) { return slurp(std::string(TOVARINDLE_SHARED_DIR) + "/vectors/jcs/" + name); }

// Writes an object of string members with the canonical key order.
std::string write_string_object(const nlohmann::json& object) {
  // nlohmann::json by default iterates keys in byte order, which is not the order of UTF-16 code
  // units once a key goes beyond U+FFFF, so the members are copied out and sorted again with
  // key_less. Every value has to be a string, since get throws on another type.
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& [k, v] : object.items()) members.emplace_back(k, v.get<std::string>());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return key_less(a.first, b.first); });
  std::string out = "{";
  for (const auto& [k, v] : members) {
    // The text starts as a lone brace, so a length above 1 means that a member is already written.
    if (out.size() > 1) out += ",";
    append_string(out, k);
    out += ":";
    append_string(out, v);
  }
  return out + "}";
}

TEST(Jcs, WeirdKeysInUtf16OrderAndEscapes) {
  const auto input = nlohmann::json::parse(vector_file("input/weird.json"));
  EXPECT_EQ(write_string_object(input), vector_file("output/weird.json"));
}

TEST(Jcs, StringEscapesOfTheValuesVector) {
  const auto input = nlohmann::json::parse(vector_file("input/values.json"));
  std::string out;
  append_string(out, input.at("string").get<std::string>());
  const std::string expected = vector_file("output/values.json");
  // The colon before and the brace after make the whole value match, not a part of it; this relies
  // on "string" being the last key in canonical order.
  EXPECT_NE(expected.find("\"string\":" + out + "}"), std::string::npos) << out;
}

TEST(Jcs, TextThatIsNotUtf8IsCopiedAsItIsAndStillEscaped) {
  std::string out;
  append_string(out, "a\xFF\"\x01\xC0\x80");
  EXPECT_EQ(out, "\"a\xFF\\\"\\u0001\xC0\x80\"");
}

TEST(Jcs, FrenchAndUnicodeVectorsTakeNoCollationOrNormalisation) {
  EXPECT_EQ(write_string_object(nlohmann::json::parse(vector_file("input/french.json"))),
            vector_file("output/french.json"));
  EXPECT_EQ(write_string_object(nlohmann::json::parse(vector_file("input/unicode.json"))),
            vector_file("output/unicode.json"));
}

TEST(Jcs, KeyOrder) {
  struct Case {
    std::string a, b;
    bool less;
  };
  // UTF-8 byte order would put EF AC B3 before F0 9F 98 82. Compared as UTF-16 units, D83D is
  // below FB33, so the emoji goes first; the reversed pair checks the other direction.
  const Case cases[] = {
      {"", "a", true},
      {"a", "", false},
      {"a", "a", false},
      {"1", "10", true},
      {"A", "a", true},
      {"assets", "animations", false},
      {"\xF0\x9F\x98\x82", "\xEF\xAC\xB3", true},  // U+1F602 (D83D DE02) before U+FB33
      {"\xEF\xAC\xB3", "\xF0\x9F\x98\x82", false},
      {"\xC3\xB6", "\xE2\x82\xAC", true},  // U+00F6 before U+20AC
  };
  for (const auto& c : cases) EXPECT_EQ(key_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(Jcs, Unsigned) {
  std::string out;
  append_unsigned(out, 0);
  out += ",";
  // The largest 64-bit value, which would come out changed if it went through a signed integer or
  // a double.
  append_unsigned(out, 18446744073709551615ull);
  EXPECT_EQ(out, "0,18446744073709551615");
}

}  // namespace
}  // namespace tovarindle::character::jcs
