/*
 * Checks that the ca_file option exists exactly when the test automation flag is 1, and that a
 * client created without one gets Network from the fake service.
 */
#include <gtest/gtest.h>

#include "character_service/client_fixture.hpp"

namespace tovarindle::character_service::testing {
namespace {

// The member is looked up on a template parameter, so a missing ca_file makes the concept false
// instead of stopping the build.
template <class Options>
concept NamesACaFile = requires(Options o) { o.ca_file; };

TEST(ClientTrust, AnotherCaCanBeGivenOnlyInATestAutomationBuild) {
  EXPECT_EQ(NamesACaFile<HttpCharacterApiClientOptions>, TOVARINDLE_TEST_AUTOMATION == 1);
  EXPECT_EQ(NamesACaFile<TransportOptions>, TOVARINDLE_TEST_AUTOMATION == 1);
}

TEST(ClientTrust, TheDefaultClientTrustsOnlyTheSystemsAuthorities) {
  FakeCharacterService service;
  FakeDraft draft;
  draft.character_id = std::string(kCharacterId);
  draft.capability_token = std::string(kCapability);
  service.seed(draft);
  HttpCharacterApiClientOptions options;
  options.sleep = [](std::chrono::milliseconds) {};
  auto client = HttpCharacterApiClient::create(service.base_url(), options);
  ASSERT_TRUE(client);
  const support::SecretBuffer capability(kCapability);
  EXPECT_EQ((*client)->get_status(kCharacterId, capability).error(), CharacterApiError::Network);
  EXPECT_EQ((*client)->request_reroll(kCharacterId, capability).error(), CharacterApiError::Network);
  // A count of zero shows that both calls failed before a request, with its capability, reached
  // the service.
  EXPECT_EQ(service.request_count(), 0u);
}

}  // namespace
}  // namespace tovarindle::character_service::testing
