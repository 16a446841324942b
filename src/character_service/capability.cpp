/*
 * Encodes and decodes the stored form of a draft's capability and caches that stored text per
 * character. load_existing takes the text from the cache or else from the vault, decodes it
 * against the clock and caches it only if it is usable; load adds that a missing capability is an
 * error. Because the cache holds the whole record and not the bare token, the expiry is checked
 * again on every load.
 */
#include "character_service/capability.hpp"

#include "character_service/protocol.hpp"

namespace tovarindle::character_service {

using support::SecretBuffer;

namespace {

// Everything before "v1".
constexpr std::size_t kHeaderStemBytes = 28;

tl::unexpected<CharacterServiceError> malformed() { return tl::unexpected(CharacterServiceError::Character); }

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_record_token(std::string_view token) {
  // The length is fixed, so after the 5-byte prefix exactly 43 characters remain to be checked.
  if (token.size() != kCapabilityTokenBytes || !token.starts_with(kCapabilityTokenPrefix)) return false;
  for (char c : token.substr(kCapabilityTokenPrefix.size())) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

}  // namespace

ServiceResult<SecretBuffer> encode_draft_capability(std::string_view token, std::string_view expires_at) {
  if (!is_record_token(token) || !is_stamp(expires_at)) return malformed();
  return SecretBuffer::concat({kCapabilityHeader, expires_at, "\n", token});
}

ServiceResult<DecodedDraftCapability> decode_draft_capability(std::string_view text, support::Instant now) {
  using Kind = DecodedDraftCapability::Kind;
  // Comparing only the part before the version keeps other versions from passing as plain tokens:
  // a text starting with the stem and then "v2" goes on to the next check and is malformed.
  if (text.size() < kHeaderStemBytes || text.substr(0, kHeaderStemBytes) != kCapabilityHeader.substr(0, kHeaderStemBytes))
    return DecodedDraftCapability{Kind::Plain, {}};
  if (!text.starts_with(kCapabilityHeader)) return malformed();
  const std::string_view rest = text.substr(kCapabilityHeader.size());
  const std::size_t line_end = rest.find('\n');
  if (line_end == std::string_view::npos) return malformed();
  const std::string_view expiry = rest.substr(0, line_end);
  // The token is everything after the line feed that ends the expiry, so a further line feed at
  // the end makes it 49 bytes long and the record malformed.
  const std::string_view token = rest.substr(line_end + 1);
  if (!is_record_token(token) || !is_stamp(expiry)) return malformed();
  // The dereference relies on is_stamp having accepted the expiry just above; keep that check
  // first.
  if (*support::parse_rfc3339_wide(expiry) <= support::widen(now)) return DecodedDraftCapability{Kind::Expired, {}};
  return DecodedDraftCapability{Kind::Valid, SecretBuffer(token)};
}

void CapabilityCache::store(std::string_view character_id, SecretBuffer text) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(character_id);
  if (it == entries_.end()) {
    entries_.emplace(std::string(character_id), std::move(text));
  } else {
    it->second = std::move(text);  // the earlier text is wiped
  }
}

ServiceResult<std::optional<SecretBuffer>> CapabilityCache::load_existing(CharacterCredentialVault& vault,
                                                                          std::string_view character_id) {
  std::optional<SecretBuffer> text;
  {
    // The text is copied out in its own scope so that the lock is released before the vault is
    // called.
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(character_id); it != entries_.end()) text = it->second;
  }
  if (!text) {
    auto stored = vault.get(character_id, CharacterCredentialKind::DraftCapability);
    if (!stored) {
      // Nothing stored is a successful, empty answer; other vault errors are failures.
      if (stored.error() == CredentialVaultError::NotFound) return std::optional<SecretBuffer>();
      return tl::unexpected(CharacterServiceError::Vault);
    }
    text = std::move(*stored);
  }
  auto decoded = decode_draft_capability(text->view(), clock_());
  if (!decoded) return tl::unexpected(decoded.error());
  switch (decoded->kind) {
    case DecodedDraftCapability::Kind::Plain: {
      // The whole text is the token here, so it is copied before store takes the original.
      SecretBuffer token = *text;
      store(character_id, std::move(*text));
      return std::optional<SecretBuffer>(std::move(token));
    }
    case DecodedDraftCapability::Kind::Valid:
      store(character_id, std::move(*text));
      return std::optional<SecretBuffer>(std::move(decoded->token));
    case DecodedDraftCapability::Kind::Expired:
      // The text may have come from the cache or straight from the vault; remove does nothing when
      // there is no entry.
      remove(character_id);
      return tl::unexpected(CharacterServiceError::Vault);
  }
  // Reached only if kind holds none of the three enumerators.
  return tl::unexpected(CharacterServiceError::Character);
}

ServiceResult<SecretBuffer> CapabilityCache::load(CharacterCredentialVault& vault, std::string_view character_id) {
  auto token = load_existing(vault, character_id);
  if (!token) return tl::unexpected(token.error());
  if (!*token) return tl::unexpected(CharacterServiceError::Vault);
  return std::move(**token);
}

void CapabilityCache::remove(std::string_view character_id) {
  std::lock_guard lock(mutex_);
  // Erasing by iterator avoids building a std::string, since std::map accepts other key types in
  // erase only from C++23.
  if (auto it = entries_.find(character_id); it != entries_.end()) entries_.erase(it);
}

bool CapabilityCache::contains(std::string_view character_id) const {
  std::lock_guard lock(mutex_);
  return entries_.find(character_id) != entries_.end();
}

std::set<std::string> CapabilityCache::ids() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> out;
  for (const auto& entry : entries_) out.insert(entry.first);
  return out;
}

}  // namespace tovarindle::character_service
