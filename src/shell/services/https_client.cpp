#include "shell/services/https_client.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "support/runtime.hpp"

namespace tovarindle::shell::services {
namespace {

constexpr std::size_t kMaxIdleHandles = 8;
// A larger head is refused, just before libcurl's own limit (300 KiB), which
// it reports like a broken connection.
constexpr std::size_t kMaxHeadBytes = 262'144;

bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool names_header(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' && iequals(line.substr(0, name.size()), name);
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request of an exchange: the first, or one a redirect led to.
struct Hop {
  HttpsReplySink* sink = nullptr;
  const RedirectPolicy* policy = nullptr;
  const support::Url* url = nullptr;
  const std::vector<support::Url>* visited = nullptr;

  bool resend_on_dead_connection = false;
  int requests_made = 0;

  HttpsResponseHead head;
  std::size_t head_bytes = 0;
  bool head_too_large = false;
  bool status_refused = false;
  bool head_complete = false;
  bool head_delivered = false;
  bool stopped = false;
  std::optional<support::Url> follow;

  // Decides at the end of the head: follow, stop, or hand it to the sink.
  bool finish_head() {
    head_complete = true;
    if (is_redirect(head.status) && policy != nullptr && *policy) {
      if (auto location = head.first("Location")) {
        auto next = support::Url::parse(*location, *url);
        if (next && (*policy)(*next, *visited)) {
          follow = std::move(*next);
          return false;
        }
      }
    }
    head_delivered = true;
    if (!sink->on_head(head)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t length = size * count;
  // Trailer fields come after the head: they are not part of it.
  if (hop->head_complete) return length;
  hop->head_bytes += length;
  if (hop->head_bytes > kMaxHeadBytes) {
    hop->head_too_large = true;
    return 0;
  }
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    hop->head = HttpsResponseHead{};
    std::size_t space = line.find(' ');
    long status = 0;
    int digits = 0;
    for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      // A status has three digits; a longer one is refused before it can overflow.
      if (++digits > 3) {
        hop->status_refused = true;
        return 0;
      }
      status = status * 10 + (line[i] - '0');
    }
    hop->head.status = status;
    return length;
  }
  if (line.empty()) {
    // An interim 1xx head is followed by the real one.
    if (hop->head.status >= 100 && hop->head.status < 200) return length;
    return hop->finish_head() ? length : 0;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !hop->head.headers.empty()) {
    std::string_view more = line;
    while (!more.empty() && (more.front() == ' ' || more.front() == '\t')) more.remove_prefix(1);
    hop->head.headers.back().value += " ";
    hop->head.headers.back().value += more;
    return length;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  hop->head.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return length;
}

// Called before each request libcurl puts on a connection; a second one in
// the same hop is its silent resend after a reused connection died.
int on_request_start(void* user, char*, char*, int, int) {
  auto* hop = static_cast<Hop*>(user);
  ++hop->requests_made;
  return hop->requests_made > 1 && !hop->resend_on_dead_connection ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// Whether libcurl refused the reply rather than failed to carry it: a head
// line it cannot read (an unreadable Content-Length, a NUL byte, a line
// without a colon, a folded first line), a line over 100 KiB, or a transfer
// coding it does not know. Two of its refusals borrow codes that mean other
// things elsewhere, so they count only where nothing else can cause them: a
// status line it cannot read (an unknown version, more than three digits, no
// status line at all) is "unsupported protocol" after the request went out
// (the scheme is checked before connecting), and a folded first line with a
// colon is "bad argument" after a status line (every option is set before
// the transfer).
bool refused_reply(CURLcode rc, const Hop& hop) {
  if (rc == CURLE_WEIRD_SERVER_REPLY || rc == CURLE_OUT_OF_MEMORY || rc == CURLE_BAD_CONTENT_ENCODING) return true;
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) return hop.requests_made > 0;
  if (rc == CURLE_BAD_FUNCTION_ARGUMENT) return hop.head.status != 0;
  return false;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t length = size * count;
  if (length == 0) return 0;
  if (!hop->head_delivered) return 0;
  if (!hop->sink->on_body({reinterpret_cast<const std::uint8_t*>(data), length})) {
    hop->stopped = true;
    return 0;
  }
  return length;
}

constexpr const char* kCancelled = "the transfer was abandoned because the application is quitting";

// libcurl calls it often while data flows and about once a second while none does.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return support::current_job_cancelled() ? 1 : 0;
}

// What libcurl is handed for one hop: the header list points into the
// request's own strings and secret buffers, so no copy of a secret is made.
struct HeaderList {
  std::vector<curl_slist> nodes;
  curl_slist* head() { return nodes.empty() ? nullptr : nodes.data(); }
};

HeaderList header_list(const HttpsRequest& request) {
  static const std::string kNoAccept = "Accept:";
  static const std::string kNoExpect = "Expect:";
  static const std::string kNoContentType = "Content-Type:";
  std::vector<const char*> lines;
  for (const auto& h : request.headers) lines.push_back(h.c_str());
  for (const auto* h : request.secret_headers) lines.push_back(h->c_str());
  // libcurl's own defaults are removed: we send only what the caller asked for.
  lines.push_back(kNoAccept.c_str());
  if (request.body) {
    lines.push_back(kNoExpect.c_str());
    const bool typed = std::any_of(request.headers.begin(), request.headers.end(),
                                   [](const std::string& h) { return names_header(h, "Content-Type"); });
    if (!typed) lines.push_back(kNoContentType.c_str());
  }
  HeaderList list;
  list.nodes.resize(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    list.nodes[i].data = const_cast<char*>(lines[i]);
    list.nodes[i].next = i + 1 < lines.size() ? &list.nodes[i + 1] : nullptr;
  }
  return list;
}

// The request a followed redirect makes, as browsers do it: 303 turns
// everything but HEAD into a GET, 301 and 302 turn a POST into a GET, and a
// request that becomes a GET loses its body and Content-Type.
HttpsRequest redirected(const HttpsRequest& request, long status, support::Url next) {
  HttpsRequest out;
  out.url = std::move(next);
  out.method = request.method;
  out.headers = request.headers;
  out.secret_headers = request.secret_headers;
  out.body = request.body;
  out.resend_on_dead_connection = request.resend_on_dead_connection;
  const bool to_get = (status == 303 && request.method != "HEAD") ||
                      ((status == 301 || status == 302) && request.method == "POST");
  if (to_get) {
    out.method = "GET";
    out.body.reset();
    std::erase_if(out.headers, [](const std::string& h) { return names_header(h, "Content-Type"); });
  }
  return out;
}

}  // namespace

std::vector<std::string_view> HttpsResponseHead::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : headers)
    if (iequals(h.name, name)) out.push_back(h.value);
  return out;
}

