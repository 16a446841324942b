#pragma once

// The character service: ties the remote service's client, the credential
// vault and capability cache, the pending-draft store, the import journal,
// the character library and the package verifier together, for the
// character commands and the resume monitor.
//
// Every operation blocks and runs on the runtime's pool, never on the main
// thread. One operation lock (a ticket lock: holders in arrival order) is
// held by every operation that talks to the remote service, from before its
// first remote call to after its last write. The two stores and the
// capability cache each have their own lock, taken inside the operation
// lock one at a time, held across their own file write but never across a
// remote call; the library is never called while one of them is held.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "character/durable.hpp"
#include "character/library.hpp"
#include "character/manifest.hpp"
#include "character/model.hpp"
#include "character_service/api_client.hpp"
#include "character_service/capability.hpp"
#include "character_service/import_journal.hpp"
#include "character_service/service_error.hpp"
#include "character_service/vault.hpp"
#include "shell/api/application.hpp"
#include "support/secret.hpp"
#include "support/ticket_lock.hpp"
#include "support/time.hpp"

namespace tovarindle::character_service {

inline constexpr std::string_view kStagingDirectory = ".import-staging";
inline constexpr std::uint64_t kMaxDownloadedPackageBytes = 16'777'216;

// Checks a downloaded package.
class BundleVerifier {
 public:
  virtual ~BundleVerifier() = default;
  virtual ServiceResult<character::model::VerifiedBundle> verify(const std::filesystem::path& package) = 0;
};

// The built-in keyring; every refusal is `Package`.
class ProductionBundleVerifier final : public BundleVerifier {
 public:
  ProductionBundleVerifier() = default;
#if TOVARINDLE_TEST_AUTOMATION
  // Test builds only: one more key to trust, beside the built-in ones.
  struct TestKey {
    std::string id;
    std::string pem;
  };
  explicit ProductionBundleVerifier(std::optional<TestKey> test_key) : test_key_(std::move(test_key)) {}
#endif

  ServiceResult<character::model::VerifiedBundle> verify(const std::filesystem::path& package) override;

 private:
#if TOVARINDLE_TEST_AUTOMATION
  std::optional<TestKey> test_key_;
#endif
};

// What the commands use of the service (tests fake it). Operations that take
// the operation lock take the caller's place in its queue (an empty ticket:
// a place taken when the operation reaches the lock).
class CharacterOperations {
 public:
  virtual ~CharacterOperations() = default;

  // A place in the operation lock's queue, taken now.
  virtual support::LockTicket reserve_operation() = 0;

  virtual ServiceResult<character::model::CharacterSnapshot> get_snapshot() = 0;
  virtual ServiceResult<character::model::CharacterStatus> refresh_status(std::string_view character_id,
                                                                          support::LockTicket place) = 0;
  virtual ServiceResult<character::model::CharacterStatus> submit_inputs(std::string_view character_id,
                                                                         character::model::CharacterGenerationInput input,
                                                                         support::LockTicket place) = 0;
  virtual ServiceResult<character::model::CharacterStatus> request_reroll(
      std::string_view character_id, std::optional<character::model::CharacterGenerationInput> input,
      support::LockTicket place) = 0;
  virtual ServiceResult<character::model::CharacterStatus> select_candidate(std::string_view character_id,
                                                                            std::string_view candidate_id,
                                                                            support::LockTicket place) = 0;
  // Any id (built-in ids are no UUIDs); the library's selection under the operation lock.
  virtual ServiceResult<void> select_installed_character(std::string_view character_id,
                                                         support::LockTicket place) = 0;

  // At once on the caller's thread, without the operation lock.
  virtual ServiceResult<character::model::CharacterAssetLoad> get_selected_character_assets() = 0;
  virtual ServiceResult<std::vector<character::model::InstalledCharacterPreview>>
  get_installed_character_previews() = 0;
};

class CharacterResumeMonitorEvents;

// What the resume monitor compares around each of its steps.
struct MonitorMutationSnapshot {
  std::string selected_character_id;
  std::vector<character::model::InstalledCharacter> characters;
  std::vector<character::model::PendingDraftSummary> pending;
};

struct CharacterServiceOptions {
  std::shared_ptr<character::library::FileOps> file_ops = character::library::posix_file_ops();
  // The wall clock (check times, capability expiry).
  std::function<support::Instant()> clock = support::now;
};

class CharacterService final : public CharacterOperations, public std::enable_shared_from_this<CharacterService> {
 public:
  // Creates "characters" and its ".import-staging" below `data_dir`, recovers
  // both stores (the pending drafts emptied when the vault forgets at a
  // restart) and probes the vault.
  static ServiceResult<std::shared_ptr<CharacterService>> open(const std::filesystem::path& data_dir,
                                                               std::shared_ptr<CharacterApiClient> client,
                                                               std::shared_ptr<CharacterCredentialVault> vault,
                                                               std::shared_ptr<character::library::CharacterLibrary> library,
                                                               std::shared_ptr<BundleVerifier> verifier,
                                                               CharacterServiceOptions options = {});
  // A service whose own state could not be recovered: the library's reads
  // and selection work, and the snapshot shows the library with no drafts
  // and `warning` (why custom characters are unavailable) as a line of its
  // warning; every draft operation answers `Character`, and no monitor runs.
  // The files are left as they are.
  static std::shared_ptr<CharacterService> degraded(std::shared_ptr<character::library::CharacterLibrary> library,
                                                    std::string warning);

  CharacterService(const CharacterService&) = delete;
  CharacterService& operator=(const CharacterService&) = delete;

  bool available() const { return available_; }

