#include <gtest/gtest.h>

#include <string>

#include "character/package_builder.hpp"
#include "character_service/candidate_images.hpp"
#include "character_service/client_fixture.hpp"
#include "support/encoding.hpp"

namespace tovarindle::character_service::testing {
namespace {

using character::testing::png_of_format;
using character::testing::rgba_png;
using Error = CharacterApiError;

TEST(CandidatePng, IsAn8BitRgbaImageOfOneOfTheTwoSizes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool accepted;
  };
  const std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0xFF, 0xD9};
  auto truncated = rgba_png(64, 64, 3, true);
  truncated.resize(truncated.size() / 2);
  const std::vector<Case> cases{
      {"64 x 64 RGBA", rgba_png(64, 64), true},
      {"256 x 256 RGBA", rgba_png(256, 256, 7, true), true},
      {"a palette with transparency", png_of_format(64, 64, 3, 8, true), true},
      {"256 x 256 RGB", png_of_format(256, 256, 2, 8), false},
      {"16-bit RGBA", png_of_format(64, 64, 6, 16), false},
      {"grey", png_of_format(64, 64, 0, 8), false},
      {"grey with alpha", png_of_format(64, 64, 4, 8), false},
      {"128 x 128", rgba_png(128, 128), false},
      {"256 x 64", rgba_png(256, 64), false},
      {"257 x 257", rgba_png(257, 257), false},
      {"a JPEG", jpeg, false},
      {"cut short", truncated, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    auto checked = validate_candidate_png(c.bytes);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error(), Error::InvalidResponse) << c.name;
    }
  }
}

TEST(CandidateImageCache, HoldsEightEntriesAndDropsTheSmallestKeyFirst) {
  CandidateImageCache cache;
  for (char c = '1'; c <= '8'; ++c) cache.insert("m", std::string(1, c), std::string("url") + c);
  EXPECT_EQ(cache.keys().size(), 8u);

  // A ninth with the largest key pushes out the smallest.
  cache.insert("z", "1", "z1");
  auto keys = cache.keys();
  ASSERT_EQ(keys.size(), 8u);
  EXPECT_EQ(keys.front(), (std::pair<std::string, std::string>{"m", "2"}));
  EXPECT_EQ(cache.find("z", "1"), "z1");
  EXPECT_FALSE(cache.find("m", "1"));

  // A ninth whose key is the smallest goes at once.
  cache.insert("a", "9", "a9");
  EXPECT_FALSE(cache.find("a", "9"));
  EXPECT_EQ(cache.keys().size(), 8u);

  // Keys order by bytes: the character id first, then the candidate id.
  cache.insert("m", "2", "replaced");
  EXPECT_EQ(cache.find("m", "2"), "replaced");
  EXPECT_EQ(cache.keys().size(), 8u);
  cache.insert("m\x80", "0", "high byte");
  EXPECT_TRUE(cache.find("m\x80", "0")) << "0x80 sorts above ASCII";
  EXPECT_FALSE(cache.find("m", "2"));

  cache.remove_character("m");
  keys = cache.keys();
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, std::string>>{{"m\x80", "0"}, {"z", "1"}}));
}

TEST(PngDataUrl, CarriesTheExactBytesInStandardBase64) {
  const std::vector<std::uint8_t> bytes{0xFB, 0xFF, 0x00, 0x3E, 0x3F};
  EXPECT_EQ(png_data_url(bytes), "data:image/png;base64,+/8APj8=");
}

// A draft awaiting the user's choice between two candidates with images.
struct HydrationFixture : ClientFixture {
  std::string png_a = FakeCharacterService::candidate_png(1);
  std::string png_b = FakeCharacterService::candidate_png(2, 256);

  HydrationFixture() {
    seed("awaitingSelection");
    service.update(kCharacterId, [&](FakeDraft& d) {
      d.candidates = {{std::string(kCandidateA), "A", png_a, false}, {std::string(kCandidateB), "B", png_b, false}};
    });
  }

  std::size_t image_requests() const {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r.target.ends_with("/image") ? 1 : 0;
    return n;
  }

