#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <string>

#include "character_service/client_fixture.hpp"

namespace tovarindle::character_service::testing {
namespace {

using Error = CharacterApiError;

std::string head(std::string request_line, std::uint16_t port, std::vector<std::string> lines) {
  std::string out = std::move(request_line) + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& l : lines) out += l + "\r\n";
  return out + "\r\n";
}

// What every operation must put on the wire.
struct WireCase {
  const char* name;
  std::function<ApiResult<void>(ClientFixture&)> call;
  std::string request_line;
  std::vector<std::string> headers;  // after Host
  std::string body;
};

TEST(HttpCharacterApiClient, SendsEachOperationsExactRequest) {
  TOVARINDLE_NEEDS_TEST_CA();
  const std::string id(kCharacterId);
  const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', 0, 1, 2};
  const std::vector<WireCase> cases{
      {"update_inputs with a prompt",
       [](ClientFixture& f) { return f.client->update_inputs(kCharacterId, f.capability, {"a \"cat\"", true, true}); },
       "PATCH /v1/characters/" + id + "/inputs HTTP/1.1",
       {"Content-Type: application/json", "Authorization: Draft cap-token-1", "Content-Length: 69"},
       R"({"prompt":"a \"cat\"","expectsReference":true,"rightsConfirmed":true})"},
      {"update_inputs without a prompt",
       [](ClientFixture& f) { return f.client->update_inputs(kCharacterId, f.capability, {std::nullopt, false, true}); },
       "PATCH /v1/characters/" + id + "/inputs HTTP/1.1",
       {"Content-Type: application/json", "Authorization: Draft cap-token-1", "Content-Length: 49"},
       R"({"expectsReference":false,"rightsConfirmed":true})"},
      {"upload_reference: the bytes, no Content-Type",
       [&png](ClientFixture& f) { return f.client->upload_reference(kCharacterId, f.capability, png); },
       "PUT /v1/characters/" + id + "/reference HTTP/1.1",
       {"Authorization: Draft cap-token-1", "Content-Length: 7"},
       std::string(png.begin(), png.end())},
      {"delete_reference",
       [](ClientFixture& f) { return f.client->delete_reference(kCharacterId, f.capability); },
       "DELETE /v1/characters/" + id + "/reference HTTP/1.1",
       {"Authorization: Draft cap-token-1"},
       ""},
      {"request_reroll: exactly {}",
       [](ClientFixture& f) { return f.client->request_reroll(kCharacterId, f.capability); },
       "POST /v1/characters/" + id + "/reroll HTTP/1.1",
       {"Content-Type: application/json", "Authorization: Draft cap-token-1", "Content-Length: 2"},
       "{}"},
      {"select_candidate",
       [](ClientFixture& f) { return f.client->select_candidate(kCharacterId, f.capability, kCandidateA); },
       "POST /v1/characters/" + id + "/selection HTTP/1.1",
       {"Content-Type: application/json", "Authorization: Draft cap-token-1", "Content-Length: 54"},
       R"({"candidateId":"0f1e2d3c-4b5a-4968-8776-655443322110"})"},
      {"authorize_download",
       [](ClientFixture& f) {
         return f.client->authorize_download(kCharacterId, f.capability, kInstallationId).map([](auto&&) {});
       },
       "POST /v1/characters/" + id + "/download-authorization HTTP/1.1",
       {"Content-Type: application/json", "Authorization: Draft cap-token-1", "Content-Length: 57"},
       R"({"installationId":"c0ffee00-1234-4abc-8def-0123456789ab"})"},
      {"complete_import",
       [](ClientFixture& f) { return f.client->complete_import(kCharacterId, f.capability, kInstallationId); },
       "POST /v1/characters/" + id + "/import-complete HTTP/1.1",
       {"Content-Type: application/json", "Authorization: Draft cap-token-1", "Content-Length: 57"},
       R"({"installationId":"c0ffee00-1234-4abc-8def-0123456789ab"})"},
      {"get_status",
       [](ClientFixture& f) { return f.client->get_status(kCharacterId, f.capability).map([](auto&&) {}); },
       "GET /v1/characters/" + id + "/status HTTP/1.1",
       {"Authorization: Draft cap-token-1"},
       ""},
  };
  for (const auto& c : cases) {
    ClientFixture f;
    FakeDraft d = f.seed("ready");
    f.service.update(id, [](FakeDraft& draft) {
      draft.candidates = {{std::string(kCandidateA), "A", "", false}};
    });
    auto result = c.call(f);
    EXPECT_TRUE(result) << c.name << ": " << debug_name(result.error());
    auto requests = f.service.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].head, head(c.request_line, f.service.port(), c.headers)) << c.name;
    EXPECT_EQ(requests[0].body, c.body) << c.name;
  }
}

