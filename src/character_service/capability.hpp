#pragma once

// A draft's capability: the bearer credential for every per-character call,
// stored in the vault as a record with its expiry, and the service's cache of
// what it last read from the vault. Every copy is a wiped secret buffer.
//
// The record: "tovarindle-draft-capability-v1", a line feed, the expiry (an
// RFC 3339 text of at most 64 bytes, as the service sent it), a line feed and
// the 48-byte token: kCapabilityTokenPrefix and 43 characters of A-Z a-z 0-9
// "-" "_". A stored text that does not start like the header is an older
// plain token without expiry.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "character_service/service_error.hpp"
#include "character_service/vault.hpp"
#include "support/secret.hpp"
#include "support/time.hpp"

namespace tovarindle::character_service {

inline constexpr std::string_view kCapabilityHeader = "tovarindle-draft-capability-v1\n";
inline constexpr std::string_view kCapabilityTokenPrefix = "tvdc_";
inline constexpr std::size_t kCapabilityTokenBytes = 48;

struct DecodedDraftCapability {
  enum class Kind : std::uint8_t {
    Plain,    // the whole stored text is the token
    Valid,    // a record whose expiry lies in the future
    Expired,  // a record whose expiry has been reached
  };
  Kind kind = Kind::Plain;
  support::SecretBuffer token;  // Valid only
};

// The record for a token and its expiry; `Character` when either is not of the record's form.
ServiceResult<support::SecretBuffer> encode_draft_capability(std::string_view token, std::string_view expires_at);
// `Character` for a text that starts like the header but is no valid record.
// An expiry at or before `now` (to the nanosecond) has been reached.
ServiceResult<DecodedDraftCapability> decode_draft_capability(std::string_view text,
                                                              support::Instant now = support::now());

// The capability cache: characterId to the stored text exactly as last read
// from the vault. The lock is held for one map operation at a time, never
// across the vault call; callers serialise loads (the service's operation lock).
class CapabilityCache {
 public:
  using Clock = std::function<support::Instant()>;
  explicit CapabilityCache(Clock clock = support::now) : clock_(std::move(clock)) {}

  // The draft's token, reading the vault only when nothing is cached: none
  // when the vault holds nothing for the draft; `Vault` when the vault fails
  // or the record has expired (its cache entry is then dropped, the vault
  // entry stays); `Character` for a malformed record (nothing changes).
  ServiceResult<std::optional<support::SecretBuffer>> load_existing(CharacterCredentialVault& vault,
                                                                    std::string_view character_id);
  // The same, with no capability at all also `Vault`.
  ServiceResult<support::SecretBuffer> load(CharacterCredentialVault& vault, std::string_view character_id);

  void remove(std::string_view character_id);
  bool contains(std::string_view character_id) const;
  // The characterIds that have an entry.
  std::set<std::string> ids() const;

 private:
  void store(std::string_view character_id, support::SecretBuffer text);

  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, support::SecretBuffer, std::less<>> entries_;
};

}  // namespace tovarindle::character_service
