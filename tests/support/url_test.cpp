#include "support/url.hpp"

#include <gtest/gtest.h>

namespace tovarindle::support {
namespace {

TEST(Url, ParsesAndSerialisesAsBrowsersDo) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"https://example.com", "https://example.com/"},
      {"HTTPS://Example.COM:443/", "https://example.com/"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"http://example.com:80/a", "http://example.com/a"},
      {"  https://example.com/a b\t\n ", "https://example.com/a%20b"},
      {"https://example.com/{x}/\"q\"/<>`", "https://example.com/%7Bx%7D/%22q%22/%3C%3E%60"},
      {"https://example.com/caf\xc3\xa9", "https://example.com/caf%C3%A9"},
      {"https://example.com/%7b", "https://example.com/%7b"},
      {"https://example.com/a/./b/../c/", "https://example.com/a/c/"},
      {"https://example.com/a/%2e%2E/b/.", "https://example.com/b/"},
      {"https://example.com/..", "https://example.com/"},
      {"https://example.com\\a\\b", "https://example.com/a/b"},
      {"https:example.com/x", "https://example.com/x"},
      {"https:///example.com/x", "https://example.com/x"},
      {"https://example.com?", "https://example.com/?"},
      {"https://example.com#", "https://example.com/#"},
      {"https://example.com/p?q=a b'#f g", "https://example.com/p?q=a%20b%27#f%20g"},
      {"https://user:pa ss@example.com/", "https://user:pa%20ss@example.com/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://2130706433/", "https://127.0.0.1/"},
      {"https://127.0.0.1./", "https://127.0.0.1/"},
      {"https://[0:0:0:0:0:0:0:1]:8443/", "https://[::1]:8443/"},
      {"https://[2001:DB8::0:1]/", "https://[2001:db8::1]/"},
      {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"https://", std::nullopt},
      {"https://user@", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {"https://example.com:65536/", std::nullopt},
      {"https://example.com:8a/", std::nullopt},
      {"https://256.0.0.1/", std::nullopt},
      {"https://[::1/", std::nullopt},
      {"https://[1:2:3:4:5:6:7:8:9]/", std::nullopt},
      {"https://ex\xc3\xa4mple.com/", std::nullopt},
      {"https://exa%20mple.com/", std::nullopt},
      {"/relative/path", std::nullopt},
      {"", std::nullopt},
      {"1https://example.com", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto url = Url::parse(text);
    EXPECT_EQ(url ? std::optional(url->href()) : std::nullopt, expected) << text;
  }
}

TEST(Url, JoinsReferencesOntoABase) {
  const Url base = *Url::parse("https://example.com:8443/a/b?q#f");
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"v1/characters/{id}/status", "https://example.com:8443/a/v1/characters/%7Bid%7D/status"},
      {"urn:uuid:x/status", "urn:uuid:x/status"},
      {"./c", "https://example.com:8443/a/c"},
      {"../../../c", "https://example.com:8443/c"},
      {"/root", "https://example.com:8443/root"},
      {"\\root", "https://example.com:8443/root"},
      {"//other.example/x", "https://other.example/x"},
      {"?z", "https://example.com:8443/a/b?z"},
      {"#g", "https://example.com:8443/a/b?q#g"},
      {"", "https://example.com:8443/a/b?q"},
      {"https:c", "https://example.com:8443/a/c"},
      {"https://elsewhere/", "https://elsewhere/"},
      {"http:c", "http://c/"},
      {"//", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto url = base.join(text);
    EXPECT_EQ(url ? std::optional(url->href()) : std::nullopt, expected) << text;
  }
  const Url root = *Url::parse("https://example.com");
  EXPECT_EQ(root.join("v1/characters/{a}/status")->href(), "https://example.com/v1/characters/%7Ba%7D/status");
  EXPECT_EQ(root.join("v1/packages/download")->path(), "/v1/packages/download");
}

TEST(Url, NamesItsPartsAndOrigin) {
  const Url url = *Url::parse("https://u:p@Example.com:8443/x?y#z");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.username(), "u");
  EXPECT_EQ(url.password(), "p");
  EXPECT_EQ(url.host(), "example.com");
  EXPECT_EQ(url.port(), 8443);
  EXPECT_EQ(url.path(), "/x");
  EXPECT_EQ(url.query(), "y");
  EXPECT_EQ(url.fragment(), "z");
  EXPECT_EQ(url.origin(), "https://example.com:8443");
  EXPECT_EQ(Url::parse("https://example.com:443/")->origin(), "https://example.com");
  EXPECT_EQ(Url::parse("https://example.com/")->port(), std::nullopt);
  EXPECT_EQ(Url::parse("mailto:x")->origin(), "null");
  EXPECT_EQ(url.with_path("/").href(), "https://u:p@example.com:8443/?y#z");
  EXPECT_FALSE(Url::parse("https://example.com/")->query());
  EXPECT_EQ(Url::parse("https://example.com/?")->query(), "");
}

}  // namespace
}  // namespace tovarindle::support
