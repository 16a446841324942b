/*
 * Checks how JSON text becomes typed values and which error text bad input gets. Text goes through
 * parse into a Value tree, and a reader built on read_record then fills a struct from that tree;
 * parse_and_read does both steps, so a test sees either the filled struct or one error that ends
 * in a line and column. The record tests share read_fixture, and read_error turns its outcome into
 * a plain string that a table can compare. The parser tests look at the tree itself, at its depth
 * limit, and at the Shape option that leaves unwanted members out.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/json.hpp"

namespace tovarindle::support::json {
namespace {

enum class Size { Small, Big };

// The fields differ in type so that one record covers two unsigned widths, a list, a boolean, a
// named variant and an optional. The widths matter to the tests: 256 must not fit an element of
// `days`, and 70000 must not fit `minutes`.
struct Fixture {
  std::uint32_t version = 0;
  std::vector<std::uint8_t> days;
  std::uint16_t minutes = 0;
  bool flag = false;
  Size size = Size::Small;
  std::optional<std::int64_t> until;
};

ReadResult<Size> read_size(const Value& v) {
  // Two names may map to one value: "medium" reads as Small, which kValid relies on. The last
  // argument is quoted word for word in the unknown variant error, so it has to be kept in step
  // with the names.
  return read_variant<Size>(v, {{"small", Size::Small}, {"medium", Size::Small}, {"big", Size::Big}},
                            "expected one of `small`, `medium`, `big`");
}

ReadResult<Fixture> read_fixture(const Value& v, UnknownKeys unknown = UnknownKeys::Skip) {
  Fixture f;
  // The order of this list is part of the behaviour. It is the order of elements in the array
  // form, the order of names in the unknown field error, and it decides which missing field is
  // reported first. Values are written straight into `f`, so after a failure `f` may be half
  // filled and only the error is returned.
  auto r = read_record(v, {"struct Fixture", unknown},
                       {
                           field("version", f.version),
                           field("days", f.days),
                           field("minutes", f.minutes),
                           field("flag", f.flag),
                           field("size", f.size, read_size),
                           optional_field("until", f.until),
                       });
  if (!r) return tl::unexpected(r.error());
  return f;
}

// Syntax errors and record errors come out through the same string, and success is the word "ok",
// so one table can hold accepted and refused inputs side by side.
std::string read_error(std::string_view bytes, UnknownKeys unknown = UnknownKeys::Skip) {
  auto r = parse_and_read(bytes, [&](const Value& v) { return read_fixture(v, unknown); });
  if (r) return "ok";
  return r.error().text();
}

constexpr std::string_view kValid =
    R"({"version":1,"days":[1,7],"minutes":540,"flag":true,"size":"medium","until":null})";

TEST(JsonRecord, ReadsEveryFieldAndTreatsNullOrAbsentOptionalAsNone) {
  auto f = parse_and_read(kValid, [](const Value& v) { return read_fixture(v); });
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->version, 1u);
  EXPECT_EQ(f->days, (std::vector<std::uint8_t>{1, 7}));
  EXPECT_EQ(f->minutes, 540);
  EXPECT_TRUE(f->flag);
  EXPECT_EQ(f->size, Size::Small);
  EXPECT_FALSE(f->until);

  // An empty list and a zero are real values, not missing ones, and the optional accepts a
  // negative number because its type is signed.
  auto g = parse_and_read(R"({"version":1,"days":[],"minutes":0,"flag":false,"size":"big","until":-5})",
                          [](const Value& v) { return read_fixture(v); });
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->until, -5);
  EXPECT_EQ(g->size, Size::Big);

  // `until` is left out altogether here, which must give the same empty optional as the explicit
  // null in kValid. The other fields have no such freedom and would be reported as missing.
  auto h = parse_and_read(R"({"version":1,"days":[],"minutes":0,"flag":false,"size":"big"})",
                          [](const Value& v) { return read_fixture(v); });
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_FALSE(h->until);
}

struct ErrorCase {
  const char* name;
  std::string input;
  std::string expected;
};
// GoogleTest finds this by argument lookup when it prints a parameter. Without it a failing case
// would be shown as raw bytes instead of by its name.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class JsonRecordErrors : public testing::TestWithParam<ErrorCase> {};

// The whole text is compared, position included, so any change of wording or column in the reader
// shows up here. Unknown keys are skipped, since read_error is called with its default policy.
TEST_P(JsonRecordErrors, GiveTheExactMessage) {
  EXPECT_EQ(read_error(GetParam().input), GetParam().expected);
}

// A wrong token is reported at its last byte. In {"version":1.5} the number fills columns 12 to
// 14, so column 14 is named; the repeated key in the duplicate case fills columns 14 to 22, so
// column 22 is named. A missing field or a wrong array length is known only at the closing bracket
// and points there. The case name becomes part of the test name, so it must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonRecordErrors,
    testing::Values(
        ErrorCase{"missing_field_at_closing_brace",
                  "{\"version\":1,\"days\":[],\"minutes\":0,\n\"size\":\"big\"\n}",
                  "missing field `flag` at line 3 column 1"},
        ErrorCase{"duplicate_defined_key", R"({"version":1,"version":2})", "duplicate field `version` at line 1 column 22"},
        ErrorCase{"duplicate_skipped_key_is_fine",
                  R"({"x":1,"x":{"y":[1,2]},"version":1,"days":[],"minutes":0,"flag":false,"size":"big"})", "ok"},
        ErrorCase{"fraction", R"({"version":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
        ErrorCase{"exponent", R"({"version":1e2})", "invalid type: floating point `1e2`, expected u32 at line 1 column 14"},
        ErrorCase{"negative_unsigned", R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        ErrorCase{"negative_zero_unsigned", R"({"version":-0})",
                  "invalid value: integer `-0`, expected u32 at line 1 column 13"},
        ErrorCase{"negative_zero_signed_is_fine",
                  R"({"version":1,"days":[],"minutes":0,"flag":false,"size":"big","until":-0})", "ok"},
        ErrorCase{"out_of_range_u8", R"({"days":[1,256]})", "invalid value: integer `256`, expected u8 at line 1 column 14"},
        ErrorCase{"beyond_u64", R"({"version":18446744073709551616})",
                  "invalid value: integer `18446744073709551616`, expected u32 at line 1 column 31"},
        ErrorCase{"string_for_number", R"({"minutes":"9"})", "invalid type: string \"9\", expected u16 at line 1 column 14"},
        ErrorCase{"number_for_bool", R"({"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
        ErrorCase{"unknown_variant", R"({"size":"huge"})",
                  "unknown variant `huge`, expected one of `small`, `medium`, `big` at line 1 column 14"},
        ErrorCase{"not_an_object", R"("text")", "invalid type: string \"text\", expected struct Fixture at line 1 column 6"},
        ErrorCase{"array_wrong_length", R"([1,[],0])",
                  "invalid length 3, expected struct Fixture with 6 elements at line 1 column 8"},
        ErrorCase{"trailing_characters", std::string(kValid) + " \n x", "trailing characters at line 2 column 2"},
        ErrorCase{"trailing_white_space_is_fine", std::string(kValid) + " \t\r\n", "ok"},
        ErrorCase{"byte_order_mark", "\xEF\xBB\xBF" + std::string(kValid),
                  "a byte-order mark is not allowed at line 1 column 1"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(JsonRecord, RejectPolicyNamesTheUnknownKeyAndTheKnownOnes) {
  // The error comes at the unknown key, before the missing fields are noticed. "theme" with its
  // quotes fills columns 14 to 20, hence column 20.
  EXPECT_EQ(read_error(R"({"version":1,"theme":"dark"})", UnknownKeys::Reject),
            "unknown field `theme`, expected one of `version`, `days`, `minutes`, `flag`, `size`, `until` at line 1 "
            "column 20");
}

TEST(JsonRecord, ReadsTheArrayFormInFieldOrder) {
  // Elements carry no names here, so 1 goes to `version`, the list to `days`, and so on down to 7
  // for `until`, purely by place in read_fixture's list.
  auto f = parse_and_read(R"([1,[2,3],45,false,"big",7])", [](const Value& v) { return read_fixture(v); });
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->days, (std::vector<std::uint8_t>{2, 3}));
  EXPECT_EQ(f->size, Size::Big);
  EXPECT_EQ(f->until, 7);

  Fixture x;
  auto no_arrays = parse("[1]");
  ASSERT_TRUE(no_arrays);
  // The last setting, false, turns the array form off. The one element would match the one field,
  // so only that setting can cause the refusal, and the error points at the opening bracket.
  auto r = read_record(*no_arrays, {"struct One", UnknownKeys::Reject, false}, {field("version", x.version)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid type: sequence, expected struct One at line 1 column 1");
}

TEST(JsonRecord, AParsedValueReadsTheSameWithoutPositions) {
  // A tree made from an nlohmann value has no source text behind it, so the errors below are the
  // usual ones without the " at line ..." ending.
  auto ok = read_fixture(from_nlohmann(nlohmann::json::parse(kValid)));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->minutes, 540);

  // 70000 is above 65535, the largest u16. `days` is missing too, yet the bad value wins, because
  // missing fields are looked for only after the members present have been read.
  auto bad = read_fixture(from_nlohmann(nlohmann::json::parse(R"({"version":1,"minutes":70000})")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid value: integer `70000`, expected u16");

  // Five fields are absent or empty here, and the first required one in read_fixture's order,
  // `days`, is the one named.
  auto missing = read_fixture(from_nlohmann(nlohmann::ordered_json::parse(R"({"version":1})")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `days`");
}

TEST(JsonParse, SyntaxErrorsCarryThePositionOfTheFault) {
  // Column 0 means that no byte of the line has been read yet.
  auto empty = parse("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().text().ends_with(" at line 1 column 0")) << empty.error().text();
  EXPECT_NE(empty.error().text().find("end of input"), std::string::npos) << empty.error().text();

  // The second line holds nine characters up to its comma, and the newline after it counts as
  // column 10 of the same line. Input that ends just after a newline is therefore reported on the
  // line before.
  auto cut = parse("{\n  \"a\": 1,\n");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().text().ends_with(" at line 2 column 10")) << cut.error().text();

  // The literal starts at column 7, and the space at column 10 is the byte that breaks it.
  auto bad_literal = parse("{\"a\": tru }");
  ASSERT_FALSE(bad_literal);
  EXPECT_TRUE(bad_literal.error().text().ends_with(" at line 1 column 10")) << bad_literal.error().text();

  auto bad_utf8 = parse("\"\xFF\"");
  ASSERT_FALSE(bad_utf8);
}

TEST(JsonParse, CapsNestingDepth) {
  // The default limit is inclusive: 128 open brackets pass, and the 129th is refused at its own
  // column. The closing brackets are never reached, so the text is stopped on the way down.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(128)));
  auto deep = parse(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 129");
  EXPECT_TRUE(parse(nested(129), ParseOptions{200}));
}

TEST(JsonParse, KeepsMembersInOrderWithRepeatsAndNumberKinds) {
  auto v = parse(R"({"b":1,"a":-2,"b":3.0,"c":18446744073709551615})");
  ASSERT_TRUE(v);
  // The tree keeps both "b" members, which is what lets read_record notice a duplicate field.
  ASSERT_EQ(v->members.size(), 4u);
  EXPECT_EQ(v->members[0].key, "b");
  EXPECT_EQ(v->members[1].value.kind, Value::Kind::Integer);
  EXPECT_EQ(v->members[2].value.kind, Value::Kind::Float);
  EXPECT_EQ(v->members[2].value.text, "3.0");
  EXPECT_EQ(v->members[3].value.unsigned_value, 18446744073709551615u);
  // Lookup and conversion treat a repeat differently. find gives the first "b", while to_nlohmann
  // keeps the first one's place but the last one's value, so 3.0 replaces 1.
  EXPECT_EQ(v->find("b"), &v->members[0].value);
  EXPECT_EQ(v->to_nlohmann().dump(), R"({"b":3.0,"a":-2,"c":18446744073709551615})");
}

TEST(JsonParse, TopLevelScalarsAndTheirTrailingBytes) {
  struct Case {
    std::string input;
    std::string expected;  // "ok" or the error text
  };
  // The byte after a number may look like part of one; it is still trailing.
  const Case cases[] = {
      {" 42 ", "ok"},
      {"-12.5e+3\n", "ok"},
      {"0", "ok"},
      {"42x", "trailing characters at line 1 column 3"},
      {"1-", "trailing characters at line 1 column 2"},
      {"01", "trailing characters at line 1 column 2"},
      {"-0-", "trailing characters at line 1 column 3"},
      {"1e5e", "trailing characters at line 1 column 4"},
      {"7+", "trailing characters at line 1 column 2"},
      {"2.5.", "trailing characters at line 1 column 4"},
      {"1E+2E", "trailing characters at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  // Parsing a number stops where the grammar does, and the next byte is then judged as trailing.
  // "01" is the number 0 followed by a stray 1 at column 2, and "1E+2E" is a complete number with
  // a stray E at column 5.
  for (const Case& c : cases) {
    auto v = parse(c.input);
    EXPECT_EQ(v ? "ok" : v.error().text(), c.expected) << c.input;
  }
  auto n = parse(" 42 ");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->unsigned_value, 42u);
  // A number's position is its own last character, whatever follows it.
  auto in_array = parse("[1,-25]");
  ASSERT_TRUE(in_array);
  EXPECT_EQ(in_array->elements[1].position, (Position{1, 6}));
}

TEST(JsonParse, AShapeBuildsOnlyWhatTheReaderTakes) {
  // The shapes are linked by address, so they are built from the inside out and have to outlive
  // every parse that uses `options`.
  const Shape inner = Shape::record({{"id"}});
  const Shape list = Shape::sequence(&inner);
  const Shape outer = Shape::record({{"version"}, {"items", &list}});
  const ParseOptions options{.shape = &outer};

  auto v = parse(R"({"junk":{"a":[1,{"b":2}]},"version":1,"items":[{"id":7,"x":[8]},[9,{"deep":[]}]],"more":"x"})",
                 options);
  ASSERT_TRUE(v) << v.error().text();
  // "junk" and "more" are named in no shape and leave no member behind. "version" has no shape of
  // its own and is kept as it is.
  ASSERT_EQ(v->members.size(), 2u);
  EXPECT_EQ(v->members[0].key, "version");
  const Value& items = v->members[1].value;
  ASSERT_EQ(items.elements.size(), 2u);
  ASSERT_EQ(items.elements[0].members.size(), 1u);  // "x" skipped
  EXPECT_EQ(items.elements[0].members[0].key, "id");
  // A record written as an array keeps its elements, the extra one whole.
  ASSERT_EQ(items.elements[1].elements.size(), 2u);
  EXPECT_EQ(items.elements[1].elements[1].members.size(), 1u);
  // Skipped bytes still count towards positions: column 80 is the bracket that closes "items" in
  // the full text.
  EXPECT_EQ(items.end_position, (Position{1, 80}));

  // An object where a sequence belongs keeps nothing and still reads as a map.
  auto wrong = parse(R"({"items":{"id":1}})", options);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->members[0].value.kind, Value::Kind::Object);
  EXPECT_TRUE(wrong->members[0].value.members.empty());

  // Skipped values are still checked: syntax, depth and trailing bytes.
  EXPECT_FALSE(parse(R"({"junk":[1,}],"version":1})", options));
  EXPECT_FALSE(parse(R"({"junk":"\u12"})", options));
  // The object is level 1, so the 128th bracket would be level 129. The eight characters before
  // the brackets put it at column 136.
  const std::string deep = R"({"junk":)" + std::string(128, '[') + std::string(128, ']') + "}";
  auto too_deep = parse(deep, options);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().text(), "recursion limit exceeded at line 1 column 136");
  auto trailing = parse(R"({"junk":1} 2)", options);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().text(), "trailing characters at line 1 column 12");
}

TEST(JsonErrors, QuoteAtMostAShortPrefixOfTheInput) {
  // The limit counts bytes of input, and the ellipsis is added after them to show that the text
  // was cut.
  const std::string long_text(100'000, 'k');
  const std::string prefix = long_text.substr(0, kExcerptBytes) + "\u2026";
  // The 17 is made of the 15 characters up to and including the opening backquote, plus the
  // closing backquote and comma.
  EXPECT_EQ(read_error("{\"" + long_text + "\":1}", UnknownKeys::Reject).substr(0, 17 + prefix.size()),
            "unknown field `" + prefix + "`,");
  // Only the quotation is cut; the position is still that of the whole token. Nine characters,
  // 100000 letters and the closing quote make column 100010.
  EXPECT_EQ(read_error(R"({"size":")" + long_text + R"("})"),
            "unknown variant `" + prefix + "`, expected one of `small`, `medium`, `big` at line 1 column 100010");
  EXPECT_EQ(read_error(R"({"minutes":")" + long_text + R"("})"),
            "invalid type: string \"" + prefix + "\", expected u16 at line 1 column 100013");
  // The leading "1." uses two bytes of the excerpt, so two fewer fives are expected.
  EXPECT_EQ(read_error(R"({"version":1.)" + std::string(100'000, '5') + "}"),
            "invalid type: floating point `1." + std::string(kExcerptBytes - 2, '5') +
                "\u2026`, expected u32 at line 1 column 100013");
  // The lexer's own messages quote the token it stopped in.
  for (const std::string& bad : {"\"" + long_text + "\x01\"", "[" + std::string(100'000, '9') + "e99999]"}) {
    auto r = parse(bad);
    ASSERT_FALSE(r);
    // The exact wording is left open here. What counts is that the message stays small however
    // long the token is, and that it is marked as cut.
    EXPECT_LT(r.error().text().size(), 300u) << r.error().text().substr(0, 300);
    EXPECT_NE(r.error().text().find("\u2026"), std::string::npos) << r.error().text().substr(0, 300);
  }
}

}  // namespace
}  // namespace tovarindle::support::json
