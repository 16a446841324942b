/*
 * Finds a newer release through an update feed and replaces the program's own executable with it.
 * A check walks the configured endpoints, parses the first reply that arrives and, if its version
 * is newer, returns an install object that holds copies of all it needs. That object checks the
 * key, probes the folder, downloads, verifies the signature and only then stages a file beside the
 * executable and renames it over the target. Staging, probing and cleaning up share one file name
 * prefix and an flock protocol, so a cleaner can tell a live staged file from an abandoned one.
 * Network access goes through a Fetch callable, which the caller may supply.
 */
#include "shell/services/updater.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shell/services/minisign.hpp"
#include "support/json.hpp"
#include "support/report.hpp"
#include "support/runtime.hpp"
#include "support/semver.hpp"
#include "support/time.hpp"

namespace tovarindle::shell::services {
namespace {

// 1 MiB for a feed, 256 MiB for a release. Replies are collected whole in memory, so these caps
// bound how much of one is kept.
constexpr std::size_t kMaxFeedBytes = 1u << 20;
constexpr std::size_t kMaxReleaseBytes = 256u << 20;
// Three levels are the feed's own; the rest leaves room for additions it skips.
constexpr std::size_t kMaxFeedDepth = 64;

// A missing key and a value of another type look the same to the caller: "notes": null or "notes":
// 5 gives nullopt, just like no notes at all.
std::optional<std::string> optional_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// What a user reads in Settings: one plain sentence. The detail, with its
// addresses and the transfer library's words, goes to standard error.
tl::unexpected<std::string> fail_plainly(std::string sentence, const std::string& detail) {
  support::report("updater: ", detail);
  return fail(std::move(sentence));
}

// ".<name>.update-" beside the executable: where its replacement is staged.
std::string staged_name(const std::filesystem::path& executable) {
  // The file has to lie in the executable's own folder, because rename() cannot cross file
  // systems. For /opt/app/tool this gives /opt/app/.tool.update-, to which callers add the XXXXXX
  // that mkstemp fills in. remove_stale_staged_files builds the same prefix by itself, so change
  // both together.
  return (executable.parent_path() / ("." + executable.filename().string() + ".update-")).string();
}

// One release offered by the feed, ready to install. It keeps its own copies of the key, path and
// fetcher, so it does not depend on the updater that made it.
class FeedInstall final : public InstallableRelease {
 public:
  FeedInstall(FeedRelease release, std::string pubkey, std::filesystem::path executable, Fetch fetch)
      : release_(std::move(release)), pubkey_(std::move(pubkey)), executable_(std::move(executable)), fetch_(std::move(fetch)) {}
  const ReleaseInfo& info() const override { return release_.info; }

  Status download_and_install() override {
    // The key is parsed before any network or disk work, so an unusable one fails at once.
    auto key = parse_minisign_key(pubkey_);
    if (!key) return fail("update verification key is unusable: " + key.error());
    // Nothing is downloaded that could never be installed.
    if (auto st = check_can_stage(executable_); !st) return st;
    // The whole release stays in memory until it is verified; the signature covers exactly the
    // bytes that are later written.
    auto bytes = fetch_(release_.url, release_fetch_limits());
    if (!bytes) {
      return fail_plainly("Tovarindle could not download the update.", "failed to download the update: " + bytes.error());
    }
    // Nothing is written before the signature holds.
    auto verified = verify_minisign(*key, release_.signature, *bytes);
    if (!verified) return fail("the update's signature is invalid: " + verified.error());
    // The literal is split because E is a hex digit: "\x7fELF" would be read as one longer escape.
    // The size test covers replies under four bytes.
    if (bytes->size() < 4 || bytes->compare(0, 4, "\x7f" "ELF") != 0) return fail("the update is not an executable");
    // This runs before our own staged file exists; one that another process is writing is locked
    // and therefore skipped.
    remove_stale_staged_files(executable_);
    // A quit while the release is written leaves the old program in place.
    return install_executable(executable_, *bytes, &support::current_job_cancelled);
  }

 private:
  FeedRelease release_;
  std::string pubkey_;
  std::filesystem::path executable_;
  Fetch fetch_;
};

// Endpoints serve as fallbacks for transport failures only: the first one that answers decides the
// result, even when its feed cannot be read.
class FeedUpdater final : public Updater {
 public:
  FeedUpdater(UpdaterConfig config, std::string current, std::filesystem::path executable, Fetch fetch)
      : config_(std::move(config)), current_(std::move(current)), executable_(std::move(executable)), fetch_(std::move(fetch)) {}

