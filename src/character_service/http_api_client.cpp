/*
 * Carries out the per-character calls to the remote service over HTTPS. Each call checks its ids,
 * then builds an address under one base and an authorization header from the draft's capability.
 * Calls that change something, and the download authorization, go through send_json, which makes a
 * single attempt and parses the reply before it is checked against the request. get_status goes
 * through retrying_get instead, then fills in the candidate images from the shared cache or, while
 * the choice is open, from the service. A step that fails ends the call with an error value.
 */
#include "character_service/http_api_client.hpp"

#include <sodium.h>

#include <thread>

#include "character_service/protocol.hpp"
#include "character_service/wire.hpp"

namespace tovarindle::character_service {
namespace {

using shell::services::HttpsRequest;

tl::unexpected<CharacterApiError> invalid() { return tl::unexpected(CharacterApiError::InvalidResponse); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  // This is a view, not a copy: the text has to outlive the request that uses it.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The parts are joined without escaping, which is why the public calls run is_id on the caller's
// ids first. The path has no leading slash and is resolved against a base whose path is "/".
std::string character_path(std::string_view character_id, std::string_view rest) {
  std::string path = "v1/characters/";
  path += character_id;
  path += rest;
  return path;
}

// A JSON reply body, at most 65,536 bytes.
class JsonReader final : public SuccessReader {
 public:
  ApiResult<void> begin(const HttpsResponseHead& head) override { return body_.begin(head); }
  ApiResult<void> chunk(std::span<const std::uint8_t> bytes) override { return body_.append(bytes); }
  ApiResult<void> end() override { return {}; }
  // Replacing the body drops what was read, so that another attempt starts empty. The limit has to
  // be given again because the whole object is replaced.
  void abandon() override { body_ = BoundedBody(kJsonBodyLimit); }
  std::string_view text() const { return body_.text(); }

 private:
  BoundedBody body_{kJsonBodyLimit};
};

// A candidate image: exactly "image/png", at most 2 MiB.
class ImageReader final : public SuccessReader {
 public:
  ApiResult<void> begin(const HttpsResponseHead& head) override {
    // The type is checked before the body is begun, so a reply of another type is refused without
    // storing any of it.
    if (!has_content_type(head, "image/png")) return invalid();
    return body_.begin(head);
  }
  ApiResult<void> chunk(std::span<const std::uint8_t> bytes) override { return body_.append(bytes); }
  ApiResult<void> end() override { return {}; }
  void abandon() override { body_ = BoundedBody(kMaxCandidateImageBytes); }
  const support::WipingBytes& bytes() { return body_.bytes(); }

 private:
  BoundedBody body_{kMaxCandidateImageBytes};
};

// What a sent-once request carries.
struct RequestBody {
  enum class Kind : std::uint8_t { None, Json, Bytes };
  Kind kind = Kind::None;
  // Holds a result and not a plain string, so that a failure to build the body can be passed along
  // and is reported by send_json before anything is sent.
  ApiResult<std::string> json;
  std::span<const std::uint8_t> bytes;

  static RequestBody none() { return {}; }
  static RequestBody of_json(ApiResult<std::string> text) { return {Kind::Json, std::move(text), {}}; }
  static RequestBody of_bytes(std::span<const std::uint8_t> data) { return {Kind::Bytes, std::string(), data}; }
};

}  // namespace

ApiResult<std::shared_ptr<HttpCharacterApiClient>> HttpCharacterApiClient::create(
    std::string_view base_url, HttpCharacterApiClientOptions options) {
  auto url = support::Url::parse(base_url);
  // Only a bare https origin is accepted. A base with the path "/api" is refused, as is one with a
  // user name, a query or a fragment.
  if (!url || url->scheme() != "https" || url->host().empty() || !url->username().empty() ||
      !url->password().empty() || url->query() || url->fragment() || url->path() != "/")
    return invalid();
  support::Url base = url->with_path("/");

  // Sleep, clock and randomness can be supplied by the caller; only those left empty get the real
  // ones.
  if (!options.sleep) options.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!options.wall_clock) options.wall_clock = &support::now;
  if (!options.random_below) {
    // sodium_init returns 1 when the library is already initialised, so only a negative value is a
    // failure. It has to succeed before randombytes_uniform is used, which gives 0 to bound - 1: a
    // bound of 5 gives 0 to 4.
    if (sodium_init() < 0) return tl::unexpected(CharacterApiError::Network);
    options.random_below = [](std::uint32_t bound) { return randombytes_uniform(bound); };
  }

