// Built-in keys, PEM key parsing and strict Ed25519 verification against the
// published edge-case vectors.

#include <gtest/gtest.h>


#include <nlohmann/json.hpp>

#include "character/bundle.hpp"
#include "character/crypto.hpp"
#include "character/package_builder.hpp"

namespace tovarindle::character::bundle {
namespace {

std::string slurp(const std::string& path) { return character::testing::read_text_file(path); }

std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Verification as the package verifier does it: wrong-length signatures never
// reach the check (they fail as "entry size" or "signature length").
bool verify(std::span<const std::uint8_t> sig, std::span<const std::uint8_t> msg, std::span<const std::uint8_t> pk) {
  if (sig.size() != 64 || pk.size() != 32) return false;
  crypto::Ed25519Signature s;
  crypto::Ed25519PublicKey k;
  std::copy(sig.begin(), sig.end(), s.begin());
  std::copy(pk.begin(), pk.end(), k.begin());
  return crypto::ed25519_verify(s, msg, k);
}

TEST(Keyring, ShippedKeyringHoldsExactlyTheProductionKey) {
  auto ring = production_keyring();
  ASSERT_TRUE(ring);
  std::vector<std::string> ids;
  for (const auto& [id, key] : *ring) ids.push_back(id);
#if TOVARINDLE_TRUST_STAGING_KEY
  EXPECT_EQ(ids, (std::vector<std::string>{"vrn-2026-01", "vrn-staging-2026-01"}));
#else
  EXPECT_EQ(ids, (std::vector<std::string>{"vrn-2026-01"}));
#endif
  // The built-in texts are the committed public keys, byte for byte.
  for (const auto& text : builtin_key_texts()) {
    const std::string file = slurp(std::string(TOVARINDLE_SOURCE_DIR) + "/config/keys/" + std::string(text.id) + ".pem");
    EXPECT_EQ(text.pem, file) << text.id;
    EXPECT_EQ(text.pem.size(), 113u);
    EXPECT_EQ(crypto::ed25519_spki_pem(ring->at(std::string(text.id))), file);
  }
}

TEST(Keyring, BuiltFromTextsInOrder) {
  const std::string a = crypto::ed25519_spki_pem(crypto::Ed25519PublicKey{1});
  const std::string b = crypto::ed25519_spki_pem(crypto::Ed25519PublicKey{2});
  const KeyText dup[] = {{"k1", a}, {"k2", b}, {"k1", b}};
  auto r = keyring_from_texts(dup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BundleVerificationError::Kind::DuplicateKeyId);

  const std::string not_utf8 = a.substr(0, 30) + "\xff" + a.substr(31);
  const KeyText bad_first[] = {{"k1", not_utf8}, {"k1", a}};
  r = keyring_from_texts(bad_first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BundleVerificationError::Kind::InvalidPublicKey);

  const KeyText good[] = {{"k2", b}, {"k1", a}};
  r = keyring_from_texts(good);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at("k1")[0], 1);
}

TEST(PemKey, ParsesOnlyTheExactEd25519Form) {
  const nlohmann::json doc =
      nlohmann::json::parse(slurp(std::string(TOVARINDLE_SHARED_DIR) + "/vectors/ed25519/ed25519_test.json"));
  int parsed = 0;
  for (const auto& group : doc.at("testGroups")) {
    const auto key = crypto::parse_ed25519_spki_pem(group.at("publicKeyPem").get<std::string>());
    ASSERT_TRUE(key) << group.at("publicKeyPem");
    EXPECT_EQ(std::vector<std::uint8_t>(key->begin(), key->end()), unhex(group.at("publicKey").at("pk").get<std::string>()));
    ++parsed;
  }
  EXPECT_EQ(parsed, 78);

  const std::string good = crypto::ed25519_spki_pem(crypto::Ed25519PublicKey{7});
  ASSERT_TRUE(crypto::parse_ed25519_spki_pem(good));
  auto with = [&](std::size_t at, std::string_view from, std::string_view to) {
    std::string s = good;
    EXPECT_EQ(s.substr(at, from.size()), from);
    return s.replace(at, from.size(), to);
  };
  const std::string bad[] = {
      good.substr(0, good.size() - 1),                            // no final line feed
      good + "\n",                                                // extra line
      with(26, "\n", "\r\n"),                                     // CRLF
      with(0, "-----BEGIN PUBLIC KEY-----", "-----BEGIN PRIVATE KEY-----"),
      with(27, "MCowBQYDK2VwAyEA", "MCowBQYDK2VuAyEA"),           // X25519 (1.3.101.110)
      with(27, "MCowBQYDK2VwAyEA", "MCowBQYDK2VxAyEA"),           // Ed448's arc
      with(27, "MCow", "MCsw"),                                   // wrong outer length
      with(27, "M", "!"),                                         // not Base64
      with(27, "M", "\xCD"),                                      // 'M' with the high bit set
      with(85, "A", "\xC1"),                                      // the same in the last group
      with(86, "=", "A"),                                         // padding missing
      "",
  };
  for (const auto& text : bad) EXPECT_FALSE(crypto::parse_ed25519_spki_pem(text)) << text;
}

TEST(Ed25519, WycheproofVectors) {
  const nlohmann::json doc =
      nlohmann::json::parse(slurp(std::string(TOVARINDLE_SHARED_DIR) + "/vectors/ed25519/ed25519_test.json"));
  int checked = 0;
  for (const auto& group : doc.at("testGroups")) {
    const auto pk = unhex(group.at("publicKey").at("pk").get<std::string>());
    for (const auto& t : group.at("tests")) {
      const std::string result = t.at("result");
      ASSERT_NE(result, "acceptable") << "record the verifier's choice for tcId " << t.at("tcId");
      const bool accepted = verify(unhex(t.at("sig").get<std::string>()), unhex(t.at("msg").get<std::string>()), pk);
      EXPECT_EQ(accepted, result == "valid") << "tcId " << t.at("tcId") << " " << t.at("comment") << " "
                                             << t.at("flags");
      ++checked;
    }
  }
  EXPECT_EQ(checked, 151);
}

TEST(Ed25519, SpeccheckEdgeCases) {
  const nlohmann::json cases =
      nlohmann::json::parse(slurp(std::string(TOVARINDLE_SHARED_DIR) + "/vectors/ed25519/cases.json"));
  ASSERT_EQ(cases.size(), 12u);
  // libsodium checks the cofactorless equation and refuses small-order and
  // non-canonical R and A and S >= L: only the mixed-order case 3, which
  // passes both equations, is accepted. Cases 4 and 5 (cofactored only) fail.
  const bool expected[12] = {false, false, false, true, false, false, false, false, false, false, false, false};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(verify(unhex(c.at("signature").get<std::string>()), unhex(c.at("message").get<std::string>()),
                     unhex(c.at("pub_key").get<std::string>())),
              expected[i])
        << "case " << i;
  }
}

}  // namespace
}  // namespace tovarindle::character::bundle
