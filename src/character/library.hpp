#pragma once

// The local character library: installation identity, installed custom
// characters, the selection, the selected character's images and previews,
// crash-safe writes of its files, the install transaction and the start-up
// recovery.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "character/bundle.hpp"
#include "character/durable.hpp"
#include "character/library_error.hpp"
#include "character/manifest.hpp"
#include "character/model.hpp"

namespace tovarindle::character::library {

template <class T>
using Result = tl::expected<T, CharacterLibraryError>;

inline constexpr std::string_view kFallbackWarning =
    "The selected custom character could not be loaded. Tovarindle is using the built-in character.";

inline constexpr std::uint64_t kInstallationCap = 16384;
// An installed package keeps the limits it was verified under.
inline constexpr std::uint64_t kManifestCap = bundle::kMaxManifestBytes;
inline constexpr std::uint64_t kImageCap = bundle::kMaxImageBytes;

// Asset key to PNG bytes.
using PackageImages = std::map<std::string, std::vector<std::uint8_t>>;

// Images are checked against the sizes the package verifier demands.
using bundle::Dimensions;
using bundle::expected_asset_dimensions;

class CharacterLibrary {
 public:
  // Opens (and at a first start creates) the library in `<data_dir>/characters`,
  // repairing any interrupted change first.
  static Result<std::shared_ptr<CharacterLibrary>> open(const std::filesystem::path& data_dir);
  static Result<std::shared_ptr<CharacterLibrary>> open(const std::filesystem::path& data_dir,
                                                        std::shared_ptr<FileOps> ops);

  CharacterLibrary(const CharacterLibrary&) = delete;
  CharacterLibrary& operator=(const CharacterLibrary&) = delete;

  const std::filesystem::path& root_dir() const { return root_dir_; }
  // A version-4 UUID in lower-case hyphenated form, fixed for the installation.
  const std::string installation_id;

  Result<void> select(std::string_view id);
  model::CharacterLibraryStore snapshot() const;
  // Never fails: a selected custom character that cannot be loaded is replaced
  // by the default built-in one with the fallback warning.
  Result<model::CharacterAssetLoad> load_selected_assets();
  Result<std::vector<model::InstalledCharacterPreview>> load_installed_previews();
  Result<model::InstalledCharacter> install_verified(model::VerifiedBundle bundle);

  bool recovery_required() const { return recovery_required_.load(std::memory_order_relaxed); }

 private:
  CharacterLibrary(std::filesystem::path root, std::string installation_id, model::CharacterLibraryStore store,
                   std::shared_ptr<FileOps> ops);

  Result<void> persist_store(const model::CharacterLibraryStore& store);
  void require_recovery() { recovery_required_.store(true, std::memory_order_relaxed); }
  Result<model::InstalledCharacter> install_locked(const model::VerifiedBundle& bundle,
                                                   const std::string& canonical, const std::string& digest);

  std::filesystem::path root_dir_;
  std::shared_ptr<FileOps> ops_;
  mutable std::mutex mutex_;
  model::CharacterLibraryStore store_;
  std::atomic<bool> recovery_required_{false};
};

// Rules and helpers shared by the library's reads and its transactions.
bool valid_character_id(std::string_view id);
// 64 lower-case hexadecimal digits, as SHA-256 digests are written.
bool is_sha256_hex(std::string_view text);
Result<void> validate_record(const model::InstalledCharacter& record);
Result<void> validate_store(const model::CharacterLibraryStore& store);
Result<void> validate_installation(const model::InstallationStore& installation);
model::CharacterLibraryStore default_store();
model::CharacterAssetLoad builtin_load(std::optional<std::string> warning);
std::string png_data_url(std::span<const std::uint8_t> bytes);
std::string digest_hex(std::span<const std::uint8_t> bytes);

Result<std::vector<std::uint8_t>> read_capped(FileOps& ops, const std::filesystem::path& path, std::uint64_t cap);
Result<model::CharacterLibraryStore> read_json_file_unbounded(FileOps& ops, const std::filesystem::path& path);
Result<void> require_direct_child_directory(FileOps& ops, const std::filesystem::path& root,
                                            const std::filesystem::path& directory);
Result<void> validate_asset(const model::ManifestAsset& entry, std::string_view path,
                            std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height);
// The four images of one installed "v1" directory, checked against the record
// when one is given.
Result<PackageImages> load_package_at(FileOps& ops, const std::filesystem::path& directory,
                                      const model::InstalledCharacter* record);
Result<PackageImages> load_installed_package(FileOps& ops, const std::filesystem::path& root,
                                             const model::InstalledCharacter& record);

// Crash-safe metadata files ("library.json", "installation.json").
Result<void> write_metadata_atomic(FileOps& ops, const std::filesystem::path& root, std::string_view name,
                                   std::string_view bytes);
Result<void> write_json_atomic(FileOps& ops, const std::filesystem::path& root,
                               const model::CharacterLibraryStore& store);
Result<void> rollback_metadata_write(FileOps& ops, const std::filesystem::path& root,
                                     const std::filesystem::path& target, const std::filesystem::path& tmp,
                                     const std::filesystem::path& previous, bool existed, bool new_in_place);
Result<void> recover_metadata_transaction(FileOps& ops, const std::filesystem::path& root, std::string_view name);

Result<void> rollback_install(FileOps& ops, const std::filesystem::path& root, const std::filesystem::path& final_dir,
                              const std::filesystem::path& backup_dir, bool had_backup, bool new_in_place);
// `keep_unrecorded_ids`: the sweep also keeps every entry named by a valid
// character id (a start that found "library.json" lost leaves the packages it
// could not record again alone).
Result<void> recover_transactions(FileOps& ops, const std::filesystem::path& root,
                                  const std::vector<model::InstalledCharacter>& records,
                                  bool keep_unrecorded_ids = false);

}  // namespace tovarindle::character::library