std::optional<std::string_view> HttpsResponseHead::first(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

tl::expected<std::unique_ptr<HttpsClient>, std::string> HttpsClient::create(HttpsClientOptions options) {
  if (!curl_ready()) return tl::unexpected(std::string("failed to start an HTTP client"));
  std::unique_ptr<HttpsClient> client(new HttpsClient(std::move(options)));
  void* handle = client->acquire_handle();
  if (handle == nullptr) return tl::unexpected(std::string("failed to start an HTTP client"));
  client->release_handle(handle);
  return client;
}

HttpsClient::HttpsClient(HttpsClientOptions options) : options_(std::move(options)) {}

HttpsClient::~HttpsClient() {
  for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

void* HttpsClient::acquire_handle() {
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_.empty()) {
      void* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void HttpsClient::release_handle(void* handle) {
  {
    std::lock_guard lock(idle_mutex_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

HttpsOutcome HttpsClient::send(const HttpsRequest& first, HttpsReplySink& sink) {
  using Clock = std::chrono::steady_clock;
  const auto total_timeout = first.total_timeout ? first.total_timeout : options_.total_timeout;
  const auto low_speed = first.low_speed ? first.low_speed : options_.low_speed;
  const bool timed = total_timeout.has_value();
  const Clock::time_point deadline = timed ? Clock::now() + *total_timeout : Clock::time_point::max();
  std::vector<support::Url> visited{first.url};
  HttpsRequest current = first;
  static const char kEmptyBody[] = "";

  for (;;) {
    if (current.url.scheme() != "https") return {HttpsOutcome::Kind::TransportFailed, false, 0, "only HTTPS is spoken"};
    if (support::current_job_cancelled()) return {HttpsOutcome::Kind::TransportFailed, false, 0, kCancelled};
    long timeout_ms = 0;
    if (timed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return {HttpsOutcome::Kind::TransportFailed, false, 0, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)};
      timeout_ms = static_cast<long>(left);
    }

    Hop hop;
    hop.sink = &sink;
    hop.policy = &options_.redirect;
    hop.url = &current.url;
    hop.visited = &visited;
    hop.resend_on_dead_connection = current.resend_on_dead_connection;
    HeaderList headers = header_list(current);

    auto* curl = static_cast<CURL*>(acquire_handle());
    if (curl == nullptr) return {HttpsOutcome::Kind::TransportFailed, false, 0, "failed to start an HTTP client"};
    // A reset keeps the handle's connections and name cache.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, current.url.href().c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
#if TOVARINDLE_TEST_AUTOMATION
    if (!options_.ca_file.empty()) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
      curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
#endif
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (timed) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    if (options_.connect_timeout)
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout->count()));
    if (low_speed) {
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, low_speed->bytes_per_second);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, low_speed->seconds);
    }
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (options_.receive_buffer_bytes > 0) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, options_.receive_buffer_bytes);
    // A proxy's answer to CONNECT is not the reply.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body_bytes);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &on_request_start);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &hop);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.head());
    if (current.body) {
      const char* data = current.body->empty() ? kEmptyBody : reinterpret_cast<const char*>(current.body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(current.body->size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data);
      if (current.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, current.method.c_str());
    } else if (current.method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, current.method.c_str());
    }
    const CURLcode rc = curl_easy_perform(curl);
    // Nothing of this request may stay behind in the handle.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    release_handle(curl);

    if (hop.follow) {
      const long status = hop.head.status;
      visited.push_back(*hop.follow);
      current = redirected(current, status, std::move(*hop.follow));
      continue;
    }
    // An interim 1xx head is not the reply's.
    const long status = hop.head.status >= 200 ? hop.head.status : 0;
    if (rc == CURLE_ABORTED_BY_CALLBACK && !hop.stopped && support::current_job_cancelled())
      return {HttpsOutcome::Kind::TransportFailed, hop.head_delivered, status, kCancelled};
    if (hop.stopped) return {HttpsOutcome::Kind::Stopped, hop.head_delivered, status, {}};
    if (rc == CURLE_OK && hop.head_delivered) return {HttpsOutcome::Kind::Completed, true, status, {}};
    if (hop.head_too_large) return {HttpsOutcome::Kind::Malformed, false, status, "the reply's head is too large"};
    if (hop.status_refused) return {HttpsOutcome::Kind::Malformed, false, 0, "the reply's status has more than three digits"};
    // libcurl ends a head that the connection cut short without an error.
    if (rc == CURLE_OK && !hop.head_complete)
      return {HttpsOutcome::Kind::TransportFailed, false, status, "the connection ended inside the reply's head"};
    if (rc == CURLE_OK || refused_reply(rc, hop))
      return {HttpsOutcome::Kind::Malformed, hop.head_delivered, status,
              curl_easy_strerror(rc == CURLE_OK ? CURLE_WEIRD_SERVER_REPLY : rc)};
    return {HttpsOutcome::Kind::TransportFailed, hop.head_delivered, status, curl_easy_strerror(rc)};
  }
}

}  // namespace tovarindle::shell::services
