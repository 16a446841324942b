// Crash-safe writes of the library's files, the install transaction and the
// start-up recovery. Every new byte goes to a fresh name and is synced (file,
// then the directory naming it) before a rename makes it visible; the old
// version keeps a second name until the new one is durable and recorded.

#include <algorithm>
#include <utility>

#include "character/library.hpp"
#include "character/library_detail.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace tovarindle::character::library {

namespace fs = std::filesystem;
using model::CharacterLibraryStore;
using model::InstalledCharacter;
using detail::as_bytes;
using detail::fail;
using detail::fail_io;
using detail::kImageSlots;

namespace {

// from_io appends the path to the operation, so the error's step reads "rename <from> to <to>".
Result<void> rename_entry(FileOps& ops, const fs::path& from, const fs::path& to) {
  if (auto done = ops.rename(from, to); !done) return fail_io("rename " + from.string() + " to", to, done.error());
  return {};
}

// A failed stat gives an Io error, a wrong kind an Invalid one. `otherwise` is kept as a view in
// that error, so it must be a literal.
Result<void> require_kind(FileOps& ops, const fs::path& path, EntryKind wanted, std::string_view otherwise) {
  auto kind = ops.entry_kind(path, false);
  if (!kind) return fail_io("stat", path, kind.error());
  if (*kind != wanted) return fail(otherwise);
  return {};
}

}  // namespace

// ---- Metadata files -------------------------------------------------------

Result<void> write_metadata_atomic(FileOps& ops, const fs::path& root, std::string_view name,
                                   std::string_view bytes) {
  // Three names carry the state: the new bytes are written to "<name>.tmp", the current file moves
  // to "<name>.previous", then the tmp file takes the target name. After a crash,
  // recover_metadata_transaction decides from which of these names exist.
  const fs::path target = root / name;
  const fs::path tmp = root / (std::string(name) + ".tmp");
  const fs::path previous = root / (std::string(name) + ".previous");

  if (auto ok = prepare_transaction_file(ops, tmp); !ok) return ok;
  if (auto ok = prepare_transaction_file(ops, previous); !ok) return ok;
  if (auto ok = write_synced_file(ops, tmp, as_bytes(bytes)); !ok) return ok;
  // Settled once, before any rename: it later tells the rollback whether an old copy must be put
  // back or the target simply has to be absent.
  auto existed = path_exists_no_follow(ops, target);
  if (!existed) return tl::unexpected(existed.error());

  // A successful undo returns the step's own error. A failed one returns a fixed message that
  // install_locked compares by text, so the wording must stay the same in both places.
  auto roll_back = [&](CharacterLibraryError step_error, bool new_in_place) -> Result<void> {
    if (!rollback_metadata_write(ops, root, target, tmp, previous, *existed, new_in_place))
      return fail("metadata transaction rollback");
    return tl::unexpected(step_error);
  };

  // Until the first rename succeeds the target is untouched, so errors return directly. After it,
  // each failure has to go through roll_back, or the target name would stay vacant.
  if (*existed) {
    if (auto ok = require_kind(ops, target, EntryKind::Regular, "unsafe file"); !ok) return ok;
    if (auto ok = rename_entry(ops, target, previous); !ok) return ok;
    // Makes the old file's new name durable before the target name is reused.
    if (auto ok = sync_directory(ops, root); !ok) return roll_back(ok.error(), false);
  }
  if (auto ok = rename_entry(ops, tmp, target); !ok) return roll_back(ok.error(), false);
  // The new file already holds the target name here, hence `true`: the undo has to remove it
  // before the old copy can return.
  if (auto ok = sync_directory(ops, root); !ok) return roll_back(ok.error(), true);
  if (*existed) {
    // Committed: the old copy is no longer needed, and failing to drop it is harmless.
    (void)remove_entry_if_present(ops, previous);
    (void)sync_directory(ops, root);
  }
  return {};
}

Result<void> write_json_atomic(FileOps& ops, const fs::path& root, const CharacterLibraryStore& store) {
  return write_metadata_atomic(ops, root, "library.json", model::to_json(store));
}

