/*
 * Opens the character library on disk, checks installed packages and hands out the selected
 * character's images. Opening first repairs interrupted metadata writes, then reads or creates the
 * installation and library files, and last recovers package transactions against the resulting
 * records. Packages are checked anew each time they are used: load_installed_package ties the
 * directory to its record, load_package_at the manifest to its rules, and validate_asset each
 * image to the manifest. The store in memory is guarded by mutex_; changes are made on a copy,
 * written to disk and then put in place. Once recovery is required, selecting and previews are
 * refused and loading falls back to the built-in character.
 */
#include "character/library.hpp"

#include <sodium.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "support/digest.hpp"
#include "support/report.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"
#include "character/library_detail.hpp"
#include "character/png.hpp"

namespace tovarindle::character::library {

namespace fs = std::filesystem;
using model::CharacterAssetLoad;
using model::CharacterAssets;
using model::CharacterLibraryStore;
using model::CharacterManifest;
using model::InstallationStore;
using model::InstalledCharacter;
using detail::fail;
using detail::fail_io;
using detail::kCustomDisplayName;
using detail::kImageSlots;

namespace {

// The size test rules out extra keys and the loop missing ones. load_package_at depends on this
// when it looks up each slot with at().
bool has_exact_image_keys(const auto& map) {
  if (map.size() != 4) return false;
  for (const auto& slot : kImageSlots)
    if (map.find(std::string(slot.key)) == map.end()) return false;
  return true;
}

bool sheet_layout_ok(const model::AnimationMetadata& sheet, std::string_view path) {
  return sheet.path == path && sheet.columns == 4 && sheet.rows == 4 && sheet.frame_count == 16 &&
         sheet.frame_duration_ms != 0;
}

// Only 256x256 and 64x64 are accepted; a mix such as 256x64 is not.
bool frame_ok(const model::FrameMetadata& frame) {
  return (frame.width == 256 && frame.height == 256) || (frame.width == 64 && frame.height == 64);
}

// Result of looking an entry up: its kind, or absent.
tl::expected<std::optional<EntryKind>, CharacterLibraryError> kind_if_present(FileOps& ops, const fs::path& path,
                                                                             bool follow_links) {
  // Only a missing entry becomes an empty optional. Every other failure stays an error, so callers
  // do not create or rebuild something that merely could not be examined.
  auto kind = ops.entry_kind(path, follow_links);
  if (kind) return std::optional<EntryKind>(*kind);
  if (is_not_found(kind.error())) return std::optional<EntryKind>();
  return fail_io("stat", path, kind.error());
}

Result<void> create_directories(FileOps& ops, const fs::path& dir) {
  std::vector<fs::path> missing;
  // Walks upwards to the nearest existing entry, following links. With only /a present, /a/b/c
  // collects /a/b/c and /a/b, which are then created in reverse so that each parent comes first.
  for (fs::path p = dir; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    auto kind = kind_if_present(ops, p, true);
    if (!kind) return tl::unexpected(kind.error());
    if (kind->has_value()) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto made = ops.make_directory(*it);
    // A directory that someone else created since the look-up is as good as one made here.
    if (!made && made.error() != std::errc::file_exists) return fail_io("create directory", *it, made.error());
  }
  return {};
}


// Runs job(i) for every i below n, all but the first on threads of their own
// (inline when no thread can be started), and returns the results in order.
template <class R, class Job>
std::vector<R> run_parallel(std::size_t n, Job job) {
  // Each job fills only its own element, so no lock is needed. The optionals also keep bool
  // results in separate objects, whereas neighbouring bits of a vector<bool> could not be written
  // from two threads.
  std::vector<std::optional<R>> results(n);
  std::vector<std::thread> threads;
  // With the space reserved, adding a thread never has to grow the vector, which leaves the start
  // of the thread as the step that can fail.
  threads.reserve(n);
  for (std::size_t i = 1; i < n; ++i) {
    try {
      threads.emplace_back([&results, &job, i] { results[i].emplace(job(i)); });
    } catch (const std::system_error&) {
      results[i].emplace(job(i));
    }
  }
  if (n > 0) results[0].emplace(job(0));
  // Every thread holds references to results and job, so all of them are joined before a result is
  // moved out or the function returns.
  for (auto& thread : threads) thread.join();
  std::vector<R> out;
  out.reserve(n);
  for (auto& result : results) out.push_back(std::move(*result));
  return out;
}

}  // namespace

// One installed image: a regular file, read under its cap and checked
// against its manifest entry.
static Result<std::vector<std::uint8_t>> check_image_file(FileOps& ops, const fs::path& file,
                                                           const model::ManifestAsset& entry, std::string_view path,
                                                           Dimensions size) {
  auto file_kind = ops.entry_kind(file, false);
  if (!file_kind) return fail_io("stat", file, file_kind.error());
  if (*file_kind != EntryKind::Regular) return fail("unsafe file");
  auto image = read_capped(ops, file, kImageCap);
  if (!image) return tl::unexpected(image.error());
  // The check runs on the same buffer that is returned, so the caller gets exactly the bytes that
  // passed.
  if (auto ok = validate_asset(entry, path, *image, size.width, size.height); !ok) return tl::unexpected(ok.error());
  return std::move(*image);
}

// ---- Rules ----------------------------------------------------------------

bool is_sha256_hex(std::string_view text) {
  // Upper-case digits are refused, so a digest has a single spelling and can be compared as text.
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An accepted id is a single path component: without dots or slashes it cannot name a parent or a
// nested directory. It serves directly as the directory name below the root.
bool valid_character_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id[0])) return false;
  for (char c : id.substr(1))
    if (!lower_or_digit(c) && c != '_' && c != '-') return false;
  // Windows reserves these names for devices, along with com1 to com9 and lpt1 to lpt9 below.
  // Longer ids such as "com10" or "con-1" pass.
  if (id == "con" || id == "prn" || id == "aux" || id == "nul") return false;
  if (id.size() == 4 && (id.starts_with("com") || id.starts_with("lpt")) && id[3] >= '1' && id[3] <= '9')
    return false;
  return true;
}