TEST(HttpCharacterApiClient, UsesIdsAsGivenEscapedInPathsAndComparesEchoesByteForByte) {
  TOVARINDLE_NEEDS_TEST_CA();
  const std::string upper = "5B0C2A8E-3F47-4C1D-9E26-7A8B9C0D1E2F";
  const std::string braced = "{5b0c2a8e-3f47-4c1d-9e26-7a8b9c0d1e2f}";
  struct Case {
    std::string seeded;  // the spelling the service echoes
    std::string asked;
    std::string target;
    bool accepted;
  };
  const std::vector<Case> cases{
      {upper, upper, "/v1/characters/" + upper + "/status", true},
      {braced, braced, "/v1/characters/%7B5b0c2a8e-3f47-4c1d-9e26-7a8b9c0d1e2f%7D/status", true},
      {"urn:uuid:" + std::string(kCharacterId), "urn:uuid:" + std::string(kCharacterId),
       "/v1/characters/urn:uuid:" + std::string(kCharacterId) + "/status", true},
      // The same UUID echoed in another spelling is not the id that was asked for.
      {std::string(kCharacterId), upper, "/v1/characters/" + upper + "/status", false},
      {upper, std::string(kCharacterId), "/v1/characters/" + std::string(kCharacterId) + "/status", false},
  };
  for (const auto& c : cases) {
    ClientFixture f;
    f.seed("draft", c.seeded);
    auto status = f.client->get_status(c.asked, f.capability);
    ASSERT_EQ(status.has_value(), c.accepted) << c.asked;
    if (c.accepted) {
      EXPECT_EQ(status->character_id, c.asked);
    } else {
      EXPECT_EQ(status.error(), Error::InvalidResponse);
    }
    ASSERT_EQ(f.service.request_count(), 1u);
    EXPECT_EQ(f.service.requests()[0].target, c.target);
  }

  // A selection echo in another case is refused too.
  ClientFixture f;
  f.seed("awaitingSelection");
  f.service.script(f.target("/selection"),
                   ScriptedReply::json(200, R"({"characterId":")" + std::string(kCharacterId) +
                                                R"(","selectedCandidateId":"0F1E2D3C-4B5A-4968-8776-655443322110"})"));
  EXPECT_EQ(f.client->select_candidate(kCharacterId, f.capability, kCandidateA).error(), Error::InvalidResponse);
}

TEST(HttpCharacterApiClient, RefusesBadIdsAndTokensBeforeSendingAnything) {
  TOVARINDLE_NEEDS_TEST_CA();
  ClientFixture f;
  f.seed("ready");
  const std::string id(kCharacterId);
  const support::SecretBuffer good(kCapability);
  struct Case {
    const char* name;
    std::function<ApiResult<void>()> call;
    Error expected;
  };
  const auto status = [&](std::string_view cid, const support::SecretBuffer& token) {
    return f.client->get_status(cid, token).map([](auto&&) {});
  };
  const support::SecretBuffer empty;
  const support::SecretBuffer long_token(std::string(4097, 't'));
  const support::SecretBuffer line_feed("a\nb");
  const support::SecretBuffer del("a\x7f");
  const support::SecretBuffer nul(std::string("a\0b", 3));
  const std::vector<Case> cases{
      {"id with spaces", [&] { return status(" " + id + " ", good); }, Error::InvalidResponse},
      {"a word", [&] { return status("character", good); }, Error::InvalidResponse},
      {"empty id", [&] { return f.client->request_reroll("", good); }, Error::InvalidResponse},
      {"id checked before the token", [&] { return f.client->delete_reference("x", empty); }, Error::InvalidResponse},
      {"candidate id", [&] { return f.client->select_candidate(id, good, "A"); }, Error::InvalidResponse},
      {"installation id",
       [&] { return f.client->authorize_download(id, good, "installation").map([](auto&&) {}); },
       Error::InvalidResponse},
      {"installation id of the import", [&] { return f.client->complete_import(id, good, "1234"); },
       Error::InvalidResponse},
      {"empty token", [&] { return status(id, empty); }, Error::Rejected},
      {"4097-byte token", [&] { return f.client->update_inputs(id, long_token, {}); }, Error::Rejected},
      {"line feed", [&] { return status(id, line_feed); }, Error::Rejected},
      {"DEL", [&] { return f.client->request_reroll(id, del); }, Error::Rejected},
      {"NUL", [&] { return f.client->request_reroll(id, nul); }, Error::Rejected},
  };
  for (const auto& c : cases) {
    auto result = c.call();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
  EXPECT_EQ(f.service.request_count(), 0u);

  // The edges that pass: 4096 bytes, a tab, bytes above 0x7F.
  for (const std::string& token : {std::string(4096, 't'), std::string("a\tb"), std::string("caf\xc3\xa9")}) {
    f.service.update(id, [&](FakeDraft& d) { d.capability_token = token; });
    f.service.server().clear_requests();
    EXPECT_TRUE(status(id, support::SecretBuffer(token))) << token.size();
    EXPECT_EQ(f.service.requests().at(0).header("Authorization"), "Draft " + token);
  }
}

TEST(HttpCharacterApiClient, RetriesOnlyTheStatusGetWithTheExactPauses) {
  TOVARINDLE_NEEDS_TEST_CA();
  const auto busy = [] { return ScriptedReply::json(503, "{}"); };
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::optional<Error> expected;
    std::size_t requests;
    std::vector<long> sleeps;
  };
  ScriptedReply too_many = ScriptedReply::json(429, "{}");
  const std::vector<Case> cases{
      {"503, 503, then the status", {busy(), busy()}, std::nullopt, 3, {114, 235}},
      {"503 three times", {busy(), busy(), busy()}, Error::Network, 3, {114, 235}},
      {"429 then the status", {too_many}, std::nullopt, 2, {114}},
      {"404 is final", {ScriptedReply::json(404, R"({"code":"not_found","message":"no"})")}, Error::Rejected, 1, {}},
      {"404 not_ready", {ScriptedReply::json(404, R"({"code":"not_ready","message":"no"})")}, Error::NotReady, 1, {}},
      {"a broken body is not retried", {ScriptedReply::json(200, std::string(500, ' ')).breaking_after(100)},
       Error::Network, 1, {}},
  };
  for (const auto& c : cases) {
    ClientFixture f;
    f.seed();
    f.service.script(f.target("/status"), c.replies);
    auto status = f.client->get_status(kCharacterId, f.capability);
    EXPECT_EQ(error_of(status), c.expected) << c.name;
    EXPECT_EQ(f.service.request_count(), c.requests) << c.name;
    EXPECT_EQ(f.sleeps->values(), c.sleeps) << c.name;
  }

  // Every other operation is sent exactly once, whatever comes back.
  ClientFixture f;
  f.seed();
  f.service.script("", {busy(), ScriptedReply::json(429, "{}")});
  EXPECT_EQ(f.client->request_reroll(kCharacterId, f.capability).error(), Error::Network);
  EXPECT_EQ(f.client->delete_reference(kCharacterId, f.capability).error(), Error::Network);
  EXPECT_EQ(f.service.request_count(), 2u);
  EXPECT_TRUE(f.sleeps->values().empty());
}

