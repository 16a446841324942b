/*
 * Serves scripted HTTP/1.1 replies over TLS on a free loopback port and records the requests it
 * reads. One thread runs the io_context: accept_loop() starts a session per connection, and each
 * session repeats reading a request, recording it, calling the handler and writing the reply until
 * a step says that the connection is over. Replies may stall, trickle, stop midway or break HTTP,
 * as the test asks. The records are shared with the test's thread under the Impl's mutex.
 */
#include "loopback/https_server.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <mutex>
#include <thread>

#include "loopback/test_pki.hpp"

namespace tovarindle::loopback {
namespace {

using asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;
// Operations awaited with this return the error as the first tuple element instead of throwing, so
// a peer that goes away is an ordinary branch.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
// A head that fills this much without reaching its blank line fails the read, which ends the
// connection.
constexpr std::size_t kMaxHeadBytes = 65'536;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Clients go by the number, so codes not listed here still make a valid status line.
    default: return "Status";
  }
}

// Parses the request line and header lines of `head`.
void parse_head(RecordedRequest& request) {
  // Relies on read_request() passing a head that ends in a blank line, so the first search finds a
  // line end.
  std::string_view rest = request.head;
  std::size_t eol = rest.find("\r\n");
  std::string_view line = rest.substr(0, eol);
  rest.remove_prefix(eol + 2);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.find(' ', sp1 + 1);
  request.method = std::string(line.substr(0, sp1));
  // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
  // position 4.
  request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  // A line end at position 0 is the blank line that closes the head.
  while ((eol = rest.find("\r\n")) != 0 && eol != std::string_view::npos) {
    line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Repeated headers are kept as separate entries in the order they came.
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
}

// Lets a header given by the test replace the one write_reply() would add.
bool names(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

std::string hex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Digits come lowest first and go in at the front: 26 gives "a", then "1a". The body runs once
  // even for zero, which gives "0".
  do {
    out.insert(out.begin(), kDigits[n & 0xF]);
    n >>= 4;
  } while (n != 0);
  return out;
}

}  // namespace

// Names match without regard to ASCII case, and the first of several equal headers wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