  std::vector<std::string> images(const character::model::CharacterStatus& status) const {
    std::vector<std::string> out;
    for (const auto& c : status.candidates) out.push_back(c.image_url);
    return out;
  }

  static std::string data_url(const std::string& png) {
    return "data:image/png;base64," + support::base64_encode(std::string_view(png));
  }
};

TEST(CandidateHydration, FetchesMissingImagesOnlyWhileTheUserChooses) {
  TOVARINDLE_NEEDS_TEST_CA();
  HydrationFixture f;
  auto first = f.client->get_status(kCharacterId, f.capability);
  ASSERT_TRUE(first) << debug_name(first.error());
  EXPECT_EQ(f.image_requests(), 2u);
  EXPECT_EQ(f.images(*first), (std::vector<std::string>{f.data_url(f.png_a), f.data_url(f.png_b)}));
  const std::string encoded = first->candidates[1].image_url.substr(kPngDataUrlPrefix.size());
  EXPECT_EQ(support::base64_decode(encoded), f.png_b) << "the data URL decodes to the bytes received";
  for (const auto& r : f.service.requests()) EXPECT_EQ(r.header("Authorization"), "Draft cap-token-1");

  auto again = f.client->get_status(kCharacterId, f.capability);
  ASSERT_TRUE(again);
  EXPECT_EQ(f.image_requests(), 2u) << "the same status is served from the cache";
  EXPECT_EQ(f.images(*again), f.images(*first));

  // After the choice the cached images show once, then go.
  f.service.update(kCharacterId, [](FakeDraft& d) {
    d.selected_candidate_id = std::string(kCandidateB);
    d.candidates[1].selected = true;
  });
  auto chosen = f.client->get_status(kCharacterId, f.capability);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(f.images(*chosen), f.images(*first));
  auto later = f.client->get_status(kCharacterId, f.capability);
  ASSERT_TRUE(later);
  EXPECT_EQ(f.images(*later), (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(f.client->image_cache().keys().empty());
  EXPECT_EQ(f.image_requests(), 2u);
}

TEST(CandidateHydration, AnotherStatusShowsCachedImagesAndEmptiesTheCharactersEntries) {
  TOVARINDLE_NEEDS_TEST_CA();
  HydrationFixture f;
  // Only candidate A is cached.
  f.service.update(kCharacterId, [](FakeDraft& d) { d.candidates.pop_back(); });
  ASSERT_TRUE(f.client->get_status(kCharacterId, f.capability));
  f.service.update(kCharacterId, [&](FakeDraft& d) {
    d.status = "generatingBase";
    d.candidates.push_back({std::string(kCandidateB), "B", f.png_b, false});
  });
  auto status = f.client->get_status(kCharacterId, f.capability);
  ASSERT_TRUE(status);
  EXPECT_EQ(f.images(*status), (std::vector<std::string>{f.data_url(f.png_a), ""}));
  EXPECT_TRUE(f.client->image_cache().keys().empty());
  EXPECT_EQ(f.image_requests(), 1u);
}

TEST(CandidateHydration, FetchesNoAddressButTheExpectedOne) {
  TOVARINDLE_NEEDS_TEST_CA();
  const std::string id(kCharacterId);
  const std::string path = "/v1/characters/" + id + "/candidates/" + std::string(kCandidateB) + "/image";
  struct Case {
    const char* name;
    std::function<std::string(const HydrationFixture&)> url;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"the expected URL", [&](const HydrationFixture& f) { return f.service.base_url() + path; }, true},
      {"the same after parsing",
       [&](const HydrationFixture& f) { return "HTTPS://127.0.0.1:" + std::to_string(f.service.port()) + "/v1/x/.." + path.substr(3); },
       true},
      {"another host", [&](const HydrationFixture& f) { return "https://localhost:" + std::to_string(f.service.port()) + path; },
       false},
      {"another port", [&](const HydrationFixture&) { return "https://127.0.0.1:1" + path; }, false},
      {"plain HTTP", [&](const HydrationFixture& f) { return "http://127.0.0.1:" + std::to_string(f.service.port()) + path; },
       false},
      {"another path", [&](const HydrationFixture& f) { return f.service.base_url() + path + "2"; }, false},
      {"with a query", [&](const HydrationFixture& f) { return f.service.base_url() + path + "?size=256"; }, false},
      {"with an empty fragment", [&](const HydrationFixture& f) { return f.service.base_url() + path + "#"; }, false},
      {"relative", [&](const HydrationFixture&) { return path; }, false},
      {"unparsable", [&](const HydrationFixture&) { return std::string("https://[::1"); }, false},
  };
  for (const auto& c : cases) {
    HydrationFixture f;
    FakeDraft d = *f.service.draft(kCharacterId);
    std::string body = f.service.status_json(d);
    const std::string expected = f.service.base_url() + path;
    body.replace(body.find(expected), expected.size(), c.url(f));
    f.service.script(f.target("/status"), ScriptedReply::json(200, body));
    auto status = f.client->get_status(kCharacterId, f.capability);
    EXPECT_EQ(status.has_value(), c.accepted) << c.name;
    if (!status) {
      EXPECT_EQ(status.error(), Error::InvalidResponse) << c.name;
      EXPECT_EQ(f.image_requests(), 1u) << c.name << ": only candidate A's image was asked for";
      EXPECT_EQ(f.client->image_cache().keys().size(), 1u) << c.name << ": A's image stays cached";
    }
  }
}

TEST(CandidateHydration, RefusesImagesThatAreNotSmallPngs) {
  TOVARINDLE_NEEDS_TEST_CA();
  const std::string image = "/v1/characters/" + std::string(kCharacterId) + "/candidates/" + std::string(kCandidateA) + "/image";
  const auto png_reply = [](std::string type, std::string body) {
    ScriptedReply r;
    r.headers = {{"Content-Type", std::move(type)}};
    r.body = std::move(body);
    return r;
  };
  const std::string good = FakeCharacterService::candidate_png(5);
  auto big = rgba_png(256, 256, 9, true);
  big.resize(2'097'153, 0);
  const auto busy = [] { return ScriptedReply::json(503, "{}"); };
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::optional<Error> expected;
    std::size_t image_requests;
  };
  const std::vector<Case> cases{
      {"a good image", {png_reply("image/png", good)}, std::nullopt, 1},
      {"with a parameter", {png_reply("image/png; charset=binary", good)}, Error::InvalidResponse, 1},
      {"a JPEG type", {png_reply("image/jpeg", good)}, Error::InvalidResponse, 1},
      {"no type", {[&] { auto r = png_reply("", good); r.headers.clear(); return r; }()}, Error::InvalidResponse, 1},
      {"over 2 MiB", {png_reply("image/png", std::string(big.begin(), big.end()))}, Error::InvalidResponse, 1},
      {"not decodable", {png_reply("image/png", "\x89PNG\r\n\x1a\n broken")}, Error::InvalidResponse, 1},
      {"RGB", {png_reply("image/png", [] { auto p = png_of_format(64, 64, 2, 8); return std::string(p.begin(), p.end()); }())},
       Error::InvalidResponse, 1},
      {"refused", {ScriptedReply::json(404, R"({"code":"not_found","message":"gone"})")}, Error::Rejected, 1},
      {"busy, then good", {busy(), busy(), png_reply("image/png", good)}, std::nullopt, 3},
      {"busy three times", {busy(), busy(), busy()}, Error::Network, 3},
      {"broken off", {png_reply("image/png", good).breaking_after(40)}, Error::Network, 1},
  };
  for (const auto& c : cases) {
    HydrationFixture f;
    f.service.update(kCharacterId, [](FakeDraft& d) { d.candidates.pop_back(); });
    f.service.script(image, c.replies);
    auto status = f.client->get_status(kCharacterId, f.capability);
    EXPECT_EQ(error_of(status), c.expected) << c.name;
    EXPECT_EQ(f.image_requests(), c.image_requests) << c.name;
    EXPECT_EQ(f.client->image_cache().keys().size(), status ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace tovarindle::character_service::testing
