#pragma once

// A scripted HTTPS/1.1 server on 127.0.0.1 (an ephemeral port) for tests.
// Each request is recorded exactly as it came (request line and header
// lines byte for byte, the body de-chunked) and answered by the handler's
// reply, which may bend anything: status, headers as written, Content-Length
// or chunked framing, a body broken off after N bytes, a stall before the
// answer, or no answer at all. Connections are kept alive until a reply
// closes them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovarindle::loopback {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent, percent-encoding kept
  std::string head;    // request line and header lines as received, final blank line included
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t connection = 0;  // the TLS connection it came on, counted from 1

  // The first value of a header (name compared ignoring case).
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedReply {
  int status = 200;
  // Sent as given, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Used instead of `body` when set (large bodies are not copied per request).
  std::shared_ptr<const std::string> shared_body;

  enum class Framing : std::uint8_t {
    Length,   // "Content-Length" of the body, unless `headers` already name one
    Chunked,  // "Transfer-Encoding: chunked"
    AsGiven,  // only `headers`; the body follows them and the connection closes
  };
  Framing framing = Framing::Length;
  std::size_t chunk_bytes = 16'384;
  // Send only this many body bytes, then drop the connection.
  std::optional<std::size_t> break_after;
  // Wait this long before answering.
  std::chrono::milliseconds stall{0};
  // Send the body (not chunked) one byte at a time, this long apart.
  std::optional<std::chrono::milliseconds> trickle;
  // Close the connection after this reply (announced with "Connection: close").
  bool close = false;
  // Header lines written as they stand after `headers` (to bend the head's syntax).
  std::vector<std::string> raw_lines;
  // No reply at all: the connection closes once the request has been read.
  bool hang_up = false;
  // Sent byte for byte in place of everything above, then the connection
  // closes (a head libcurl cannot read, or one cut off midway); with
  // `break_after`, only that many bytes, and the socket closes without
  // TLS's closing alert.
  std::optional<std::string> verbatim;

  const std::string& payload() const { return shared_body ? *shared_body : body; }

  // Changes in passing, e.g. ScriptedReply::json(200, body).chunked().breaking_after(10).
  ScriptedReply chunked() && {
    framing = Framing::Chunked;
    return std::move(*this);
  }
  ScriptedReply as_given() && {
    framing = Framing::AsGiven;
    return std::move(*this);
  }
  ScriptedReply breaking_after(std::size_t bytes) && {
    break_after = bytes;
    return std::move(*this);
  }
  ScriptedReply with_header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }

  static ScriptedReply json(int status, std::string body);
  // Reads the request and closes the connection without a byte of reply.
  static ScriptedReply hanging_up();
  // These bytes and then the end of the connection.
  static ScriptedReply raw(std::string bytes);
  // A redirect to `location` with an empty body.
  static ScriptedReply redirect(int status, std::string location);
};

enum class ServerCertificate : std::uint8_t {
  Trusted,    // signed by the test CA for 127.0.0.1 and localhost
  WrongHost,  // signed by the test CA for another name
  Untrusted,  // self-signed
};

class HttpsServer {
 public:
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  explicit HttpsServer(Handler handler, ServerCertificate certificate = ServerCertificate::Trusted);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:{port}"
  std::string origin() const;

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connection_count() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovarindle::loopback
