// The manifest's strict reader and its canonical writer.

#include <gtest/gtest.h>

#include "character/manifest.hpp"
#include "character/package_builder.hpp"

namespace tovarindle::character::model {
namespace {

CharacterManifest sample() { return testing::PackageBuilder().manifest; }

std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ManifestReader, CanonicalBytesRoundTrip) {
  const CharacterManifest m = sample();
  const std::string bytes = canonical_manifest(m);
  auto read = read_manifest(bytes);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, m);
  EXPECT_EQ(canonical_manifest(*read), bytes);
  // Key order: the manifest starts with animations -> idle -> columns and
  // ends with signingKeyId; frame and assets are ordered too.
  EXPECT_TRUE(bytes.starts_with(R"({"animations":{"idle":{"columns":4,"frameCount":16,"frameDurationMs":100,)"
                                R"("path":"animations/idle.png","rows":4},"squat":)"))
      << bytes;
  EXPECT_TRUE(bytes.ends_with(R"("frame":{"height":64,"width":64},"schemaVersion":2,"signingKeyId":"vrn-2026-01"})"))
      << bytes;
  EXPECT_NE(bytes.find(R"("assets":{"character":{"bytes":)"), std::string::npos);
  EXPECT_LT(bytes.find(R"("character":{)"), bytes.find(R"("idle":{"bytes")"));
  EXPECT_LT(bytes.find(R"("squat":{"bytes")"), bytes.find(R"("walk":{"bytes")"));
  EXPECT_EQ(bytes.find_first_of("\n\t\r"), std::string::npos);
  EXPECT_EQ(bytes.find(": "), std::string::npos);
  EXPECT_EQ(bytes.find(", "), std::string::npos);
}

TEST(ManifestReader, RejectsWhatTheRulesForbid) {
  const std::string good = canonical_manifest(sample());
  struct Case {
    const char* what;
    std::string bytes;
    const char* expected_in_error;
  };
  const Case cases[] = {
      {"extra key in the manifest", replace_once(good, R"("schemaVersion":2,)", R"("schemaVersion":2,"x":1,)"),
       "unknown field `x`, expected one of `schemaVersion`, `characterId`, `displayName`, `createdAt`, "
       "`signingKeyId`, `frame`, `animations`, `assets`"},
      {"extra key in frame", replace_once(good, R"("height":64,)", R"("height":64,"depth":1,)"),
       "unknown field `depth`, expected one of `width`, `height`"},
      {"extra key in animations", replace_once(good, R"("squat":{"columns")", R"("jump":1,"squat":{"columns")"),
       "unknown field `jump`"},
      {"extra key in a sheet", replace_once(good, R"("rows":4})", R"("rows":4,"loop":true})"),
       "unknown field `loop`"},
      {"extra key in an asset", replace_once(good, R"("path":"character.png",)", R"("path":"character.png","z":0,)"),
       "unknown field `z`"},
      {"repeated key", replace_once(good, R"("schemaVersion":2,)", R"("schemaVersion":2,"schemaVersion":2,)"),
       "duplicate field `schemaVersion`"},
      {"repeated key in a sheet", replace_once(good, R"("rows":4})", R"("rows":4,"rows":4})"),
       "duplicate field `rows`"},
      {"missing signingKeyId", replace_once(good, R"(,"signingKeyId":"vrn-2026-01")", ""),
       "missing field `signingKeyId`"},
      {"missing frame width", replace_once(good, R"(,"width":64)", ""), "missing field `width`"},
      {"schemaVersion 2.0", replace_once(good, R"("schemaVersion":2)", R"("schemaVersion":2.0)"), "u32"},
      {"schemaVersion 2e0", replace_once(good, R"("schemaVersion":2)", R"("schemaVersion":2e0)"), "u32"},
      {"schemaVersion -2", replace_once(good, R"("schemaVersion":2)", R"("schemaVersion":-2)"), "u32"},
      {"schemaVersion 2^32", replace_once(good, R"("schemaVersion":2)", R"("schemaVersion":4294967296)"), "u32"},
      {"schemaVersion as text", replace_once(good, R"("schemaVersion":2)", R"("schemaVersion":"2")"), "u32"},
      {"displayName null", replace_once(good, R"("displayName":"Custom Character")", R"("displayName":null)"),
       "invalid type"},
      {"bytes negative", replace_once(good, R"({"bytes":)", R"({"bytes":-)"), "u64"},
      {"bytes beyond 64 bits", replace_once(good, R"({"bytes":)", R"({"bytes":18446744073709551616)"), "u64"},
      {"trailing text", good + "x", "trailing characters"},
      {"second value", good + " {}", "trailing characters"},
      {"not an object", "\"manifest\"", "struct CharacterManifest"},
      {"assets not a map", replace_once(canonical_manifest(CharacterManifest{}), R"("assets":{})", R"("assets":[])"),
       "invalid type"},
      {"empty input", "", ""},
  };
  for (const auto& c : cases) {
    auto r = read_manifest(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message.find(c.expected_in_error), std::string::npos)
        << c.what << ": " << r.error().message;
  }
}

