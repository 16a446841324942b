#pragma once

// The character service (`characters`) over the loopback character service (`service`), a library in a
// temporary folder and a verifier that trusts the package builder's
// throwaway key. "Restarting" drops the service and the library and opens
// both again on the same folder (and, when the test chose a vault that
// keeps its entries, the same vault).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "character/bundle.hpp"
#include "character/library.hpp"
#include "character/package_builder.hpp"
#include "character_service/client_fixture.hpp"
#include "character_service/resume_monitor.hpp"
#include "character_service/service.hpp"
#include "character_service/vault.hpp"
#include "testkit/temp_dir.hpp"

namespace tovarindle::character_service::testing {

inline const std::string kDraftToken = "tvdc_" + std::string(43, 'k');
inline constexpr std::string_view kOtherId = "7d3e1f20-9a4b-4c5d-8e6f-0a1b2c3d4e5f";

// What the monitor told the pages, one line per call.
class RecordingEvents final : public CharacterResumeMonitorEvents {
 public:
  void state_changed(CharacterResumeEvent e) override { add("state " + e.status); }
  void action_required(CharacterResumeEvent e) override { add("action " + e.status); }
  void failed(CharacterResumeEvent e) override { add("failed " + e.status + ": " + e.message); }
  void library_changed() override { add("library"); }

  // The lines since the last call.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The session vault, but keeping its entries across a restart of the
// service; `failing` makes every operation answer StorageUnavailable.
class KeepingVault final : public CharacterCredentialVault {
 public:
  bool persists_across_restarts() const override { return true; }
  VaultResult<void> probe() override { return failing ? broken() : inner_.probe(); }
  VaultResult<void> set(std::string_view account, CharacterCredentialKind kind, std::string_view secret) override {
    if (failing) return broken();
    return inner_.set(account, kind, secret);
  }
  VaultResult<support::SecretBuffer> get(std::string_view account, CharacterCredentialKind kind) override {
    if (failing) return broken();
    return inner_.get(account, kind);
  }
  VaultResult<void> remove(std::string_view account, CharacterCredentialKind kind) override {
    if (failing) return broken();
    return inner_.remove(account, kind);
  }
  std::atomic<bool> failing{false};

 private:
  static tl::unexpected<CredentialVaultError> broken() { return tl::unexpected(CredentialVaultError::StorageUnavailable); }
  SessionCharacterCredentialVault inner_;
};

class KeyringVerifier final : public BundleVerifier {
 public:
  explicit KeyringVerifier(character::bundle::Keyring keyring) : keyring_(std::move(keyring)) {}
  ServiceResult<character::model::VerifiedBundle> verify(const std::filesystem::path& package) override {
    auto bundle = character::bundle::verify_bundle(package, keyring_);
    if (!bundle) return tl::unexpected(CharacterServiceError::Package);
    return std::move(*bundle);
  }

 private:
  character::bundle::Keyring keyring_;
};

struct ServiceFixture : ClientFixture {
  explicit ServiceFixture(std::shared_ptr<CharacterCredentialVault> chosen_vault =
                              std::make_shared<SessionCharacterCredentialVault>())
      : vault(std::move(chosen_vault)) {
    builder.manifest.character_id = std::string(kCharacterId);
    package = std::make_shared<const std::string>(package_text(builder));
    open();
  }

  static std::string package_text(const character::testing::PackageBuilder& b) {
    const auto bytes = b.build();
    return std::string(bytes.begin(), bytes.end());
  }

  // Opens the library and the service; false (and a test failure) when either does not open.
  bool open(std::shared_ptr<character::library::FileOps> ops = character::library::posix_file_ops()) {
    characters.reset();
    library.reset();
    auto lib = character::library::CharacterLibrary::open(dir.path(), ops);
    EXPECT_TRUE(lib);
    if (!lib) return false;
    library = *lib;
    CharacterServiceOptions options;
    options.file_ops = std::move(ops);
    auto opened = CharacterService::open(dir.path(), client, vault, library,
                                         std::make_shared<KeyringVerifier>(builder.keyring()), options);
    EXPECT_TRUE(opened);
    if (!opened) return false;
    characters = *opened;
    return true;
  }

  // A draft seeded at the loopback service with the package and adopted here.
  void adopt(std::string status, std::string id = std::string(kCharacterId), bool auto_advance = false) {
    FakeDraft d;
    d.character_id = id;
    d.capability_token = kDraftToken;
    d.status = std::move(status);
    d.auto_advance = auto_advance;
    d.package = package;
    service.seed(d);
    ASSERT_TRUE(characters->adopt_draft(id, kDraftToken, "2099-01-01T00:00:00Z", "2026-01-05T09:00:00Z"));
  }

  std::size_t requests_to(std::string_view suffix) const {
    std::size_t n = 0;
    for (const auto& r : service.requests()) {
      if (r.target.ends_with(suffix)) ++n;
    }
    return n;
  }

  bool installed(std::string_view id) const {
    for (const auto& c : library->snapshot().characters) {
      if (c.id == id) return true;
    }
    return false;
  }

  std::size_t staging_entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(characters->staging_directory())) ++n;
    return n;
  }

  testkit::TempDir dir;
  character::testing::PackageBuilder builder;
  std::shared_ptr<const std::string> package;
  std::shared_ptr<CharacterCredentialVault> vault;
  std::shared_ptr<character::library::CharacterLibrary> library;
  std::shared_ptr<CharacterService> characters;
};

}  // namespace tovarindle::character_service::testing
