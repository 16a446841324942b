/*
 * Takes character drafts from adoption to an installed character and answers the pages' questions
 * about both. A ready draft is downloaded, verified, installed, noted in the completion journal,
 * acknowledged to the remote service and only then cleared away; reconciliation finishes what was
 * interrupted after the journal entry. The operation lock comes first and serialises these long
 * operations. Three short mutexes guard the draft list, the journal and the work counter, and no
 * two of them are held together. Store changes are made on a copy, written to disk and adopted in
 * memory only if the write succeeded.
 */
#include "character_service/service.hpp"

#include <sys/stat.h>

#include <system_error>

#include "character/bundle.hpp"
#include "character/crypto.hpp"
#include "character_service/draft_store.hpp"
#include "character_service/json_store.hpp"
#include "character_service/validation.hpp"
#include "support/fs.hpp"
#include "support/report.hpp"
#include "support/uuid.hpp"

namespace tovarindle::character_service {

namespace {

namespace fs = std::filesystem;
using character::model::CharacterSnapshot;
using character::model::CharacterStatus;
using character::model::InstalledCharacter;
using character::model::PendingDraftStore;
using character::model::PendingDraftSummary;
using support::SecretBuffer;

tl::unexpected<CharacterServiceError> fail(CharacterServiceError error = CharacterServiceError::Character) {
  return tl::unexpected(error);
}

tl::unexpected<CharacterServiceError> mapped(CharacterApiError error) { return tl::unexpected(map_api_error(error)); }

// The library's error is told on standard error, cause and all, before the
// general `Character` takes its place.
tl::unexpected<CharacterServiceError> library_failed(std::string_view what, std::string_view character_id,
                                                     const character::library::CharacterLibraryError& error) {
  support::report(std::string(what) + " " + support::excerpt(character_id) + ": ", error.detail());
  return fail();
}

// The pointer leads into `store`, which must outlive it. With a temporary store the result may
// only be tested for null in the same expression.
const InstalledCharacter* find_installed(const character::model::CharacterLibraryStore& store, std::string_view id) {
  for (const auto& c : store.characters) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Keeps an existing folder and refuses anything else under that name. Only a not-found result
// leads to creation, because another lookup error does not show that the name is free.
ServiceResult<void> prepare_staging(character::library::FileOps& ops, const fs::path& characters,
                                    const fs::path& staging) {
  using character::library::EntryKind;
  const auto unusable = [&](std::string cause) {
    return store_failed("failed to prepare", staging, support::Error(std::move(cause)));
  };
  auto kind = ops.entry_kind(staging, false);
  if (kind) {
    if (*kind == EntryKind::Directory) return {};
    return unusable("it is not a folder");
  }
  if (!character::library::is_not_found(kind.error()))
    return unusable(support::IoError{"stat", staging, kind.error()}.detailed());
  if (auto made = ops.make_directory(staging); !made)
    return unusable(support::IoError{"create directory", staging, made.error()}.detailed());
  // The new folder's entry is held by its parent, so the parent has to be synced for the folder to
  // last through a crash.
  return told("failed to prepare", staging, character_service::sync_directory(ops, characters));
}

}  // namespace

ServiceResult<character::model::VerifiedBundle> ProductionBundleVerifier::verify(const fs::path& package) {
  auto keyring = character::bundle::production_keyring();
  if (!keyring) return fail(CharacterServiceError::Package);
#if TOVARINDLE_TEST_AUTOMATION
  if (test_key_) {
    auto key = character::crypto::parse_ed25519_spki_pem(test_key_->pem);
    // An id already in the keyring is refused, so a test key can join the production keys but not
    // replace one.
    if (!key || keyring->contains(test_key_->id)) return fail(CharacterServiceError::Package);
    keyring->emplace(test_key_->id, *key);
  }
#endif
  auto bundle = character::bundle::verify_bundle(package, *keyring);
  if (!bundle) return fail(CharacterServiceError::Package);
  return std::move(*bundle);
}

// Both stores are recovered before the object is made, so a failure on the way returns an error
// and not a half-filled service.
ServiceResult<std::shared_ptr<CharacterService>> CharacterService::open(
    const fs::path& data_dir, std::shared_ptr<CharacterApiClient> client,
    std::shared_ptr<CharacterCredentialVault> vault, std::shared_ptr<character::library::CharacterLibrary> library,
    std::shared_ptr<BundleVerifier> verifier, CharacterServiceOptions options) {
  auto& ops = *options.file_ops;
  const fs::path characters = data_dir / "characters";
  if (auto made = support::create_directories(characters); !made)
    return store_failed("failed to prepare", characters, made.error().to_error());
  const fs::path staging = characters / kStagingDirectory;
  if (auto prepared = prepare_staging(ops, characters, staging); !prepared) return fail(prepared.error());

  const fs::path pending_path = characters / kPendingDraftsFile;
  ServiceResult<PendingDraftStore> pending = PendingDraftStore{1, {}};
  if (vault->persists_across_restarts()) {
    pending = recover_pending_store(ops, pending_path);
  } else {
    // The drafts cannot be continued without the capabilities the vault forgot.
    pending = recover_pending_store_or_start_empty(ops, pending_path, options.clock());
    // The emptied list is written at once so that the file agrees with memory. A failed recovery
    // falls through to the check below.
    if (pending) {
      pending = PendingDraftStore{1, {}};
      if (auto written = persist_pending_store(ops, pending_path, *pending); !written) return fail(written.error());
    }
  }
  if (!pending) return fail(pending.error());

  const fs::path journal_path = characters / kImportCompletionsFile;
  // The journal is kept even when the drafts were dropped: reconciliation finds such a record no
  // longer pending and closes it without needing a capability.
  auto journal = recover_import_completion_store(ops, journal_path);
  if (!journal) return fail(journal.error());

  std::shared_ptr<CharacterService> service(new CharacterService(options.clock));
  service->available_ = true;
  service->staging_dir_ = staging;
  service->pending_path_ = pending_path;
  service->journal_path_ = journal_path;
  service->client_ = std::move(client);
  service->vault_ = std::move(vault);
  service->library_ = std::move(library);
  service->verifier_ = std::move(verifier);
  service->ops_ = std::move(options.file_ops);
  service->pending_ = std::move(*pending);
  service->journal_ = std::move(*journal);
  // A failed probe does not stop the service from opening; the flag only holds the latest result,
  // and get_snapshot() renews it.
  service->vault_available_.store(static_cast<bool>(service->vault_->probe()), std::memory_order_relaxed);
  return service;
}

// Sets no client, vault, verifier or store paths, so an operation that uses them must check
// `available_` first. Library reads and select_installed_character() still work.
std::shared_ptr<CharacterService> CharacterService::degraded(
    std::shared_ptr<character::library::CharacterLibrary> library, std::string warning) {
  std::shared_ptr<CharacterService> service(new CharacterService(support::now));
  service->library_ = std::move(library);
  service->unavailable_warning_ = std::move(warning);
  return service;
}

// --- reads

ServiceResult<CharacterSnapshot> CharacterService::get_snapshot() {
  auto assets = library_->load_selected_assets();
  if (!assets) return fail();
  auto library = library_->snapshot();
  CharacterSnapshot snapshot;
  snapshot.selected_character_id = std::move(library.selected_character_id);
  snapshot.installed = std::move(library.characters);
  snapshot.warning = std::move(assets->warning);
  // Returns before the vault is touched, since a degraded service has none. An asset warning and
  // the service's own are joined with a line break.
  if (!available_) {
    // The library stays usable; only the drafts are gone, and the page says why.
    if (!unavailable_warning_.empty())
      snapshot.warning = snapshot.warning ? *snapshot.warning + "\n" + unavailable_warning_ : unavailable_warning_;
    return snapshot;
  }
  snapshot.pending = pending_drafts();
  const bool probed = static_cast<bool>(vault_->probe());
  vault_available_.store(probed, std::memory_order_relaxed);
  snapshot.vault_available = probed;
  return snapshot;
}

std::vector<PendingDraftSummary> CharacterService::pending_drafts() {
  std::lock_guard lock(pending_mutex_);
  return pending_.pending;
}

std::vector<ImportCompletion> CharacterService::import_completions() {
  std::lock_guard lock(journal_mutex_);
  return journal_.pending;
}

// The library and the drafts are read one after the other, not under a common lock. Both are
// copies, so the monitor can compare them after later changes.
MonitorMutationSnapshot CharacterService::monitor_mutation_snapshot() {
  auto library = library_->snapshot();
  return {std::move(library.selected_character_id), std::move(library.characters), pending_drafts()};
}

std::uint64_t CharacterService::work_generation() {
  std::lock_guard lock(work_mutex_);
  return work_generation_;
}

void CharacterService::on_work_change(std::uint64_t seen, std::function<void()> wake) {
  {
    // Comparing and storing under one lock closes the gap between reading the generation and
    // waiting on it: with `seen` 7 and the counter at 8, the callback runs at once. There is one
    // slot, so a new waiter replaces an earlier one.
    std::lock_guard lock(work_mutex_);
    if (work_generation_ == seen) {
      work_waiter_ = std::move(wake);
      return;
    }
  }
  wake();
}

// Called with none of the store locks held. The waiter only schedules the next pass, since
// the operation lock may be held here.
void CharacterService::note_work_change() {
  std::function<void()> wake;
  {
    std::lock_guard lock(work_mutex_);
    ++work_generation_;
    // Emptying the slot makes a waiter fire once per registration, and running it after the lock
    // is released lets it call back into the work methods.
    wake = std::exchange(work_waiter_, nullptr);
  }
  if (wake) wake();
}

// Once the mutex is released, the answer stays true only while the caller holds the operation
// lock, under which drafts are added and removed.
bool CharacterService::is_pending(std::string_view character_id) {
  std::lock_guard lock(pending_mutex_);
  for (const auto& d : pending_.pending) {
    if (d.character_id == character_id) return true;
  }
  return false;
}

ServiceResult<void> CharacterService::require_pending(std::string_view character_id) {
  if (!is_pending(character_id)) return fail();
  return {};
}

ServiceResult<void> CharacterService::record_status(const CharacterStatus& status) {
  {
    std::lock_guard lock(pending_mutex_);
    // Until the write succeeds the live list keeps the old status, so memory does not run ahead of
    // the file. The mutex stays held across the write so that two updates cannot start from the
    // same list.
    PendingDraftStore copy = pending_;
    PendingDraftSummary* entry = nullptr;
    for (auto& d : copy.pending) {
      if (d.character_id == status.character_id) entry = &d;
    }
    if (!entry) return fail();
    entry->last_public_status = status.status;
    entry->last_checked_at = support::format_rfc3339_utc_ms(clock_());
    if (auto written = persist_pending_store(*ops_, pending_path_, copy); !written) return written;
    pending_ = std::move(copy);
  }
  note_work_change();
  return {};
}

// Answers from the library without asking the remote service. A refresh uses this once the draft
// has been finalised, so a page that asks late still gets `ready`.
std::optional<CharacterStatus> CharacterService::completed_status(std::string_view character_id) {
  const auto library = library_->snapshot();
  const InstalledCharacter* installed = find_installed(library, character_id);
  if (!installed) return std::nullopt;
  CharacterStatus status;
  status.character_id = std::string(character_id);
  status.status = "ready";
  status.message = std::string(character::model::kInstalledCharacterMessage);
  status.reroll_available = false;
  status.ready = true;
  status.updated_at = installed->installed_at;
  return status;
}

ServiceResult<character::model::CharacterAssetLoad> CharacterService::get_selected_character_assets() {
  auto load = library_->load_selected_assets();
  if (!load) return fail();
  return std::move(*load);
}

ServiceResult<std::vector<character::model::InstalledCharacterPreview>>
CharacterService::get_installed_character_previews() {
  auto previews = library_->load_installed_previews();
  if (!previews) return fail();
  return std::move(*previews);
}

// --- capabilities

ServiceResult<std::optional<SecretBuffer>> CharacterService::load_existing_draft_capability(
    std::string_view character_id) {
  // Compared with the cache after the load, so only a newly cached capability counts as a change
  // of work. A load that adds nothing leaves a parked monitor asleep.
  const bool cached = capabilities_.contains(character_id);
  auto loaded = capabilities_.load_existing(*vault_, character_id);
  if (!cached && capabilities_.contains(character_id)) note_work_change();
  return loaded;
}

ServiceResult<SecretBuffer> CharacterService::load_draft_capability(std::string_view character_id) {
  const bool cached = capabilities_.contains(character_id);
  auto loaded = capabilities_.load(*vault_, character_id);
  if (!cached && capabilities_.contains(character_id)) note_work_change();
  return loaded;
}

ServiceResult<void> CharacterService::adopt_draft(std::string_view character_id, std::string_view token,
                                                  std::string_view expires_at, std::string_view created_at) {
  if (!available_) return fail();
  auto parsed = support::Uuid::parse(character_id);
  // The text must equal its own printed form, because ids are compared as plain strings here; a
  // second spelling of one id would pass for another draft.
  if (!parsed || parsed->to_string() != character_id) return fail(CharacterServiceError::Validation);
  if (created_at.size() > 64 || !support::is_rfc3339(created_at)) return fail(CharacterServiceError::Validation);
  auto record = encode_draft_capability(token, expires_at);
  if (!record) return fail(record.error());

  auto guard = operation_lock_.lock({});
  // Tested before the vault write, which would otherwise replace the capability of a draft already
  // listed.
  if (is_pending(character_id)) return fail();
  // The vault comes before the list, so a draft is not listed without a stored capability. If the
  // list cannot be written, the capability is taken out again and the write error returned,
  // whatever the removal gave.
  if (!vault_->set(character_id, CharacterCredentialKind::DraftCapability, record->view()))
    return fail(CharacterServiceError::Vault);
  {
    std::lock_guard lock(pending_mutex_);
    PendingDraftStore copy = pending_;
    // The monitor passes over `draft`, so polling starts only once another status has been
    // recorded, for instance by submit_inputs().
    copy.pending.push_back({std::string(character_id), std::string(created_at), "draft", std::nullopt});
    if (auto written = persist_pending_store(*ops_, pending_path_, copy); !written) {
      (void)vault_->remove(character_id, CharacterCredentialKind::DraftCapability);
      return written;
    }
    pending_ = std::move(copy);
  }
  note_work_change();
  return {};
}

// --- status refresh

ServiceResult<CharacterStatus> CharacterService::refresh_status(std::string_view character_id,
                                                                support::LockTicket place) {
  if (!available_) return fail();
  auto guard = operation_lock_.lock(std::move(place));
  return refresh_status_locked(character_id);
}

ServiceResult<CharacterStatus> CharacterService::status_and_record(std::string_view character_id,
                                                                   const SecretBuffer& token) {
  auto status = client_->get_status(character_id, token);
  if (!status) return mapped(status.error());
  if (auto recorded = record_status(*status); !recorded) return fail(recorded.error());
  return std::move(*status);
}

// The operation lock must be held. A draft that is not listed may be finished rather than unknown,
// hence the look in the library before failing.
ServiceResult<CharacterStatus> CharacterService::refresh_status_locked(std::string_view character_id) {
  if (!support::is_uuid_text(character_id)) return fail(CharacterServiceError::Validation);
  if (!is_pending(character_id)) {
    if (auto completed = completed_status(character_id)) return std::move(*completed);
    return fail();
  }
  auto token = load_draft_capability(character_id);
  if (!token) return fail(token.error());
  auto status = status_and_record(character_id, *token);
  if (!status) return status;
  // The status is already recorded at this point. If the import fails before the draft is removed,
  // the draft stays listed as `ready` and a later refresh tries again.
  if (status->ready && status->status == "ready") {
    if (auto imported = import_ready(character_id, *token); !imported) return fail(imported.error());
  }
  return status;
}

// --- draft operations

ServiceResult<SecretBuffer> CharacterService::locked_remote_prelude(std::string_view character_id) {
  // An id that is not pending fails before the vault is read. Callers hold the operation lock, so
  // the draft cannot be finalised between this check and their remote calls.
  if (auto pending = require_pending(character_id); !pending) return fail(pending.error());
  return load_draft_capability(character_id);
}

ServiceResult<CharacterStatus> CharacterService::submit_inputs(std::string_view character_id,
                                                               character::model::CharacterGenerationInput input,
                                                               support::LockTicket place) {
  if (!available_) return fail();
  if (!support::is_uuid_text(character_id)) return fail(CharacterServiceError::Validation);
  // Done before the lock is taken, so checking an input holds up no other operation.
  auto validated = validate_input(std::move(input));
  if (!validated) return fail(validated.error());

  auto guard = operation_lock_.lock(std::move(place));
  auto token = locked_remote_prelude(character_id);
  if (!token) return fail(token.error());
  if (auto updated = client_->update_inputs(character_id, *token, validated->request()); !updated)
    return mapped(updated.error());
  // Without an image nothing is deleted here, unlike in request_reroll(). If either remote call
  // fails, no status is fetched and the recorded one stays.
  if (const auto& png = validated->reference_png()) {
    if (auto uploaded = client_->upload_reference(character_id, *token, *png); !uploaded)
      return mapped(uploaded.error());
  }
  return status_and_record(character_id, *token);
}

ServiceResult<CharacterStatus> CharacterService::request_reroll(
    std::string_view character_id, std::optional<character::model::CharacterGenerationInput> input,
    support::LockTicket place) {
  if (!available_) return fail();
  if (!support::is_uuid_text(character_id)) return fail(CharacterServiceError::Validation);
  // Stays empty when no input is given; the reroll then runs on what the remote service already
  // has.
  std::optional<ValidatedInput> validated;
  if (input) {
    auto checked = validate_input(std::move(*input));
    if (!checked) return fail(checked.error());
    validated.emplace(std::move(*checked));
  }

  auto guard = operation_lock_.lock(std::move(place));
  auto token = locked_remote_prelude(character_id);
  if (!token) return fail(token.error());
  if (validated) {
    // With an image the upload goes first, so the service never holds inputs
    // that expect an image it does not have yet; without one the old image goes.
    if (const auto& png = validated->reference_png()) {
      if (auto uploaded = client_->upload_reference(character_id, *token, *png); !uploaded)
        return mapped(uploaded.error());
      if (auto updated = client_->update_inputs(character_id, *token, validated->request()); !updated)
        return mapped(updated.error());
    } else {
      if (auto updated = client_->update_inputs(character_id, *token, validated->request()); !updated)
        return mapped(updated.error());
      if (auto deleted = client_->delete_reference(character_id, *token); !deleted) return mapped(deleted.error());
    }
  }
  if (auto rerolled = client_->request_reroll(character_id, *token); !rerolled) return mapped(rerolled.error());
  return status_and_record(character_id, *token);
}

ServiceResult<CharacterStatus> CharacterService::select_candidate(std::string_view character_id,
                                                                  std::string_view candidate_id,
                                                                  support::LockTicket place) {
  if (!available_) return fail();
  if (!support::is_uuid_text(character_id) || !support::is_uuid_text(candidate_id))
    return fail(CharacterServiceError::Validation);

  auto guard = operation_lock_.lock(std::move(place));
  auto token = locked_remote_prelude(character_id);
  if (!token) return fail(token.error());
  auto selected = client_->select_candidate(character_id, *token, candidate_id);
  if (!selected && selected.error() != CharacterApiError::Rejected) return mapped(selected.error());
  auto status = client_->get_status(character_id, *token);
  if (!status) return mapped(status.error());
  // A rejected choice still counts when the service already shows one (an
  // earlier attempt whose answer was lost).
  if (!selected && !status->selected_candidate_id) return fail();
  // Recorded only after the rejection check, which is why status_and_record() does not fit here: a
  // refused choice leaves the stored status as it was.
  if (auto recorded = record_status(*status); !recorded) return fail(recorded.error());
  return std::move(*status);
}

ServiceResult<void> CharacterService::select_installed_character(std::string_view character_id,
                                                                 support::LockTicket place) {
  // `available_` is not checked, since this needs the library alone. The lock keeps the choice
  // from falling between the install and the select of an import.
  auto guard = operation_lock_.lock(std::move(place));
  if (auto selected = library_->select(character_id); !selected)
    return library_failed("failed to select character", character_id, selected.error());
  return {};
}

// --- import

ServiceResult<void> CharacterService::import_ready(std::string_view character_id, const SecretBuffer& token) {
  // An earlier attempt got at least as far as the install, so nothing is downloaded again. With a
  // journal record the acknowledgement is repeated; without one only the local state is closed.
  if (find_installed(library_->snapshot(), character_id)) {
    std::optional<ImportCompletion> record;
    {
      std::lock_guard lock(journal_mutex_);
      for (const auto& r : journal_.pending) {
        // Copied out because reconciliation goes on to lock the journal mutex itself.
        if (r.character_id == character_id) record = r;
      }
    }
    if (record) return reconcile_local_completion(*record);
    return finalize_local_completion(character_id);
  }
  // The same id goes into the authorisation, the journal record and the acknowledgement;
  // reconciliation refuses a record that carries another.
  const std::string& installation = library_->installation_id;
  auto authorization = client_->authorize_download(character_id, token, installation);
  if (!authorization) return mapped(authorization.error());
  if (auto installed = download_verify_install(character_id, *authorization, true); !installed)
    return fail(installed.error());
  {
    // The record is written after the install and before the acknowledgement, so a crash or lost
    // connection in between leaves something for reconcile_local_completions() to pick up.
    std::lock_guard lock(journal_mutex_);
    bool recorded = false;
    for (const auto& r : journal_.pending) {
      if (r.character_id != character_id) continue;
      if (r.installation_id != installation) return fail();
      recorded = true;
    }
    if (!recorded) {
      ImportCompletionStore copy = journal_;
      copy.pending.push_back({std::string(character_id), installation});
      if (auto written = persist_import_completion_store(*ops_, journal_path_, copy); !written) return written;
      journal_ = std::move(copy);
    }
  }
  // A rejection is an error here, but the record and the draft remain. The next refresh finds the
  // character installed and goes through reconciliation, where a rejection counts as done.
  if (auto acknowledged = client_->complete_import(character_id, token, installation); !acknowledged)
    return mapped(acknowledged.error());
  return finalize_local_completion(character_id);
}

ServiceResult<InstalledCharacter> CharacterService::download_verify_install(std::string_view character_id,
                                                                           const DownloadAuthorization& authorization,
                                                                           bool select) {
  auto package = client_->download_package(authorization, staging_dir_);
  if (!package) return mapped(package.error());
  // Passes on the id named by the authorisation and the id asked for; both must match the
  // manifest.
  return verify_install_temporary(std::move(*package), select, authorization.character_id, character_id);
}

ServiceResult<InstalledCharacter> CharacterService::verify_install_temporary(DownloadedPackage file, bool select,
                                                                            std::string_view expected_a,
                                                                            std::string_view expected_b) {
  // `file` is closed and deleted when it goes out of scope, on every path.
  struct stat st {};
  // An empty, oversized or non-regular file is turned away before the verifier reads it. Sizes of
  // zero or less are excluded ahead of the cast to unsigned.
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxDownloadedPackageBytes)
    return fail(CharacterServiceError::Package);
  auto bundle = verifier_->verify(file.path());
  if (!bundle) return fail(bundle.error());
  const std::string& id = bundle->manifest.character_id;
  // A correctly signed package can still belong to another character, so the signature check alone
  // is not enough.
  if (id != expected_a || id != expected_b) return fail(CharacterServiceError::Package);
  auto installed = library_->install_verified(std::move(*bundle));
  if (!installed) return library_failed("failed to install character", id, installed.error());
  if (select) {
    if (auto selected = library_->select(installed->id); !selected)
      return library_failed("failed to select character", installed->id, selected.error());
  }
  return std::move(*installed);
}

// Can be repeated after stopping part-way: a missing capability is accepted, and erasing an absent
// entry changes nothing. The journal record goes last, because it is what brings reconciliation
// back to unfinished steps.
ServiceResult<void> CharacterService::finalize_local_completion(std::string_view character_id) {
  if (auto removed = vault_->remove(character_id, CharacterCredentialKind::DraftCapability);
      !removed && removed.error() != CredentialVaultError::NotFound)
    return fail(CharacterServiceError::Vault);
  capabilities_.remove(character_id);
  {
    std::lock_guard lock(pending_mutex_);
    PendingDraftStore copy = pending_;
    std::erase_if(copy.pending, [&](const PendingDraftSummary& d) { return d.character_id == character_id; });
    if (auto written = persist_pending_store(*ops_, pending_path_, copy); !written) return written;
    pending_ = std::move(copy);
  }
  // Placed between the two store locks, as the waiter must run with neither held.
  note_work_change();
  std::lock_guard lock(journal_mutex_);
  ImportCompletionStore copy = journal_;
  std::erase_if(copy.pending, [&](const ImportCompletion& r) { return r.character_id == character_id; });
  if (auto written = persist_import_completion_store(*ops_, journal_path_, copy); !written) return written;
  journal_ = std::move(copy);
  return {};
}

ServiceResult<void> CharacterService::reconcile_local_completion(const ImportCompletion& record) {
  // A record whose character is not in the library, or which names another installation, stays in
  // the journal and gives an error.
  if (!find_installed(library_->snapshot(), record.character_id)) return fail();
  if (library_->installation_id != record.installation_id) return fail();
  // Either an earlier finalisation removed the draft or open() emptied the list; both end in local
  // clean-up without a remote call.
  if (!is_pending(record.character_id)) return finalize_local_completion(record.character_id);
  auto token = load_existing_draft_capability(record.character_id);
  if (!token) return fail(token.error());
  // An empty value means success without a capability. With nothing to authorise the
  // acknowledgement, the record is closed locally.
  if (!*token) return finalize_local_completion(record.character_id);
  auto acknowledged = client_->complete_import(record.character_id, **token, record.installation_id);
  // A rejection says the service already has it.
  if (!acknowledged && acknowledged.error() != CharacterApiError::Rejected) return mapped(acknowledged.error());
  return finalize_local_completion(record.character_id);
}

std::optional<std::string> CharacterService::first_import_completion_id() {
  std::lock_guard lock(journal_mutex_);
  if (journal_.pending.empty()) return std::nullopt;
  return journal_.pending.front().character_id;
}

ServiceResult<void> CharacterService::reconcile_local_completions() {
  auto guard = operation_lock_.lock({});
  ServiceResult<void> first;
  // Loops over a copy, because finished records are erased from the journal on the way. A failure
  // does not stop the rest: if the second of three fails, the first and third are still cleared
  // and the second's error is returned.
  for (const auto& record : import_completions()) {
    auto reconciled = reconcile_local_completion(record);
    if (!reconciled && first) first = reconciled;
  }
  return first;
}

}  // namespace tovarindle::character_service