Result<void> rollback_metadata_write(FileOps& ops, const fs::path& root, const fs::path& target, const fs::path& tmp,
                                     const fs::path& previous, bool existed, bool new_in_place) {
  auto failed = [] { return fail("metadata transaction rollback"); };
  // Removing the new file frees the target name. Without an old copy (`existed` false) that is
  // already the whole undo, apart from cleaning up and syncing.
  if (new_in_place && !remove_entry_if_present(ops, target)) return failed();
  if (existed) {
    auto kind = ops.entry_kind(previous, false);
    if (!kind || *kind != EntryKind::Regular) return failed();
    auto target_exists = path_exists_no_follow(ops, target);
    // A target still present at this point is unexpected, and the rename below could replace it,
    // so the rollback gives up instead.
    if (!target_exists || *target_exists) return failed();
    if (!ops.rename(previous, target)) return failed();
  }
  (void)remove_entry_if_present(ops, tmp);
  // The restored name must be durable, so a failed sync counts as a failed rollback, while a
  // leftover tmp file does not.
  if (!ops.sync(root)) return failed();
  return {};
}

Result<void> recover_metadata_transaction(FileOps& ops, const fs::path& root, std::string_view name) {
  const fs::path target = root / name;
  const fs::path tmp = root / (std::string(name) + ".tmp");
  const fs::path previous = root / (std::string(name) + ".previous");

  // Target present: keep it and drop the rest. Only `previous`, with or without `tmp`: the write
  // stopped between its two renames, so the old file returns. Only `tmp`: a first write never took
  // its name, so it is discarded.
  auto target_exists = path_exists_no_follow(ops, target);
  if (!target_exists) return tl::unexpected(target_exists.error());
  if (*target_exists) {
    // The committed file wins.
    if (auto ok = require_kind(ops, target, EntryKind::Regular, "unsafe file"); !ok) return ok;
    (void)remove_entry_if_present(ops, tmp);
    (void)remove_entry_if_present(ops, previous);
  } else {
    auto previous_exists = path_exists_no_follow(ops, previous);
    if (!previous_exists) return tl::unexpected(previous_exists.error());
    // The old copy wins even if `tmp` is complete, because the interrupted write never reported
    // success.
    if (*previous_exists) {
      if (auto ok = require_kind(ops, previous, EntryKind::Regular, "unsafe file"); !ok) return ok;
      if (auto ok = rename_entry(ops, previous, target); !ok) return ok;
      (void)remove_entry_if_present(ops, tmp);
    } else {
      auto tmp_exists = path_exists_no_follow(ops, tmp);
      if (!tmp_exists) return tl::unexpected(tmp_exists.error());
      if (*tmp_exists) {
        // The bytes may be partial, so they are never promoted to the target. Unlike the clean-ups
        // above, a failed removal is reported here.
        if (auto ok = remove_entry_if_present(ops, tmp); !ok) return ok;
      }
    }
  }
  return sync_directory(ops, root);
}

// ---- Install --------------------------------------------------------------

Result<InstalledCharacter> CharacterLibrary::install_verified(model::VerifiedBundle bundle) {
  // An early refusal that spares the image checks and hashing; it is repeated once the lock is
  // held.
  if (recovery_required()) return fail("transaction recovery required");

  const model::CharacterManifest& m = bundle.manifest;
  // The 16 frames must fill the 4 by 4 grid exactly, and a frame duration of zero is refused.
  auto sheet_ok = [](const model::AnimationMetadata& s) {
    return s.columns == 4 && s.rows == 4 && s.frame_count == 16 && s.frame_duration_ms != 0;
  };
  // Frames are square in one of two sizes; a mix such as 256 by 64 is refused.
  const bool frame_ok =
      (m.frame.width == 256 && m.frame.height == 256) || (m.frame.width == 64 && m.frame.height == 64);
  // A built-in id is refused even when it is well formed, so an installed package cannot take the
  // place of a built-in character.
  if (m.schema_version != 2 || !valid_character_id(m.character_id) || model::is_builtin_character_id(m.character_id) ||
      m.display_name != detail::kCustomDisplayName || !frame_ok || !sheet_ok(m.animations.walk) ||
      !sheet_ok(m.animations.idle) || !sheet_ok(m.animations.squat))
    return fail("verified bundle");

  // Exactly four images, together with the four key checks below, rule out any unknown image. The
  // same checks keep the later at() calls from throwing.
  if (bundle.assets.size() != 4) return fail("verified assets");
  for (const auto& slot : kImageSlots) {
    const std::string key(slot.key);
    if (!bundle.assets.contains(key) || !m.assets.contains(key)) return fail("verified assets");
  }
  for (const auto& slot : kImageSlots) {
    const std::string key(slot.key);
    const Dimensions size = expected_asset_dimensions(m, slot.key);
    if (auto ok = validate_asset(m.assets.at(key), slot.path, bundle.assets.at(key), size.width, size.height); !ok)
      return tl::unexpected(ok.error());
  }

  // The digest covers the very text that install_locked writes as manifest.json, so the record and
  // the file agree byte for byte. Validation and hashing run before the lock to keep the locked
  // part short.
  const std::string canonical = model::canonical_manifest(m);
  const std::string digest = digest_hex(as_bytes(canonical));

  std::lock_guard lock(mutex_);
  // Another install may have failed its rollback while this one waited for the lock.
  if (recovery_required()) return fail("transaction recovery required");
  return install_locked(bundle, canonical, digest);
}