TEST(ManifestReader, AcceptsWhatTheRulesAllow) {
  const CharacterManifest m = sample();
  const std::string good = canonical_manifest(m);
  {
    // 64-bit sizes and surrounding whitespace.
    auto r = read_manifest("\n\t " + replace_once(good, R"({"bytes":)" + std::to_string(m.assets.at("character").bytes),
                                                  R"({"bytes":4294967296)") +
                           " \r\n");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->assets.at("character").bytes, 4294967296ull);
  }
  {
    // Free asset names read (the verifier refuses them); a repeated name keeps the later value.
    std::string text = replace_once(good, R"("assets":{)",
                                    R"("assets":{"extra":{"bytes":1,"path":"x","sha256":"y"},)"
                                    R"("character":{"bytes":7,"path":"first","sha256":"a"},)");
    auto r = read_manifest(text);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->assets.size(), 5u);
    EXPECT_EQ(r->assets.at("character"), m.assets.at("character"));
    // ... and its canonical form differs from the bytes read.
    EXPECT_NE(canonical_manifest(*r), text);
  }
}

TEST(ManifestReader, ArrayForms) {
  const CharacterManifest m = sample();
  const auto& a = m.assets.at("character");
  auto sheet = [](const AnimationMetadata& s) {
    return "[\"" + s.path + "\"," + std::to_string(s.columns) + "," + std::to_string(s.rows) + "," +
           std::to_string(s.frame_count) + "," + std::to_string(s.frame_duration_ms) + "]";
  };
  std::string assets = "{";
  for (const auto& [key, asset] : m.assets) {
    if (assets.size() > 1) assets += ",";
    assets += "\"" + key + "\":[\"" + asset.path + "\",\"" + asset.sha256 + "\"," + std::to_string(asset.bytes) + "]";
  }
  assets += "}";
  const std::string head = "[2,\"test-character\",\"Custom Character\",\"2026-01-31T08:15:00.250Z\",\"vrn-2026-01\",[64,64],[" +
                           sheet(m.animations.walk) + "," + sheet(m.animations.idle) + "," + sheet(m.animations.squat) +
                           "]";
  auto r = read_manifest(head + "," + assets + "]");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, m);
  (void)a;

  struct Case {
    std::string bytes;
    const char* expected;
  };
  const Case cases[] = {
      {head + "]", "invalid length 7, expected struct CharacterManifest with 8 elements"},
      {head + "," + assets + ",1]", "struct CharacterManifest"},
      {replace_once(head + "," + assets + "]", "[64,64]", "[64]"), "expected struct FrameMetadata with 2 elements"},
      {replace_once(head + "," + assets + "]", ",100]", "]"), "expected struct AnimationMetadata with 5 elements"},
  };
  for (const auto& c : cases) {
    auto bad = read_manifest(c.bytes);
    ASSERT_FALSE(bad) << c.bytes;
    EXPECT_NE(bad.error().message.find(c.expected), std::string::npos) << bad.error().message;
  }
}

TEST(ManifestWriter, DependsOnlyOnValues) {
  CharacterManifest m = sample();
  m.display_name = "Quote \" back \\ tab \t nl \n ctl \x01 del \x7f euro \xE2\x82\xAC";
  m.schema_version = 4294967295u;
  m.assets["zz"].bytes = 18446744073709551615ull;
  const std::string out = canonical_manifest(m);
  EXPECT_NE(out.find(R"("displayName":"Quote \" back \\ tab \t nl \n ctl \u0001 del )"
                     "\x7f euro \xE2\x82\xAC\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("schemaVersion":4294967295)"), std::string::npos);
  EXPECT_NE(out.find(R"("zz":{"bytes":18446744073709551615,"path":"","sha256":""})"), std::string::npos);
  auto back = read_manifest(out);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace tovarindle::character::model