// A record has no freedom in its location: for the id "fox" the relative root must be exactly
// "fox/v1". Built-in ids are refused so that an installed package cannot take the place of a
// built-in character.
Result<void> validate_record(const InstalledCharacter& r) {
  if (!valid_character_id(r.id) || model::is_builtin_character_id(r.id) || r.display_name != kCustomDisplayName ||
      r.package_version != 1 || r.relative_root != r.id + "/v1" || !is_sha256_hex(r.manifest_sha256) ||
      !support::parse_rfc3339(r.installed_at).has_value())
    return fail("character record");
  return {};
}

Result<void> validate_store(const CharacterLibraryStore& store) {
  if (store.schema_version != 1) return fail("library schema");
  for (std::size_t i = 0; i < store.characters.size(); ++i) {
    if (auto ok = validate_record(store.characters[i]); !ok) return ok;
    // Comparing each record with the ones before it covers every pair once.
    for (std::size_t j = 0; j < i; ++j)
      if (store.characters[j].id == store.characters[i].id) return fail("duplicate character");
  }
  // Only the form of the selected id is checked, not whether a record for it exists.
  // load_selected_assets handles a missing record by falling back to the built-in character.
  if (!model::is_builtin_character_id(store.selected_character_id) &&
      !valid_character_id(store.selected_character_id))
    return fail("selected character");
  return {};
}

// The id must be a version 4 UUID and equal its own re-formatted text, so another spelling of the
// same UUID is rejected. The null test comes first because the later tests dereference the parsed
// value.
Result<void> validate_installation(const InstallationStore& installation) {
  auto uuid = support::Uuid::parse_any(installation.installation_id);
  if (!uuid || installation.schema_version != 1 || uuid->version() != 4 ||
      uuid->to_string() != installation.installation_id)
    return fail("installation");
  return {};
}

CharacterLibraryStore default_store() { return {1, std::string(model::kAthleteOneId), {}}; }

CharacterAssetLoad builtin_load(std::optional<std::string> warning) {
  return {CharacterAssets::builtin(model::kAthleteOneId), std::move(warning)};
}

