#pragma once

// The client of the remote character service over HTTPS. Every non-GET is
// sent exactly once; the status (with its candidate images) and the package
// are fetched with up to three attempts. Reply bodies are read under fixed
// limits into wiping memory; tokens and Authorization values live in
// guarded memory. Nothing of a reply is logged, shown or kept but the
// checked result and the candidate image cache.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "character_service/api_client.hpp"
#include "character_service/candidate_images.hpp"
#include "character_service/transport.hpp"
#include "character_service/wire.hpp"
#include "support/time.hpp"
#include "support/url.hpp"

namespace tovarindle::character_service {

inline constexpr std::string_view kPackageContentType = "application/vnd.tovarindle.character+zip";
inline constexpr std::uint64_t kMaxPackageBytes = 16'777'216;

struct HttpCharacterApiClientOptions {
  std::chrono::milliseconds json_timeout{30'000};
  std::chrono::milliseconds download_timeout{120'000};
  // The pause between attempts.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The wall clock whose sub-second part spreads the pauses.
  std::function<support::Instant()> wall_clock;
  // A number below `bound`, for the package file's name.
  std::function<std::uint32_t(std::uint32_t bound)> random_below;
#if TOVARINDLE_TEST_AUTOMATION
  // Test builds only: the CA to trust instead of the system's.
  std::string ca_file;
#endif
};

class HttpCharacterApiClient final : public CharacterApiClient {
 public:
  // `base_url`: an https origin without user, password, query or fragment,
  // whose path is empty or "/". InvalidResponse for any other text, Network
  // when an HTTP client cannot be built.
  static ApiResult<std::shared_ptr<HttpCharacterApiClient>> create(std::string_view base_url,
                                                                   HttpCharacterApiClientOptions options = {});

  ApiResult<void> update_inputs(std::string_view character_id, const support::SecretBuffer& capability,
                                const InputUpdateRequest& request) override;
  ApiResult<void> upload_reference(std::string_view character_id, const support::SecretBuffer& capability,
                                   std::span<const std::uint8_t> png) override;
  ApiResult<void> delete_reference(std::string_view character_id, const support::SecretBuffer& capability) override;
  ApiResult<character::model::CharacterStatus> get_status(std::string_view character_id,
                                                          const support::SecretBuffer& capability) override;
  ApiResult<void> request_reroll(std::string_view character_id, const support::SecretBuffer& capability) override;
  ApiResult<void> select_candidate(std::string_view character_id, const support::SecretBuffer& capability,
                                   std::string_view candidate_id) override;
  ApiResult<DownloadAuthorization> authorize_download(std::string_view character_id,
                                                      const support::SecretBuffer& capability,
                                                      std::string_view installation_id) override;
  ApiResult<void> complete_import(std::string_view character_id, const support::SecretBuffer& capability,
                                  std::string_view installation_id) override;
  ApiResult<DownloadedPackage> download_package(const DownloadAuthorization& authorization,
                                                const std::filesystem::path& destination) override;

  // The base URL as kept (path "/").
  const support::Url& base_url() const { return base_; }
  const CandidateImageCache& image_cache() const { return cache_; }

 private:
  HttpCharacterApiClient(support::Url base, HttpCharacterApiClientOptions options,
                         std::unique_ptr<HttpsClient> json_client, std::unique_ptr<HttpsClient> download_client);

  // Up to three attempts of a GET; `retry_broken_body` also retries a body
  // that breaks off (the package download).
  ApiResult<void> retrying_get(HttpsClient& client, const support::Url& url, const AuthorizationHeader& authorization,
                               SuccessReader& reader, bool retry_broken_body);
  ApiResult<std::vector<std::string>> hydrate_candidates(std::string_view character_id,
                                                         const std::vector<CandidateWire>& candidates, bool hydrating,
                                                         const AuthorizationHeader& authorization);
  ApiResult<std::string> candidate_data_url(std::string_view character_id, std::string_view candidate_id,
                                            std::string_view image_url, const AuthorizationHeader& authorization);
  ApiResult<support::Url> join(std::string_view path) const;

  support::Url base_;
  HttpCharacterApiClientOptions options_;
  std::unique_ptr<HttpsClient> json_client_;
  std::unique_ptr<HttpsClient> download_client_;
  CandidateImageCache cache_;
};

}  // namespace tovarindle::character_service