  Result<std::shared_ptr<InstallableRelease>> check() override {
    if (config_.endpoints.empty()) return fail("no update feed is configured");
    std::string last_error;
    for (const auto& endpoint : config_.endpoints) {
      auto body = fetch_(endpoint, feed_fetch_limits());
      if (!body) {
        // Just the last endpoint's failure is kept for the report; earlier ones are overwritten.
        last_error = body.error();
        continue;
      }
      auto release = parse_release_feed(*body, config_.target, current_);
      if (!release) {
        return fail_plainly("Tovarindle could not read the answer of the update server.",
                            "invalid update feed from " + endpoint + ": " + release.error());
      }
      // A null pointer is a success here and means there is nothing newer; callers must test it
      // before use.
      if (!*release) return std::shared_ptr<InstallableRelease>();
      // A folder that cannot be written does not hide the release. The reason is only reported
      // here, and download_and_install probes again and returns it as an error.
      if (auto st = check_can_stage(executable_); !st)
        support::report("updater: Tovarindle " + (*release)->info.version + " is available, but ", st.error());
      return std::shared_ptr<InstallableRelease>(
          std::make_shared<FeedInstall>(std::move(**release), config_.pubkey, executable_, fetch_));
    }
    return fail_plainly("Tovarindle could not reach the update server.", "failed to fetch the update feed: " + last_error);
  }

 private:
  UpdaterConfig config_;
  std::string current_;
  std::filesystem::path executable_;
  Fetch fetch_;
};

constexpr std::size_t kMaxReleaseRedirects = 5;

// The body of a 200 reply, up to a cap; any other reply is not read.
class CappedBody final : public HttpsReplySink {
 public:
  explicit CappedBody(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  // Returning false for any status but 200 declines the body, while status_ keeps the code for the
  // error text.
  bool on_head(const HttpsResponseHead& head) override {
    status_ = head.status;
    return status_ == 200;
  }
  bool on_body(std::span<const std::uint8_t> chunk) override {
    // body_ never grows past max_bytes_, so the subtraction cannot wrap, while adding the two
    // sizes might. With a cap of 10 and 8 bytes held, a chunk of 2 still fits and one of 3 is
    // refused whole.
    too_large_ = chunk.size() > max_bytes_ - body_.size();
    if (!too_large_) body_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return !too_large_;
  }
  long status() const { return status_; }
  bool too_large() const { return too_large_; }
  // Moves the text out, so call it once, after the transfer has ended.
  std::string take() { return std::move(body_); }

 private:
  std::size_t max_bytes_;
  std::string body_;
  long status_ = 0;
  bool too_large_ = false;
};

}  // namespace

std::optional<std::string> release_date_text(std::string_view rfc3339) {
  // RFC 3339 lets a blank stand for the "T" between date and time.
  std::string text(rfc3339);
  // The date takes indexes 0 to 9, so the separator is at index 10.
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  auto f = support::parse_rfc3339_fields(text);
  if (!f) return std::nullopt;
  // The fraction to the nanosecond, trailing zeros dropped, at least one digit.
  char fraction[16];
  // Padding to nine digits keeps the place value: 50000000 ns prints as "050000000" and is trimmed
  // to "05", not "5".
  std::snprintf(fraction, sizeof fraction, "%09lld", static_cast<long long>(f->nanoseconds));
  std::size_t digits = 9;
  while (digits > 1 && fraction[digits - 1] == '0') --digits;
  fraction[digits] = '\0';
  const long offset = static_cast<long>(f->offset.count());
  // The sign is printed separately, so the divisions work on a positive number. An offset of
  // -19800 seconds gives 5, 30 and 0, printed as "-05:30:00".
  const long east = offset < 0 ? -offset : offset;
  char out[96];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u %d:%02d:%02d.%s %c%02ld:%02ld:%02ld", static_cast<int>(f->date.year()),
                static_cast<unsigned>(f->date.month()), static_cast<unsigned>(f->date.day()), f->hour, f->minute,
                f->second, fraction, offset < 0 ? '-' : '+', east / 3600, east / 60 % 60, east % 60);
  return std::string(out);
}

// Three outcomes: an error for an unusable feed, an empty optional when the feed is not newer than
// `current`, and a filled one for a release to offer.
Result<std::optional<FeedRelease>> parse_release_feed(std::string_view json, std::string_view target,
                                                      std::string_view current) {
  // Read with a bounded depth before any tree is built: an outside text may nest
  // deep enough to exhaust a thread's stack in a recursive reader.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (json.starts_with(kByteOrderMark)) json.remove_prefix(kByteOrderMark.size());
  auto read = support::json::parse(json, {.max_depth = kMaxFeedDepth});
  if (!read) {
    // This matches the parser's exact wording; if that text changes, deep nesting falls through to
    // the general message below.
    if (read.error().message == "recursion limit exceeded") return fail("the feed is nested too deeply");
    return fail("the feed is not a JSON object");
  }
  if (!read->is_object()) return fail("the feed is not a JSON object");
  // As before, a repeated key means its last value.
  const Json feed = read->to_nlohmann();
  auto version_text = optional_text(feed, "version");
  if (!version_text) return fail("the feed has no version");
  // v is a view into version_text, which must outlive it. One leading "v" is dropped, so "v1.2.3"
  // and "1.2.3" are equal.
  std::string_view v = *version_text;
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  auto version = support::SemVer::parse(v);
  if (!version) return fail("the feed's version " + support::excerpt(*version_text) + " is not a semantic version");
  auto now = support::SemVer::parse(current);
  if (!now) return fail("the running version " + std::string(current) + " is not a semantic version");
  // An equal or older version ends here, before the platforms are read, so such a feed need not
  // list this target.
  if (!(*version > *now)) return std::optional<FeedRelease>();

  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) return fail("the feed lists no platforms");
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object()) return fail("the feed has no release for " + std::string(target));
  auto url = optional_text(*entry, "url");
  auto signature = optional_text(*entry, "signature");
  // A plain prefix test, so the scheme must be in lower case. https_fetch_with applies the same
  // test again before connecting.
  if (!url || url->rfind("https://", 0) != 0) return fail("the release address must be an HTTPS address");
  if (!signature || signature->empty()) return fail("the release is not signed");

  FeedRelease release;
  release.info.version = version->to_string();
  release.info.body = optional_text(feed, "notes");
  // The date is for display only: one that cannot be read leaves the field empty and does not
  // reject the release.
  if (auto date = optional_text(feed, "pub_date")) release.info.date = release_date_text(*date);
  release.url = *url;
  release.signature = *signature;
  return std::optional<FeedRelease>(std::move(release));
}

