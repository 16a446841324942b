/*
 * Drives the HTTPS client, and the updater built on it, against a scripted server on the loopback
 * address. A test gives the server a handler that picks a reply for each recorded request, creates
 * a client that accepts the test CA, sends, and then compares three things: the outcome, what the
 * sink received and what the server recorded. The request count matters as much as the outcome,
 * since it shows whether anything was repeated or sent at all. Apart from the first test,
 * everything is compiled only in test automation builds, because it needs the CA option those
 * builds have.
 */
#include "shell/services/https_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "loopback/https_server.hpp"
#include "loopback/test_pki.hpp"
#include "shell/services/updater.hpp"
#include "support/encoding.hpp"
#include "support/runtime.hpp"
#include "testkit/eventually.hpp"
#include "testkit/report_capture.hpp"
#include "testkit/temp_dir.hpp"

namespace tovarindle::shell::services {
namespace {

using loopback::HttpsServer;
using loopback::RecordedRequest;
using loopback::ScriptedReply;

// Satisfied when the type has a ca_file member. Because Options is a template parameter, a missing
// member makes the concept false instead of breaking the build.
template <class Options>
concept NamesACaFile = requires(Options o) { o.ca_file; };

TEST(HttpsClientOptions, TrustAnotherCaOnlyInATestAutomationBuild) {
  // Works in both directions: an automation build must have the member, and any other build must
  // not. This is why the test stands outside the conditional block below.
  EXPECT_EQ(NamesACaFile<HttpsClientOptions>, TOVARINDLE_TEST_AUTOMATION == 1);
}

#if TOVARINDLE_TEST_AUTOMATION

// Replies from a queue; the last one stands for every later request.
struct ScriptedServer {
  // The handler is asked for every reply, so a script that changes over time keeps its own state,
  // such as a counter captured by reference.
  explicit ScriptedServer(std::function<ScriptedReply(const RecordedRequest&)> handler) : server(std::move(handler)) {}
  HttpsServer server;
  std::string url(std::string_view path) const { return server.origin() + std::string(path); }
};

// Adds the test CA and leaves the other options as the caller set them, so it can wrap a prepared
// set or the defaults.
HttpsClientOptions trusting(HttpsClientOptions options = {}) {
  options.ca_file = loopback::TestPki::shared().ca_file().string();
  return options;
}

// Keeps what it was given.
struct Collect final : HttpsReplySink {
  // Returned from on_head: false tells the client to stop before the body, which the outcome then
  // reports as Stopped.
  bool read_body = true;
  // Empty until on_head runs, so a test can tell a head that never came from one without headers.
  std::optional<HttpsResponseHead> head;
  std::string body;
  bool on_head(const HttpsResponseHead& h) override {
    head = h;
    return read_body;
  }
  bool on_body(std::span<const std::uint8_t> chunk) override {
    // The body may come in several chunks, so they are joined in the order of arrival.
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  }
};

// The body is borrowed, not copied: the request holds a span over the caller's bytes, which must
// outlive the send. The URL must be one that parses, as the result is dereferenced directly.
HttpsRequest request(std::string method, const std::string& url, std::optional<std::string_view> body = std::nullopt) {
  HttpsRequest r;
  r.method = std::move(method);
  r.url = *support::Url::parse(url);
  if (body) r.body = std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size());
  return r;
}

TEST(HttpsClient, FollowsRedirectsTheWayBrowsersRewriteThem) {
  struct Case {
    int status;
    std::string method;
    std::string then_method;
    bool keeps_body;
  };
  // After 301 and 302 a POST turns into a GET, while a PUT after 302 stays a PUT. 303 turns both
  // into a GET. 307 and 308 keep method and body.
  const std::vector<Case> cases{
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {303, "PUT", "GET", false},  {302, "PUT", "PUT", true},   {307, "POST", "POST", true},
      {308, "PATCH", "PATCH", true},
  };
  for (const auto& c : cases) {
    ScriptedServer s([&](const RecordedRequest& r) {
      // The target is relative, so the client has to resolve it against the first address: /first
      // with second?x=1 gives /second?x=1.
      if (r.target == "/first") return ScriptedReply::redirect(c.status, "second?x=1");
      return ScriptedReply::json(200, "done");
    });
    HttpsClientOptions options;
    std::vector<std::string> seen;
    // Records the next address first and then the ones already visited. For a single hop that
    // makes two entries, the second address followed by the first. Returning true lets the
    // redirect go on.
    options.redirect = [&](const support::Url& next, const std::vector<support::Url>& visited) {
      seen.push_back(next.href());
      for (const auto& v : visited) seen.push_back(v.href());
      return true;
    };
    auto client = HttpsClient::create(trusting(options));
    ASSERT_TRUE(client);
    auto req = request(c.method, s.url("/first"), "{\"a\":1}");
    req.headers = {"Content-Type: application/json"};
    Collect sink;
    auto outcome = (*client)->send(req, sink);
    EXPECT_EQ(outcome.kind, HttpsOutcome::Kind::Completed) << c.status << " " << c.method;
    EXPECT_EQ(sink.body, "done");
    EXPECT_EQ(seen, (std::vector<std::string>{s.url("/second?x=1"), s.url("/first")}));
    auto requests = s.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, c.then_method) << c.status << " " << c.method;
    EXPECT_EQ(requests[1].target, "/second?x=1");
    EXPECT_EQ(requests[1].body, c.keeps_body ? "{\"a\":1}" : "") << c.status << " " << c.method;
    // Content-Type describes the body, so it must go when the body is dropped and stay when the
    // body is sent again.
    EXPECT_EQ(requests[1].header("Content-Type").has_value(), c.keeps_body) << c.status << " " << c.method;
  }
}

