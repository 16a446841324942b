// tv_loopback_service [--seed FILE]: serves the character service protocol
// on 127.0.0.1 for the drafts of a seed file, for runs of the whole
// application. Prints one JSON line {"port", "baseUrl", "caFile"} on
// standard output once it listens, and serves until standard input closes.
//
// Seed file: {"drafts": [{"characterId", "capabilityToken", "status"?,
// "autoAdvance"?, "rerollAvailable"?, "packageFile"?}]}; a draft with
// "autoAdvance" moves through the statuses by itself (see
// fake_character_service.hpp).

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "loopback/fake_character_service.hpp"
#include "loopback/test_pki.hpp"

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  using tovarindle::loopback::FakeCharacterService;
  using tovarindle::loopback::FakeDraft;
  try {
    std::string seed_path;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--seed" && i + 1 < argc) {
        seed_path = argv[++i];
      } else {
        std::cerr << "usage: tv_loopback_service [--seed FILE]\n";
        return 2;
      }
    }
    FakeCharacterService service;
    if (!seed_path.empty()) {
      const auto seed = nlohmann::json::parse(read_all(seed_path));
      for (const auto& d : seed.at("drafts")) {
        FakeDraft draft;
        draft.character_id = d.at("characterId").get<std::string>();
        draft.capability_token = d.at("capabilityToken").get<std::string>();
        draft.status = d.value("status", draft.status);
        draft.auto_advance = d.value("autoAdvance", false);
        draft.reroll_available = d.value("rerollAvailable", true);
        if (d.contains("packageFile"))
          draft.package = std::make_shared<const std::string>(read_all(d.at("packageFile").get<std::string>()));
        service.seed(std::move(draft));
      }
    }
    const auto& pki = tovarindle::loopback::TestPki::shared();
    std::cout << nlohmann::json{{"port", service.port()},
                                {"baseUrl", service.base_url()},
                                {"caFile", pki.ca_file().string()}}
                     .dump()
              << std::endl;
    // Until the parent closes our input (or goes away).
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tv_loopback_service: " << e.what() << "\n";
    return 1;
  }
}