Result<InstalledCharacter> CharacterLibrary::install_locked(const model::VerifiedBundle& bundle,
                                                            const std::string& canonical, const std::string& digest) {
  // The caller must hold `mutex_`, since `store_` is read and replaced here. The package is built
  // in a staging directory, read back, swapped in with the old one as backup, and then recorded.
  FileOps& ops = *ops_;
  const fs::path& root = root_dir_;
  const std::string& id = bundle.manifest.character_id;

  auto existing = std::find_if(store_.characters.begin(), store_.characters.end(),
                               [&](const InstalledCharacter& r) { return r.id == id; });
  // Installing an identical package again writes nothing and returns the old record with its
  // original time. If the files on disk no longer load, the install goes on and replaces them.
  if (existing != store_.characters.end() && existing->package_version == 1 && existing->manifest_sha256 == digest &&
      load_installed_package(ops, root, *existing))
    return *existing;

  // One UUID names both directories of this install. Their ".staging-" and ".backup-" prefixes are
  // what recover_transactions looks for after a crash.
  const std::string uuid = support::Uuid::random_v4().to_string();
  const fs::path staging = root / (".staging-" + uuid);
  const fs::path staged = staging / id;
  const fs::path staged_v1 = staged / "v1";
  const fs::path final_dir = root / id;
  const fs::path backup = root / (".backup-" + uuid);

  // A check that errs counts as absent.
  if (ops.entry_kind(staging, true) || ops.entry_kind(backup, true)) return fail("transaction collision");

  // These flags record how far the swap got. The lambda below captures them by reference, so each
  // must be set right after its rename succeeds.
  bool had_backup = false;
  bool new_in_place = false;
  auto failure = [&](CharacterLibraryError step_error) -> Result<InstalledCharacter> {
    auto rolled_back = rollback_install(ops, root, final_dir, backup, had_backup, new_in_place);
    (void)remove_entry_if_present(ops, staging);
    // A failed metadata rollback leaves the state of library.json unknown, even when the package
    // directories were restored, so further installs are refused.
    if (!rolled_back || step_error.is_invalid("metadata transaction rollback")) {
      require_recovery();
      return fail("transaction rollback");
    }
    return tl::unexpected(step_error);
  };
  // Turns a Result into an optional error, so `if (auto err = step(...))` is taken on failure.
  auto step = [&](Result<void> done) { return done ? std::optional<CharacterLibraryError>() : done.error(); };
  auto make_dir = [&](const fs::path& dir) -> Result<void> {
    if (auto made = ops.make_directory(dir); !made) return fail_io("create directory", dir, made.error());
    return {};
  };

  for (const fs::path& dir : {staging, staged, staged_v1, staged_v1 / "animations"})
    if (auto err = step(make_dir(dir))) return failure(*err);

  if (auto err = step(write_synced_file(ops, staged_v1 / "manifest.json", as_bytes(canonical)))) return failure(*err);
  for (const auto& slot : kImageSlots) {
    auto image = bundle.assets.find(std::string(slot.key));
    if (image == bundle.assets.end()) return failure(CharacterLibraryError::invalid("verified assets"));
    if (auto err = step(write_synced_file(ops, staged_v1 / slot.path, image->second))) return failure(*err);
  }
  // Reads the files back from disk before anything visible changes. No record is passed because it
  // is created after the swap.
  if (auto loaded = load_package_at(ops, staged_v1, nullptr); !loaded) return failure(loaded.error());

  // Deepest first, so a directory's entries are durable before the parent entry that leads to it;
  // `root` comes last because it names `staging`.
  for (const fs::path& dir : {staged_v1 / "animations", staged_v1, staged, staging, root})
    if (auto err = step(sync_directory(ops, dir))) return failure(*err);

  auto existed = path_exists_no_follow(ops, final_dir);
  if (!existed) return failure(existed.error());
  if (*existed) {
    if (auto err = step(require_direct_child_directory(ops, root, final_dir))) return failure(*err);
    // From here until the next rename the id has no directory. After a crash in between, recovery
    // finds the old package in the backup by matching it to its record.
    if (auto err = step(rename_entry(ops, final_dir, backup))) return failure(*err);
    // Set before the sync: if the sync fails, the old package has already moved and must be
    // brought back.
    had_backup = true;
    if (auto err = step(sync_directory(ops, root))) return failure(*err);
  }
  // Moves just the inner id directory, so the emptied ".staging-" parent remains and is removed at
  // the end.
  if (auto err = step(rename_entry(ops, staged, final_dir))) return failure(*err);
  new_in_place = true;
  if (auto err = step(sync_directory(ops, root))) return failure(*err);

  InstalledCharacter record{id, bundle.manifest.display_name, 1, digest, id + "/v1", support::format_rfc3339_utc_ms(support::now())};
  // Changes go to a copy, and `store_` is replaced after the copy has been persisted, so a failed
  // write leaves the records in memory as they were.
  CharacterLibraryStore copy = store_;
  auto same = std::find_if(copy.characters.begin(), copy.characters.end(),
                           [&](const InstalledCharacter& r) { return r.id == id; });
  // Overwriting in place keeps one record per id and its position in the list.
  if (same != copy.characters.end()) {
    *same = record;
  } else {
    copy.characters.push_back(record);
  }
  // The commit point, reached after the package itself is durable. After an earlier crash, a first
  // install has no record and its directory is normally swept, while an update with a different
  // digest fails its old record and the backup returns.
  if (auto err = step(persist_store(copy))) return failure(*err);
  store_ = std::move(copy);

  // Committed: leftovers are swept at the next start if these fail.
  (void)remove_entry_if_present(ops, backup);
  (void)remove_entry_if_present(ops, staging);
  (void)sync_directory(ops, root);
  return record;
}

