#pragma once

#include <chrono>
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

// Replaces the executable with `bytes` atomically (a sibling file
// ".<name>.update-XXXXXX", locked while it is staged, renamed over it).
// When `abandoned` answers true before the rename, nothing is replaced.
Status install_executable(const std::filesystem::path& target, std::string_view bytes,
                          const std::function<bool()>& abandoned = {});

// Whether a file can be created and renamed beside the executable. The error
// says why not and how to update instead.
Status check_can_stage(const std::filesystem::path& executable);

// Removes the staged files beside the executable that an interrupted install
// left: ours (same owner) and held by no stager.
void remove_stale_staged_files(const std::filesystem::path& executable);

// What one fetch may take: its size, its whole time, and the slowest rate it
// may keep up.
struct FetchLimits {
  std::size_t max_bytes = 0;
  std::optional<std::chrono::milliseconds> total;  // none: the client's
  std::optional<HttpsLowSpeed> low_speed;

  // A size cap alone; the time rules are the client's.
  static FetchLimits at_most(std::size_t bytes) {
    FetchLimits limits;
    limits.max_bytes = bytes;
    return limits;
  }
};
// The feed: 1 MiB within 30 s.
FetchLimits feed_fetch_limits();
// A release: 256 MiB within 30 minutes, never under 1 KiB/s for 30 s.
FetchLimits release_fetch_limits();

// GET over HTTPS only (redirects too), certificates verified, within the limits.
using Fetch = std::function<Result<std::string>(const std::string& url, const FetchLimits& limits)>;
Result<std::string> https_fetch(const std::string& url, const FetchLimits& limits);
// The same on a given client.
Result<std::string> https_fetch_with(HttpsClient& client, const std::string& url, const FetchLimits& limits);
// The release fetch's rules: at most five redirects, all HTTPS; 15 s to connect.
HttpsClientOptions release_fetch_options();

// The fetch a configuration asks for: https_fetch, or in a test build whose
// configuration names a CA file, the same rules trusting only that CA.
Fetch release_fetch(const UpdaterConfig& config);

// Checks the configured feed and installs a verified release over `executable`;
// without a fetch, release_fetch(config).
std::unique_ptr<Updater> create_release_updater(const UpdaterConfig& config, std::string current_version,
                                                std::filesystem::path executable, Fetch fetch = {});

}  // namespace tovarindle::shell::services
