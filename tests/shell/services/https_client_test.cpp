#include "shell/services/https_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "loopback/https_server.hpp"
#include "loopback/test_pki.hpp"
#include "shell/services/updater.hpp"

namespace tovarindle::shell::services {
namespace {

using loopback::HttpsServer;
using loopback::RecordedRequest;
using loopback::ScriptedReply;

template <class Options>
concept NamesACaFile = requires(Options o) { o.ca_file; };

TEST(HttpsClientOptions, TrustAnotherCaOnlyInATestAutomationBuild) {
  EXPECT_EQ(NamesACaFile<HttpsClientOptions>, TOVARINDLE_TEST_AUTOMATION == 1);
}

#if TOVARINDLE_TEST_AUTOMATION

// Replies from a queue; the last one stands for every later request.
struct ScriptedServer {
  explicit ScriptedServer(std::function<ScriptedReply(const RecordedRequest&)> handler) : server(std::move(handler)) {}
  HttpsServer server;
  std::string url(std::string_view path) const { return server.origin() + std::string(path); }
};

HttpsClientOptions trusting(HttpsClientOptions options = {}) {
  options.ca_file = loopback::TestPki::shared().ca_file().string();
  return options;
}

// Keeps what it was given.
struct Collect final : HttpsReplySink {
  bool read_body = true;
  std::optional<HttpsResponseHead> head;
  std::string body;
  bool on_head(const HttpsResponseHead& h) override {
    head = h;
    return read_body;
  }
  bool on_body(std::span<const std::uint8_t> chunk) override {
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  }
};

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
  const std::vector<Case> cases{
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {303, "PUT", "GET", false},  {302, "PUT", "PUT", true},   {307, "POST", "POST", true},
      {308, "PATCH", "PATCH", true},
  };
  for (const auto& c : cases) {
    ScriptedServer s([&](const RecordedRequest& r) {
      if (r.target == "/first") return ScriptedReply::redirect(c.status, "second?x=1");
      return ScriptedReply::json(200, "done");
    });
    HttpsClientOptions options;
    std::vector<std::string> seen;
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
  req.secret_headers.push_back(&authorization);
  Collect sink;
  EXPECT_EQ((*client)->send(req, sink).kind, HttpsOutcome::Kind::Completed);
  auto recorded = s.server.requests().at(0);
  EXPECT_EQ(recorded.head, "PUT /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.server.port()) +
                               "\r\nAuthorization: Draft secret\r\nContent-Length: 100000\r\n\r\n");
  EXPECT_EQ(recorded.body, big);
  ASSERT_TRUE(sink.head);
  EXPECT_EQ(sink.head->status, 200);
  EXPECT_EQ(sink.head->first("content-type"), "application/json");
  EXPECT_EQ(sink.head->values("Content-Length"), (std::vector<std::string_view>{"2"}));
}

TEST(HttpsClient, TellsHowAnExchangeEnded) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool read_body;
    HttpsOutcome::Kind kind;
    bool head_delivered;
  };
  ScriptedReply bad_length;
  bad_length.headers = {{"Content-Length", "-3"}};
  bad_length.body = "abc";
  bad_length.framing = ScriptedReply::Framing::AsGiven;
  const std::vector<Case> cases{
      {"complete", ScriptedReply::json(200, "{}"), true, HttpsOutcome::Kind::Completed, true},
      {"stopped at the head", ScriptedReply::json(200, std::string(500'000, 'x')), false, HttpsOutcome::Kind::Stopped,
       true},
      {"an unreadable length", bad_length, true, HttpsOutcome::Kind::Malformed, false},
      {"broken off", ScriptedReply::json(200, std::string(5000, 'x')).breaking_after(10), true,
       HttpsOutcome::Kind::TransportFailed, true},
  };
  for (const auto& c : cases) {
    ScriptedServer s([&](const RecordedRequest&) { return c.reply; });
    auto client = HttpsClient::create(trusting());
    Collect sink;
    sink.read_body = c.read_body;
    auto outcome = (*client)->send(request("GET", s.url("/")), sink);
    EXPECT_EQ(outcome.kind, c.kind) << c.name;
    EXPECT_EQ(outcome.head_delivered, c.head_delivered) << c.name;
  }

  // Only https is spoken, and a total time-out covers everything.
  ScriptedServer s([](const RecordedRequest&) {
    auto r = ScriptedReply::json(200, "{}");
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
  EXPECT_EQ(s.server.request_count(), 1u);
}

TEST(HttpsClient, NoVariableOfTheEnvironmentMakesItTrustAnotherCa) {
  ScriptedServer s([](const RecordedRequest&) { return ScriptedReply::json(200, "{}"); });
  const std::string ca = loopback::TestPki::shared().ca_file().string();
  const std::string ca_dir = loopback::TestPki::shared().ca_file().parent_path().string();
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"})
    ::setenv(name, std::string(name) == "SSL_CERT_DIR" ? ca_dir.c_str() : ca.c_str(), 1);
  auto client = HttpsClient::create({});
  Collect sink;
  const auto outcome = (*client)->send(request("GET", s.url("/")), sink);
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"}) ::unsetenv(name);
  EXPECT_EQ(outcome.kind, HttpsOutcome::Kind::TransportFailed);
  EXPECT_EQ(s.server.request_count(), 0u);
}

TEST(ReleaseFetch, KeepsItsOwnRulesOnTheSharedClient) {
  ScriptedServer s([](const RecordedRequest& r) {
    const std::string& t = r.target;
    if (t == "/feed") return ScriptedReply::json(200, "{\"version\":\"9.9.9\"}");
    if (t == "/big") return ScriptedReply::json(200, std::string(2000, 'x'));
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
  EXPECT_EQ(https_fetch_with(c, s.url("/feed"), 1024).value(), "{\"version\":\"9.9.9\"}");
  EXPECT_EQ(https_fetch_with(c, s.url("/hop/5"), 1024).value(), "arrived");
  EXPECT_EQ(https_fetch_with(c, s.url("/hop/6"), 1024).error(), s.url("/hop/6") + " answered HTTP 302");
  EXPECT_EQ(https_fetch_with(c, s.url("/to-http"), 1024).error(), s.url("/to-http") + " answered HTTP 302");
  EXPECT_EQ(https_fetch_with(c, s.url("/big"), 1999).error(), s.url("/big") + " answered more than 1999 bytes");
  EXPECT_EQ(https_fetch_with(c, s.url("/big"), 2000).value().size(), 2000u);
  EXPECT_EQ(https_fetch_with(c, s.url("/missing"), 1024).error(), s.url("/missing") + " answered HTTP 404");
  EXPECT_EQ(https_fetch_with(c, "http://127.0.0.1/feed", 1024).error(),
            "only HTTPS addresses are fetched: http://127.0.0.1/feed");
  EXPECT_EQ(https_fetch_with(c, "https://127.0.0.1:1/feed", 1024).error().substr(0, 22),
            "Couldn't connect to se");
}

#endif  // TOVARINDLE_TEST_AUTOMATION

}  // namespace
}  // namespace tovarindle::shell::services