TEST(HttpsClient, SendsOnlyTheHeadersItIsGiven) {
  ScriptedServer s([](const RecordedRequest&) { return ScriptedReply::json(200, "{}"); });
  auto client = HttpsClient::create(trusting());
  ASSERT_TRUE(client);
  const std::string big(100'000, 'b');
  auto req = request("PUT", s.url("/upload"), big);
  const support::SecretBuffer authorization("Authorization: Draft secret");
  // The request keeps a pointer to the buffer, so the buffer must stay alive until send returns.
  req.secret_headers.push_back(&authorization);
  Collect sink;
  EXPECT_EQ((*client)->send(req, sink).kind, HttpsOutcome::Kind::Completed);
  auto recorded = s.server.requests().at(0);
  // The whole head is compared, so a header added by the library shows up as a failure. By default
  // libcurl sends an Accept line of its own, for example.
  EXPECT_EQ(recorded.head, "PUT /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.server.port()) +
                               "\r\nAuthorization: Draft secret\r\nContent-Length: 100000\r\n\r\n");
  EXPECT_EQ(recorded.body, big);
  ASSERT_TRUE(sink.head);
  EXPECT_EQ(sink.head->status, 200);
  // The two lookups spell their names with different capitals, and both must find the header. The
  // length is 2 for the two bytes of {}.
  EXPECT_EQ(sink.head->first("content-type"), "application/json");
  EXPECT_EQ(sink.head->values("Content-Length"), (std::vector<std::string_view>{"2"}));
}

// A reply whose head holds `lines` as written, then `body`, then the end of the connection.
ScriptedReply bent_head(int status, std::vector<std::string> lines, std::string body = "abc") {
  ScriptedReply r;
  r.status = status;
  r.raw_lines = std::move(lines);
  r.body = std::move(body);
  r.framing = ScriptedReply::Framing::AsGiven;
  return r;
}


TEST(HttpsClient, TellsHowAnExchangeEnded) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool read_body;
    HttpsOutcome::Kind kind;
    bool head_delivered;
    long status;
  };
  std::vector<std::string> large_head;
  // Each line has a little over 1,000 bytes, far below the 100 KiB line limit, but 300 of them
  // pass 300,000 bytes and so exceed the 262,144 of 256 KiB.
  for (int i = 0; i < 300; ++i) large_head.push_back("X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f'));
  const auto malformed = HttpsOutcome::Kind::Malformed;
  const auto transport_failed = HttpsOutcome::Kind::TransportFailed;
  // Malformed means the reply was refused, TransportFailed that it ended too early. The status is
  // kept once its line was read, even if no head was delivered. In the last two cases the status
  // line with its line end takes 17 bytes: a break after 25 falls inside the next header and
  // leaves 200, while a break after 8 leaves just HTTP/1.1 and so 0.
  const std::vector<Case> cases{
      {"complete", ScriptedReply::json(200, "{}"), true, HttpsOutcome::Kind::Completed, true, 200},
      {"stopped at the head", ScriptedReply::json(200, std::string(500'000, 'x')), false, HttpsOutcome::Kind::Stopped,
       true, 200},
      {"broken off", ScriptedReply::json(200, std::string(5000, 'x')).breaking_after(10), true,
       HttpsOutcome::Kind::TransportFailed, true, 200},
      // Heads libcurl refuses: the status line was read all the same.
      {"an unreadable length", bent_head(200, {"Content-Length: -3"}), true, malformed, false, 200},
      {"an unreadable length on a 503", bent_head(503, {"Content-Length: abc"}), true, malformed, false, 503},
      {"an empty length on a 400", bent_head(400, {"Content-Length:"}), true, malformed, false, 400},
      {"a NUL byte", bent_head(429, {std::string("X-Note: a\0b", 11)}), true, malformed, false, 429},
      {"a line without a colon", bent_head(404, {"Not a header"}), true, malformed, false, 404},
      {"a folded first line", bent_head(500, {" folded"}), true, malformed, false, 500},
      {"a line over 100 KiB", bent_head(502, {"X-Big: " + std::string(120'000, 'b')}), true, malformed, false, 502},
      {"a head over 256 KiB", bent_head(200, large_head), true, malformed, false, 200},
      {"an unknown transfer coding", bent_head(200, {"Transfer-Encoding: zigzag"}), true, malformed, true, 200},
      // Status lines libcurl cannot read: no status reached the client.
      {"a four-digit status", ScriptedReply::raw("HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\n{}"), true, malformed,
       false, 0},
      {"a forty-digit status", ScriptedReply::raw("HTTP/1.1 " + std::string(40, '9') + " OK\r\n\r\n"), true,
       malformed, false, 0},
      {"an unknown version", ScriptedReply::raw("HTTP/9.9 200 OK\r\nContent-Length: 2\r\n\r\n{}"), true, malformed,
       false, 0},
      {"no status line", ScriptedReply::raw("Content-Length: 2\r\n\r\n{}"), true, malformed, false, 0},
      {"garbage", ScriptedReply::raw("garbage garbage\r\n\r\n"), true, malformed, false, 0},
      {"a folded first line with a colon", bent_head(200, {" X-Folded: b"}), true, malformed, false, 200},
      {"a folded first line with a colon on a 503", bent_head(503, {" X-Folded: b"}), true, malformed, false, 503},
      // A connection that ends inside the head is not a refusal.
      {"nothing at all", ScriptedReply::raw(""), true, transport_failed, false, 0},
      {"half a status line", ScriptedReply::raw("HTTP/1.1 20"), true, transport_failed, false, 0},
      {"a head cut off in a line", ScriptedReply::raw("HTTP/1.1 200 OK\r\nContent-Ty"), true, transport_failed, false,
       200},
      {"a head cut off after a line", ScriptedReply::raw("HTTP/1.1 200 OK\r\nContent-Type: x\r\n"), true,
       transport_failed, false, 200},
      {"a head broken off without TLS's close", ScriptedReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n").breaking_after(25),
       true, transport_failed, false, 200},
      {"a status line broken off without TLS's close", ScriptedReply::raw("HTTP/1.1 200 OK\r\n").breaking_after(8), true,
       transport_failed, false, 0},
  };
  for (const auto& c : cases) {
    ScriptedServer s([&](const RecordedRequest&) { return c.reply; });
    auto client = HttpsClient::create(trusting());
    Collect sink;
    sink.read_body = c.read_body;
    auto outcome = (*client)->send(request("GET", s.url("/")), sink);
    EXPECT_EQ(outcome.kind, c.kind) << c.name << ": " << outcome.error;
    EXPECT_EQ(outcome.head_delivered, c.head_delivered) << c.name;
    EXPECT_EQ(outcome.status, c.status) << c.name;
    // One request for every case: neither a refused reply nor a broken connection may lead to a
    // second try.
    EXPECT_EQ(s.server.request_count(), 1u) << c.name;
  }

  // Only https is spoken, and a total time-out covers everything.
  ScriptedServer s([](const RecordedRequest&) {
    auto r = ScriptedReply::json(200, "{}");
    // Well beyond the 200 ms time-out set below, so the client has to give up before the reply
    // comes.
    r.stall = std::chrono::seconds(3);
    return r;
  });
  HttpsClientOptions options;
  options.total_timeout = std::chrono::milliseconds(200);
  auto client = HttpsClient::create(trusting(options));
  Collect sink;
  EXPECT_EQ((*client)->send(request("GET", s.url("/")), sink).kind, HttpsOutcome::Kind::TransportFailed);
  EXPECT_EQ((*client)->send(request("GET", "http://127.0.0.1:" + std::to_string(s.server.port()) + "/"), sink).kind,
            HttpsOutcome::Kind::TransportFailed);
  // Counts the request that timed out; the plain http one adds nothing.
  EXPECT_EQ(s.server.request_count(), 1u);
}

// The server reads the request after the first on a kept connection and
// closes without a word; libcurl would send it again on a new connection.
TEST(HttpsClient, SendsARequestOnceWhenTheConnectionItReusedDies) {
  struct Case {
    std::string method;
    std::optional<std::string_view> body;
    bool resend;
    std::size_t requests;
    HttpsOutcome::Kind kind;
  };
  // The count includes the warm-up request: 2 is the warm-up and one attempt, 3 adds the repeat.
  // GET is listed with both settings to show that the flag decides, not the method.
  const std::vector<Case> cases{
      {"POST", "{}", false, 2, HttpsOutcome::Kind::TransportFailed},
      {"PATCH", "{}", false, 2, HttpsOutcome::Kind::TransportFailed},
      {"DELETE", std::nullopt, false, 2, HttpsOutcome::Kind::TransportFailed},
      {"GET", std::nullopt, false, 2, HttpsOutcome::Kind::TransportFailed},
      // Asked for, the repeat still comes (and its reply is the exchange's).
      {"GET", std::nullopt, true, 3, HttpsOutcome::Kind::Completed},
  };
  for (const auto& c : cases) {
    std::size_t seen = 0;
    ScriptedServer s([&](const RecordedRequest&) {
      // The first request is answered and the second hung up on. If a repeat comes it is the
      // third, and it gets a normal reply.
      return ++seen == 2 ? ScriptedReply::hanging_up() : ScriptedReply::json(200, "{}");
    });
    auto client = HttpsClient::create(trusting());
    Collect sink;
    // Leaves an open connection behind for the next request to reuse. Without it the hang-up would
    // hit a new connection, which is a different case.
    ASSERT_EQ((*client)->send(request("GET", s.url("/warm")), sink).kind, HttpsOutcome::Kind::Completed);
    auto again = request(c.method, s.url("/again"), c.body);
    again.resend_on_dead_connection = c.resend;
    auto outcome = (*client)->send(again, sink);
    EXPECT_EQ(outcome.kind, c.kind) << c.method << " " << c.resend;
    EXPECT_EQ(s.server.request_count(), c.requests) << c.method << " " << c.resend;
    // The connection died, so the next exchange takes a new one and is answered.
    EXPECT_EQ((*client)->send(request("GET", s.url("/after")), sink).kind, HttpsOutcome::Kind::Completed);
  }

  // The updater's single fetches keep the repeat.
  std::size_t seen = 0;
  ScriptedServer s([&](const RecordedRequest&) {
    // The feed is request 1, the archive request 2, which is hung up on, and its repeat request 3.
    // That gives the count of 3 checked at the end.
    return ++seen == 2 ? ScriptedReply::hanging_up() : ScriptedReply::json(200, "feed");
  });
  auto client = HttpsClient::create(trusting(release_fetch_options()));
  EXPECT_EQ(https_fetch_with(**client, s.url("/feed"), FetchLimits::at_most(1024)).value(), "feed");
  EXPECT_EQ(https_fetch_with(**client, s.url("/archive"), FetchLimits::at_most(1024)).value(), "feed");
  EXPECT_EQ(s.server.request_count(), 3u);
}

TEST(HttpsClient, NoVariableOfTheEnvironmentMakesItTrustAnotherCa) {
  ScriptedServer s([](const RecordedRequest&) { return ScriptedReply::json(200, "{}"); });
  const std::string ca = loopback::TestPki::shared().ca_file().string();
  const std::string ca_dir = loopback::TestPki::shared().ca_file().parent_path().string();
  // OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR, and the curl tool reads CURL_CA_BUNDLE. They are
  // set before the client is created, so neither its creation nor the transfer can miss them. The
  // directory variable gets the CA file's folder.
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"})
    ::setenv(name, std::string(name) == "SSL_CERT_DIR" ? ca_dir.c_str() : ca.c_str(), 1);
  auto client = HttpsClient::create({});
  Collect sink;
  const auto outcome = (*client)->send(request("GET", s.url("/")), sink);
  // Cleared before the checks, because the environment belongs to the whole process and later
  // tests would inherit it.
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"}) ::unsetenv(name);
  EXPECT_EQ(outcome.kind, HttpsOutcome::Kind::TransportFailed);
  // The certificate is refused during the TLS handshake, so no HTTP request gets as far as the
  // server.
  EXPECT_EQ(s.server.request_count(), 0u);
}

TEST(ReleaseFetch, KeepsItsOwnRulesOnTheSharedClient) {
  ScriptedServer s([](const RecordedRequest& r) {
    const std::string& t = r.target;
    if (t == "/feed") return ScriptedReply::json(200, "{\"version\":\"9.9.9\"}");
    if (t == "/big") return ScriptedReply::json(200, std::string(2000, 'x'));
    // Each hop redirects to the next lower number until 0 answers: /hop/5 takes five redirects to
    // arrive, /hop/6 would take six.
    if (t.starts_with("/hop/")) {
      const int n = std::stoi(t.substr(5));
      return n == 0 ? ScriptedReply::json(200, "arrived") : ScriptedReply::redirect(302, "/hop/" + std::to_string(n - 1));
    }
    if (t == "/to-http") return ScriptedReply::redirect(302, "http://127.0.0.1/feed");
    return ScriptedReply::json(404, "{}");
  });
  auto client = HttpsClient::create(trusting(release_fetch_options()));
  ASSERT_TRUE(client);
  auto& c = **client;
  EXPECT_EQ(https_fetch_with(c, s.url("/feed"), FetchLimits::at_most(1024)).value(), "{\"version\":\"9.9.9\"}");
  EXPECT_EQ(https_fetch_with(c, s.url("/hop/5"), FetchLimits::at_most(1024)).value(), "arrived");
  // The sixth redirect is not followed, so its 302 becomes the final answer. The error names the
  // address that was asked for, not the hop where the fetch ended.
  EXPECT_EQ(https_fetch_with(c, s.url("/hop/6"), FetchLimits::at_most(1024)).error(), s.url("/hop/6") + " answered HTTP 302");
  // A redirect to plain http is not followed either and ends the same way, as an unexpected 302.
  EXPECT_EQ(https_fetch_with(c, s.url("/to-http"), FetchLimits::at_most(1024)).error(), s.url("/to-http") + " answered HTTP 302");
  // The limit is inclusive: a body of 2000 bytes fails with a limit of 1999 and passes with 2000.
  EXPECT_EQ(https_fetch_with(c, s.url("/big"), FetchLimits::at_most(1999)).error(), s.url("/big") + " answered more than 1999 bytes");
  EXPECT_EQ(https_fetch_with(c, s.url("/big"), FetchLimits::at_most(2000)).value().size(), 2000u);
  EXPECT_EQ(https_fetch_with(c, s.url("/missing"), FetchLimits::at_most(1024)).error(), s.url("/missing") + " answered HTTP 404");
  EXPECT_EQ(https_fetch_with(c, "http://127.0.0.1/feed", FetchLimits::at_most(1024)).error(),
            "only HTTPS addresses are fetched: http://127.0.0.1/feed");
  // Only the first 22 characters of the connection error are compared, so the rest of the message
  // is free to vary.
  EXPECT_EQ(https_fetch_with(c, "https://127.0.0.1:1/feed", FetchLimits::at_most(1024)).error().substr(0, 22),
            "Couldn't connect to se");
}

TEST(ReleaseFetch, AnUpdaterTrustsTheCaItsConfigurationNamesAndNoOther) {
  ScriptedServer s([](const RecordedRequest&) { return ScriptedReply::json(200, R"({"version":"0.1.5"})"); });
  struct Case {
    std::string ca_file;
    bool reaches;
  };
  const Case cases[] = {
      {loopback::TestPki::shared().ca_file().string(), true},
      {"", false},  // the system's CAs know nothing of the test CA
      {"/nonexistent/ca.pem", false},
  };
  for (const Case& c : cases) {
    UpdaterConfig config{{s.url("/updates/e2e/latest.json")}, "", "linux-x86_64"};
    config.ca_file = c.ca_file;
    // The server is shared by all cases, so its count is compared with the value before this check
    // and not with a fixed number.
    const std::size_t before = s.server.request_count();
    const testkit::ReportCapture reports;
    auto checked = create_release_updater(config, "0.1.5", "/nonexistent/exe")->check();
    if (c.reaches) {
      ASSERT_TRUE(checked) << checked.error();
      // A successful check with a null pointer means there is no newer release; a failure to reach
      // the server is an error instead.
      EXPECT_EQ(*checked, nullptr) << "0.1.5 is not newer than 0.1.5";
      EXPECT_EQ(s.server.request_count(), before + 1);
    } else {
      ASSERT_FALSE(checked) << c.ca_file;
      // The user gets a general sentence, while the cause goes to the report log, where exactly
      // one line is expected.
      EXPECT_EQ(checked.error(), "Tovarindle could not reach the update server.");
      EXPECT_EQ(s.server.request_count(), before) << c.ca_file;
      ASSERT_EQ(reports.lines().size(), 1u);
      EXPECT_TRUE(reports.lines()[0].starts_with("updater: failed to fetch the update feed: ")) << reports.lines()[0];
    }
  }
}

TEST(HttpsClient, ARuntimesShutdownAbandonsTheTransfersOfItsJobs) {
  // Held in an optional so the test can destroy the server early, which cuts a transfer that would
  // otherwise hang for the hour the reply stalls.
  std::optional<ScriptedServer> s(std::in_place, [](const RecordedRequest&) {
    ScriptedReply never = ScriptedReply::json(200, "{}");
    never.stall = std::chrono::hours(1);
    return never;
  });
  auto client = HttpsClient::create(trusting());
  auto runtime = support::Runtime::create();
  std::vector<HttpsOutcome> outcomes;  // read once the shutdown has joined the job
  // The addresses are copied into the job, because the server may be reset while the job is still
  // running. The client and the outcomes are captured by reference and outlive it.
  runtime->spawn([&, never = s->url("/never"), next = s->url("/next")] {
    Collect sink;
    // The first waits for an answer that never comes; the second starts after the shutdown began.
    outcomes.push_back((*client)->send(request("GET", never), sink));
    outcomes.push_back((*client)->send(request("GET", next), sink));
  });
  // The shutdown must meet a transfer in progress, so the test waits until the server has the
  // first request.
  ASSERT_TRUE(testkit::eventually([&] { return s->server.request_count() == 1; }));
  std::atomic<bool> ended{false};
  // The shutdown runs on its own thread so that, if it blocks, this one can still notice and end
  // the transfer.
  std::thread stopper([&] {
    runtime->shutdown();
    ended = true;
  });
  EXPECT_TRUE(testkit::eventually([&] { return ended.load(); })) << "the shutdown waits for the transfer";
  if (!ended) s.reset();  // ends the transfer, so the test itself ends
  // Only after this join may the outcomes be read: the vector has no lock, and the finished
  // shutdown is what guarantees that the job has stopped writing.
  stopper.join();
  ASSERT_EQ(outcomes.size(), 2u);
  for (const HttpsOutcome& o : outcomes) {
    EXPECT_EQ(o.kind, HttpsOutcome::Kind::TransportFailed);
    EXPECT_EQ(o.error, "the transfer was abandoned because the application is quitting");
  }
  // The server is gone if the shutdown had to be helped along, and then there is no count to read.
  if (s) {
    EXPECT_EQ(s->server.request_count(), 1u) << "nothing is sent once the shutdown began";
  }

  // Off the runtime, nothing is abandoned.
  ScriptedServer plain([](const RecordedRequest&) { return ScriptedReply::json(200, "{}"); });
  Collect sink;
  // The same client is used again from the test's own thread, so the shutdown must not have left
  // it unusable.
  EXPECT_EQ((*client)->send(request("GET", plain.url("/")), sink).kind, HttpsOutcome::Kind::Completed);
}

// A 200 that announces 100 MB, then sends a byte every 0.9 s: the feed and the
// release each end with the updater's usual error, within their bound.
TEST(ReleaseFetch, ATricklingFeedOrReleaseEndsWithinItsBound) {
  const auto trickling = [] {
    ScriptedReply r;
    r.headers = {{"Content-Length", "100000000"}};
    r.body = std::string(1000, '{');
    // At 0.9 s a byte, the 1000 bytes would take 900 s. As data keeps arriving, a time-out that
    // starts over with every byte would never fire.
    r.trickle = std::chrono::milliseconds(900);
    return r;
  };
  std::string feed;
  // The handler reads the feed through a reference, since its text needs the server's address and
  // can only be filled in afterwards. It has to be set before the first request.
  std::optional<ScriptedServer> s(std::in_place, [&](const RecordedRequest& r) {
    if (r.target == "/slow/latest.json" || r.target == "/slow/release") return trickling();
    return ScriptedReply::json(200, feed);
  });
  feed = Json{{"version", "0.2.0"},
              {"platforms", {{"linux-x86_64", {{"url", s->url("/slow/release")}, {"signature", "c2ln"}}}}}}
             .dump();
  const testkit::TempDir folder;
  // The decoded key has 2 + 40 = 42 bytes, the length of a minisign public key.
  const std::string key = "untrusted comment: k\n" + support::base64_encode("Ed" + std::string(40, 'k'));
  const auto updater_for = [&](const std::string& feed_url) {
    UpdaterConfig config{{feed_url}, key, "linux-x86_64"};
    config.ca_file = loopback::TestPki::shared().ca_file().string();
    return create_release_updater(config, "0.1.5", folder / "tovarindle");
  };
  // Each ends, or the server goes so that the test does.
  const auto ends_within = [&](std::future<std::string>& ended, std::chrono::seconds bound) {
    const bool in_time = ended.wait_for(bound) == std::future_status::ready;
    if (!in_time) s.reset();
    return in_time;
  };

  auto feed_updater = updater_for(s->url("/slow/latest.json"));
  std::future<std::string> checked = std::async(std::launch::async, [&] {
    auto r = feed_updater->check();
    return r ? std::string("found") : r.error();
  });
  ASSERT_TRUE(ends_within(checked, std::chrono::seconds(60))) << "the feed's 30 s";
  EXPECT_EQ(checked.get(), "Tovarindle could not reach the update server.");

  // This feed is answered at once and offers 0.2.0, newer than the running 0.1.5, so only the
  // download trickles.
  auto release_updater = updater_for(s->url("/latest.json"));
  auto release = release_updater->check();
  // Two conditions: the check itself succeeded, and the pointer it gave is not null.
  ASSERT_TRUE(release && *release) << (release ? "no release" : release.error());
  std::future<std::string> installed = std::async(std::launch::async, [&] {
    auto r = (*release)->download_and_install();
    return r ? std::string("installed") : r.error();
  });
  ASSERT_TRUE(ends_within(installed, std::chrono::minutes(3))) << "a stalled release's 30 s";
  EXPECT_EQ(installed.get(), "Tovarindle could not download the update.");
  // The updater was given this path as its executable, so a failed download must leave nothing
  // there.
  EXPECT_FALSE(std::filesystem::exists(folder / "tovarindle"));
}

#endif  // TOVARINDLE_TEST_AUTOMATION

}  // namespace
}  // namespace tovarindle::shell::services
