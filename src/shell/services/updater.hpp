#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/api/context.hpp"
#include "shell/api/services.hpp"
#include "shell/services/https_client.hpp"

namespace tovarindle::shell::services {

// One release as the feed describes it for our target.
struct FeedRelease {
  ReleaseInfo info;
  std::string url;        // HTTPS address of the new executable
  std::string signature;  // minisign signature file of it (base64 text)
};

// Reads the release feed {"version", "notes", "pub_date", "platforms": {target: {"url",
// "signature"}}}: the release when it is newer than `current`, else nothing.
Result<std::optional<FeedRelease>> parse_release_feed(std::string_view json, std::string_view target,
                                                      std::string_view current);

// "2026-01-02T03:04:05.5+01:00" -> "2026-01-02 3:04:05.5 +01:00:00"; nothing when unreadable.
std::optional<std::string> release_date_text(std::string_view rfc3339);

// Replaces the executable with `bytes` atomically (a sibling file renamed over it).
Status install_executable(const std::filesystem::path& target, std::string_view bytes);

// GET over HTTPS only (redirects too), certificates verified, at most max_bytes.
using Fetch = std::function<Result<std::string>(const std::string& url, std::size_t max_bytes)>;
Result<std::string> https_fetch(const std::string& url, std::size_t max_bytes);
// The same on a given client.
Result<std::string> https_fetch_with(HttpsClient& client, const std::string& url, std::size_t max_bytes);
// The release fetch's rules: at most five redirects, all HTTPS; 15 s to
// connect; no minute without a byte.
HttpsClientOptions release_fetch_options();

// Checks the configured feed and installs a verified release over `executable`.
std::unique_ptr<Updater> create_release_updater(const UpdaterConfig& config, std::string current_version,
                                                std::filesystem::path executable, Fetch fetch = &https_fetch);

}  // namespace tovarindle::shell::services
