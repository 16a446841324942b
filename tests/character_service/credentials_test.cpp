/*
 * Exercises three layers of draft-token storage from the bottom up: a session vault keyed by
 * account and kind, the text record that binds a token to an expiry, and a cache that reads
 * through a vault and decodes what it finds. The vault tests use the concrete class directly,
 * while the cache tests wrap it in a counter so that a cache hit can be told from a vault read.
 * Time is passed in, as an argument to the decoder and as a callable to the cache, so expiry is
 * tested at exact instants without waiting. Boundaries are probed from both sides where one unit
 * changes the outcome.
 */
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "character_service/capability.hpp"
#include "character_service/vault.hpp"

namespace tovarindle::character_service {
namespace {

using support::SecretBuffer;
constexpr auto kDraft = CharacterCredentialKind::DraftCapability;
// Lower case matters here: the same id in upper case is refused as an account.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A token of the record form: the prefix and 43 characters of the alphabet.
std::string token(char fill = 'a') { return std::string(kCapabilityTokenPrefix) + std::string(42, fill) + "_"; }

// Joins the parts without checking them, so tests can build records that encode_draft_capability
// would refuse to produce.
std::string record(std::string_view expiry, std::string_view tok) {
  return std::string(kCapabilityHeader) + std::string(expiry) + "\n" + std::string(tok);
}

// ---- Vault ----------------------------------------------------------------------

TEST(SessionVault, AccountsFollowTheRuleBeforeAnythingElse) {
  // The length limit lies between 128 and 129 bytes. A hyphen or underscore is accepted inside a
  // name but not as its first character, and the last case holds two non-ASCII bytes.
  const std::vector<std::pair<std::string, bool>> accounts = {
      {kId, true},
      {"a", true},
      {"9", true},
      {"draft_1-x", true},
      {std::string(128, 'z'), true},
      {"", false},
      {std::string(129, 'z'), false},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},
      {"-a", false},
      {"_a", false},
      {"a.b", false},
      {"a b", false},
      {"caf\xC3\xA9", false},
  };
  SessionCharacterCredentialVault vault;
  for (const auto& [account, ok] : accounts) {
    // The free function and the three vault operations are checked against the same table, so the
    // two cannot drift apart unnoticed.
    EXPECT_EQ(is_valid_vault_account(account), ok) << account;
    const auto invalid = tl::unexpected(CredentialVaultError::InvalidInput);
    if (ok) {
      EXPECT_TRUE(vault.set(account, kDraft, "s")) << account;
      EXPECT_EQ(vault.get(account, kDraft)->view(), "s") << account;
      EXPECT_TRUE(vault.remove(account, kDraft)) << account;
    } else {
      EXPECT_EQ(vault.set(account, kDraft, "s"), invalid) << account;
      EXPECT_EQ(vault.get(account, kDraft).error(), CredentialVaultError::InvalidInput) << account;
      EXPECT_EQ(vault.remove(account, kDraft), invalid) << account;
    }
  }
}

TEST(SessionVault, KeepsReplacesAndRemovesSecretsWithinTheirSizeLimit) {
  SessionCharacterCredentialVault vault;
  EXPECT_FALSE(vault.persists_across_restarts());
  EXPECT_TRUE(vault.probe());
  EXPECT_EQ(vault.get(kId, kDraft).error(), CredentialVaultError::NotFound);
  // Removing something absent is reported as an error, not treated as a quiet success.
  EXPECT_EQ(vault.remove(kId, kDraft), tl::unexpected(CredentialVaultError::NotFound));

  // 8,192 bytes is the largest secret accepted. The next two calls miss the range by one byte
  // above and by being empty.
  EXPECT_TRUE(vault.set(kId, kDraft, std::string(8'192, 's')));
  EXPECT_EQ(vault.set(kId, kDraft, std::string(8'193, 's')), tl::unexpected(CredentialVaultError::InvalidInput));
  EXPECT_EQ(vault.set(kId, kDraft, ""), tl::unexpected(CredentialVaultError::InvalidInput));
  EXPECT_EQ(vault.get(kId, kDraft)->size(), 8'192u) << "a refused secret leaves the stored one";

  ASSERT_TRUE(vault.set(kId, kDraft, "second"));
  // Taken before the removal below, so that its later check shows the buffer does not depend on
  // the vault's entry.
  auto copy = vault.get(kId, kDraft);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->view(), "second");
  ASSERT_TRUE(vault.set("other", kDraft, "third"));
  EXPECT_TRUE(vault.remove(kId, kDraft));
  EXPECT_EQ(vault.get(kId, kDraft).error(), CredentialVaultError::NotFound);
  EXPECT_EQ(copy->view(), "second") << "a copy handed out is the caller's own";
  EXPECT_EQ(vault.get("other", kDraft)->view(), "third");
}

TEST(SessionVault, AnOperationEndingAbnormallyBreaksTheLockForGood) {
  int calls = 0;
  // The hook throws on its second call only: set is call 1 and the first get is call 2. Later
  // calls would pass the hook, so the failures that follow come from the state the exception left
  // behind. The exception itself does not reach the caller; get turns it into StorageUnavailable.
  SessionCharacterCredentialVault vault([&] {
    if (++calls == 2) throw std::bad_alloc();
  });
  ASSERT_TRUE(vault.set(kId, kDraft, "s"));
  EXPECT_EQ(vault.get(kId, kDraft).error(), CredentialVaultError::StorageUnavailable);
  EXPECT_EQ(vault.probe(), tl::unexpected(CredentialVaultError::StorageUnavailable));
  EXPECT_EQ(vault.get(kId, kDraft).error(), CredentialVaultError::StorageUnavailable);
  EXPECT_EQ(vault.set(kId, kDraft, "t"), tl::unexpected(CredentialVaultError::StorageUnavailable));
  EXPECT_EQ(vault.remove(kId, kDraft), tl::unexpected(CredentialVaultError::StorageUnavailable));
  // The rules come first: a bad account is reported as such even now.
  EXPECT_EQ(vault.get("Bad", kDraft).error(), CredentialVaultError::InvalidInput);
  EXPECT_EQ(vault.set(kId, kDraft, ""), tl::unexpected(CredentialVaultError::InvalidInput));
}

// ---- Capability record ------------------------------------------------------------

TEST(CapabilityRecord, IsTheHeaderTheExpiryAsGivenAndTheToken) {
  auto encoded = encode_draft_capability(token(), "2026-03-04T05:06:07.089+01:00");
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->view(), "tovarindle-draft-capability-v1\n2026-03-04T05:06:07.089+01:00\n" + token());
  // The fixed part is 80 bytes: a 31-byte header with its newline, one newline after the expiry,
  // and a 48-byte token.
  EXPECT_EQ(encoded->size(), std::string_view("2026-03-04T05:06:07.089+01:00").size() + 80);

  // 20 characters up to the dot, 44 zeros and the Z make 65, so only the length can be the reason
  // for refusal.
  const std::string long_expiry = "2026-03-04T05:06:07." + std::string(44, '0') + "Z";  // valid, 65 bytes
  // Where the last character is swapped for "=", the token keeps its 48 bytes, which isolates the
  // alphabet check from the length check.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {token().substr(1), "2026-03-04T05:06:07Z"},
      {token() + "a", "2026-03-04T05:06:07Z"},
      {"tvdx_" + token().substr(5), "2026-03-04T05:06:07Z"},
      {token().substr(0, 47) + "=", "2026-03-04T05:06:07Z"},
      {token(), long_expiry},
      {token(), "tomorrow"},
      {token(), ""},
  };
  for (const auto& [tok, expiry] : refused) {
    EXPECT_EQ(encode_draft_capability(tok, expiry).error(), CharacterServiceError::Character) << tok << " " << expiry;
  }
}

struct DecodeCase {
  std::string name;
  std::string text;
  const char* result;  // "Plain", "Valid", "Expired" or "malformed"
};

TEST(CapabilityRecord, DecodingTellsPlainValidExpiredAndMalformedApart) {
  // The millisecond fraction lets the cases below sit exactly on this instant or just past it.
  const auto now = *support::parse_rfc3339("2026-03-04T05:06:07.089Z");
  const std::string header(kCapabilityHeader);
  // The first 28 bytes, up to the hyphen before the version, decide whether text counts as a
  // record. Anything that differs earlier is a plain token, while a match commits the text to the
  // full format, so an unknown version is malformed. An expiry equal to now has expired:
  // 06:06:07.089+01:00 is 05:06:07.089Z, exactly now, and .09 is one millisecond later. The year
  // 9999 lies beyond what a signed 64-bit count of nanoseconds since 1970 can hold.
  const std::vector<DecodeCase> cases = {
      {"short plain token", "abc", "Plain"},
      {"27 bytes of the header", header.substr(0, 27), "Plain"},
      {"other start", "tovarindle-draft-capabilitx-v1\n2026-03-04T05:06:08Z\n" + token(), "Plain"},
      {"28 bytes of the header", header.substr(0, 28), "malformed"},
      {"another version", "tovarindle-draft-capability-v2\n2026-03-04T05:06:08Z\n" + token(), "malformed"},
      {"no line after the expiry", header + "2026-03-04T05:06:08Z", "malformed"},
      {"token of 47 bytes", record("2026-03-04T05:06:08Z", token().substr(1)), "malformed"},
      {"token of 49 bytes", record("2026-03-04T05:06:08Z", token() + "b"), "malformed"},
      {"token outside the alphabet", record("2026-03-04T05:06:08Z", token().substr(0, 47) + "."), "malformed"},
      {"token without the prefix", record("2026-03-04T05:06:08Z", "tvdx_" + token().substr(5)), "malformed"},
      {"expiry of 65 bytes", record("2026-03-04T05:06:08." + std::string(44, '0') + "Z", token()), "malformed"},
      {"expiry not a time", record("soon", token()), "malformed"},
      {"expiry exactly now", record("2026-03-04T05:06:07.089Z", token()), "Expired"},
      {"expiry a nanosecond later", record("2026-03-04T05:06:07.089000001Z", token()), "Valid"},
      {"offset compared as an instant", record("2026-03-04T06:06:07.089+01:00", token()), "Expired"},
      {"offset an hour ahead", record("2026-03-04T06:06:07.09+01:00", token()), "Valid"},
      {"far future", record("9999-12-31T23:59:59Z", token()), "Valid"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_draft_capability(c.text, now);
    // Stays as it is when decoding fails, so errors compare against the table like the other
    // outcomes.
    std::string got = "malformed";
    if (decoded) {
      switch (decoded->kind) {
        case DecodedDraftCapability::Kind::Plain: got = "Plain"; break;
        case DecodedDraftCapability::Kind::Valid: got = "Valid"; break;
        case DecodedDraftCapability::Kind::Expired: got = "Expired"; break;
      }
    } else {
      EXPECT_EQ(decoded.error(), CharacterServiceError::Character) << c.name;
    }
    EXPECT_EQ(got, c.result) << c.name;
    if (got == "Valid") {
      EXPECT_EQ(decoded->token.view(), token()) << c.name;
    }
  }
}

// ---- Capability cache ---------------------------------------------------------------

// A vault that counts its reads.
struct CountingVault final : CharacterCredentialVault {
  // Tests read through this member directly when they want to inspect the stored secret without
  // raising the count.
  SessionCharacterCredentialVault inner;
  int gets = 0;
  bool persists_across_restarts() const override { return false; }
  VaultResult<void> probe() override { return inner.probe(); }
  VaultResult<void> set(std::string_view a, CharacterCredentialKind k, std::string_view s) override {
    return inner.set(a, k, s);
  }
  VaultResult<SecretBuffer> get(std::string_view a, CharacterCredentialKind k) override {
    // Counted before delegating, so failed reads count too.
    ++gets;
    return inner.get(a, k);
  }
  VaultResult<void> remove(std::string_view a, CharacterCredentialKind k) override { return inner.remove(a, k); }
};

struct CacheFixture {
  support::Instant now = *support::parse_rfc3339("2026-03-04T05:00:00Z");
  CountingVault vault;
  // The lambda captures this and reads now at each call, so assigning to now moves the cache's
  // clock. A copied fixture would still point at the original's clock.
  CapabilityCache cache{[this] { return now; }};
};

TEST(CapabilityCache, AValidRecordIsReadFromTheVaultOnceAndTestedForExpiryAtEveryLoad) {
  CacheFixture f;
  // The encoded buffer is a temporary that lives until the end of this statement, which keeps the
  // view valid during set.
  ASSERT_TRUE(f.vault.set(kId, kDraft, encode_draft_capability(token(), "2026-03-04T06:00:00+00:00")->view()));
  for (int i = 0; i < 2; ++i) {
    auto t = f.cache.load(f.vault, kId);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->view(), token());
  }
  EXPECT_EQ(f.vault.gets, 1);
  EXPECT_TRUE(f.cache.contains(kId));

  // The clock now equals the stored expiry, which already counts as expired.
  f.now = *support::parse_rfc3339("2026-03-04T06:00:00Z");
  EXPECT_EQ(f.cache.load(f.vault, kId).error(), CharacterServiceError::Vault);
  EXPECT_FALSE(f.cache.contains(kId)) << "the expired entry leaves the cache";
  // The cached entry was enough to tell that the token had expired, so the vault was not read
  // again.
  EXPECT_EQ(f.vault.gets, 1);
  EXPECT_TRUE(f.vault.inner.get(kId, kDraft)) << "and stays in the vault";
  // With the entry gone, this load goes back to the vault, finds the same expired record and gives
  // the same error, raising the count to 2.
  EXPECT_EQ(f.cache.load(f.vault, kId).error(), CharacterServiceError::Vault);
  EXPECT_EQ(f.vault.gets, 2);
}

TEST(CapabilityCache, PlainTokensMissingAndMalformedRecordsAndVaultFailures) {
  CacheFixture f;
  ASSERT_TRUE(f.vault.set(kId, kDraft, "an-older-plain-token"));
  auto plain = f.cache.load_existing(f.vault, kId);
  // Two layers are tested: the call succeeded, and it found a token.
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->view(), "an-older-plain-token");

  const std::string other = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  auto none = f.cache.load_existing(f.vault, other);
  ASSERT_TRUE(none);
  // For load_existing a missing record is a success with nothing in it, while load below turns the
  // same absence into a Vault error.
  EXPECT_FALSE(*none);
  EXPECT_EQ(f.cache.load(f.vault, other).error(), CharacterServiceError::Vault);

  ASSERT_TRUE(f.vault.set(other, kDraft, "tovarindle-draft-capability-v2\nx"));
  // A record that was read but cannot be decoded gives Character, unlike the Vault error for
  // absent, expired or unreadable ones.
  EXPECT_EQ(f.cache.load(f.vault, other).error(), CharacterServiceError::Character);
  EXPECT_FALSE(f.cache.contains(other));
  EXPECT_TRUE(f.vault.inner.get(other, kDraft)) << "a malformed record stays where it is";

  EXPECT_EQ(f.cache.load(f.vault, "0F8FAD5B-D9CB-469F-A165-70867728950E").error(), CharacterServiceError::Vault)
      << "the vault refuses an upper-case id";

  // A cached entry could answer without touching the vault, so it is dropped to force the next
  // load to read the failing one.
  f.cache.remove(kId);
  // This hook throws on every call, so the very first read fails.
  SessionCharacterCredentialVault broken([] { throw std::bad_alloc(); });
  EXPECT_EQ(f.cache.load(broken, kId).error(), CharacterServiceError::Vault);
  EXPECT_FALSE(f.cache.contains(kId));
}

}  // namespace
}  // namespace tovarindle::character_service