// The service acts on a state-changing request that came on a kept
// connection, then closes it without an answer. The client says Network and
// the request reached the service once: a repeat on a new connection would
// apply it twice, or answer a reroll with a refusal after it happened.
TEST(HttpCharacterApiClient, SendsEveryStateChangingRequestOnceWhenItsKeptConnectionDies) {
  TOVARINDLE_NEEDS_TEST_CA();
  struct Case {
    const char* name;
    std::string draft_status;
    std::string method;
    std::string rest;  // after the character's path
    std::function<ApiResult<void>(ClientFixture&)> call;
  };
  const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G'};
  const std::vector<Case> cases{
      {"update_inputs", "draft", "PATCH", "/inputs",
       [](ClientFixture& f) { return f.client->update_inputs(kCharacterId, f.capability, {"a fox", false, true}); }},
      {"upload_reference", "draft", "PUT", "/reference",
       [&png](ClientFixture& f) { return f.client->upload_reference(kCharacterId, f.capability, png); }},
      {"delete_reference", "draft", "DELETE", "/reference",
       [](ClientFixture& f) { return f.client->delete_reference(kCharacterId, f.capability); }},
      {"request_reroll", "generatingBase", "POST", "/reroll",
       [](ClientFixture& f) { return f.client->request_reroll(kCharacterId, f.capability); }},
      {"select_candidate", "generatingBase", "POST", "/selection",
       [](ClientFixture& f) { return f.client->select_candidate(kCharacterId, f.capability, kCandidateA); }},
      {"authorize_download", "ready", "POST", "/download-authorization",
       [](ClientFixture& f) {
         return f.client->authorize_download(kCharacterId, f.capability, kInstallationId).map([](auto&&) {});
       }},
      {"complete_import", "ready", "POST", "/import-complete",
       [](ClientFixture& f) { return f.client->complete_import(kCharacterId, f.capability, kInstallationId); }},
  };
  for (const auto& c : cases) {
    ClientFixture f;
    f.seed(c.draft_status);
    f.service.update(kCharacterId, [](FakeDraft& d) { d.candidates = {{std::string(kCandidateA), "A", "", false}}; });
    ASSERT_TRUE(f.client->get_status(kCharacterId, f.capability)) << c.name;
    f.service.hang_up_after_applying(f.target(c.rest));
    EXPECT_EQ(error_of(c.call(f)), Error::Network) << c.name;
    const auto requests = f.service.requests();
    EXPECT_EQ(requests.size(), 2u) << c.name;
    if (requests.size() < 2) continue;
    EXPECT_EQ(requests[1].method + " " + requests[1].target, c.method + " " + f.target(c.rest)) << c.name;
    EXPECT_EQ(requests[1].connection, requests[0].connection) << c.name << ": on the kept connection";
    EXPECT_TRUE(f.sleeps->values().empty()) << c.name;
  }
}