  // Two transports, because the total time allowed for a short JSON exchange and for a package
  // download are set separately.
  TransportOptions json;
  json.total_timeout = options.json_timeout;
  TransportOptions download;
  download.total_timeout = options.download_timeout;
  // Large reads for the package: fewer, bigger writes to its file.
  download.receive_buffer_bytes = 262'144;
#if TOVARINDLE_TEST_AUTOMATION
  json.ca_file = options.ca_file;
  download.ca_file = options.ca_file;
#endif
  auto json_client = build_client(base, json);
  if (!json_client) return tl::unexpected(json_client.error());
  auto download_client = build_client(base, download);
  if (!download_client) return tl::unexpected(download_client.error());
  // The base and the options are moved only here, after both clients have been built from them.
  return std::shared_ptr<HttpCharacterApiClient>(new HttpCharacterApiClient(
      std::move(base), std::move(options), std::move(*json_client), std::move(*download_client)));
}

HttpCharacterApiClient::HttpCharacterApiClient(support::Url base, HttpCharacterApiClientOptions options,
                                               std::unique_ptr<HttpsClient> json_client,
                                               std::unique_ptr<HttpsClient> download_client)
    : base_(std::move(base)),
      options_(std::move(options)),
      json_client_(std::move(json_client)),
      download_client_(std::move(download_client)) {}

ApiResult<support::Url> HttpCharacterApiClient::join(std::string_view path) const {
  auto url = base_.join(path);
  if (!url) return invalid();
  return std::move(*url);
}

namespace {

// A sent-once request on the JSON client, its 2xx reply read as `Wire`.
template <class Wire>
ApiResult<Wire> send_json(HttpsClient& client, ApiResult<support::Url> url, const char* method,
                               const support::SecretBuffer& capability, const RequestBody& body) {
  // The address arrives as join returned it, so a failed join is reported here and the callers
  // need not check it.
  if (!url) return tl::unexpected(url.error());
  auto auth = authorization_header("Draft", capability);
  if (!auth) return tl::unexpected(auth.error());
  HttpsRequest request;
  request.method = method;
  request.url = std::move(*url);
  // Only the address of the header line is stored, so auth has to stay alive until attempt
  // returns.
  request.secret_headers.push_back(&auth->line());
  if (body.kind == RequestBody::Kind::Json) {
    if (!body.json) return tl::unexpected(body.json.error());
    request.headers.emplace_back("Content-Type: application/json");
    // The request views the string inside `body`. The callers pass a temporary, which lives until
    // send_json has returned.
    request.body = bytes_of(*body.json);
  } else if (body.kind == RequestBody::Kind::Bytes) {
    request.body = body.bytes;
  }
  JsonReader reader;
  // Made once, with no retry: when a reply is lost, the service may already have carried out the
  // change.
  Attempt sent = attempt(client, request, reader);
  if (!sent.result) return tl::unexpected(sent.result.error());
  // A 2xx reply that does not parse is InvalidResponse, although the service may have acted on the
  // request.
  auto wire = read_wire<Wire>(reader.text());
  if (!wire) return invalid();
  return std::move(*wire);
}

}  // namespace

ApiResult<void> HttpCharacterApiClient::update_inputs(std::string_view character_id,
                                                      const support::SecretBuffer& capability,
                                                      const InputUpdateRequest& request) {
  if (!is_id(character_id)) return invalid();
  auto wire = send_json<InputUpdateWire>(*json_client_, join(character_path(character_id, "/inputs")), "PATCH",
                                              capability, RequestBody::of_json(input_update_body(request)));
  if (!wire) return tl::unexpected(wire.error());
  // A parsed reply is not enough for success: it is also checked against the id that was asked
  // for.
  return check_reply(*wire, character_id);
}

ApiResult<void> HttpCharacterApiClient::upload_reference(std::string_view character_id,
                                                         const support::SecretBuffer& capability,
                                                         std::span<const std::uint8_t> png) {
  if (!is_id(character_id)) return invalid();
  auto wire = send_json<ReferenceUploadWire>(*json_client_, join(character_path(character_id, "/reference")),
                                                  "PUT", capability, RequestBody::of_bytes(png));
  if (!wire) return tl::unexpected(wire.error());
  return check_reply(*wire, character_id);
}

ApiResult<void> HttpCharacterApiClient::delete_reference(std::string_view character_id,
                                                         const support::SecretBuffer& capability) {
  if (!is_id(character_id)) return invalid();
  auto wire = send_json<ReferenceDeleteWire>(*json_client_, join(character_path(character_id, "/reference")),
                                                  "DELETE", capability, RequestBody::none());
  if (!wire) return tl::unexpected(wire.error());
  return check_reply(*wire, character_id);
}

ApiResult<void> HttpCharacterApiClient::request_reroll(std::string_view character_id,
                                                       const support::SecretBuffer& capability) {
  if (!is_id(character_id)) return invalid();
  auto wire = send_json<RerollWire>(*json_client_, join(character_path(character_id, "/reroll")), "POST",
                                         capability, RequestBody::of_json(std::string(kRerollBody)));
  // The body is a constant, wrapped in a std::string only because RequestBody takes its JSON as a
  // result of that type.
  if (!wire) return tl::unexpected(wire.error());
  return check_reply(*wire, character_id);
}

ApiResult<void> HttpCharacterApiClient::select_candidate(std::string_view character_id,
                                                         const support::SecretBuffer& capability,
                                                         std::string_view candidate_id) {
  if (!is_id(character_id) || !is_id(candidate_id)) return invalid();
  auto wire = send_json<SelectionWire>(*json_client_, join(character_path(character_id, "/selection")), "POST",
                                            capability, RequestBody::of_json(selection_body(candidate_id)));
  if (!wire) return tl::unexpected(wire.error());
  // The candidate id is passed as well, so that the reply is checked against the choice and not
  // just the character.
  return check_reply(*wire, character_id, candidate_id);
}

ApiResult<DownloadAuthorization> HttpCharacterApiClient::authorize_download(std::string_view character_id,
                                                                            const support::SecretBuffer& capability,
                                                                            std::string_view installation_id) {
  // Both ids are checked before the request is built: one goes into the path, the other into the
  // body.
  if (!is_id(character_id) || !is_id(installation_id)) return invalid();
  auto wire = send_json<DownloadAuthorizationWire>(
      *json_client_, join(character_path(character_id, "/download-authorization")), "POST", capability,
      RequestBody::of_json(installation_body(installation_id)));
  if (!wire) return tl::unexpected(wire.error());
  return download_authorization(std::move(*wire), character_id);
}

ApiResult<void> HttpCharacterApiClient::complete_import(std::string_view character_id,
                                                        const support::SecretBuffer& capability,
                                                        std::string_view installation_id) {
  if (!is_id(character_id) || !is_id(installation_id)) return invalid();
  auto wire = send_json<ImportCompleteWire>(*json_client_, join(character_path(character_id, "/import-complete")),
                                                 "POST", capability,
                                                 RequestBody::of_json(installation_body(installation_id)));
  if (!wire) return tl::unexpected(wire.error());
  // Unlike the replies to the other changes, this one is checked without the character id.
  return check_reply(*wire);
}

ApiResult<character::model::CharacterStatus> HttpCharacterApiClient::get_status(
    std::string_view character_id, const support::SecretBuffer& capability) {
  if (!is_id(character_id)) return invalid();
  // One value for the status and its images.
  auto auth = authorization_header("Draft", capability);
  if (!auth) return tl::unexpected(auth.error());
  auto url = join(character_path(character_id, "/status"));
  // Opened here and not passed on as a result, because retrying_get takes a plain address that it
  // reuses for each attempt.
  if (!url) return tl::unexpected(url.error());
  JsonReader reader;
  if (auto got = retrying_get(*json_client_, *url, *auth, reader, false); !got) return tl::unexpected(got.error());
  auto wire = read_wire<CharacterStatusWire>(reader.text());
  if (!wire) return invalid();
  // This has to come before the candidates are used, since the reply's own ids and image addresses
  // drive the fetches that follow.
  if (auto checked = check_status(*wire, character_id); !checked) return tl::unexpected(checked.error());
  // Images are fetched only while the choice is open. A status of "awaitingSelection" that already
  // names a selected candidate counts as closed and gets only what the cache holds.
  const bool hydrating = wire->status == "awaitingSelection" && !wire->selected_candidate_id;
  // The reply's spelling of the character id is used for the cache keys and image addresses, not
  // the caller's.
  auto images = hydrate_candidates(wire->character_id, wire->candidates, hydrating, *auth);
  if (!images) return tl::unexpected(images.error());
  return status_of(std::move(*wire), std::move(*images));
}

ApiResult<void> HttpCharacterApiClient::retrying_get(HttpsClient& client, const support::Url& url,
                                                     const AuthorizationHeader& authorization, SuccessReader& reader,
                                                     bool retry_broken_body) {
  // Counts attempts from 0. If kGetAttempts were 3, n would run through 0, 1 and 2, with waits
  // after the first two failures and none after the last.
  for (int n = 0;; ++n) {
    // Built afresh for each attempt; the authorization header is shared and has to outlive the
    // loop.
    HttpsRequest request;
    request.url = url;
    request.secret_headers.push_back(&authorization.line());
    Attempt got = attempt(client, request, reader);
    // Only a missing reply, a busy one or, if the caller asks for it, a body that broke off is
    // tried again. Success and other failures return at once.
    const bool retry = got.kind == Attempt::Kind::NoReply || got.kind == Attempt::Kind::BusyReply ||
                       (retry_broken_body && got.kind == Attempt::Kind::BodyBroke);
    if (!retry || n + 1 == kGetAttempts) {
      // After a failure the reader holds no partial body; after success its content is left for
      // the caller.
      if (!got.result) reader.abandon();
      return got.result;
    }
    // Cleared before the wait, so that the next attempt does not append to what this one had read.
    reader.abandon();
    // Blocks the calling thread. The clock is read anew after each failure, so the delay is worked
    // out from the present time.
    options_.sleep(retry_delay(n, options_.wall_clock()));
  }
}

ApiResult<std::vector<std::string>> HttpCharacterApiClient::hydrate_candidates(
    std::string_view character_id, const std::vector<CandidateWire>& candidates, bool hydrating,
    const AuthorizationHeader& authorization) {
  // Gets one entry per candidate in the same order, so positions in the two lists correspond.
  std::vector<std::string> images;
  for (const auto& candidate : candidates) {
    if (auto cached = cache_.find(character_id, candidate.id)) {
      images.push_back(std::move(*cached));
    } else if (hydrating) {
      auto image = candidate_data_url(character_id, candidate.id, candidate.image_url, authorization);
      // One failed image fails the whole status. Those fetched before it are already in the cache,
      // so the next status read can take them from there as long as they have not been trimmed.
      if (!image) return tl::unexpected(image.error());
      images.push_back(std::move(*image));
    } else {
      // An empty string keeps the place of a candidate whose image is neither cached nor to be
      // fetched.
      images.emplace_back();
    }
  }
  // Outside the choice the images are shown from the cache once, then dropped.
  if (!hydrating) cache_.remove_character(character_id);
  return images;
}

ApiResult<std::string> HttpCharacterApiClient::candidate_data_url(std::string_view character_id,
                                                                  std::string_view candidate_id,
                                                                  std::string_view image_url,
                                                                  const AuthorizationHeader& authorization) {
  // The address is worked out from the ids alone; the one in the reply is only compared with it.
  auto expected = join(character_path(character_id, "/candidates/" + std::string(candidate_id) + "/image"));
  if (!expected) return tl::unexpected(expected.error());
  // No other address is ever fetched with the draft's capability.
  auto given = support::Url::parse(image_url);
  // Parsed addresses are compared, not their texts. One that does not parse or differs is
  // InvalidResponse, and no request is made.
  if (!given || *given != *expected) return invalid();
  ImageReader reader;
  if (auto got = retrying_get(*json_client_, *expected, authorization, reader, false); !got)
    return tl::unexpected(got.error());
  // Comes before encoding and caching, so that an image that fails the check is never served from
  // the cache later.
  if (auto valid = validate_candidate_png(reader.bytes()); !valid) return tl::unexpected(valid.error());
  std::string data_url = png_data_url(reader.bytes());
  // The cache receives its own copy because data_url is also the return value. The caller gets the
  // image even if the cache trims the new entry at once.
  cache_.insert(std::string(character_id), std::string(candidate_id), data_url);
  return data_url;
}

}  // namespace tovarindle::character_service