std::string png_data_url(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kPrefix = "data:image/png;base64,";
  // The length includes a terminating NUL that sodium_bin2base64 writes. Three bytes need 4
  // characters plus the NUL, so out has 22 + 5 = 27 bytes, and 26 once the NUL is dropped.
  const std::size_t encoded = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out;
  out.resize(kPrefix.size() + encoded);
  std::copy(kPrefix.begin(), kPrefix.end(), out.begin());
  sodium_bin2base64(out.data() + kPrefix.size(), encoded, bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::string digest_hex(std::span<const std::uint8_t> bytes) { return support::sha256_hex(bytes); }

// ---- Reads ----------------------------------------------------------------

Result<std::vector<std::uint8_t>> read_capped(FileOps& ops, const fs::path& path, std::uint64_t cap) {
  // Examined before opening, so that a link, directory or device is refused without being opened.
  auto kind = ops.entry_kind(path, false);
  if (!kind) return fail_io("stat", path, kind.error());
  if (*kind != EntryKind::Regular) return fail("unsafe file");
  auto content = ops.read_file(path, cap, false);
  if (!content) return fail_io("read", path, content.error());
  // The entry may have been replaced since the first look, so the kind found on the opened file is
  // checked again.
  if (!content->regular) return fail("unsafe file");
  // The second test catches a file that grew or shrank while being read: with a size of 10,
  // read_file returns 11 bytes for a file that grew.
  if (content->size > cap || content->bytes.size() != content->size) return fail("file size");
  return std::move(content->bytes);
}

Result<CharacterLibraryStore> read_json_file_unbounded(FileOps& ops, const fs::path& path) {
  auto kind = ops.entry_kind(path, false);
  if (!kind) return fail_io("stat", path, kind.error());
  if (*kind != EntryKind::Regular) return fail("unsafe file");
  // A cap of 2^62 is beyond real file sizes, yet low enough that read_file can add one to the size
  // without overflow.
  auto content = ops.read_file(path, std::uint64_t{1} << 62, false);
  if (!content) return fail_io("read", path, content.error());
  if (!content->regular) return fail("unsafe file");
  std::string_view text(reinterpret_cast<const char*>(content->bytes.data()), content->bytes.size());
  auto store = model::read_library_store(text);
  if (!store) return fail("persisted JSON");
  return std::move(*store);
}

Result<void> require_direct_child_directory(FileOps& ops, const fs::path& root, const fs::path& directory) {
  // Neither path may itself be a symbolic link; links further up are allowed, because both paths
  // are resolved before they are compared.
  for (const auto* p : {&root, &directory}) {
    auto kind = ops.entry_kind(*p, false);
    if (!kind) return fail_io("stat", *p, kind.error());
    if (*kind != EntryKind::Directory) return fail("unsafe directory");
  }
  auto canonical_root = ops.canonical(root);
  if (!canonical_root) return fail_io("resolve", root, canonical_root.error());
  auto canonical_dir = ops.canonical(directory);
  if (!canonical_dir) return fail_io("resolve", directory, canonical_dir.error());
  // For the root /data/characters, /data/characters/fox passes since its parent is the root, while
  // something deeper or elsewhere does not.
  if (canonical_dir->parent_path() != *canonical_root) return fail("character path");
  return {};
}

Result<void> validate_asset(const model::ManifestAsset& entry, std::string_view path,
                            std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height) {
  // The cheap comparisons come first, so a file of the wrong length is refused before it is hashed
  // or decoded.
  if (entry.path != path || entry.bytes != bytes.size() || !is_sha256_hex(entry.sha256)) return fail("installed asset");
  // Hashing and decoding are independent: run them side by side, then judge
  // the digest first.
  bool digest_ok = false;
  bool png_ok = false;
  // The two jobs write different variables, and run_parallel joins its threads before returning,
  // so both can be read afterwards without a lock. The returned vector is not needed.
  run_parallel<bool>(2, [&](std::size_t i) {
    if (i == 0) return digest_ok = digest_hex(bytes) == entry.sha256;
    return png_ok = png::check_rgba8(bytes, width, height) == png::ImageCheck::Ok;
  });
  if (!digest_ok) return fail("installed asset");
  if (!png_ok) return fail("installed PNG");
  return {};
}

// With a null record the package is judged by its manifest alone; with a record, the id, display
// name and manifest digest must match it too.
Result<PackageImages> load_package_at(FileOps& ops, const fs::path& directory, const InstalledCharacter* record) {
  auto kind = ops.entry_kind(directory, false);
  if (!kind) return fail_io("stat", directory, kind.error());
  if (*kind != EntryKind::Directory) return fail("unsafe directory");

  auto bytes = read_capped(ops, directory / "manifest.json", kManifestCap);
  if (!bytes) return tl::unexpected(bytes.error());
  auto manifest = model::read_manifest(std::span<const std::uint8_t>(*bytes));
  if (!manifest) return fail("installed manifest");
  // The manifest is written out again and compared byte for byte, so extra whitespace, another key
  // order or a field the reader ignored makes it invalid even when its values are right.
  const std::string canonical = model::canonical_manifest(*manifest);
  if (canonical.size() != bytes->size() || !std::equal(canonical.begin(), canonical.end(), bytes->begin(),
                                                       [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; }))
    return fail("installed manifest");
  const CharacterManifest& m = *manifest;
  if (m.schema_version != 2 || !valid_character_id(m.character_id) || model::is_builtin_character_id(m.character_id) ||
      m.display_name != kCustomDisplayName || !frame_ok(m.frame) ||
      !sheet_layout_ok(m.animations.walk, "animations/walk.png") ||
      !sheet_layout_ok(m.animations.idle, "animations/idle.png") ||
      !sheet_layout_ok(m.animations.squat, "animations/squat.png"))
    return fail("installed manifest");
  // The digest covers the file's bytes as read, which ties every image to the record as well,
  // because the manifest holds the image digests.
  if (record != nullptr && (m.character_id != record->id || m.display_name != record->display_name ||
                            digest_hex(*bytes) != record->manifest_sha256))
    return fail("installed manifest");
  // Every entry must exist before any image is read.
  if (!has_exact_image_keys(m.assets)) return fail("installed assets");

  // The images are read, hashed and decoded side by side; the first image in
  // table order that fails decides the error, as a one-by-one check would.
  auto results = run_parallel<Result<std::vector<std::uint8_t>>>(std::size(kImageSlots), [&](std::size_t i) {
    const detail::ImageSlot& slot = kImageSlots[i];
    const fs::path file = directory / slot.path;
    // The key check above means at() cannot throw here; an exception leaving a job on its own
    // thread would end the program.
    return check_image_file(ops, file, m.assets.at(std::string(slot.key)), slot.path,
                            expected_asset_dimensions(m, slot.key));
  });
  PackageImages images;
  // All jobs have finished by now, so walking the results in table order gives the same error
  // whichever image failed first in time.
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i]) return tl::unexpected(results[i].error());
    images.emplace(std::string(kImageSlots[i].key), std::move(*results[i]));
  }
  return images;
}

