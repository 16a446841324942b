/*
 * Answers character draft requests from drafts held in memory. The HTTPS server's thread calls
 * handle(), which locks mutex_ and asks reply_to() for the answer: a queued script first, then the
 * package download, then answer() for a draft found by id and matched by token. Tests seed, change
 * and read the same drafts under the same mutex while the server runs. The private methods below
 * handle() expect the lock to be held already and must not take it again.
 */
#include "loopback/fake_character_service.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "character/model.hpp"
#include "character/png.hpp"
#include "support/encoding.hpp"
#include "support/time.hpp"
#include "support/url.hpp"
#include "support/uuid.hpp"

namespace tovarindle::loopback {
namespace {

using Json = nlohmann::ordered_json;

// Tests can tell refusals apart by status and code; the message is the same for all of them.
ScriptedReply error_reply(int status, std::string_view code) {
  return ScriptedReply::json(status, Json{{"code", code}, {"message", "refused by the test service"}}.dump());
}

std::string now_stamp() { return support::format_rfc3339_utc_ms(support::now()); }

// Parsing runs with exceptions off, so malformed text comes back as a discarded value. Arrays and
// bare values are refused too, which lets callers look up keys straight away.
std::optional<Json> body_json(const RecordedRequest& request) {
  Json j = Json::parse(request.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// The seed is the candidate's position counted from 1, taken before the push, so candidates A and
// B get different pictures.
void add_candidate(FakeDraft& draft, std::string label) {
  const auto seed = static_cast<std::uint32_t>(draft.candidates.size() + 1);
  draft.candidates.push_back(
      {support::Uuid::random_v4().to_string(), std::move(label), FakeCharacterService::candidate_png(seed), false});
}

// One step of a draft that moves on by itself, taken at each status read.
void advance(FakeDraft& draft) {
  if (draft.status == "generatingBase") {
    // Candidates seeded by the test are kept; one is made only when there are none.
    if (draft.candidates.empty()) add_candidate(draft, "A");
    draft.status = "awaitingSelection";
  } else if (draft.status == "generatingAnimations") {
    draft.status = "packaging";
  } else if (draft.status == "packaging" && draft.package) {
    // Without a package the draft stays in packaging however often it is read; a test can supply
    // one later through update().
    draft.status = "ready";
  } else {
    // Returning here keeps updated_at unchanged when no step was taken.
    return;
  }
  draft.updated_at = now_stamp();
}

}  // namespace

// The handler keeps a pointer to this object, so the object must stay in place while the server
// runs.
FakeCharacterService::FakeCharacterService(ServerCertificate certificate)
    : server_([this](const RecordedRequest& request) { return handle(request); }, certificate) {}

void FakeCharacterService::seed(FakeDraft draft) {
  std::lock_guard lock(mutex_);
  drafts_.push_back(std::move(draft));
}

// Returns a copy, which stays valid after the lock is released. The id must match as text here,
// unlike in find().
std::optional<FakeDraft> FakeCharacterService::draft(std::string_view character_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& d : drafts_)
    if (d.character_id == character_id) return d;
  return std::nullopt;
}

// The callback runs with mutex_ held, so calling seed(), draft() or script() from it would
// deadlock. An unknown id changes nothing.
void FakeCharacterService::update(std::string_view character_id, const std::function<void(FakeDraft&)>& change) {
  std::lock_guard lock(mutex_);
  for (auto& d : drafts_)
    if (d.character_id == character_id) change(d);
}

void FakeCharacterService::script(std::string target, ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  scripts_.emplace_back(std::move(target), std::move(reply));
}

// Queues the replies one at a time, which keeps their order; the lock is released between them.
void FakeCharacterService::script(std::string target, std::vector<ScriptedReply> replies) {
  for (auto& reply : replies) script(target, std::move(reply));
}

// The whole target is compared, query included, and each entry serves one request. Add it twice to
// lose two answers.
void FakeCharacterService::hang_up_after_applying(std::string target) {
  std::lock_guard lock(mutex_);
  hang_ups_.push_back(std::move(target));
}

void FakeCharacterService::close_after_each_reply(bool close) {
  std::lock_guard lock(mutex_);
  close_each_ = close;
}

std::string FakeCharacterService::candidate_png(std::uint32_t seed, std::uint32_t side) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side * 4);
  // i / 4 is the pixel's index, so its remainder by side is the column and its quotient the row.
  // With seed 2 and side 64, pixel 65 lies at column 1, row 1 and gets red 81, green 1, blue 180.
  // The casts wrap larger values to a byte.
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = static_cast<std::uint8_t>(seed * 40 + i / 4 % side);
    pixels[i + 1] = static_cast<std::uint8_t>(i / 4 / side);
    pixels[i + 2] = static_cast<std::uint8_t>(seed * 90);
    pixels[i + 3] = 255;
  }
  auto png = character::png::encode_rgba8(side, side, pixels);
  return std::string(png->begin(), png->end());
}