// A retrying GET makes one request per attempt, also when an attempt went
// out on a kept connection that then died.
TEST(HttpCharacterApiClient, RetriesAGetWhoseKeptConnectionDiesWithOneRequestPerAttempt) {
  TOVARINDLE_NEEDS_TEST_CA();
  struct Case {
    const char* name;
    int deaths;  // of the connection, once the request has been read
    std::optional<Error> expected;
    std::size_t requests;
    std::vector<long> sleeps;
  };
  const std::vector<Case> cases{
      {"three deaths", 3, Error::Network, 3, {114, 235}},
      {"one death, then the reply", 1, std::nullopt, 2, {114}},
  };
  struct Get {
    const char* name;
    std::string target;
    std::function<void(DownloadFixture&)> arm;  // after the first exchange has kept its connection
    std::function<std::optional<Error>(DownloadFixture&)> call;
  };
  const auto status = [](DownloadFixture& f) { return error_of(f.client->get_status(kCharacterId, f.capability)); };
  const std::vector<Get> gets{
      {"status", "/v1/characters/" + std::string(kCharacterId) + "/status", [](DownloadFixture&) {}, status},
      {"candidate image",
       "/v1/characters/" + std::string(kCharacterId) + "/candidates/" + std::string(kCandidateA) + "/image",
       [](DownloadFixture& f) {
         f.service.update(kCharacterId, [](FakeDraft& d) {
           d.status = "awaitingSelection";
           d.candidates = {{std::string(kCandidateA), "A", FakeCharacterService::candidate_png(1), false}};
         });
       },
       status},
      {"package", "/v1/packages/download", [](DownloadFixture&) {},
       [](DownloadFixture& f) { return error_of(f.client->download_package(f.authorization, f.staging)); }},
  };
  for (const auto& get : gets) {
    for (const auto& c : cases) {
      DownloadFixture f;
      ASSERT_EQ(get.call(f), std::nullopt) << get.name;
      get.arm(f);
      f.service.server().clear_requests();
      for (int i = 0; i < c.deaths; ++i) f.service.script(get.target, ScriptedReply::hanging_up());
      EXPECT_EQ(get.call(f), c.expected) << get.name << ", " << c.name;
      std::size_t sent = 0;
      for (const auto& r : f.service.requests()) sent += r.target == get.target;
      EXPECT_EQ(sent, c.requests) << get.name << ", " << c.name;
      EXPECT_EQ(f.sleeps->values(), c.sleeps) << get.name << ", " << c.name;
    }
  }
}