  // CharacterOperations
  support::LockTicket reserve_operation() override { return operation_lock_.reserve(); }
  ServiceResult<character::model::CharacterSnapshot> get_snapshot() override;
  ServiceResult<character::model::CharacterStatus> refresh_status(std::string_view character_id,
                                                                  support::LockTicket place = {}) override;
  ServiceResult<character::model::CharacterStatus> submit_inputs(std::string_view character_id,
                                                                 character::model::CharacterGenerationInput input,
                                                                 support::LockTicket place = {}) override;
  ServiceResult<character::model::CharacterStatus> request_reroll(
      std::string_view character_id, std::optional<character::model::CharacterGenerationInput> input,
      support::LockTicket place = {}) override;
  ServiceResult<character::model::CharacterStatus> select_candidate(std::string_view character_id,
                                                                    std::string_view candidate_id,
                                                                    support::LockTicket place = {}) override;
  ServiceResult<void> select_installed_character(std::string_view character_id,
                                                 support::LockTicket place = {}) override;
  ServiceResult<character::model::CharacterAssetLoad> get_selected_character_assets() override;
  ServiceResult<std::vector<character::model::InstalledCharacterPreview>> get_installed_character_previews() override;

  // Places a draft the way whatever creates drafts would: the capability
  // record in the vault, then the draft (status "draft") at the end of the
  // pending-draft store. For tests and the test-automation build's command;
  // nothing in the protocol creates drafts. `Validation` for an id that is
  // not a lower-case hyphenated UUID or a createdAt that is not RFC 3339,
  // `Character` for a token or expiry not of the record's form or a draft
  // already pending, `Vault` when the vault refuses it.
  ServiceResult<void> adopt_draft(std::string_view character_id, std::string_view token, std::string_view expires_at,
                                  std::string_view created_at);

  // The pieces of the operations, public for the monitor and the tests.
  bool is_pending(std::string_view character_id);
  ServiceResult<void> require_pending(std::string_view character_id);
  ServiceResult<void> record_status(const character::model::CharacterStatus& status);
  // The caller holds the operation lock.
  ServiceResult<character::model::CharacterStatus> refresh_status_locked(std::string_view character_id);
  std::optional<character::model::CharacterStatus> completed_status(std::string_view character_id);

  ServiceResult<std::optional<support::SecretBuffer>> load_existing_draft_capability(std::string_view character_id);
  ServiceResult<support::SecretBuffer> load_draft_capability(std::string_view character_id);

  ServiceResult<void> import_ready(std::string_view character_id, const support::SecretBuffer& token);
  ServiceResult<character::model::InstalledCharacter> download_verify_install(std::string_view character_id,
                                                                             const DownloadAuthorization& authorization,
                                                                             bool select);
  // The file is closed and deleted on every path.
  ServiceResult<character::model::InstalledCharacter> verify_install_temporary(DownloadedPackage file, bool select,
                                                                              std::string_view expected_a,
                                                                              std::string_view expected_b);
  ServiceResult<void> finalize_local_completion(std::string_view character_id);
  ServiceResult<void> reconcile_local_completion(const ImportCompletion& record);
  std::optional<std::string> first_import_completion_id();
  // Every journal record in order under the operation lock; the first error.
  ServiceResult<void> reconcile_local_completions();

  MonitorMutationSnapshot monitor_mutation_snapshot();
  std::vector<character::model::PendingDraftSummary> pending_drafts();
  std::set<std::string> cached_capability_ids() const { return capabilities_.ids(); }
  std::vector<ImportCompletion> import_completions();
  // Moves on whenever the pending drafts or the cached capabilities change.
  std::uint64_t work_generation();
  // Runs `wake` once, as soon as the generation is past `seen` (at once when it already is).
  void on_work_change(std::uint64_t seen, std::function<void()> wake);

  // Starts the resume monitor once: true when this call started it (a
  // degraded service starts none and answers true). The monitor steps on
  // `app`'s runtime, sleeps on its timers and emits to every page.
  bool start_resume_monitor(const shell::AppHandle& app);
  // `sleeper(pause, next)` runs `next` after `pause` on a thread that may
  // block; the first step runs after a pause of 0.
  using Sleeper = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
  bool start_resume_monitor(std::shared_ptr<CharacterResumeMonitorEvents> events, Sleeper sleeper);

  const std::filesystem::path& staging_directory() const { return staging_dir_; }
  const std::filesystem::path& pending_store_path() const { return pending_path_; }
  const std::filesystem::path& journal_path() const { return journal_path_; }

 private:
  explicit CharacterService(std::function<support::Instant()> clock) : clock_(clock), capabilities_(std::move(clock)) {}

  ServiceResult<support::SecretBuffer> locked_remote_prelude(std::string_view character_id);
  ServiceResult<character::model::CharacterStatus> status_and_record(std::string_view character_id,
                                                                     const support::SecretBuffer& token);

  bool available_ = false;
  std::string unavailable_warning_;
  std::filesystem::path staging_dir_;
  std::filesystem::path pending_path_;
  std::filesystem::path journal_path_;
  std::shared_ptr<CharacterApiClient> client_;
  std::shared_ptr<CharacterCredentialVault> vault_;
  std::shared_ptr<character::library::CharacterLibrary> library_;
  std::shared_ptr<BundleVerifier> verifier_;
  std::shared_ptr<character::library::FileOps> ops_;
  std::function<support::Instant()> clock_;

  void note_work_change();

  std::mutex work_mutex_;
  std::uint64_t work_generation_ = 0;
  std::function<void()> work_waiter_;
  std::mutex pending_mutex_;
  character::model::PendingDraftStore pending_{1, {}};
  std::mutex journal_mutex_;
  ImportCompletionStore journal_;
  CapabilityCache capabilities_;
  support::TicketLock operation_lock_;
  std::atomic<bool> vault_available_{false};
  std::atomic<bool> monitor_started_{false};
};

}  // namespace tovarindle::character_service