// Takes no lock, because answer() calls it while handle() holds the mutex.
std::string FakeCharacterService::status_json(const FakeDraft& draft) const {
  Json candidates = Json::array();
  for (const auto& c : draft.candidates) {
    candidates.push_back({{"id", c.id},
                          {"label", c.label},
                          {"imageUrl", base_url() + "/v1/characters/" + draft.character_id + "/candidates/" + c.id +
                                           "/image"},
                          {"selected", c.selected}});
  }
  // A status that the model does not know is sent as its own message, so tests can seed one and
  // see how a client copes.
  auto known = character::model::parse_draft_status(draft.status);
  Json j{{"characterId", draft.character_id},
         {"status", draft.status},
         {"message", known ? std::string(character::model::draft_status_message(*known)) : draft.status},
         {"inputError", draft.input_error ? Json(*draft.input_error) : Json(nullptr)},
         {"candidates", candidates},
         {"rerollAvailable", draft.reroll_available},
         {"selectedCandidateId", draft.selected_candidate_id ? Json(*draft.selected_candidate_id) : Json(nullptr)},
         {"ready", draft.status == "ready"},
         {"updatedAt", draft.updated_at}};
  return j.dump();
}

// Compares parsed values, so another spelling of the same UUID still matches. The pointer leads
// into drafts_ and is good only while the lock is held, since seed() may move the elements.
FakeDraft* FakeCharacterService::find(std::string_view id_text) {
  auto wanted = support::Uuid::parse_any(id_text);
  if (!wanted) return nullptr;
  for (auto& d : drafts_)
    if (support::Uuid::parse_any(d.character_id) == wanted) return &d;
  return nullptr;
}

ScriptedReply FakeCharacterService::handle(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  ScriptedReply reply = reply_to(request);
  // Looked up after reply_to() has run, so the request's changes to the draft remain although its
  // reply is thrown away. A scripted reply for the same target is used up as well.
  if (auto hang = std::find(hang_ups_.begin(), hang_ups_.end(), request.target); hang != hang_ups_.end()) {
    hang_ups_.erase(hang);
    return ScriptedReply::hanging_up();
  }
  // The service-wide setting can add a close but does not cancel one that the reply asks for.
  reply.close = reply.close || close_each_;
  return reply;
}

ScriptedReply FakeCharacterService::reply_to(const RecordedRequest& request) {
  // Scripts come before any path or token check. The oldest match wins: an empty target queued
  // before an exact one is used first, even for a request that the exact one would fit.
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    if (it->first.empty() || it->first == request.target) {
      ScriptedReply reply = std::move(it->second);
      scripts_.erase(it);
      return reply;
    }
  }
  // Routing ignores the query, whereas scripts and hang-ups compare the target with it.
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (path == "/v1/packages/download" && request.method == "GET") {
    for (const auto& d : drafts_) {
      // A draft without an issued token is passed over. A request with no Authorization header
      // equals no string, so it ends in the 401 below.
      if (!d.download_token.empty() && request.header("Authorization") == "Download " + d.download_token &&
          d.package) {
        ScriptedReply reply;
        reply.headers = {{"Content-Type", std::string(kPackageContentType)}};
        // Shares the package with the draft instead of copying its bytes for each download.
        reply.shared_body = d.package;
        return reply;
      }
    }
    return error_reply(401, "unauthorized");
  }
  constexpr std::string_view kPrefix = "/v1/characters/";
  if (!path.starts_with(kPrefix)) return error_reply(404, "not_found");
  std::string_view rest = std::string_view(path).substr(kPrefix.size());
  // Splits at the first slash only: "ID/candidates/C/image" gives "ID" and "candidates/C/image".
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return error_reply(404, "not_found");
  FakeDraft* draft = find(support::percent_decode(rest.substr(0, slash)));
  if (draft == nullptr) return error_reply(404, "not_found");
  if (request.header("Authorization") != "Draft " + draft->capability_token) return error_reply(401, "unauthorized");
  return answer(*draft, request.method, rest.substr(slash + 1), request);
}

