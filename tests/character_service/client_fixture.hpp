#pragma once

// An HttpCharacterApiClient talking TLS to a loopback character service:
// the client trusts the test CA, its pauses are recorded instead of slept,
// and its wall clock reads a whole second (so the jitter is that of 0 ns).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "character_service/http_api_client.hpp"
#include "loopback/fake_character_service.hpp"
#include "loopback/test_pki.hpp"
#include "testkit/temp_dir.hpp"

// The loopback service's CA can be trusted only by a test-automation build.
#if TOVARINDLE_TEST_AUTOMATION
#define TOVARINDLE_NEEDS_TEST_CA() \
  do {                             \
  } while (false)
#else
#define TOVARINDLE_NEEDS_TEST_CA() GTEST_SKIP() << "needs a test-automation build (the test CA)"
#endif

namespace tovarindle::character_service::testing {

using loopback::FakeCandidate;
using loopback::FakeCharacterService;
using loopback::FakeDraft;
using loopback::RecordedRequest;
using loopback::ScriptedReply;
using loopback::ServerCertificate;

inline constexpr std::string_view kCharacterId = "5b0c2a8e-3f47-4c1d-9e26-7a8b9c0d1e2f";
inline constexpr std::string_view kCandidateA = "0f1e2d3c-4b5a-4968-8776-655443322110";
inline constexpr std::string_view kCandidateB = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
inline constexpr std::string_view kInstallationId = "c0ffee00-1234-4abc-8def-0123456789ab";
inline constexpr std::string_view kCapability = "cap-token-1";

// Pauses the client asked for, in order.
class SleepLog {
 public:
  void add(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d.count());
  }
  std::vector<long> values() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<long> sleeps_;
};

// The error of a result, none for a success (readable in EXPECT_EQ).
template <class T>
std::optional<CharacterApiError> error_of(const ApiResult<T>& result) {
  return result ? std::nullopt : std::optional(result.error());
}

inline HttpCharacterApiClientOptions loopback_options(std::shared_ptr<SleepLog> sleeps) {
  HttpCharacterApiClientOptions options;
  options.sleep = [sleeps](std::chrono::milliseconds d) { sleeps->add(d); };
  options.wall_clock = [] { return support::Instant(std::chrono::seconds(1'767'225'600)); };
#if TOVARINDLE_TEST_AUTOMATION
  options.ca_file = loopback::TestPki::shared().ca_file().string();
#endif
  return options;
}

struct ClientFixture {
  explicit ClientFixture(ServerCertificate certificate = ServerCertificate::Trusted,
                         std::chrono::milliseconds json_timeout = std::chrono::seconds(30))
      : service(certificate) {
    auto options = loopback_options(sleeps);
    options.json_timeout = json_timeout;
    auto created = HttpCharacterApiClient::create(service.base_url(), options);
    EXPECT_TRUE(created);
    if (created) client = *created;
  }

  // A draft with its capability token; `status` "awaitingSelection" also
  // gives it candidate A.
  FakeDraft& seed(std::string status = "draft", std::string id = std::string(kCharacterId)) {
    FakeDraft d;
    d.character_id = std::move(id);
    d.capability_token = std::string(kCapability);
    d.status = std::move(status);
    service.seed(d);
    seeded = d;
    return seeded;
  }

  std::string target(std::string_view rest, std::string_view id = kCharacterId) const {
    return "/v1/characters/" + std::string(id) + std::string(rest);
  }

  support::SecretBuffer capability{kCapability};
  std::shared_ptr<SleepLog> sleeps = std::make_shared<SleepLog>();
  FakeCharacterService service;
  std::shared_ptr<HttpCharacterApiClient> client;
  FakeDraft seeded;
};

// A ready draft with a package to download into a temporary staging folder.
struct DownloadFixture : ClientFixture {
  testkit::TempDir dir;
  std::filesystem::path staging = dir.path() / "characters" / ".import-staging";
  std::string package = std::string("PK\x03\x04", 4) + std::string(100'000, 'p');
  DownloadAuthorization authorization{std::string(kCharacterId), support::SecretBuffer("dl-token"), "2030-01-01T00:00:00Z"};

  DownloadFixture() {
    seed("ready");
    service.update(kCharacterId, [&](FakeDraft& d) {
      d.package = std::make_shared<const std::string>(package);
      d.download_token = "dl-token";
    });
  }

  static ScriptedReply package_reply(std::string body) {
    ScriptedReply r;
    r.headers = {{"Content-Type", "application/vnd.tovarindle.character+zip"}};
    r.body = std::move(body);
    return r;
  }
};

}  // namespace tovarindle::character_service::testing