// When the HTTP layer refuses a reply's head, its status line was read all
// the same: a 429 or 5xx is a busy service (a GET tries again), another
// failure status is Rejected, and only a 2xx is InvalidResponse.
TEST(HttpCharacterApiClient, ClassifiesARefusedHeadByItsStatus) {
  TOVARINDLE_NEEDS_TEST_CA();
  const auto bent = [](int status, std::vector<std::string> lines) {
    ScriptedReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.raw_lines = std::move(lines);
    r.body = R"({"code":"invalid_prompt","message":"m"})";
    r.framing = ScriptedReply::Framing::AsGiven;
    return r;
  };
  std::vector<std::string> large_head;
  for (int i = 0; i < 300; ++i) large_head.push_back("X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f'));
  const std::string nul("X-Note: a\0b", 11);
  enum class Call : std::uint8_t { Status, Inputs, Package };
  struct Case {
    const char* name;
    Call call;
    std::vector<ScriptedReply> replies;
    std::optional<Error> expected;
    std::size_t requests;
    std::vector<long> sleeps;
  };
  const auto thrice = [](const ScriptedReply& r) { return std::vector<ScriptedReply>{r, r, r}; };
  const auto raw = [](std::string bytes) { return ScriptedReply::raw(std::move(bytes)); };
  const std::string four_digits = "HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\n{}";
  const std::string unknown_version = "HTTP/9.9 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  const std::string no_status_line = "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  const std::string cut_head = "HTTP/1.1 200 OK\r\nContent-Type: applic";
  const auto folded = [](int status) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n X-Folded: b\r\nContent-Type: application/json\r\n" +
           "Content-Length: 2\r\n\r\n{}";
  };
  const std::vector<Case> cases{
      {"status: 503 with an unreadable length, three times", Call::Status,
       thrice(bent(503, {"Content-Length: abc"})), Error::Network, 3, {114, 235}},
      {"status: 503 with a NUL byte, then the reply", Call::Status, {bent(503, {nul})}, std::nullopt, 2, {114}},
      {"status: 429 with a line over 100 KiB, then the reply", Call::Status,
       {bent(429, {"X-Big: " + std::string(120'000, 'b')})}, std::nullopt, 2, {114}},
      {"status: 500 with a head over 256 KiB, then the reply", Call::Status, {bent(500, large_head)}, std::nullopt, 2,
       {114}},
      {"status: 400 with an unreadable length", Call::Status, {bent(400, {"Content-Length: -12"})}, Error::Rejected, 1,
       {}},
      {"status: 404 with a line without a colon", Call::Status, {bent(404, {"Not a header"})}, Error::Rejected, 1, {}},
      {"status: 200 with an unreadable length", Call::Status, {bent(200, {"Content-Length: abc"})},
       Error::InvalidResponse, 1, {}},
      {"status: 200 with a folded first line", Call::Status, {bent(200, {" folded"})}, Error::InvalidResponse, 1, {}},
      {"status: 200 with an unknown transfer coding", Call::Status, {bent(200, {"Transfer-Encoding: zigzag"})},
       Error::InvalidResponse, 1, {}},
      {"status: 200 with a head over 256 KiB", Call::Status, {bent(200, large_head)}, Error::InvalidResponse, 1, {}},
      {"inputs: 503 with an unreadable length", Call::Inputs, {bent(503, {"Content-Length: abc"})}, Error::Network, 1,
       {}},
      {"inputs: 400 with an empty length", Call::Inputs, {bent(400, {"Content-Length:"})}, Error::Rejected, 1, {}},
      {"inputs: 200 with an unreadable length", Call::Inputs, {bent(200, {"Content-Length: x"})},
       Error::InvalidResponse, 1, {}},
      {"package: 502 with an unreadable length, then the package", Call::Package,
       {bent(502, {"Content-Length: abc"})}, std::nullopt, 2, {114}},
      {"package: 200 with an unreadable length", Call::Package, {bent(200, {"Content-Length: abc"})},
       Error::InvalidResponse, 1, {}},
      // No status line that libcurl can read: nothing says the service is busy.
      {"status: a four-digit status", Call::Status, {raw(four_digits)}, Error::InvalidResponse, 1, {}},
      {"status: an unknown version", Call::Status, {raw(unknown_version)}, Error::InvalidResponse, 1, {}},
      {"status: no status line", Call::Status, {raw(no_status_line)}, Error::InvalidResponse, 1, {}},
      {"status: garbage", Call::Status, {raw("garbage garbage\r\n\r\n")}, Error::InvalidResponse, 1, {}},
      {"status: 200 with a folded first line that holds a colon", Call::Status, {raw(folded(200))},
       Error::InvalidResponse, 1, {}},
      {"status: 503 with a folded first line that holds a colon, then the reply", Call::Status, {raw(folded(503))},
       std::nullopt, 2, {114}},
      {"inputs: a four-digit status", Call::Inputs, {raw(four_digits)}, Error::InvalidResponse, 1, {}},
      {"inputs: 200 with a folded first line that holds a colon", Call::Inputs, {raw(folded(200))},
       Error::InvalidResponse, 1, {}},
      {"package: an unknown version", Call::Package, {raw(unknown_version)}, Error::InvalidResponse, 1, {}},
      // A connection that ends inside the head lost the reply.
      {"status: a head cut off, three times", Call::Status, thrice(raw(cut_head)), Error::Network, 3, {114, 235}},
      {"status: nothing at all, three times", Call::Status, thrice(raw("")), Error::Network, 3, {114, 235}},
      {"status: a head broken off, then the reply", Call::Status, {raw(cut_head).breaking_after(20)}, std::nullopt, 2,
       {114}},
      {"inputs: a head cut off", Call::Inputs, {raw(cut_head)}, Error::Network, 1, {}},
  };
  for (const auto& c : cases) {
    DownloadFixture f;
    const std::string target = c.call == Call::Status   ? f.target("/status")
                               : c.call == Call::Inputs ? f.target("/inputs")
                                                        : "/v1/packages/download";
    f.service.script(target, c.replies);
    std::optional<Error> error;
    if (c.call == Call::Status) error = error_of(f.client->get_status(kCharacterId, f.capability));
    if (c.call == Call::Inputs) error = error_of(f.client->update_inputs(kCharacterId, f.capability, {}));
    if (c.call == Call::Package) error = error_of(f.client->download_package(f.authorization, f.staging));
    EXPECT_EQ(error, c.expected) << c.name;
    EXPECT_EQ(f.service.request_count(), c.requests) << c.name;
    EXPECT_EQ(f.sleeps->values(), c.sleeps) << c.name;
  }
}

TEST(HttpCharacterApiClient, ClassifiesFailureRepliesByTheirErrorCode) {
  TOVARINDLE_NEEDS_TEST_CA();
  struct Case {
    int status;
    std::string body;
    Error expected;
  };
  const auto code = [](std::string_view c) {
    return R"({"code":")" + std::string(c) + R"(","message":"refused"})";
  };
  const std::vector<Case> cases{
      {400, code("invalid_prompt"), Error::InvalidPrompt},
      {400, code("Invalid_prompt"), Error::Rejected},
      {422, code("unsafe_request"), Error::UnsafeRequest},
      {400, code("invalidReference"), Error::InvalidReference},
      {400, code("invalid_reference"), Error::InvalidReference},
      {413, code("reference_too_large"), Error::ReferenceTooLarge},
      {415, code("unsupported_reference_format"), Error::UnsupportedReferenceFormat},
      {400, code("invalid_reference_dimensions"), Error::InvalidReferenceDimensions},
      {409, code("inputs_locked"), Error::InputsLocked},
      {409, code("notReady"), Error::NotReady},
      {409, code("not_ready"), Error::NotReady},
      {401, code(""), Error::Rejected},
      {401, "", Error::Rejected},
      {401, "not json", Error::Rejected},
      {401, R"({"code":"invalid_prompt","message":"x","detail":1})", Error::Rejected},
      {401, R"({"code":"invalid_prompt"})", Error::Rejected},
      {400, code("invalid_prompt") + std::string(65'536, ' '), Error::Rejected},  // over the limit
      {500, code("invalid_prompt"), Error::Network},
      {599, code("invalid_prompt"), Error::Network},
      {429, code("invalid_prompt"), Error::Network},
      {600, code("invalid_prompt"), Error::InvalidPrompt},
      {303, code("inputs_locked"), Error::InputsLocked},  // a redirect without a Location
  };
  ClientFixture f;
  f.seed();
  for (const auto& c : cases) {
    f.service.script(f.target("/inputs"), ScriptedReply::json(c.status, c.body));
    auto result = f.client->update_inputs(kCharacterId, f.capability, {});
    ASSERT_FALSE(result) << c.status << " " << c.body.substr(0, 60);
    EXPECT_EQ(result.error(), c.expected) << c.status << " " << c.body.substr(0, 60);
  }
}

TEST(HttpCharacterApiClient, FollowsTwoSameOriginRedirectsAndReturnsAnyOtherAsTheReply) {
  TOVARINDLE_NEEDS_TEST_CA();
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const ClientFixture&)> locations;  // one redirect per entry
    std::optional<Error> expected;
    std::size_t requests;
  };
  const auto port = [](const ClientFixture& f) { return std::to_string(f.service.port()); };
  const std::vector<Case> cases{
      {"two hops on the same origin",
       [&](const ClientFixture& f) { return std::vector<std::string>{"/elsewhere/1", f.service.base_url() + "/v1/hop/2"}; },
       std::nullopt, 3},
      {"a third hop is the reply",
       [](const ClientFixture&) { return std::vector<std::string>{"/a", "/b", "/c"}; }, Error::Rejected, 3},
      {"another host", [&](const ClientFixture& f) { return std::vector<std::string>{"https://localhost:" + port(f) + "/x"}; },
       Error::Rejected, 1},
      {"another port", [](const ClientFixture&) { return std::vector<std::string>{"https://127.0.0.1:1/x"}; },
       Error::Rejected, 1},
      {"plain HTTP", [&](const ClientFixture& f) { return std::vector<std::string>{"http://127.0.0.1:" + port(f) + "/x"}; },
       Error::Rejected, 1},
  };
  for (const auto& c : cases) {
    ClientFixture f;
    f.seed();
    const auto locations = c.locations(f);
    std::vector<std::string> targets{f.target("/status"), "/elsewhere/1", "/v1/hop/2"};
    if (locations.size() == 3) targets = {f.target("/status"), "/a", "/b"};
    for (std::size_t i = 0; i < locations.size(); ++i) f.service.script(targets[i], ScriptedReply::redirect(302, locations[i]));
    FakeDraft d = *f.service.draft(kCharacterId);
    f.service.script("/v1/hop/2", ScriptedReply::json(200, f.service.status_json(d)));
    auto status = f.client->get_status(kCharacterId, f.capability);
    EXPECT_EQ(error_of(status), c.expected) << c.name;
    auto requests = f.service.requests();
    ASSERT_EQ(requests.size(), c.requests) << c.name;
    for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Draft cap-token-1") << c.name;
  }

  // A redirect that is not followed is classified like any failure reply.
  ClientFixture f;
  f.seed();
  ScriptedReply away = ScriptedReply::redirect(301, "https://localhost/");
  away.headers.emplace_back("Content-Type", "application/json");
  away.body = R"({"code":"inputs_locked","message":"moved"})";
  f.service.script(f.target("/status"), away);
  EXPECT_EQ(f.client->get_status(kCharacterId, f.capability).error(), Error::InputsLocked);
}

TEST(HttpCharacterApiClient, A307KeepsThePostAndItsBody) {
  TOVARINDLE_NEEDS_TEST_CA();
  ClientFixture f;
  f.seed("awaitingSelection");
  f.service.update(kCharacterId, [](FakeDraft& d) { d.candidates = {{std::string(kCandidateA), "A", "", false}}; });
  f.service.script(f.target("/selection"), ScriptedReply::redirect(307, "/v1/characters/" + std::string(kCharacterId) + "/selection-2"));
  f.service.script(f.target("/selection-2"),
                   ScriptedReply::json(200, R"({"characterId":")" + std::string(kCharacterId) +
                                                R"(","selectedCandidateId":")" + std::string(kCandidateA) + R"("})"));
  ASSERT_TRUE(f.client->select_candidate(kCharacterId, f.capability, kCandidateA));
  auto requests = f.service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, f.target("/selection-2"));
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
}

TEST(HttpCharacterApiClient, ReadsReplyBodiesUnderTheLimitOfItsContentLengthAndItsBytes) {
  TOVARINDLE_NEEDS_TEST_CA();
  ClientFixture probe;
  probe.seed();
  const std::string status = probe.service.status_json(*probe.service.draft(kCharacterId));
  const auto padded = [&](std::size_t size) { return status + std::string(size - status.size(), ' '); };
  const auto length = [&](std::string value, std::string body) {
    ScriptedReply r;
    r.body = std::move(body);
    return std::move(r).with_header("Content-Length", std::move(value)).as_given();
  };
  const auto chunked = [](std::string body) { return ScriptedReply::json(200, std::move(body)).chunked(); };
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::optional<Error> expected;
  };
  const std::vector<Case> cases{
      {"exactly 65,536 bytes", ScriptedReply::json(200, padded(65'536)), std::nullopt},
      {"65,536 bytes chunked", chunked(padded(65'536)), std::nullopt},
      {"65,537 bytes chunked, no Content-Length", chunked(padded(65'537)), Error::InvalidResponse},
      {"65,537 bytes", ScriptedReply::json(200, padded(65'537)), Error::InvalidResponse},
      {"Content-Length +N", length("+" + std::to_string(status.size()), status), std::nullopt},
      {"Content-Length with a trailing blank", length(std::to_string(status.size()) + " ", status),
       Error::InvalidResponse},
      {"Content-Length -12", length("-12", status), Error::InvalidResponse},
      {"Content-Length ++12", length("++12", status), Error::InvalidResponse},
      {"Content-Length +", length("+", status), Error::InvalidResponse},
      {"Content-Length of 20 digits", length("99999999999999999999", status), Error::InvalidResponse},
      {"Content-Length 0 and no record", length("0", ""), Error::InvalidResponse},
      {"a body that breaks off", ScriptedReply::json(200, status).breaking_after(10), Error::Network},
      {"a chunked body that breaks off", chunked(padded(40'000)).breaking_after(20'000), Error::Network},
  };
  for (const auto& c : cases) {
    ClientFixture f;
    f.seed();
    f.service.script(f.target("/status"), c.reply);
    auto result = f.client->get_status(kCharacterId, f.capability);
    EXPECT_EQ(error_of(result), c.expected) << c.name;
    EXPECT_EQ(f.service.request_count(), 1u) << c.name;
  }
}

TEST(HttpCharacterApiClient, TransportFailuresAreNetworkAndNothingReachesAnUntrustedPeer) {
  TOVARINDLE_NEEDS_TEST_CA();
  for (auto certificate : {ServerCertificate::Untrusted, ServerCertificate::WrongHost}) {
    ClientFixture f(certificate);
    f.seed();
    EXPECT_EQ(f.client->get_status(kCharacterId, f.capability).error(), Error::Network);
    EXPECT_EQ(f.client->request_reroll(kCharacterId, f.capability).error(), Error::Network);
    EXPECT_EQ(f.service.request_count(), 0u);
    EXPECT_EQ(f.sleeps->values(), (std::vector<long>{114, 235})) << "the status GET tried three times";
  }

  // A stall past the total time-out.
  ClientFixture f(ServerCertificate::Trusted, std::chrono::milliseconds(300));
  f.seed();
  ScriptedReply stalled = ScriptedReply::json(200, "{}");
  stalled.stall = std::chrono::seconds(3);
  f.service.script(f.target("/reroll"), stalled);
  EXPECT_EQ(f.client->request_reroll(kCharacterId, f.capability).error(), Error::Network);
  EXPECT_EQ(f.service.request_count(), 1u);

  // Nobody listening.
  auto options = loopback_options(f.sleeps);
  auto closed = HttpCharacterApiClient::create("https://127.0.0.1:1", options);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)->delete_reference(kCharacterId, f.capability).error(), Error::Network);
}

TEST(HttpCharacterApiClient, ReusesItsConnections) {
  TOVARINDLE_NEEDS_TEST_CA();
  ClientFixture f;
  f.seed();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.client->get_status(kCharacterId, f.capability));
  EXPECT_TRUE(f.client->update_inputs(kCharacterId, f.capability, {}));
  EXPECT_EQ(f.service.request_count(), 6u);
  EXPECT_EQ(f.service.server().connection_count(), 1u);
}

TEST(HttpCharacterApiClient, ServesSeveralThreadsAtOnce) {
  TOVARINDLE_NEEDS_TEST_CA();
  ClientFixture f;
  f.seed("awaitingSelection");
  f.service.update(kCharacterId, [](FakeDraft& d) {
    d.candidates = {{std::string(kCandidateA), "A", FakeCharacterService::candidate_png(1), false},
                    {std::string(kCandidateB), "B", FakeCharacterService::candidate_png(2), false}};
  });
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto status = f.client->get_status(kCharacterId, f.capability);
        if (status && !status->candidates[0].image_url.empty() && !status->candidates[1].image_url.empty()) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
  EXPECT_EQ(f.client->image_cache().keys().size(), 2u);
}

TEST(HttpCharacterApiClient, ChecksEveryAcceptedReply) {
  TOVARINDLE_NEEDS_TEST_CA();
  const std::string id(kCharacterId);
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    std::function<ApiResult<void>(ClientFixture&)> call;
    bool accepted;
  };
  const auto inputs = [](ClientFixture& f) { return f.client->update_inputs(kCharacterId, f.capability, {}); };
  const auto upload = [](ClientFixture& f) {
    const std::vector<std::uint8_t> png{1};
    return f.client->upload_reference(kCharacterId, f.capability, png);
  };
  const auto remove = [](ClientFixture& f) { return f.client->delete_reference(kCharacterId, f.capability); };
  const auto reroll = [](ClientFixture& f) { return f.client->request_reroll(kCharacterId, f.capability); };
  const auto select = [](ClientFixture& f) { return f.client->select_candidate(kCharacterId, f.capability, kCandidateA); };
  const auto authorize = [](ClientFixture& f) {
    return f.client->authorize_download(kCharacterId, f.capability, kInstallationId).map([](auto&&) {});
  };
  const auto import = [](ClientFixture& f) { return f.client->complete_import(kCharacterId, f.capability, kInstallationId); };
  const std::string cid = R"("characterId":")" + id + R"(")";
  const std::vector<Case> cases{
      {"inputs", "/inputs", "{" + cid + R"(,"inputRevision":1,"updatedAt":"2026-01-05T09:30:00+01:00"})", inputs, true},
      {"inputs, revision 0", "/inputs", "{" + cid + R"(,"inputRevision":0,"updatedAt":"2026-01-05T09:30:00Z"})", inputs, false},
      {"inputs, date only", "/inputs", "{" + cid + R"(,"inputRevision":1,"updatedAt":"2026-01-05"})", inputs, false},
      {"inputs, no offset", "/inputs", "{" + cid + R"(,"inputRevision":1,"updatedAt":"2026-01-05T09:30:00"})", inputs, false},
      {"inputs, 64-byte stamp", "/inputs",
       "{" + cid + R"(,"inputRevision":1,"updatedAt":"2026-01-05T09:30:00.)" + std::string(43, '1') + R"(Z"})", inputs, true},
      {"inputs, 65-byte stamp", "/inputs",
       "{" + cid + R"(,"inputRevision":1,"updatedAt":"2026-01-05T09:30:00.)" + std::string(44, '1') + R"(Z"})", inputs, false},
      {"upload", "/reference", "{" + cid + R"(,"inputRevision":2,"uploaded":true})", upload, true},
      {"upload not done", "/reference", "{" + cid + R"(,"inputRevision":2,"uploaded":false})", upload, false},
      {"delete, deleted false", "/reference", "{" + cid + R"(,"deleted":false,"inputRevision":3})", remove, true},
      {"delete, revision 0", "/reference", "{" + cid + R"(,"deleted":true,"inputRevision":0})", remove, false},
      {"reroll", "/reroll", "{" + cid + R"(,"rerollRequested":true})", reroll, true},
      {"reroll refused", "/reroll", "{" + cid + R"(,"rerollRequested":false})", reroll, false},
      {"reroll of another draft", "/reroll", R"({"characterId":"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d","rerollRequested":true})",
       reroll, false},
      {"selection of another candidate", "/selection", "{" + cid + R"(,"selectedCandidateId":")" + std::string(kCandidateB) + R"("})",
       select, false},
      {"authorization in the past", "/download-authorization",
       "{" + cid + R"(,"downloadToken":"t","expiresAt":"2001-01-01T00:00:00Z"})", authorize, true},
      {"authorization of 4097-byte token", "/download-authorization",
       "{" + cid + R"(,"downloadToken":")" + std::string(4097, 't') + R"(","expiresAt":"2030-01-01T00:00:00Z"})", authorize,
       false},
      {"import", "/import-complete", R"({"imported":true})", import, true},
      {"import not done", "/import-complete", R"({"imported":false})", import, false},
      {"not a record", "/import-complete", R"({"imported":true,"extra":1})", import, false},
  };
  for (const auto& c : cases) {
    ClientFixture f;
    f.seed();
    f.service.script(f.target(c.target), ScriptedReply::json(200, c.body));
    auto result = c.call(f);
    EXPECT_EQ(result.has_value(), c.accepted) << c.name;
    if (!result) {
      EXPECT_EQ(result.error(), Error::InvalidResponse) << c.name;
    }
  }
}

TEST(HttpCharacterApiClient, ReturnsTheCheckedStatusAndTheDownloadAuthorization) {
  TOVARINDLE_NEEDS_TEST_CA();
  ClientFixture f;
  f.seed("draft");
  f.service.update(kCharacterId, [](FakeDraft& d) {
    d.input_error = std::string(character::model::kProviderRejectedInputMessage);
    d.reroll_available = false;
  });
  auto status = f.client->get_status(kCharacterId, f.capability);
  ASSERT_TRUE(status);
  EXPECT_EQ(character::model::to_json(*status),
            R"({"characterId":")" + std::string(kCharacterId) +
                R"(","status":"draft","message":"Character draft created.","inputError":")" +
                std::string(character::model::kProviderRejectedInputMessage) +
                R"(","candidates":[],"rerollAvailable":false,"selectedCandidateId":null,"ready":false,"updatedAt":"2026-01-05T09:30:00Z"})");

  f.service.update(kCharacterId, [](FakeDraft& d) { d.status = "ready"; });
  auto authorization = f.client->authorize_download(kCharacterId, f.capability, kInstallationId);
  ASSERT_TRUE(authorization);
  EXPECT_EQ(authorization->character_id, kCharacterId);
  EXPECT_EQ(authorization->download_token.view(), f.service.draft(kCharacterId)->download_token);
  EXPECT_TRUE(support::parse_rfc3339(authorization->expires_at));
}

TEST(HttpCharacterApiClientCreate, AcceptsOnlyAnHttpsOrigin) {
  struct Case {
    std::string url;
    std::optional<Error> expected;
  };
  const std::vector<Case> cases{
      {"https://characters.example.com", std::nullopt},
      {"https://characters.example.com/", std::nullopt},
      {"https://characters.example.com:8443", std::nullopt},
      {"http://characters.example.com", Error::InvalidResponse},
      {"ftp://characters.example.com", Error::InvalidResponse},
      {"https://characters.example.com/v1", Error::InvalidResponse},
      {"https://characters.example.com/v1/", Error::InvalidResponse},
      {"https://characters.example.com/?", Error::InvalidResponse},
      {"https://characters.example.com?", Error::InvalidResponse},
      {"https://characters.example.com/#", Error::InvalidResponse},
      {"https://characters.example.com?a=1", Error::InvalidResponse},
      {"https://characters.example.com#top", Error::InvalidResponse},
      {"https://user@characters.example.com", Error::InvalidResponse},
      {"https://user:secret@characters.example.com", Error::InvalidResponse},
      {"https://:secret@characters.example.com", Error::InvalidResponse},
      {"https://", Error::InvalidResponse},
      {"characters.example.com", Error::InvalidResponse},
      {"", Error::InvalidResponse},
  };
  for (const auto& c : cases) {
    auto client = HttpCharacterApiClient::create(c.url);
    EXPECT_EQ(error_of(client), c.expected) << c.url;
  }
  auto bare = HttpCharacterApiClient::create("https://characters.example.com");
  auto slash = HttpCharacterApiClient::create("https://characters.example.com/");
  ASSERT_TRUE(bare && slash);
  EXPECT_EQ((*bare)->base_url().href(), "https://characters.example.com/");
  EXPECT_EQ((*bare)->base_url(), (*slash)->base_url());
}

}  // namespace
}  // namespace tovarindle::character_service::testing
