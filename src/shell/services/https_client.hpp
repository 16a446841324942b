#pragma once

// The application's one HTTPS client (libcurl underneath). Peer and host name
// verification are always on and only "https" is spoken. Redirects are never
// followed by libcurl: each 3xx is shown to the client's redirect policy,
// which decides on the resolved next URL. Replies are pushed to a sink: the
// head first, before any body byte, then the body chunk by chunk; a sink that
// stops ends the transfer at once. No verbose or debug output is ever turned
// on, so header values (Authorization among them) are never printed.
//
// Easy handles are kept by the client and reused, so are their connections;
// a request still goes out once per hop (see resend_on_dead_connection).
// A client may be used from several threads at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/secret.hpp"
#include "support/url.hpp"

namespace tovarindle::shell::services {

struct HttpsHeader {
  std::string name;
  std::string value;  // after the colon and its leading blanks; trailing blanks kept
};

// The status and headers of the final reply.
struct HttpsResponseHead {
  long status = 0;
  std::vector<HttpsHeader> headers;  // in the order received

  // Every value of the header (name compared ignoring ASCII case).
  std::vector<std::string_view> values(std::string_view name) const;
  // The first value, or none.
  std::optional<std::string_view> first(std::string_view name) const;
};

class HttpsReplySink {
 public:
  virtual ~HttpsReplySink() = default;
  // Once per exchange, with the final reply's head. False: the body is not read.
  virtual bool on_head(const HttpsResponseHead& head) = 0;
  // Each body chunk in order. False stops the transfer.
  virtual bool on_body(std::span<const std::uint8_t> chunk) = 0;
};

// Fail when fewer than `bytes_per_second` arrive for `seconds` in a row.
struct HttpsLowSpeed {
  long bytes_per_second = 1;
  long seconds = 60;
};

struct HttpsRequest {
  std::string method = "GET";
  support::Url url;
  // Header lines as sent, e.g. "Content-Type: application/json".
  std::vector<std::string> headers;
  // Header lines that hold secrets ("Authorization: ..."), handed to libcurl
  // from the caller's guarded memory; they must outlive send().
  std::vector<const support::SecretBuffer*> secret_headers;
  // The body, sent as given; none sends no body. It must outlive send().
  std::optional<std::span<const std::uint8_t>> body;
  // libcurl sends a request again, on a new connection, when the kept-alive
  // connection it reused dies before a byte of the reply, even though the
  // peer may have read and acted on it. Off (the default), each request of
  // an exchange goes out once and such a death is a transport failure, so a
  // caller that must not repeat a request, or counts its attempts, sees every
  // send. On suits an idempotent request its caller does not repeat.
  bool resend_on_dead_connection = false;
  // This exchange's own limits in place of the client's.
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<HttpsLowSpeed> low_speed;
};

struct HttpsOutcome {
  enum class Kind : std::uint8_t {
    Completed,     // the head and the whole body reached the sink
    Stopped,       // the sink stopped the transfer
    Malformed,     // the reply broke HTTP (e.g. an unreadable Content-Length, a head over 256 KiB)
    TransportFailed,
  };
  Kind kind = Kind::Completed;
  bool head_delivered = false;  // the sink's on_head was called
  // The final reply's status as its status line gave it (0: none was read),
  // also when the rest of its head was refused or never came.
  long status = 0;
  std::string error;            // libcurl's description of a failure; no header or body in it
};

// Decides whether a redirect is followed: the resolved next URL and the URLs
// already requested in this exchange (the first one included).
using RedirectPolicy = std::function<bool(const support::Url& next, const std::vector<support::Url>& visited)>;

struct HttpsClientOptions {
  // The whole exchange: connecting, sending, every redirect and the body.
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  using LowSpeed = HttpsLowSpeed;
  std::optional<LowSpeed> low_speed;
  // Empty: no redirect is followed.
  RedirectPolicy redirect;
  // libcurl's receive buffer (0: its default).
  long receive_buffer_bytes = 0;
#if TOVARINDLE_TEST_AUTOMATION
  // Test builds only: trust this CA bundle instead of the system's.
  std::string ca_file;
#endif
};

class HttpsClient {
 public:
  // Fails (with a description) when libcurl cannot be set up.
  static tl::expected<std::unique_ptr<HttpsClient>, std::string> create(HttpsClientOptions options);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // One exchange, redirects included; blocks until it ends. On a job of a
  // runtime that is shutting down it ends at once (within about a second of
  // the shutdown when it is under way) as a transport failure.
  HttpsOutcome send(const HttpsRequest& request, HttpsReplySink& sink);

 private:
  explicit HttpsClient(HttpsClientOptions options);
  void* acquire_handle();
  void release_handle(void* handle);

  HttpsClientOptions options_;
  std::mutex idle_mutex_;
  std::vector<void*> idle_;
};

}  // namespace tovarindle::shell::services