ScriptedReply ScriptedReply::json(int status, std::string body) {
  ScriptedReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

// The other fields do not matter, since write_reply() looks at hang_up before it builds anything.
ScriptedReply ScriptedReply::hanging_up() {
  ScriptedReply reply;
  reply.hang_up = true;
  return reply;
}

// The bytes stand for the whole reply, status line included, so a test can send something that is
// not HTTP.
ScriptedReply ScriptedReply::raw(std::string bytes) {
  ScriptedReply reply;
  reply.verbatim = std::move(bytes);
  return reply;
}

ScriptedReply ScriptedReply::redirect(int status, std::string location) {
  ScriptedReply reply;
  reply.status = status;
  reply.headers = {{"Location", std::move(location)}};
  return reply;
}

// Holds what the server's thread uses. The handler, TLS setup and port are filled in before that
// thread starts and then left alone, so they need no lock; requests and connections change while
// it runs and are guarded by the mutex.
struct HttpsServer::Impl {
  Handler handler;
  // Declared before the io_context, so that it outlives every stream.
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      // A failed accept ends the loop for good; sessions already running go on.
      if (ec) co_return;
      // As servers do: small replies are not held back for the peer's acknowledgement.
      socket.set_option(tcp::no_delay(true), ec);
      std::size_t number;
      {
        // The block ends the lock before the session is started. Connections are numbered from 1,
        // and each request carries its connection's number.
        std::lock_guard lock(mutex);
        number = ++connections;
      }
      // Sessions take turns on the one thread, so a slow client does not hold up the others.
      asio::co_spawn(io, session(std::move(socket), number), asio::detached);
    }
  }

  // Reads one request; false when the connection ended or broke HTTP.
  asio::awaitable<bool> read_request(Stream& stream, std::string& buffer, RecordedRequest& request) {
    auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer, kMaxHeadBytes), "\r\n\r\n",
                                                    kNoThrow);
    if (ec) co_return false;
    request.head = buffer.substr(0, n);
    // The read may have brought in more than the head. What follows it stays in the buffer, as the
    // body or the next request.
    buffer.erase(0, n);
    parse_head(request);
    if (auto length = request.header("Content-Length")) {
      const std::size_t want = std::stoul(*length);
      if (buffer.size() < want) {
        // Asks only for what is missing: with 30 of 100 bytes already buffered, it waits for 70
        // more.
        auto [rec, got] = co_await asio::async_read(stream, asio::dynamic_buffer(buffer),
                                                    asio::transfer_exactly(want - buffer.size()), kNoThrow);
        if (rec) co_return false;
      }
      request.body = buffer.substr(0, want);
      buffer.erase(0, want);
    } else if (auto coding = request.header("Transfer-Encoding"); coding && iequals(*coding, "chunked")) {
      for (;;) {
        auto [lec, line_end] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n", kNoThrow);
        if (lec) co_return false;
        // The size is hexadecimal and parsing stops at the first other character, so the line end
        // or a chunk extension does no harm: "1a;x" reads as 26.
        const std::size_t size = std::stoul(buffer.substr(0, line_end), nullptr, 16);
        buffer.erase(0, line_end);
        if (size == 0) {
          // After the zero chunk one more line is taken, the blank one that ends a body without
          // trailers. Left in the buffer, it would be read as the start of the next request.
          auto [tec, trailer_end] =
              co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n", kNoThrow);
          if (tec) co_return false;
          buffer.erase(0, trailer_end);
          break;
        }
        // The extra 2 bytes are the line end after the chunk's data, which is dropped and not
        // added to the body.
        if (buffer.size() < size + 2) {
          auto [rec, got] = co_await asio::async_read(stream, asio::dynamic_buffer(buffer),
                                                      asio::transfer_exactly(size + 2 - buffer.size()), kNoThrow);
          if (rec) co_return false;
        }
        request.body += buffer.substr(0, size);
        buffer.erase(0, size + 2);
      }
    }
    co_return true;
  }

  // Writes the reply; false when the connection must end afterwards.
  asio::awaitable<bool> write_reply(Stream& stream, const ScriptedReply& reply) {
    // Waits on a timer instead of sleeping, so other connections are still served.
    if (reply.stall.count() > 0) {
      asio::steady_timer timer(io, reply.stall);
      co_await timer.async_wait(kNoThrow);
    }
    if (reply.hang_up) {
      co_await close_cleanly(stream);
      co_return false;
    }
    // Status, headers and framing are ignored here, and the connection ends whatever was sent.
    if (reply.verbatim) {
      const std::string_view bytes(*reply.verbatim);
      (void)co_await asio::async_write(stream, asio::buffer(bytes.substr(0, reply.break_after.value_or(bytes.size()))),
                                       kNoThrow);
      // Broken off: the socket just closes, without TLS's closing alert.
      if (!reply.break_after) co_await close_cleanly(stream);
      co_return false;
    }
    const std::string& body = reply.payload();
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    for (const auto& line : reply.raw_lines) head += line + "\r\n";
    // States the full body size even when break_after cuts the body, so the client can tell that
    // bytes are missing. A length given by the test is sent as it stands, right or wrong.
    if (reply.framing == ScriptedReply::Framing::Length && !names(reply.headers, "Content-Length"))
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (reply.framing == ScriptedReply::Framing::Chunked) head += "Transfer-Encoding: chunked\r\n";
    if (reply.close && !names(reply.headers, "Connection")) head += "Connection: close\r\n";
    head += "\r\n";
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kNoThrow); ec) co_return false;

    // A break_after beyond the end of the body cuts nothing.
    const std::size_t limit = std::min(body.size(), reply.break_after.value_or(body.size()));
    if (reply.framing == ScriptedReply::Framing::Chunked) {
      for (std::size_t at = 0; at < body.size();) {
        // chunk_bytes must be above zero, or the loop would not move on.
        const std::size_t size = std::min(reply.chunk_bytes, body.size() - at);
        const std::string size_line = hex(size) + "\r\n";
        if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(size_line), kNoThrow); ec) co_return false;
        // The size line has already promised the whole chunk. With a 10-byte body, chunks of 4 and
        // a break after 6, the second chunk announces 4 bytes, sends 2 and the connection ends.
        const std::size_t send = at + size <= limit ? size : limit - at;
        if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(body.data() + at, send), kNoThrow); ec)
          co_return false;
        if (send < size) co_return false;
        // The explicit length leaves out the literal's closing null byte.
        if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer("\r\n", 2), kNoThrow); ec) co_return false;
        at += size;
      }
      if (reply.break_after && *reply.break_after < body.size()) co_return false;
      if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), kNoThrow); ec)
        co_return false;
    } else if (reply.trickle) {
      // Sends one byte per wait. Chunked framing is tested first, so trickle has no effect there.
      for (std::size_t at = 0; at < limit; ++at) {
        asio::steady_timer timer(io, *reply.trickle);
        co_await timer.async_wait(kNoThrow);
        if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(body.data() + at, 1), kNoThrow); ec)
          co_return false;
      }
      if (limit < body.size()) co_return false;
    } else {
      if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(body.data(), limit), kNoThrow); ec)
        co_return false;
      // Returning false makes the session close the socket without a TLS close alert, so the
      // client sees a broken connection and not a finished reply.
      if (limit < body.size()) co_return false;
    }
    // No length was added, so the end of the connection may be all that marks the end of the body;
    // it therefore gets a proper TLS close.
    if (reply.framing == ScriptedReply::Framing::AsGiven) {
      co_await close_cleanly(stream);
      co_return false;
    }
    co_return !reply.close;
  }

  // Sends the TLS close alert, waiting a little for the peer's.
  asio::awaitable<void> close_cleanly(Stream& stream) {
    // The shutdown waits for the peer's alert, which may not come; closing the socket after 200 ms
    // ends that wait. Timer and flag are shared because the timer's handler can run after this
    // coroutine has finished. The stream may be gone by then, so the handler leaves the socket
    // alone once the flag is set.
    auto guard = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(200));
    auto done = std::make_shared<bool>(false);
    guard->async_wait([guard, done, &socket = stream.next_layer()](std::error_code ec) {
      std::error_code ignored;
      if (!ec && !*done) socket.close(ignored);
    });
    co_await stream.async_shutdown(kNoThrow);
    *done = true;
    guard->cancel();
  }

  asio::awaitable<void> session(tcp::socket socket, std::size_t number) {
    Stream stream(std::move(socket), tls);
    // A failed handshake leaves a connection that was counted but has no request recorded.
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow); ec) co_return;
    // Lives as long as the connection, so bytes read past one request begin the next.
    std::string buffer;
    for (;;) {
      RecordedRequest request;
      request.connection = number;
      if (!co_await read_request(stream, buffer, request)) co_return;
      {
        // Recorded before the handler runs, so a client that has its reply can count on the
        // request being listed.
        std::lock_guard lock(mutex);
        requests.push_back(request);
      }
      // Runs on the server's thread without the mutex, so the handler may read the records, but
      // while it blocks no connection moves on.
      const ScriptedReply reply = handler(request);
      if (!co_await write_reply(stream, reply)) {
        std::error_code ignored;
        stream.next_layer().close(ignored);
        co_return;
      }
    }
  }
};

