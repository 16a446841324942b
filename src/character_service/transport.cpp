/*
 * Sends one HTTPS request and sorts what came back into an Attempt, whose kind keeps a final
 * answer apart from a busy reply, a body that broke off and no reply. The client feeds a sink,
 * which passes a 2xx reply to the caller's reader and gathers a failure's body in a bounded
 * buffer. After the send, the status, the sink's notes and the transport outcome together decide
 * the result. The other functions build the client and the authorization header, check reply
 * headers and compute a retry pause.
 */
#include "character_service/transport.hpp"

#include <limits>

#include "character_service/protocol.hpp"
#include "character_service/wire.hpp"

namespace tovarindle::character_service {
namespace {

using shell::services::HttpsOutcome;

constexpr std::size_t kMaxRedirectsVisited = 2;

bool is_success(long status) { return status >= 200 && status <= 299; }
bool is_busy(long status) { return status == 429 || (status >= 500 && status <= 599); }

bool visible_ascii(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Accepts decimal digits with at most one leading plus, so "+12" gives 12, while an empty text, a
// lone "+", "-1" and "5, 5" give nothing.
std::optional<std::uint64_t> content_length_number(std::string_view text) {
  if (text.empty() || !visible_ascii(text)) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. For the largest
    // value, 18446744073709551615, the last digit 5 still passes; a last digit 6 lowers the bound
    // by one and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Reads one attempt's reply: a 2xx into the reader, a failure reply's body
// (bounded) for its classification, a busy reply not at all.
class AttemptSink final : public shell::services::HttpsReplySink {
 public:
  explicit AttemptSink(SuccessReader& reader) : reader_(reader) {}

  bool on_head(const HttpsResponseHead& head) override {
    status_ = head.status;
    if (is_success(status_)) return keep(reader_.begin(head));
    if (is_busy(status_)) return false;
    failure_body_.emplace(kJsonBodyLimit);
    // A declared length that is malformed or over the limit makes the body unreadable, and the
    // failure is then classified without it.
    failure_readable_ = failure_body_->begin(head).has_value();
    return failure_readable_;
  }

  bool on_body(std::span<const std::uint8_t> chunk) override {
    if (is_success(status_)) return keep(reader_.chunk(chunk));
    // The buffer exists here because on_head returns true for a reply outside 2xx only after
    // creating it.
    failure_readable_ = failure_body_->append(chunk).has_value();
    return failure_readable_;
  }

  long status() const { return status_; }
  const std::optional<CharacterApiError>& reader_error() const { return reader_error_; }
  // Gives the body only when the reply ended properly and every piece fitted, so a truncated error
  // document is never parsed. The pointer refers into this sink and must not outlive it.
  const BoundedBody* failure_body(bool complete) const {
    return complete && failure_readable_ && failure_body_ ? &*failure_body_ : nullptr;
  }

 private:
  bool keep(ApiResult<void> step) {
    // The bool result can only say stop, so the reason is kept here for attempt() to report.
    if (!step) reader_error_ = step.error();
    return step.has_value();
  }

  SuccessReader& reader_;
  long status_ = 0;
  std::optional<CharacterApiError> reader_error_;
  std::optional<BoundedBody> failure_body_;
  bool failure_readable_ = false;
};

// A reply whose head never reached the sink: the HTTP layer refused it, or
// the connection ended first. A status line that came still says what the
// reply was, and failure replies are classified by it.
Attempt unread_reply(const HttpsOutcome& outcome) {
  const long status = outcome.status;
  // Status 0 stands for no status line. A 2xx without a delivered head is no success either, as
  // the reader never saw it.
  if (status == 0 || is_success(status)) {
    if (outcome.kind == HttpsOutcome::Kind::Malformed)
      return {Attempt::Kind::Done, tl::unexpected(CharacterApiError::InvalidResponse)};
    return {Attempt::Kind::NoReply, tl::unexpected(CharacterApiError::Network)};
  }
  if (is_busy(status)) return {Attempt::Kind::BusyReply, tl::unexpected(CharacterApiError::Network)};
  return {Attempt::Kind::Done, tl::unexpected(classify_failure(status, nullptr))};
}

}  // namespace

ApiResult<std::unique_ptr<HttpsClient>> build_client(const support::Url& base, const TransportOptions& options) {
  shell::services::HttpsClientOptions http;
  http.total_timeout = options.total_timeout;
  http.receive_buffer_bytes = options.receive_buffer_bytes;
#if TOVARINDLE_TEST_AUTOMATION
  http.ca_file = options.ca_file;
#endif
  // The scheme is tested apart from the origin, so a redirect to plain http is refused whatever
  // the base is.
  http.redirect = [origin = base.origin()](const support::Url& next, const std::vector<support::Url>& visited) {
    return visited.size() <= kMaxRedirectsVisited && next.scheme() == "https" && next.origin() == origin;
  };
  auto client = HttpsClient::create(std::move(http));
  if (!client) return tl::unexpected(CharacterApiError::Network);
  return std::move(*client);
}

ApiResult<AuthorizationHeader> authorization_header(std::string_view scheme, const support::SecretBuffer& token) {
  if (token.empty() || token.size() > kMaxTokenLength) return tl::unexpected(CharacterApiError::Rejected);
  AuthorizationHeader header(support::SecretBuffer::concat({AuthorizationHeader::kName, scheme, " ", token.view()}));
  for (char ch : header.value()) {
    const auto c = static_cast<unsigned char>(ch);
    // A line break in the value would end this header and begin another one. Tab and bytes from
    // 0x80 up pass, and the check runs over the assembled value rather than the token alone.
    if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return tl::unexpected(CharacterApiError::Rejected);
  }
  return header;
}

// A missing length passes, so whoever reads the body must still count its bytes. Repeated headers
// pass when their numbers agree, as "5" and "+5" do; the limit itself is allowed.
ApiResult<void> validate_content_length(const HttpsResponseHead& head, std::uint64_t limit, bool zero_allowed) {
  std::optional<std::uint64_t> length;
  for (std::string_view text : head.values("Content-Length")) {
    auto n = content_length_number(text);
    // Two lengths that disagree leave the body's end unknown.
    if (!n || (length && *length != *n)) return tl::unexpected(CharacterApiError::InvalidResponse);
    length = n;
  }
  if (!length) return {};
  if (*length > limit || (*length == 0 && !zero_allowed)) return tl::unexpected(CharacterApiError::InvalidResponse);
  return {};
}

bool has_content_type(const HttpsResponseHead& head, std::string_view expected) {
  auto type = head.first("Content-Type");
  // The comparison is exact, including case and parameters: "application/json; charset=utf-8" does
  // not match "application/json".
  return type && !type->empty() && visible_ascii(*type) && *type == expected;
}

ApiResult<void> BoundedBody::begin(const HttpsResponseHead& head) {
  if (auto ok = validate_content_length(head, limit_, true); !ok) return ok;
  if (auto declared = head.first("Content-Length")) {
    // The length was checked against the limit above, so a reply cannot make this reserve more
    // than that. It is only a hint; append() enforces the limit on the bytes that arrive.
    if (auto n = content_length_number(*declared)) bytes_.reserve(static_cast<std::size_t>(*n));
  }
  return {};
}

ApiResult<void> BoundedBody::append(std::span<const std::uint8_t> chunk) {
  // Subtracting avoids an overflowing sum, and cannot wrap because the held size never exceeds the
  // limit. With a limit of 10 and 8 bytes held, a chunk of 3 is refused.
  if (chunk.size() > limit_ - bytes_.size()) {
    bytes_.clear();
    return tl::unexpected(CharacterApiError::InvalidResponse);
  }
  bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
  return {};
}

CharacterApiError classify_failure(long status, const BoundedBody* body) {
  if (is_busy(status)) return CharacterApiError::Network;
  // Without a readable error document the status alone decides, and any status that is not busy
  // counts as Rejected.
  if (body == nullptr) return CharacterApiError::Rejected;
  auto error = read_wire<ApiErrorWire>(body->text());
  if (!error) return CharacterApiError::Rejected;
  return classify_error_code(error->code);
}

Attempt attempt(HttpsClient& client, const shell::services::HttpsRequest& request, SuccessReader& reader) {
  AttemptSink sink(reader);
  const HttpsOutcome outcome = client.send(request, sink);
  if (!outcome.head_delivered) return unread_reply(outcome);
  const long status = sink.status();
  if (is_success(status)) {
    // The reader's own error comes before the outcome's kind; otherwise a reply the reader refused
    // could be reported as a broken connection.
    if (sink.reader_error()) return {Attempt::Kind::Done, tl::unexpected(*sink.reader_error())};
    // Only a completed reply reaches the reader's end(), so a body cut short is never finished as
    // if it were whole.
    if (outcome.kind == HttpsOutcome::Kind::Completed) return {Attempt::Kind::Done, reader.end()};
    if (outcome.kind == HttpsOutcome::Kind::Malformed)
      return {Attempt::Kind::Done, tl::unexpected(CharacterApiError::InvalidResponse)};
    return {Attempt::Kind::BodyBroke, tl::unexpected(CharacterApiError::Network)};
  }
  // The sink declined this reply at its head, so how the transfer ended says nothing more and is
  // not consulted.
  if (is_busy(status)) return {Attempt::Kind::BusyReply, tl::unexpected(CharacterApiError::Network)};
  const bool complete = outcome.kind == HttpsOutcome::Kind::Completed;
  return {Attempt::Kind::Done, tl::unexpected(classify_failure(status, sink.failure_body(complete)))};
}

// The pause is a base of 80 ms for attempt 0 and 160 ms for later ones, plus a jitter from 0 to
// half the base, giving 80 to 120 or 160 to 240 ms. With a clock remainder of 0, attempt 0 gets a
// jitter of 34 and waits 114 ms; attempt 1 gets 75 and waits 235 ms.
std::chrono::milliseconds retry_delay(int attempt, support::Instant wall_clock) {
  const std::uint64_t base = attempt == 0 ? 80 : 160;
  const auto since_epoch = wall_clock.time_since_epoch().count();
  // A time before the epoch counts as 0, since a negative remainder would turn into a huge
  // unsigned number.
  const std::uint64_t nanos = since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch % 1'000'000'000);
  constexpr std::uint64_t kGolden = 0x9E3779B9;
  const std::uint64_t jitter = (static_cast<std::uint64_t>(attempt) * kGolden + kGolden + nanos) % (base / 2 + 1);
  return std::chrono::milliseconds(base + jitter);
}

}  // namespace tovarindle::character_service
