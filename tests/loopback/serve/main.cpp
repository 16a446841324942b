// tv_loopback_service [--seed FILE | --files DIR]: serves over TLS on
// 127.0.0.1, for runs of the whole application. Prints one JSON line
// {"port", "baseUrl", "caFile"} on standard output once it listens, and
// serves until standard input closes.
//
// --seed FILE: the character service protocol for the drafts of a seed file:
// {"drafts": [{"characterId", "capabilityToken", "status"?, "autoAdvance"?,
// "rerollAvailable"?, "packageFile"?}]}; a draft with "autoAdvance" moves
// through the statuses by itself (see fake_character_service.hpp).
//
// --files DIR: GET /a/b answers the file DIR/a/b as it is at that moment (so
// a test can change what is served), or, when only DIR/a/b.redirect exists,
// a 302 to the address it holds, or, when only DIR/a/b.silent exists, no
// answer at all (the connection stays open); anything else is 404. Each request is
// printed as one JSON line {"method", "target", "status"} as it is answered.
//
// tv_loopback_service --make-package DIR CHARACTER_ID KEY_ID: writes a valid
// character package DIR/package.zip for the character, signed under KEY_ID
// by a fresh throwaway key, and that key's public half as DIR/key.pem; then
// exits.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "character/crypto.hpp"
#include "character/package_builder.hpp"
#include "loopback/fake_character_service.hpp"
#include "loopback/https_server.hpp"
#include "loopback/test_pki.hpp"

namespace {

using tovarindle::loopback::RecordedRequest;
using tovarindle::loopback::ScriptedReply;

std::optional<std::string> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string must_read(const std::string& path) {
  auto text = read_all(path);
  if (!text) throw std::runtime_error("cannot read " + path);
  return *text;
}

std::mutex output_mutex;

void print_line(const nlohmann::json& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line.dump() << std::endl;
}

// A file below `root` for a request target; nothing for a target that could leave it.
std::optional<std::filesystem::path> file_for(const std::filesystem::path& root, const std::string& target) {
  if (!target.starts_with('/') || target.find_first_of("?#%\\") != std::string::npos) return std::nullopt;
  const std::filesystem::path relative = std::filesystem::path(target.substr(1)).lexically_normal();
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return root / relative;
}

ScriptedReply serve_file(const std::filesystem::path& root, const RecordedRequest& request) {
  ScriptedReply reply = ScriptedReply::json(404, "{}");
  if (auto file = file_for(root, request.target); file && request.method == "GET") {
    if (auto body = read_all(*file); body && std::filesystem::is_regular_file(*file)) {
      reply.status = 200;
      reply.headers = {{"Content-Type", "application/octet-stream"}};
      reply.body = std::move(*body);
    } else if (auto location = read_all(file->string() + ".redirect")) {
      while (!location->empty() && (location->back() == '\n' || location->back() == '\r')) location->pop_back();
      reply = ScriptedReply::redirect(302, *location);
    } else if (std::filesystem::exists(file->string() + ".silent")) {
      reply.stall = std::chrono::hours(24);
    }
  }
  print_line({{"method", request.method}, {"target", request.target}, {"status", reply.status}});
  return reply;
}

void serve_until_input_closes() {
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  using tovarindle::loopback::FakeCharacterService;
  using tovarindle::loopback::FakeDraft;
  try {
    std::string seed_path;
    std::string files;
    if (argc == 5 && std::string(argv[1]) == "--make-package") {
      tovarindle::character::testing::PackageBuilder builder;
      builder.manifest.character_id = argv[3];
      builder.manifest.signing_key_id = argv[4];
      builder.write(argv[2], "package.zip");
      std::ofstream(std::filesystem::path(argv[2]) / "key.pem")
          << tovarindle::character::crypto::ed25519_spki_pem(builder.key.public_key);
      return 0;
    }
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--seed" && i + 1 < argc) {
        seed_path = argv[++i];
      } else if (arg == "--files" && i + 1 < argc) {
        files = argv[++i];
      } else {
        std::cerr << "usage: tv_loopback_service [--seed FILE | --files DIR | --make-package DIR ID KEY_ID]\n";
        return 2;
      }
    }
    const auto& pki = tovarindle::loopback::TestPki::shared();
    if (!files.empty()) {
      const std::filesystem::path root = std::filesystem::absolute(files);
      tovarindle::loopback::HttpsServer server([root](const RecordedRequest& r) { return serve_file(root, r); });
      print_line({{"port", server.port()}, {"baseUrl", server.origin()}, {"caFile", pki.ca_file().string()}});
      serve_until_input_closes();
      return 0;
    }
    FakeCharacterService service;
    if (!seed_path.empty()) {
      const auto seed = nlohmann::json::parse(must_read(seed_path));
      for (const auto& d : seed.at("drafts")) {
        FakeDraft draft;
        draft.character_id = d.at("characterId").get<std::string>();
        draft.capability_token = d.at("capabilityToken").get<std::string>();
        draft.status = d.value("status", draft.status);
        draft.auto_advance = d.value("autoAdvance", false);
        draft.reroll_available = d.value("rerollAvailable", true);
        if (d.contains("packageFile"))
          draft.package = std::make_shared<const std::string>(must_read(d.at("packageFile").get<std::string>()));
        service.seed(std::move(draft));
      }
    }
    print_line({{"port", service.port()}, {"baseUrl", service.base_url()}, {"caFile", pki.ca_file().string()}});
    serve_until_input_closes();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tv_loopback_service: " << e.what() << "\n";
    return 1;
  }
}