// Everything the thread reads is set up before it starts, and the socket is listening when the
// constructor returns, so a client can connect at once. Setup errors are thrown to the caller.
HttpsServer::HttpsServer(Handler handler, ServerCertificate certificate) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  const TestPki& pki = TestPki::shared();
  const CertifiedKey& key = certificate == ServerCertificate::Trusted     ? pki.trusted_leaf()
                            : certificate == ServerCertificate::WrongHost ? pki.wrong_host_leaf()
                                                                          : pki.untrusted_leaf();
  impl_->tls.use_certificate_chain(asio::buffer(key.certificate_pem));
  impl_->tls.use_private_key(asio::buffer(key.private_key_pem), asio::ssl::context::pem);
  // Port 0 lets the system pick a free one, so servers can run side by side; the number is read
  // back after binding.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Must be queued before run() is called, which returns at once when there is no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// The pending accept would keep run() going, so the context is stopped before the join. The thread
// has ended before Impl is destroyed.
HttpsServer::~HttpsServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t HttpsServer::port() const { return impl_->port; }

std::string HttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

// Returns a copy, so the caller can go through it while new requests arrive.
std::vector<RecordedRequest> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t HttpsServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

// Counts accepted connections, so reuse shows as fewer connections than requests.
std::size_t HttpsServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

// Leaves the connection count alone, so later connections keep their running numbers.
void HttpsServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace tovarindle::loopback