// Applies one request to a draft already found and authorised. A method and operation that do not
// pair up fall through to the 404 at the end.
ScriptedReply FakeCharacterService::answer(FakeDraft& draft, std::string_view method, std::string_view operation,
                                           const RecordedRequest& request) {
  const std::string& id = draft.character_id;
  if (method == "PATCH" && operation == "inputs") {
    auto body = body_json(request);
    if (!body) return error_reply(400, "invalid_request");
    // A body without a prompt clears the earlier one rather than keeping it.
    draft.prompt = body->contains("prompt") ? std::optional((*body)["prompt"].get<std::string>()) : std::nullopt;
    draft.expects_reference = body->value("expectsReference", false);
    draft.input_error.reset();
    ++draft.input_revision;
    draft.updated_at = now_stamp();
    // Only a draft still in its first state starts generating; later input changes leave the
    // status alone.
    if (draft.auto_advance && draft.status == "draft") draft.status = "generatingBase";
    return ScriptedReply::json(
        200, Json{{"characterId", id}, {"inputRevision", draft.input_revision}, {"updatedAt", draft.updated_at}}.dump());
  }
  if (operation == "reference" && method == "PUT") {
    draft.reference = request.body;
    ++draft.input_revision;
    return ScriptedReply::json(
        200, Json{{"characterId", id}, {"inputRevision", draft.input_revision}, {"uploaded", true}}.dump());
  }
  if (operation == "reference" && method == "DELETE") {
    // Read before the reset, so the reply can say whether there was anything to delete. The
    // revision goes up either way.
    const bool had = draft.reference.has_value();
    draft.reference.reset();
    ++draft.input_revision;
    return ScriptedReply::json(
        200, Json{{"characterId", id}, {"deleted", had}, {"inputRevision", draft.input_revision}}.dump());
  }
  if (method == "GET" && operation == "status") {
    // Advances before the reply is built, so the first read after the inputs already reports
    // awaitingSelection with candidate A.
    if (draft.auto_advance) advance(draft);
    return ScriptedReply::json(200, status_json(draft));
  }
  if (method == "GET" && operation.starts_with("candidates/") && operation.ends_with("/image")) {
    // 11 is the length of "candidates/" and 6 that of "/image". For "candidates/abc/image", 20
    // characters long, this takes 3 from position 11.
    std::string_view cid = operation.substr(11, operation.size() - 11 - 6);
    for (const auto& c : draft.candidates) {
      if (c.id == support::percent_decode(cid)) {
        ScriptedReply reply;
        reply.headers = {{"Content-Type", "image/png"}};
        reply.body = c.png;
        return reply;
      }
    }
    return error_reply(404, "not_found");
  }
  if (method == "POST" && operation == "reroll") {
    if (!draft.reroll_available) return error_reply(409, "reroll_unavailable");
    // One reroll per draft, until a test sets the flag again through update().
    draft.reroll_available = false;
    if (draft.auto_advance && draft.candidates.size() < 2) add_candidate(draft, "B");
    return ScriptedReply::json(200, Json{{"characterId", id}, {"rerollRequested", true}}.dump());
  }
  if (method == "POST" && operation == "selection") {
    auto body = body_json(request);
    // Looking up a missing key in a non-const object adds a null, which is not a string, so an
    // absent id is refused like one of the wrong type.
    if (!body || !(*body)["candidateId"].is_string()) return error_reply(400, "invalid_request");
    const std::string chosen = (*body)["candidateId"];
    bool known = false;
    for (auto& c : draft.candidates) {
      // Visits every candidate, so choosing another one also clears the earlier choice.
      c.selected = c.id == chosen;
      known = known || c.selected;
    }
    if (!known) return error_reply(404, "unknown_candidate");
    draft.selected_candidate_id = chosen;
    if (draft.auto_advance) draft.status = "generatingAnimations";
    draft.updated_at = now_stamp();
    return ScriptedReply::json(200, Json{{"characterId", id}, {"selectedCandidateId", chosen}}.dump());
  }
  if (method == "POST" && operation == "download-authorization") {
    if (draft.status != "ready") return error_reply(409, "not_ready");
    // Each authorisation replaces the token, so the one issued before stops working.
    draft.download_token = "dl-" + support::Uuid::random_v4().to_string();
    const std::string expires = support::format_rfc3339_utc_ms(support::now() + std::chrono::minutes(10));
    return ScriptedReply::json(
        200, Json{{"characterId", id}, {"downloadToken", draft.download_token}, {"expiresAt", expires}}.dump());
  }
  if (method == "POST" && operation == "import-complete") {
    auto body = body_json(request);
    if (!body || !(*body)["installationId"].is_string()) return error_reply(400, "invalid_request");
    // Kept so that a test can read it back through draft().
    draft.imported_by = (*body)["installationId"].get<std::string>();
    return ScriptedReply::json(200, Json{{"imported", true}}.dump());
  }
  return error_reply(404, "not_found");
}

}  // namespace tovarindle::loopback
