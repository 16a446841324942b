#pragma once

// The remote character service's protocol, served over TLS on 127.0.0.1 for
// seeded drafts. Each draft answers with its capability token only; its id
// is found by UUID value and echoed as it was seeded. Scripted replies
// override the protocol for the next requests to a path, in order.
//
//   FakeCharacterService service;
//   service.seed({.character_id = id, .capability_token = "cap", .status = "draft"});
//   service.script("/v1/characters/" + id + "/status", ScriptedReply::json(503, "{}"));
//   auto client = HttpCharacterApiClient::create(service.base_url(), options_for(service));
//
// With `auto_advance` a draft moves on by itself the way the real service
// would (inputs -> generatingBase -> awaitingSelection with candidate A;
// reroll -> candidate B; selection -> generatingAnimations -> packaging ->
// ready, one step per status read), for runs of the whole application.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loopback/https_server.hpp"

namespace tovarindle::loopback {

inline constexpr std::string_view kPackageContentType = "application/vnd.tovarindle.character+zip";

struct FakeCandidate {
  std::string id;
  std::string label;
  std::string png;  // served at its image URL as "image/png"
  bool selected = false;
};

struct FakeDraft {
  std::string character_id;
  std::string capability_token;
  std::string status = "generatingBase";
  std::optional<std::string> input_error;
  std::vector<FakeCandidate> candidates;
  bool reroll_available = true;
  std::optional<std::string> selected_candidate_id;
  std::string updated_at = "2026-01-05T09:30:00Z";
  bool auto_advance = false;
  // The package served once a download is authorised.
  std::shared_ptr<const std::string> package;

  // What the draft received.
  std::uint64_t input_revision = 0;
  std::optional<std::string> prompt;
  bool expects_reference = false;
  std::optional<std::string> reference;
  std::string download_token;  // issued by the download authorization
  std::optional<std::string> imported_by;  // the installation id of import-complete
};

class FakeCharacterService {
 public:
  explicit FakeCharacterService(ServerCertificate certificate = ServerCertificate::Trusted);

  // "https://127.0.0.1:{port}"
  std::string base_url() const { return server_.origin(); }
  std::uint16_t port() const { return server_.port(); }
  HttpsServer& server() { return server_; }

  void seed(FakeDraft draft);
  std::optional<FakeDraft> draft(std::string_view character_id) const;
  void update(std::string_view character_id, const std::function<void(FakeDraft&)>& change);

  // The next request whose target equals `target` gets `reply` (queued per
  // target, first in first out); an empty target matches any request.
  void script(std::string target, ScriptedReply reply);
  void script(std::string target, std::vector<ScriptedReply> replies);
  // The next request to `target` is applied as the protocol says, and then
  // the connection closes without a reply: a peer that acted on a request
  // whose answer was lost.
  void hang_up_after_applying(std::string target);
  // Every reply closes its connection, so each request needs a new one.
  void close_after_each_reply(bool close);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::size_t request_count() const { return server_.request_count(); }

  // A 64 x 64 RGBA PNG for a candidate.
  static std::string candidate_png(std::uint32_t seed, std::uint32_t side = 64);
  // The status reply the protocol gives for a draft.
  std::string status_json(const FakeDraft& draft) const;

 private:
  ScriptedReply handle(const RecordedRequest& request);
  ScriptedReply reply_to(const RecordedRequest& request);
  ScriptedReply answer(FakeDraft& draft, std::string_view method, std::string_view operation,
                       const RecordedRequest& request);
  FakeDraft* find(std::string_view id_text);

  mutable std::mutex mutex_;
  std::vector<FakeDraft> drafts_;
  std::vector<std::pair<std::string, ScriptedReply>> scripts_;
  std::vector<std::string> hang_ups_;
  bool close_each_ = false;
  // Last: its thread calls handle() until it has stopped.
  HttpsServer server_;
};

}  // namespace tovarindle::loopback
