#include <gtest/gtest.h>

#include <set>

#include "support/uuid.hpp"

namespace tovarindle::support {
namespace {

TEST(Uuid, RandomV4IsVersion4Rfc4122VariantLowerCaseAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Uuid u = Uuid::random_v4();
    EXPECT_EQ(u.version(), 4);
    EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);
    std::string text = u.to_string();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_EQ(Uuid::parse(text), u);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

struct Form {
  const char* text;
  bool hyphenated;  // accepted by parse
  bool any;         // accepted by parse_any
};

TEST(Uuid, AcceptsTheTextFormsOfEachParser) {
  const Form forms[] = {
      {"936da01f-9abd-4d9d-80c7-02af85c822a8", true, true},
      {"936DA01F-9ABD-4D9D-80C7-02AF85C822A8", true, true},
      {"936Da01f-9aBd-4d9D-80c7-02af85c822A8", true, true},
      {"936da01f9abd4d9d80c702af85c822a8", false, true},
      {"{936da01f-9abd-4d9d-80c7-02af85c822a8}", false, true},
      {"urn:uuid:936da01f-9abd-4d9d-80c7-02af85c822a8", false, true},
      {"URN:UUID:936DA01F-9ABD-4D9D-80C7-02AF85C822A8", false, true},
      {"936da01f-9abd-4d9d-80c7-02af85c822a", false, false},
      {"936da01f-9abd-4d9d-80c7-02af85c822a88", false, false},
      {"936da01f+9abd-4d9d-80c7-02af85c822a8", false, false},
      {"936da01f-9abd-4d9d-80c7-02af85c822ag", false, false},
      {"936da01f9abd-4d9d-80c7-02af85c822a8-", false, false},
      {"{936da01f9abd4d9d80c702af85c822a8}", false, false},
      {"{936da01f-9abd-4d9d-80c7-02af85c822a8", false, false},
      {"", false, false},
  };
  for (const Form& f : forms) {
    EXPECT_EQ(Uuid::parse(f.text).has_value(), f.hyphenated) << f.text;
    EXPECT_EQ(Uuid::parse_any(f.text).has_value(), f.any) << f.text;
    if (f.any) {
      EXPECT_EQ(Uuid::parse_any(f.text)->to_string(), "936da01f-9abd-4d9d-80c7-02af85c822a8") << f.text;
    }
  }
}

TEST(Uuid, VersionIsTheHighNibbleOfTheSeventhByte) {
  EXPECT_EQ(Uuid::parse("00000000-0000-1000-8000-000000000000")->version(), 1);
  EXPECT_EQ(Uuid::parse("00000000-0000-4000-0000-000000000000")->version(), 4);
  EXPECT_TRUE(Uuid().is_nil());
}

TEST(Uuid, EqualValuesHashEquallyWhateverTheirTextCase) {
  auto lower = Uuid::parse("936da01f-9abd-4d9d-80c7-02af85c822a8");
  auto upper = Uuid::parse("936DA01F-9ABD-4D9D-80C7-02AF85C822A8");
  EXPECT_EQ(lower, upper);
  EXPECT_EQ(std::hash<Uuid>{}(*lower), std::hash<Uuid>{}(*upper));
  EXPECT_NE(std::hash<Uuid>{}(*lower), std::hash<Uuid>{}(Uuid()));
}

}  // namespace
}  // namespace tovarindle::support
