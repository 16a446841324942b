#pragma once

// The HTTP mechanics under every exchange with the remote character service:
// the same-origin HTTPS clients, the Authorization header, bounded body
// reads, the reading of one attempt's reply and the classification of
// failure replies.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "character_service/api_error.hpp"
#include "shell/services/https_client.hpp"
#include "support/secret.hpp"
#include "support/time.hpp"
#include "support/url.hpp"

namespace tovarindle::character_service {

using shell::services::HttpsClient;
using shell::services::HttpsResponseHead;

inline constexpr std::uint64_t kJsonBodyLimit = 65'536;
inline constexpr std::size_t kMaxTokenLength = 4096;
inline constexpr int kGetAttempts = 3;

// What build_client needs besides the base URL.
struct TransportOptions {
  std::chrono::milliseconds total_timeout{30'000};
  long receive_buffer_bytes = 0;
#if TOVARINDLE_TEST_AUTOMATION
  std::string ca_file;  // test builds only: the CA to trust instead of the system's
#endif
};

// An HTTPS client whose redirects are followed only within the base URL's
// origin, two at the most; Network when it cannot be built.
ApiResult<std::unique_ptr<HttpsClient>> build_client(const support::Url& base, const TransportOptions& options);

// The Authorization header of a request, built once in guarded memory and
// handed to the HTTP layer from there.
class AuthorizationHeader {
 public:
  explicit AuthorizationHeader(support::SecretBuffer line) : line_(std::move(line)) {}
  // "{scheme} {token}"
  std::string_view value() const { return line_.view().substr(kName.size()); }
  // "Authorization: {scheme} {token}"
  const support::SecretBuffer& line() const { return line_; }

  static constexpr std::string_view kName = "Authorization: ";

 private:
  support::SecretBuffer line_;
};

// Rejected for a token that is empty, longer than 4096 bytes or holds a
// control byte other than tab.
ApiResult<AuthorizationHeader> authorization_header(std::string_view scheme, const support::SecretBuffer& token);

// Content-Length, when given, must be an unsigned decimal (one optional
// leading "+") within the limit, and not 0 unless zero is allowed.
ApiResult<void> validate_content_length(const HttpsResponseHead& head, std::uint64_t limit, bool zero_allowed);
// The exact Content-Type a reply must carry (visible ASCII and tab only).
bool has_content_type(const HttpsResponseHead& head, std::string_view expected);

// A body of at most `limit` bytes in wiping memory: Content-Length is
// checked before the first byte, the running total after each chunk.
class BoundedBody {
 public:
  explicit BoundedBody(std::uint64_t limit) : limit_(limit) {}
  ApiResult<void> begin(const HttpsResponseHead& head);
  ApiResult<void> append(std::span<const std::uint8_t> chunk);
  support::WipingBytes& bytes() { return bytes_; }
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

 private:
  std::uint64_t limit_;
  support::WipingBytes bytes_;
};

// The variant of a failure reply (status not 2xx): Network for 429 and 5xx,
// else the error code of its body (none when it could not be read whole:
// Rejected).
CharacterApiError classify_failure(long status, const BoundedBody* body);

// How a 2xx reply is taken in.
class SuccessReader {
 public:
  virtual ~SuccessReader() = default;
  // The head; an error ends the exchange before the body.
  virtual ApiResult<void> begin(const HttpsResponseHead& head) = 0;
  virtual ApiResult<void> chunk(std::span<const std::uint8_t> bytes) = 0;
  // The body is complete.
  virtual ApiResult<void> end() = 0;
  // The attempt failed: drop what it took in (another attempt may follow).
  virtual void abandon() {}
};

// How one attempt ended.
struct Attempt {
  enum class Kind : std::uint8_t {
    Done,          // `result` is final: the reader's, or the failure reply's variant
    NoReply,       // transport failure before a reply
    BusyReply,     // 429 or 5xx
    BodyBroke,     // transport failure in a 2xx body
  };
  Kind kind = Kind::Done;
  ApiResult<void> result;
};

// Sends the request once and reads its reply: 2xx into `reader`, a failure
// reply into its classification.
Attempt attempt(HttpsClient& client, const shell::services::HttpsRequest& request, SuccessReader& reader);

// The pause before attempt `attempt + 1` (attempt 0 or 1): 80 or 160 ms plus
// a jitter from the wall clock's sub-second nanoseconds.
std::chrono::milliseconds retry_delay(int attempt, support::Instant wall_clock);

}  // namespace tovarindle::character_service
