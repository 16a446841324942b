#pragma once

// The port through which the character service reaches the remote character
// service, and the records it exchanges. HttpCharacterApiClient
// (http_api_client.hpp) is its one implementation; tests fake it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "character/model.hpp"
#include "character_service/api_error.hpp"
#include "support/secret.hpp"

namespace tovarindle::character_service {

// The body of update_inputs: {"prompt"?, "expectsReference", "rightsConfirmed"}.
struct InputUpdateRequest {
  std::optional<std::string> prompt;  // trimmed; sent only when present
  bool expects_reference = false;     // a reference image is uploaded with these inputs
  bool rights_confirmed = true;
  friend bool operator==(const InputUpdateRequest&, const InputUpdateRequest&) = default;
};

// What authorize_download returns: a short-lived bearer token for the package.
struct DownloadAuthorization {
  std::string character_id;            // equal to the id asked for
  support::SecretBuffer download_token;  // 1 to 4096 bytes
  std::string expires_at;              // RFC 3339 as sent, at most 64 bytes; not compared with the clock
};

// A downloaded package: a "network-XXXXXX" file of its folder, complete and
// flushed, open for reading and writing by its owner only. Dropping it
// closes the file and deletes it.
class DownloadedPackage {
 public:
  DownloadedPackage(int directory_fd, std::string name, int fd, std::filesystem::path path) noexcept;
  DownloadedPackage(DownloadedPackage&& other) noexcept;
  DownloadedPackage& operator=(DownloadedPackage&& other) noexcept;
  DownloadedPackage(const DownloadedPackage&) = delete;
  DownloadedPackage& operator=(const DownloadedPackage&) = delete;
  ~DownloadedPackage();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  void release() noexcept;

  int directory_fd_ = -1;
  std::string name_;
  int fd_ = -1;
  std::filesystem::path path_;
};

// Every operation blocks until it is done: callers run them on the runtime's
// pool. The client is shared and may be used from several threads at once.
// Ids are checked (UUID text, any accepted spelling) before anything is sent
// and used as given; tokens are the draft's capability token.
class CharacterApiClient {
 public:
  virtual ~CharacterApiClient() = default;

  virtual ApiResult<void> update_inputs(std::string_view character_id, const support::SecretBuffer& capability,
                                        const InputUpdateRequest& request) = 0;
  // The reference image's bytes (PNG), sent as given.
  virtual ApiResult<void> upload_reference(std::string_view character_id, const support::SecretBuffer& capability,
                                           std::span<const std::uint8_t> png) = 0;
  virtual ApiResult<void> delete_reference(std::string_view character_id,
                                           const support::SecretBuffer& capability) = 0;
  virtual ApiResult<character::model::CharacterStatus> get_status(std::string_view character_id,
                                                                  const support::SecretBuffer& capability) = 0;
  virtual ApiResult<void> request_reroll(std::string_view character_id, const support::SecretBuffer& capability) = 0;
  virtual ApiResult<void> select_candidate(std::string_view character_id, const support::SecretBuffer& capability,
                                           std::string_view candidate_id) = 0;
  virtual ApiResult<DownloadAuthorization> authorize_download(std::string_view character_id,
                                                              const support::SecretBuffer& capability,
                                                              std::string_view installation_id) = 0;
  virtual ApiResult<void> complete_import(std::string_view character_id, const support::SecretBuffer& capability,
                                          std::string_view installation_id) = 0;
  // Into `destination` (created with its parents when missing).
  virtual ApiResult<DownloadedPackage> download_package(const DownloadAuthorization& authorization,
                                                        const std::filesystem::path& destination) = 0;
};

}  // namespace tovarindle::character_service