Result<PackageImages> load_installed_package(FileOps& ops, const fs::path& root, const InstalledCharacter& record) {
  if (auto ok = validate_record(record); !ok) return tl::unexpected(ok.error());
  const fs::path relative(record.relative_root);
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(part.string());
  // The root "fox/v1" splits into "fox" and "v1". An absolute path or one with further parts has a
  // different count and is refused before the disk is touched.
  if (parts.size() != 2 || parts[0] != record.id || parts[1] != "v1") return fail("character path");
  const fs::path parent = root / record.id;
  // Checks the id directory only; load_package_at checks the "v1" directory below it.
  if (auto ok = require_direct_child_directory(ops, root, parent); !ok) return tl::unexpected(ok.error());
  return load_package_at(ops, root / relative, &record);
}

// ---- The library ----------------------------------------------------------

CharacterLibrary::CharacterLibrary(fs::path root, std::string id, CharacterLibraryStore store,
                                   std::shared_ptr<FileOps> ops)
    : installation_id(std::move(id)), root_dir_(std::move(root)), ops_(std::move(ops)), store_(std::move(store)) {}

Result<std::shared_ptr<CharacterLibrary>> CharacterLibrary::open(const fs::path& data_dir) {
  return open(data_dir, posix_file_ops());
}

namespace {

// Leftover package downloads of the character service.
Result<void> remove_leftover_downloads(FileOps& ops, const fs::path& root) {
  const fs::path staging = root / ".import-staging";
  auto kind = kind_if_present(ops, staging, false);
  if (!kind) return tl::unexpected(kind.error());
  // Without a staging directory there is nothing to clean up, and something else under that name
  // is left alone, so neither case stops the library from opening.
  if (!kind->has_value() || **kind != EntryKind::Directory) return {};
  auto names = ops.list_directory(staging);
  if (!names) return fail_io("list", staging, names.error());
  bool removed = false;
  for (const auto& name : *names) {
    // A name with invalid UTF-8 only grows when its bytes are replaced, so
    // the raw bytes decide the prefix and the length alike.
    if (name.size() < 8 || !name.starts_with("network-")) continue;
    const fs::path entry = staging / name;
    auto entry_kind = ops.entry_kind(entry, false);
    if (!entry_kind) return fail_io("stat", entry, entry_kind.error());
    // Directories and special files are left alone even when their name carries the prefix; a link
    // is unlinked without touching its target.
    if (*entry_kind != EntryKind::Regular && *entry_kind != EntryKind::Symlink) continue;
    if (auto done = ops.remove_file(entry); !done) return fail_io("remove", entry, done.error());
    removed = true;
  }
  // Syncing makes the removals last through a crash and is skipped when nothing was removed.
  if (removed) {
    if (auto ok = sync_directory(ops, staging); !ok) return ok;
    if (auto ok = sync_directory(ops, root); !ok) return ok;
  }
  return {};
}

Result<std::string> open_installation(FileOps& ops, const fs::path& root) {
  const fs::path path = root / "installation.json";
  auto kind = kind_if_present(ops, path, true);
  if (!kind) return tl::unexpected(kind.error());
  if (!kind->has_value()) {
    // The new id is on disk before it is returned. If the write fails, opening fails as well, so
    // no id is used that the next start would not find again.
    InstallationStore created{1, support::Uuid::random_v4().to_string()};
    if (auto ok = write_metadata_atomic(ops, root, "installation.json", model::to_json(created)); !ok)
      return tl::unexpected(ok.error());
    return created.installation_id;
  }
  // The look-up above followed links, but this read does not, so a link to an existing file is
  // refused instead of being read.
  auto bytes = read_capped(ops, path, kInstallationCap);
  if (!bytes) return tl::unexpected(bytes.error());
  auto installation =
      model::read_installation_store(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!installation) return fail("persisted JSON");
  if (auto ok = validate_installation(*installation); !ok) return tl::unexpected(ok.error());
  return installation->installation_id;
}

// "library.json" was lost (neither it nor its previous copy exists) while
// installed packages may still be there: record again, in name order, every
// character directory whose package passes the installed-package rules, as an
// install would have recorded it.
std::vector<InstalledCharacter> rerecord_installed_packages(FileOps& ops, const fs::path& root) {
  std::vector<InstalledCharacter> records;
  auto names = ops.list_directory(root);
  // Recovery is best effort: an unreadable root gives an empty list, and a package that fails a
  // check is skipped, so neither prevents opening.
  if (!names) return records;
  // list_directory promises no order, so sorting makes the rebuilt list the same on every run.
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    if (!valid_character_id(name) || model::is_builtin_character_id(name)) continue;
    auto manifest_bytes = read_capped(ops, root / name / "v1" / "manifest.json", kManifestCap);
    if (!manifest_bytes) continue;
    auto manifest = model::read_manifest(std::span<const std::uint8_t>(*manifest_bytes));
    if (!manifest) continue;
    // The digest is taken from the manifest just read, so it matches by construction. What
    // load_installed_package really tests is that the manifest's id equals the directory name and
    // that the images fit the manifest. The installation time becomes the time of this recovery.
    InstalledCharacter record{name, manifest->display_name, 1, digest_hex(*manifest_bytes), name + "/v1",
                              support::format_rfc3339_utc_ms(support::now())};
    if (!load_installed_package(ops, root, record)) continue;
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

Result<std::shared_ptr<CharacterLibrary>> CharacterLibrary::open(const fs::path& data_dir,
                                                                std::shared_ptr<FileOps> ops_ptr) {
  FileOps& ops = *ops_ptr;
  const fs::path root = data_dir / "characters";

  // Links are not followed, so a link at the root counts as existing and is refused by the kind
  // check below; no directories are created through it.
  auto exists = path_exists_no_follow(ops, root);
  if (!exists) return tl::unexpected(exists.error());
  if (!*exists) {
    if (auto ok = create_directories(ops, root); !ok) return tl::unexpected(ok.error());
  }
  auto kind = ops.entry_kind(root, false);
  if (!kind) return fail_io("stat", root, kind.error());
  if (*kind != EntryKind::Directory) return fail("unsafe directory");
  // After creation, both the new directory and its parent are synced, because the entry for the
  // root is stored in the parent.
  if (!*exists) {
    if (auto ok = sync_directory(ops, root); !ok) return tl::unexpected(ok.error());
    if (auto ok = sync_directory(ops, root.parent_path()); !ok) return tl::unexpected(ok.error());
  }

  if (auto ok = remove_leftover_downloads(ops, root); !ok) return tl::unexpected(ok.error());
  // Both recoveries must run before the files are looked up. An interrupted write can leave only
  // the previous copy, and a file that seems absent would be replaced by a new id or a rebuilt
  // list.
  if (auto ok = recover_metadata_transaction(ops, root, "installation.json"); !ok) return tl::unexpected(ok.error());
  if (auto ok = recover_metadata_transaction(ops, root, "library.json"); !ok) return tl::unexpected(ok.error());

  auto installation_id = open_installation(ops, root);
  if (!installation_id) return tl::unexpected(installation_id.error());

  const fs::path library_path = root / "library.json";
  auto library_kind = kind_if_present(ops, library_path, true);
  if (!library_kind) return tl::unexpected(library_kind.error());
  CharacterLibraryStore store;
  const bool library_lost = !library_kind->has_value();
  if (library_lost) {
    // The metadata recovery above already put back a previous copy, so the
    // file and its previous copy are both gone.
    store = default_store();
    store.characters = rerecord_installed_packages(ops, root);
    // Written back at once so that the next start finds the file. The default store selects the
    // built-in character, so a previous custom selection is not restored.
    if (auto ok = write_json_atomic(ops, root, store); !ok) return tl::unexpected(ok.error());
  } else {
    auto read = read_json_file_unbounded(ops, library_path);
    if (!read) return tl::unexpected(read.error());
    if (auto ok = validate_store(*read); !ok) return tl::unexpected(ok.error());
    store = std::move(*read);
  }

  // Runs after the store is settled, because it works from the recorded characters and is told
  // whether they had to be rebuilt.
  if (auto ok = recover_transactions(ops, root, store.characters, library_lost); !ok)
    return tl::unexpected(ok.error());

  return std::shared_ptr<CharacterLibrary>(
      new CharacterLibrary(root, std::move(*installation_id), std::move(store), std::move(ops_ptr)));
}

Result<void> CharacterLibrary::persist_store(const CharacterLibraryStore& store) {
  auto written = write_json_atomic(*ops_, root_dir_, store);
  // Only a failed rollback leaves the metadata on disk in doubt and blocks further changes. Other
  // write errors are just returned, and the caller may try again.
  if (!written && written.error().is_invalid("metadata transaction rollback")) require_recovery();
  return written;
}

Result<void> CharacterLibrary::select(std::string_view id) {
  if (recovery_required()) return fail("transaction recovery required");
  std::lock_guard lock(mutex_);
  // Checked again under the lock, because the thread that held it may have run into a failed
  // rollback while this one waited.
  if (recovery_required()) return fail("transaction recovery required");

  if (model::is_builtin_character_id(id)) {
    // Choosing the current built-in character again writes nothing. A custom one goes through the
    // package check and the write every time, as its files may have changed.
    if (store_.selected_character_id == id) return {};
  } else {
    auto record = std::find_if(store_.characters.begin(), store_.characters.end(),
                               [&](const InstalledCharacter& r) { return r.id == id; });
    if (record == store_.characters.end()) return fail("unknown character");
    // The whole package is read and checked before it is selected; the images themselves are
    // dropped.
    if (auto images = load_installed_package(*ops_, root_dir_, *record); !images)
      return tl::unexpected(images.error());
  }
  // The store in memory changes only after the write succeeded, so a failure keeps the previous
  // selection.
  CharacterLibraryStore copy = store_;
  copy.selected_character_id = std::string(id);
  if (auto ok = persist_store(copy); !ok) return ok;
  store_ = std::move(copy);
  return {};
}

CharacterLibraryStore CharacterLibrary::snapshot() const {
  std::lock_guard lock(mutex_);
  return store_;
}

Result<CharacterAssetLoad> CharacterLibrary::load_selected_assets() {
  std::lock_guard lock(mutex_);
  // The fallback is made in memory only, since the metadata on disk must not be written in this
  // state. The warning is given once: the next call finds the built-in id already selected.
  if (recovery_required()) {
    std::optional<std::string> warning;
    if (!model::is_builtin_character_id(store_.selected_character_id)) warning = std::string(kFallbackWarning);
    store_.selected_character_id = std::string(model::kAthleteOneId);
    return builtin_load(std::move(warning));
  }
  // Refers into store_, so it must not be used after store_ is replaced further down.
  const std::string& selected = store_.selected_character_id;
  if (model::is_builtin_character_id(selected)) return CharacterAssetLoad{CharacterAssets::builtin(selected), {}};

  auto record = std::find_if(store_.characters.begin(), store_.characters.end(),
                             [&](const InstalledCharacter& r) { return r.id == selected; });
  // A missing record and a package that fails its checks both fall through to the fallback below.
  if (record != store_.characters.end()) {
    auto images = load_installed_package(*ops_, root_dir_, *record);
    if (images) {
      CharacterAssets assets;
      assets.kind = CharacterAssets::Kind::Custom;
      assets.character_id = record->id;
      assets.display_name = record->display_name;
      // The positions here must match the url assignments below; a changed order would show one
      // animation in place of another.
      static constexpr const char* kOrder[] = {"character", "walk", "idle", "squat"};
      auto urls = run_parallel<std::string>(4, [&](std::size_t i) { return png_data_url(images->at(kOrder[i])); });
      assets.canonical_url = std::move(urls[0]);
      assets.walk_url = std::move(urls[1]);
      assets.idle_url = std::move(urls[2]);
      assets.squat_url = std::move(urls[3]);
      return CharacterAssetLoad{std::move(assets), {}};
    }
  }
  // The cause is not passed on; the package stays and can be selected again.
  // Nor is a failed write of the fallback, so only standard error tells it.
  CharacterLibraryStore copy = store_;
  copy.selected_character_id = std::string(model::kAthleteOneId);
  if (auto saved = persist_store(copy); !saved)
    support::report("failed to save the fallback to the built-in character: ", saved.error().detail());
  // Unlike in select, memory is updated even if the write failed. This session then stays on the
  // built-in character, while the file may still name the custom one and the next start tries it
  // again.
  store_ = std::move(copy);
  return builtin_load(std::string(kFallbackWarning));
}

Result<std::vector<model::InstalledCharacterPreview>> CharacterLibrary::load_installed_previews() {
  if (recovery_required()) return fail("transaction recovery required");
  std::lock_guard lock(mutex_);
  if (recovery_required()) return fail("transaction recovery required");
  std::vector<model::InstalledCharacterPreview> previews;
  previews.reserve(store_.characters.size());
  for (const auto& record : store_.characters) {
    auto images = load_installed_package(*ops_, root_dir_, record);
    // One package that fails its checks fails the whole call; no partial list is returned.
    if (!images) return tl::unexpected(images.error());
    previews.push_back({record.id, png_data_url(images->at("character"))});
  }
  return previews;
}

}  // namespace tovarindle::character::library