// Replaces `target` in one step: until the rename succeeds the old program stays untouched, and
// each failure before it removes the staged file. An empty `abandoned` means the install cannot be
// called off.
Status install_executable(const std::filesystem::path& target, std::string_view bytes,
                          const std::function<bool()>& abandoned) {
  constexpr const char* kAbandoned = "the update was abandoned because the application is quitting";
  if (abandoned && abandoned()) return fail(kAbandoned);
  const auto dir = target.parent_path();
  std::string tmpl = staged_name(target) + "XXXXXX";
  // mkstemp writes the chosen name back into tmpl, so from here on tmpl is the real path.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail("failed to stage the update in " + dir.string() + ": " + std::strerror(errno));
  // Held until the file is renamed or removed: a cleaner leaves it alone meanwhile.
  ::flock(fd, LOCK_EX);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  bool ok = true;
  // write() may take only part of the data, so the loop advances by what was accepted. An
  // interrupted call is repeated; a return of 0 counts as failure, which keeps the loop from
  // spinning.
  while (ok && left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) {
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // mkstemp creates the file readable and writable by its owner only, hence the chmod. The sync
  // comes before the rename, so that after a crash the program's name does not point at data that
  // never reached the disk.
  ok = ok && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
  // Kept now because the callback and close() below may overwrite errno.
  const int saved = errno;
  // The last chance to give up: writing may have taken a while, and after the rename there is no
  // way back.
  if (abandoned && abandoned()) {
    ::unlink(tmpl.c_str());
    ::close(fd);
    return fail(kAbandoned);
  }
  // close() stands first so that it runs even when an earlier step failed.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmpl.c_str(), target.c_str()) != 0) {
    const std::string why = std::strerror(ok ? errno : saved);
    ::unlink(tmpl.c_str());
    return fail("failed to install the update over " + target.string() + ": " + why);
  }
  // Syncing the folder makes the rename itself durable. Its result is ignored, since the new
  // program is already in place.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Tries the real operations, creating and renaming a file in the folder, instead of judging
// permission bits. The probe is removed again either way.
Status check_can_stage(const std::filesystem::path& executable) {
  const auto dir = executable.parent_path();
  std::string probe = staged_name(executable) + "XXXXXX";
  int fd = ::mkstemp(probe.data());
  int why = errno;
  if (fd >= 0) {
    ::flock(fd, LOCK_EX);
    // The new name still begins with the staged prefix, so a probe left by a crash is found by the
    // cleaner.
    const std::string moved = probe + "-renamed";
    const bool renamed = ::rename(probe.c_str(), moved.c_str()) == 0;
    why = errno;
    ::unlink((renamed ? moved : probe).c_str());
    ::close(fd);
    if (renamed) return {};
  }
  // /usr/bin gets the package manager advice; /usr/local/bin and /opt/app get the general one.
  const std::string folder = dir.string();
  const std::string cause = "Tovarindle cannot replace its program in " + folder + " (" + std::strerror(why) + ")";
  // What lies in /usr (but /usr/local) is the package manager's.
  if (folder.starts_with("/usr/") && !folder.starts_with("/usr/local/"))
    return fail(cause + ". It was installed by the system's package manager: update it with the package manager.");
  return fail(cause + ". Install the new release yourself, or run Tovarindle from a folder you may write to.");
}

void remove_stale_staged_files(const std::filesystem::path& executable) {
  const std::string prefix = "." + executable.filename().string() + ".update-";
  std::error_code ec;
  // The error_code overloads make an unreadable folder end the loop quietly instead of throwing.
  for (std::filesystem::directory_iterator it(executable.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string path = it->path().string();
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a FIFO
    // that bears the prefix.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // `held` describes the opened file, `named` what the path leads to once the lock is won.
    // Unless device and inode agree, the name was moved or reused meanwhile, and unlinking it
    // would hit another file.
    struct stat held {}, named {};
    // A stager holds its file locked; one that no process holds was left behind.
    const bool stale = ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
                       ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 &&
                       named.st_ino == held.st_ino && named.st_dev == held.st_dev;
    if (stale && ::unlink(path.c_str()) == 0) support::report("updater: removed an unfinished update: ", path);
    ::close(fd);
  }
}

HttpsClientOptions release_fetch_options() {
  HttpsClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  // Each hop must stay on HTTPS, so a redirect cannot downgrade the transfer; the length of the
  // visited list ends long chains and loops.
  options.redirect = [](const support::Url& next, const std::vector<support::Url>& visited) {
    return next.scheme() == "https" && visited.size() <= kMaxReleaseRedirects;
  };
  return options;
}

// A feed is small, so the 30-second total is enough and no minimum speed is set.
FetchLimits feed_fetch_limits() { return {kMaxFeedBytes, std::chrono::seconds(30), std::nullopt}; }

// A real connection keeps far above the rate; a stalled one ends in half a minute.
FetchLimits release_fetch_limits() { return {kMaxReleaseBytes, std::chrono::minutes(30), HttpsLowSpeed{1024, 30}}; }

Result<std::string> https_fetch_with(HttpsClient& client, const std::string& url, const FetchLimits& limits) {
  const std::size_t max_bytes = limits.max_bytes;
  if (url.rfind("https://", 0) != 0) return fail("only HTTPS addresses are fetched: " + url);
  auto address = support::Url::parse(url);
  if (!address) return fail("not a valid address: " + url);
  HttpsRequest request;
  request.url = std::move(*address);
  // A GET fetched once per check or install: a repeat on a new connection
  // only saves it from a kept-alive connection that died meanwhile.
  request.resend_on_dead_connection = true;
  request.total_timeout = limits.total;
  request.low_speed = limits.low_speed;
  CappedBody body(max_bytes);
  const HttpsOutcome outcome = client.send(request, body);
  // The order matters: the sink itself stops a transfer that is too large or not a 200, so those
  // causes are named before the client's general error. head_delivered guards against reporting
  // status 0 when no reply came.
  if (body.too_large()) return fail(url + " answered more than " + std::to_string(max_bytes) + " bytes");
  if (outcome.head_delivered && body.status() != 200) return fail(url + " answered HTTP " + std::to_string(body.status()));
  if (outcome.kind != HttpsOutcome::Kind::Completed) return fail(outcome.error + " (" + url + ")");
  return body.take();
}

Result<std::string> https_fetch(const std::string& url, const FetchLimits& limits) {
  // Created on the first call and shared by later ones. A failed creation is kept too, so every
  // later call returns the same error.
  static const auto client = HttpsClient::create(release_fetch_options());
  if (!client) return fail(client.error());
  return https_fetch_with(**client, url, limits);
}

Fetch release_fetch([[maybe_unused]] const UpdaterConfig& config) {
#if TOVARINDLE_TEST_AUTOMATION
  if (!config.ca_file.empty()) {
    auto options = release_fetch_options();
    options.ca_file = config.ca_file;
    auto created = HttpsClient::create(std::move(options));
    if (!created) {
      // This function has no error result of its own, so the failure is carried in a fetcher that
      // returns it on each call.
      return [why = created.error()](const std::string&, const FetchLimits&) -> Result<std::string> { return fail(why); };
    }
    // Shared ownership lets the fetcher be copied, as FeedUpdater does for each install object,
    // with the copies using one client.
    std::shared_ptr<HttpsClient> client = std::move(*created);
    return [client](const std::string& url, const FetchLimits& limits) { return https_fetch_with(*client, url, limits); };
  }
#endif
  return &https_fetch;
}

std::unique_ptr<Updater> create_release_updater(const UpdaterConfig& config, std::string current_version,
                                                std::filesystem::path executable, Fetch fetch) {
  // A fetcher passed in is used as it is; only an empty one is replaced by the default.
  if (!fetch) fetch = release_fetch(config);
  return std::make_unique<FeedUpdater>(config, std::move(current_version), std::move(executable), std::move(fetch));
}

}  // namespace tovarindle::shell::services