Result<void> rollback_install(FileOps& ops, const fs::path& root, const fs::path& final_dir, const fs::path& backup_dir,
                              bool had_backup, bool new_in_place) {
  if (new_in_place) {
    if (auto ok = remove_entry_if_present(ops, final_dir); !ok) return ok;
  }
  // Either this was a first install or the old package never moved. For a first install whose sync
  // failed, removing the new directory and syncing is the whole undo.
  if (!had_backup) {
    if (new_in_place) return sync_directory(ops, root);
    return {};
  }
  if (auto ok = require_kind(ops, backup_dir, EntryKind::Directory, "unsafe directory"); !ok) return ok;
  auto final_exists = path_exists_no_follow(ops, final_dir);
  if (!final_exists) return tl::unexpected(final_exists.error());
  // The old package is never renamed onto something that still occupies its name.
  if (*final_exists) return fail("transaction rollback");
  if (auto ok = rename_entry(ops, backup_dir, final_dir); !ok) return ok;
  return sync_directory(ops, root);
}

// ---- Start-up recovery ----------------------------------------------------

namespace {

// "<store file>.invalid-<digits>": a store file the character service could
// not recover and set aside for inspection.
bool is_set_aside_store_name(std::string_view name) {
  // For "pending-drafts.json.next.invalid-17" the file name is cut off, then ".next", leaving
  // ".invalid-17", whose tail "17" is all digits: true.
  for (std::string_view file : {"pending-drafts.json", "import-completions.json"}) {
    if (!name.starts_with(file)) continue;
    std::string_view rest = name.substr(file.size());
    for (std::string_view sibling : {".next", ".backup"}) {
      if (rest.starts_with(sibling)) rest.remove_prefix(sibling.size());
    }
    constexpr std::string_view kMark = ".invalid-";
    // The length test is needed because all_of accepts an empty range, so a name ending in
    // ".invalid-" would otherwise pass.
    if (!rest.starts_with(kMark) || rest.size() == kMark.size()) return false;
    return std::all_of(rest.begin() + kMark.size(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

bool is_kept_name(const std::string& name, const std::vector<InstalledCharacter>& records, bool keep_unrecorded_ids) {
  static constexpr std::string_view kKept[] = {
      "library.json",
      "installation.json",
      "pending-drafts.json",
      "import-completions.json",
      "pending-drafts.json.next",
      "pending-drafts.json.backup",
      "import-completions.json.next",
      "import-completions.json.backup",
  };
  if (std::find(std::begin(kKept), std::end(kKept), name) != std::end(kKept)) return true;
  if (is_set_aside_store_name(name)) return true;
  // Dot names include backups that the recovery chose to keep, so the final sweep must not touch
  // them.
  if (name.starts_with("library.json.") || name.starts_with("installation.json.") || name.starts_with("."))
    return true;
  if (keep_unrecorded_ids && valid_character_id(name)) return true;
  // A recorded id is kept even when its package does not load.
  return std::any_of(records.begin(), records.end(), [&](const InstalledCharacter& r) { return r.id == name; });
}

}  // namespace

Result<void> recover_transactions(FileOps& ops, const fs::path& root, const std::vector<InstalledCharacter>& records,
                                  bool keep_unrecorded_ids) {
  // The order matters: broken packages are repaired from backups before unneeded backups are
  // deleted, and the general sweep comes last. Apart from the two listings, failures are ignored
  // and do not stop the start-up.
  auto names = ops.list_directory(root);
  if (!names) return fail_io("list", root, names.error());
  std::vector<fs::path> stagings;
  std::vector<fs::path> backups;
  for (const auto& name : *names) {
    if (name.starts_with(".staging-")) stagings.push_back(root / name);
    if (name.starts_with(".backup-")) backups.push_back(root / name);
  }
  // The names end in random UUIDs, so this order is repeatable but says nothing about age. If
  // several backups fit a record, the first by name is used.
  std::sort(backups.begin(), backups.end());

  // Put back the previous package of a record whose installed one is broken.
  for (const auto& record : records) {
    if (load_installed_package(ops, root, record)) continue;
    for (const auto& backup : backups) {
      // A backup's name does not contain the character id, so its owner is found by checking its
      // contents against the record.
      if (!load_package_at(ops, backup / "v1", &record)) continue;
      const fs::path final_dir = root / record.id;
      // The backup moves only once the broken directory is gone. If either step fails, the pass
      // below still sees the record as broken and keeps the backup.
      if (remove_entry_if_present(ops, final_dir) && ops.rename(backup, final_dir)) (void)ops.sync(root);
      break;
    }
  }

  std::sort(stagings.begin(), stagings.end());
  // A staged package has never been recorded, so nothing in it is needed.
  for (const auto& staging : stagings) (void)remove_entry_if_present(ops, staging);

  if (!backups.empty()) {
    // Checked afresh, because the repairs above may have succeeded. A backup survives only while
    // it matches a record that still does not load; one already moved into place no longer exists
    // under its old name.
    std::vector<const InstalledCharacter*> broken;
    for (const auto& record : records)
      if (!load_installed_package(ops, root, record)) broken.push_back(&record);
    for (const auto& backup : backups) {
      const bool needed = std::any_of(broken.begin(), broken.end(), [&](const InstalledCharacter* record) {
        return static_cast<bool>(load_package_at(ops, backup / "v1", record));
      });
      if (!needed) (void)remove_entry_if_present(ops, backup);
    }
  }

  // Listed again because the passes above renamed and removed entries.
  auto swept = ops.list_directory(root);
  if (!swept) return fail_io("list", root, swept.error());
  std::sort(swept->begin(), swept->end());
  for (const auto& name : *swept)
    if (!is_kept_name(name, records, keep_unrecorded_ids)) (void)remove_entry_if_present(ops, root / name);

  (void)ops.sync(root);
  // Success does not mean that every leftover is gone; what remains is examined again by the next
  // recovery.
  return {};
}

}  // namespace tovarindle::character::library
