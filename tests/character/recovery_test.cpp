/*
 * Installs, replaces and selects characters in temporary directories, then checks what the library
 * holds in memory, on disk and after being opened again. Most faults come from a FaultyFileOps
 * passed to the library, which can count changes, fail one of them or stop after a given number;
 * others are staged by editing the directory by hand. Opening the library runs the recovery, so
 * many tests damage the files, open again and compare the names left in "characters". The crash
 * sweep compares states through Shape, which leaves out the install times that differ from run to
 * run.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "character/bundle.hpp"
#include "character/library.hpp"
#include "character/library_fixture.hpp"

namespace tovarindle::character::library {
namespace {

namespace fs = std::filesystem;
using model::CharacterLibraryStore;
using testing::FaultyFileOps;
using testing::flip_last_byte;
using testing::open_ok;
using testing::make_bundle;
using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::write_text;



// What a library holds, without the install times.
struct Shape {
  std::string selected;
  // The order counts in the comparison: the vector follows the store, so a recovery that kept the
  // right characters but shuffled them would not compare equal.
  std::vector<std::pair<std::string, std::string>> characters;  // id, manifest digest
  bool operator==(const Shape&) const = default;
};

// Reduces a store to what must match between separate runs. The sweep installs the same bundle in
// many directories at different moments, so installed_at would never compare reliably, while the
// manifest digest is the same for the same bundle and tells one version from another.
Shape shape_of(const CharacterLibraryStore& store) {
  Shape s{store.selected_character_id, {}};
  for (const auto& c : store.characters) s.characters.emplace_back(c.id, c.manifest_sha256);
  return s;
}

std::string describe(const Shape& s) {
  std::string out = s.selected + " [";
  // Eight digits keep the failure message short. The comparison uses the whole digest, so two
  // shapes that print alike can still be unequal.
  for (const auto& [id, digest] : s.characters) out += id + ":" + digest.substr(0, 8) + " ";
  return out + "]";
}

// ---- Install ----------------------------------------------------------------

TEST(Install, RecordsTheCharacterAndAppendsNewOnes) {
  TempDir dir;
  auto lib = open_ok(dir.path());
  auto first = lib->install_verified(make_bundle("zeta"));
  ASSERT_TRUE(first) << first.error().detail();
  EXPECT_EQ(first->id, "zeta");
  EXPECT_EQ(first->relative_root, "zeta/v1");
  EXPECT_EQ(first->package_version, 1u);
  EXPECT_EQ(first->display_name, "Custom Character");
  // The digest is computed again from the bytes on disk, which ties the record to the stored
  // manifest and not just to the bundle passed in.
  EXPECT_EQ(first->manifest_sha256, digest_hex(testing::to_bytes(read_text(dir.path() / "characters/zeta/v1/manifest.json"))));
  EXPECT_TRUE(std::regex_match(first->installed_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  ASSERT_TRUE(lib->install_verified(make_bundle("alpha", 2)));

  const auto snapshot = lib->snapshot();
  ASSERT_EQ(snapshot.characters.size(), 2u);
  // The list keeps the order of installation: zeta comes before alpha although it sorts after it.
  // Installing does not select either, so the selection is still the built-in default.
  EXPECT_EQ(snapshot.characters[0], *first);
  EXPECT_EQ(snapshot.characters[1].id, "alpha");
  EXPECT_EQ(snapshot.selected_character_id, "tovarindle-athlete-one");
  // A second library reads the same directory while the first is still open, so equality here
  // shows that the snapshot was written out in full, install times included.
  EXPECT_EQ(open_ok(dir.path())->snapshot(), snapshot);
  EXPECT_EQ(names_in(dir.path() / "characters"),
            (std::vector<std::string>{"alpha", "installation.json", "library.json", "zeta"}));
}

TEST(Install, AVerifiedPackageFileInstallsAndLoadsAsItWasSigned) {
  TempDir dir;
  testing::PackageBuilder package(256);
  package.manifest.character_id = "hero";
  auto verified = bundle::verify_bundle(package.write(dir.path()), package.keyring());
  ASSERT_TRUE(verified);
  auto lib = open_ok(dir.path() / "data");
  // The bundle is moved into the library, so the checks below compare with the package builder's
  // own copies and not with verified.
  ASSERT_TRUE(lib->install_verified(std::move(*verified)));
  ASSERT_TRUE(lib->select("hero"));
  const fs::path v1 = dir.path() / "data/characters/hero/v1";
  EXPECT_EQ(read_text(v1 / "manifest.json"), package.stored_manifest());
  auto load = lib->load_selected_assets();
  ASSERT_TRUE(load);
  EXPECT_FALSE(load->warning);
  EXPECT_EQ(load->assets.squat_url, png_data_url(package.images.at("squat")));
  EXPECT_EQ(testing::to_bytes(read_text(v1 / "animations/squat.png")), package.images.at("squat"));
}

TEST(Install, TheSamePackageTwiceWritesNothingUnlessTheCopyIsDamaged) {
  TempDir dir;
  auto ops = std::make_shared<FaultyFileOps>();
  auto lib = open_ok(dir.path(), ops);
  auto first = lib->install_verified(make_bundle("hero"));
  ASSERT_TRUE(first);

  // Armed after the first install, so that the zero below speaks for the repeated install alone.
  // An intact copy with the same manifest returns the existing record, old install time included.
  ops->count_only();
  auto again = lib->install_verified(make_bundle("hero"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(ops->changes(), 0u);

  flip_last_byte(dir.path() / "characters/hero/v1/animations/idle.png");
  // Install times have millisecond precision. Without the pause the repair could fall in the same
  // millisecond as the first install, and the EXPECT_NE on installed_at would fail by chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  auto repaired = lib->install_verified(make_bundle("hero"));
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->manifest_sha256, first->manifest_sha256);
  EXPECT_NE(repaired->installed_at, first->installed_at);
  // Selecting a character with a damaged image is refused, so success here shows that the repair
  // really replaced the flipped byte.
  ASSERT_TRUE(lib->select("hero"));
}

TEST(Install, ANewVersionKeepsItsPlaceAndTheSelection) {
  TempDir dir;
  auto lib = open_ok(dir.path());
  ASSERT_TRUE(lib->install_verified(make_bundle("hero")));
  ASSERT_TRUE(lib->install_verified(make_bundle("sidekick", 2)));
  ASSERT_TRUE(lib->select("hero"));
  auto updated = lib->install_verified(make_bundle("hero", 3));
  ASSERT_TRUE(updated);
  const auto snapshot = lib->snapshot();
  ASSERT_EQ(snapshot.characters.size(), 2u);
  // The update takes over hero's slot at index 0 in place of being appended after sidekick, and
  // the selection, which is by id, carries over to the new version.
  EXPECT_EQ(snapshot.characters[0], *updated);
  EXPECT_EQ(snapshot.selected_character_id, "hero");
  EXPECT_EQ(names_in(dir.path() / "characters"),
            (std::vector<std::string>{"hero", "installation.json", "library.json", "sidekick"}));
  EXPECT_FALSE(lib->load_selected_assets()->warning);
}

TEST(Install, ChecksTheBundleAgain) {
  struct Case {
    const char* name;
    // Changes one thing in a bundle that is otherwise valid, so the expected message shows which
    // check refused it.
    std::function<void(model::VerifiedBundle&)> bend;
    const char* message;
  };
  const Case cases[] = {
      {"schema", [](auto& b) { b.manifest.schema_version = 1; }, "verified bundle"},
      {"builtin_id", [](auto& b) { b.manifest.character_id = "tovarindle-athlete-two"; }, "verified bundle"},
      {"bad_id", [](auto& b) { b.manifest.character_id = "../x"; }, "verified bundle"},
      {"name", [](auto& b) { b.manifest.display_name = "Other"; }, "verified bundle"},
      {"frame", [](auto& b) { b.manifest.frame = {128, 128}; }, "verified bundle"},
      {"sheet", [](auto& b) { b.manifest.animations.squat.frame_duration_ms = 0; }, "verified bundle"},
      {"missing_image", [](auto& b) { b.assets.erase("walk"); }, "verified assets"},
      {"extra_image", [](auto& b) { b.assets["extra"] = {1}; }, "verified assets"},
      {"missing_entry", [](auto& b) { b.manifest.assets.erase("idle"); }, "verified assets"},
      {"changed_image", [](auto& b) { b.assets["squat"].back() ^= 1; }, "installed asset"},
      {"wrong_path", [](auto& b) { b.manifest.assets["walk"].path = "walk.png"; }, "installed asset"},
      {"swapped_sheet",
       [](auto& b) {
         // Size and digest are brought in line with the swapped bytes, so the checks on them pass
         // and the case gets as far as the PNG check. Leaving them alone would end in "installed
         // asset", as in changed_image, where one bit differs from the recorded digest.
         b.assets["walk"] = b.assets["character"];
         b.manifest.assets["walk"].bytes = b.assets["walk"].size();
         b.manifest.assets["walk"].sha256 = digest_hex(b.assets["walk"]);
       },
       "installed PNG"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto lib = open_ok(dir.path());
    auto bundle = make_bundle("hero");
    c.bend(bundle);
    auto result = lib->install_verified(std::move(bundle));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().display(), std::string("character library is invalid: ") + c.message) << c.name;
    // A refused bundle must leave neither a character directory nor a staging directory behind,
    // just the two metadata files that opening creates.
    EXPECT_EQ(names_in(dir.path() / "characters"), (std::vector<std::string>{"installation.json", "library.json"}))
        << c.name;
  }
}

TEST(Install, AFailedImageWriteLeavesNoStagingAndTheOldVersion) {
  TempDir dir;
  auto ops = std::make_shared<FaultyFileOps>();
  auto lib = open_ok(dir.path(), ops);
  auto old = lib->install_verified(make_bundle("hero"));
  ASSERT_TRUE(old);
  // Read before the fault, so that the check at the end compares the bytes of the old version and
  // not merely the presence of a file.
  const std::string old_walk = read_text(dir.path() / "characters/hero/v1/animations/walk.png");

  ops->fail_change(7);  // four directories, the manifest, character.png, then walk.png
  auto failed = lib->install_verified(make_bundle("hero", 2));
  ASSERT_FALSE(failed);
  // Guards the number 7 above: the log counts from zero, so entry 6 is the seventh change. If the
  // install ever wrote its files in another order, this stops the test before it passes for the
  // wrong reason.
  ASSERT_NE(ops->log()[6].find("walk.png"), std::string::npos) << ops->log()[6];
  EXPECT_EQ(failed.error().display(), "character library I/O failed");
  EXPECT_EQ(failed.error().io, std::errc::io_error);
  // The failure came before anything was moved into place, so the install could undo it by itself
  // and the library stays usable without being opened again.
  EXPECT_FALSE(lib->recovery_required());
  EXPECT_EQ(names_in(dir.path() / "characters"),
            (std::vector<std::string>{"hero", "installation.json", "library.json"}));
  EXPECT_EQ(read_text(dir.path() / "characters/hero/v1/animations/walk.png"), old_walk);
  EXPECT_EQ(lib->snapshot().characters, std::vector<model::InstalledCharacter>{*old});
}

// ---- Crash sweep ----------------------------------------------------------------
//
// Each change that an operation makes is, in turn, the last one that reaches
// the disk (or the one that fails); then the library is opened again. The
// recovered library must be the state before or after the operation (after,
// whenever the operation reported success), hold no transaction leftovers,
// and every recorded package must validate.

struct CrashScenario {
  const char* name;
  // Returns nothing because the baselines use ASSERT macros, which contain a plain return and so
  // compile only in functions returning void. The operation reports through its bool result
  // instead, since failing is an expected outcome there.
  std::function<void(CharacterLibrary&)> baseline;
  std::function<bool(CharacterLibrary&)> operation;
  // GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
  // struct would be shown as raw bytes.
  friend void PrintTo(const CrashScenario& s, std::ostream* os) { *os << s.name; }
};

// Opens the library with ordinary file operations, which lets recovery run, and checks the result
// against the two allowed states. An ASSERT in here leaves just this helper, so the sweep goes on
// with its next step.
void expect_consistent(const fs::path& data, const Shape& before, const Shape& after, bool succeeded,
                       const std::string& trace) {
  SCOPED_TRACE(trace);
  auto lib = open_ok(data);
  ASSERT_TRUE(lib);
  const Shape got = shape_of(lib->snapshot());
  if (succeeded) {
    EXPECT_EQ(got, after) << describe(got);
  } else {
    // Both states are allowed after a reported failure. If the run stops between the rename of
    // "library.json" and its sync, the operation fails, yet the new file is already in place and
    // the next start may rightly find the new state.
    EXPECT_TRUE(got == before || got == after) << describe(got);
  }
  const fs::path root = data / "characters";
  for (const auto& name : names_in(root)) {
    EXPECT_FALSE(name.starts_with(".staging-") || name.starts_with(".backup-") || name.ends_with(".tmp") ||
                 name.ends_with(".previous"))
        << name;
    // symlink_status looks at the entry itself, so a link to a directory does not count as a
    // character directory.
    if (fs::is_directory(fs::symlink_status(root / name))) {
      EXPECT_TRUE(std::any_of(got.characters.begin(), got.characters.end(), [&](auto& c) { return c.first == name; }))
          << "unrecorded " << name;
    }
  }
  // Loading the previews goes through the recorded packages, so a record whose files were lost or
  // mixed with another version shows up here even when the ids and digests in the store look
  // right.
  auto previews = lib->load_installed_previews();
  EXPECT_TRUE(previews) << previews.error().detail();
  EXPECT_FALSE(lib->load_selected_assets()->warning);
  EXPECT_EQ(shape_of(open_ok(data)->snapshot()), got);  // stable across starts
}

class CrashSweep : public ::testing::TestWithParam<CrashScenario> {};

// Runs the operation once without a fault to learn its list of changes, then repeats it on a fresh
// copy of the baseline for every possible stopping point and for every single failing change. The
// list is not written down here, so a new file step in the library is covered without touching the
// test.
TEST_P(CrashSweep, RecoveryRestoresAConsistentLibraryAfterEveryPrefix) {
  const auto& scenario = GetParam();
  TempDir base;
  const fs::path base_data = base.path() / "data";
  Shape before;
  {
    // The library lives in this block so that it is closed before its directory is copied by the
    // runs below.
    auto lib = open_ok(base_data);
    scenario.baseline(*lib);
    before = shape_of(lib->snapshot());
  }

  auto run = [&](const fs::path& data, auto&& arm) {
    fs::copy(base_data, data, fs::copy_options::recursive);
    auto ops = std::make_shared<FaultyFileOps>();
    auto lib = open_ok(data, ops);
    // Armed after opening, so changes made during the start are not counted and change 1 is the
    // operation's own first one. The memory state is read before the library goes away, because
    // the directory alone could not show a failed rollback in memory.
    arm(*ops);
    const bool ok = scenario.operation(*lib);
    return std::make_tuple(ok, ops->log(), shape_of(lib->snapshot()), lib->recovery_required());
  };

  TempDir reference;
  auto [reference_ok, changes, after, reference_flag] =
      run(reference.path() / "data", [](FaultyFileOps& o) { o.count_only(); });
  ASSERT_TRUE(reference_ok);
  ASSERT_FALSE(reference_flag);
  // If the operation changed nothing, before and after would be the same and the consistency
  // checks could not tell a lost update from a finished one.
  ASSERT_NE(after, before);
  const std::size_t total = changes.size();
  ASSERT_GT(total, 3u);
  // The commit is the rename of the new "library.json" into place and the sync
  // that makes it durable; every change up to it must succeed for the
  // operation to succeed, and no later (cleanup) failure may fail it.
  const auto commit = std::find_if(changes.begin(), changes.end(), [](const std::string& c) {
    return c.starts_with("rename ") && c.find("/library.json.tmp -> ") != std::string::npos &&
           c.ends_with("/library.json");
  });
  ASSERT_NE(commit, changes.end());
  ASSERT_TRUE(std::next(commit)->starts_with("sync "));
  // Example: a rename at index 9 is change 10 and its sync is change 11, so last_needed is 9 + 2 =
  // 11. Stopping after 11 changes must then succeed and after 10 must fail, while a fault in
  // change 11 must fail the operation and one in change 12 must not.
  const std::size_t last_needed = static_cast<std::size_t>(commit - changes.begin()) + 2;  // 1-based, the sync

  // Starts at 0, where nothing reaches the disk, and ends at total - 1, because stopping after all
  // changes would just repeat the reference run.
  for (std::size_t k = 0; k < total; ++k) {
    TempDir crash;
    auto [ok, log, memory, flag] = run(crash.path() / "data", [k](FaultyFileOps& o) { o.stop_after(k); });
    EXPECT_EQ(ok, k >= last_needed) << "stopped after " << k;
    expect_consistent(crash.path() / "data", before, after, ok, "stopped after " + std::to_string(k) + " changes");
  }
  // Counts from 1 because the number names the change that fails, and includes total, so a fault
  // in the very last cleanup step is tried too.
  for (std::size_t k = 1; k <= total; ++k) {
    TempDir fault;
    auto [ok, log, memory, flag] = run(fault.path() / "data", [k](FaultyFileOps& o) { o.fail_change(k); });
    // The description comes from the reference run, which is valid because both runs do the same
    // work up to the fault. The log is zero-based, hence k - 1.
    const std::string trace = "change " + std::to_string(k) + " failed: " + changes[k - 1];
    EXPECT_EQ(ok, k > last_needed) << trace;
    // A failure that was rolled back leaves the memory as it was.
    if (!ok && !flag) {
      // With the recovery flag set the memory is not checked, since the library itself says that
      // it could not undo the change. The directory must still recover, which expect_consistent
      // checks in either case.
      EXPECT_EQ(memory, before) << trace;
    }
    if (ok) {
      EXPECT_EQ(memory, after) << trace;
    }
    expect_consistent(fault.path() / "data", before, after, ok, trace);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, CrashSweep,
    ::testing::Values(
        CrashScenario{"first_install", [](CharacterLibrary&) {},
                      [](CharacterLibrary& l) { return l.install_verified(make_bundle("hero")).has_value(); }},
        CrashScenario{"new_version",
                      [](CharacterLibrary& l) {
                        // hero is both present and selected and has a neighbour, so the sweep
                        // covers moving the old version aside and would notice a lost selection or
                        // a disturbed sidekick.
                        ASSERT_TRUE(l.install_verified(make_bundle("hero")));
                        ASSERT_TRUE(l.install_verified(make_bundle("sidekick", 2)));
                        ASSERT_TRUE(l.select("hero"));
                      },
                      [](CharacterLibrary& l) { return l.install_verified(make_bundle("hero", 3)).has_value(); }},
        CrashScenario{"selection",
                      [](CharacterLibrary& l) {
                        ASSERT_TRUE(l.install_verified(make_bundle("hero")));
                        ASSERT_TRUE(l.install_verified(make_bundle("sidekick", 2)));
                        ASSERT_TRUE(l.select("hero"));
                      },
                      [](CharacterLibrary& l) { return l.select("sidekick").has_value(); }},
        CrashScenario{"builtin_selection", [](CharacterLibrary&) {},
                      [](CharacterLibrary& l) { return l.select("tovarindle-athlete-two").has_value(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CrashSweep, AnInterruptedFirstStartIsCompletedByTheNextOne) {
  TempDir reference;
  auto counter = std::make_shared<FaultyFileOps>();
  ASSERT_TRUE(open_ok(reference.path() / "data", counter));
  const std::size_t total = counter->changes();
  ASSERT_GT(total, 3u);
  for (std::size_t k = 0; k < total; ++k) {
    SCOPED_TRACE("stopped after " + std::to_string(k) + " changes");
    TempDir dir;
    auto ops = std::make_shared<FaultyFileOps>();
    ops->stop_after(k);
    // Calls open directly because a start that is cut short may fail, and that is no error here.
    // What counts is that the next start completes the work from whatever was left.
    auto interrupted = CharacterLibrary::open(dir.path() / "data", ops);
    auto lib = open_ok(dir.path() / "data");
    ASSERT_TRUE(lib);
    if (interrupted) {
      // If the interrupted start did hand out a library, its id must already be the one on disk.
      // Otherwise callers could have seen an id that the next start replaces.
      EXPECT_EQ((*interrupted)->installation_id, lib->installation_id);
    }
    EXPECT_EQ(lib->snapshot(), default_store());
    EXPECT_EQ(open_ok(dir.path() / "data")->installation_id, lib->installation_id);
    EXPECT_EQ(names_in(dir.path() / "data/characters"), (std::vector<std::string>{"installation.json", "library.json"}));
  }
}

// ---- Start-up recovery ----------------------------------------------------------

TEST(Recovery, MetadataCompanionsSettleOnTheCommittedFile) {
  TempDir dir;
  ASSERT_TRUE(open_ok(dir.path()));
  const fs::path root = dir.path() / "characters";
  const std::string committed = read_text(root / "library.json");
  const std::string older = R"({"schemaVersion":1,"selectedCharacterId":"tovarindle-athlete-two","characters":[]})";

  // Present: both companions go, the file stays.
  write_text(root / "library.json.tmp", "new");
  // The older copy selects a different built-in character than the committed file, so the
  // selection shows which of the two was used.
  write_text(root / "library.json.previous", older);
  EXPECT_EQ(open_ok(dir.path())->snapshot().selected_character_id, "tovarindle-athlete-one");
  EXPECT_EQ(read_text(root / "library.json"), committed);
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"installation.json", "library.json"}));

  // Missing: the previous copy comes back, the temporary file goes.
  fs::rename(root / "library.json", root / "library.json.previous");
  // The roles are now swapped: the previous copy holds the committed content and the temporary
  // file holds the other selection. Finding athlete-one again proves that the temporary file was
  // not promoted.
  write_text(root / "library.json.tmp", older);
  EXPECT_EQ(open_ok(dir.path())->snapshot().selected_character_id, "tovarindle-athlete-one");
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"installation.json", "library.json"}));

  // A companion of the wrong kind stops later writes.
  auto lib = open_ok(dir.path());
  // Created after the library was opened, so it is the write in select that meets the directory
  // and not the recovery at start.
  fs::create_directory(root / "library.json.tmp");
  EXPECT_EQ(lib->select("tovarindle-athlete-two").error().display(), "character library is invalid: transaction file");
}

TEST(Recovery, SweepKeepsKnownNamesAndRemovesStrays) {
  TempDir dir;
  auto lib = open_ok(dir.path());
  ASSERT_TRUE(lib->install_verified(make_bundle("hero")));
  const fs::path root = dir.path() / "characters";
  for (const char* kept : {"pending-drafts.json", "import-completions.json", "pending-drafts.json.next",
                           "pending-drafts.json.backup", "import-completions.json.next",
                           "import-completions.json.backup", "library.json.previous", "installation.json.other",
                           ".hidden", "pending-drafts.json.invalid-1772600767089",
                           "pending-drafts.json.next.invalid-1772600767089"})
    write_text(root / kept, "x");
  fs::create_directories(root / ".import-staging");
  // Leftovers under the library's own prefixes go, while ".hidden" and ".import-staging" stay: a
  // leading dot alone neither protects nor condemns a name. The backup goes because it matches no
  // broken record.
  fs::create_directories(root / ".staging-anything/hero/v1");
  fs::create_directories(root / ".backup-unneeded/v1");
  fs::create_directories(root / "unrecorded/v1");
  write_text(root / "stray.txt", "x");
  // A near miss of the kept names: ".next", ".backup" and ".invalid-" followed by digits are known
  // endings of the drafts file, ".old" is not.
  write_text(root / "pending-drafts.json.old", "x");
  // Called directly and not through open, because opening would also settle
  // "library.json.previous", which is expected to survive the sweep itself.
  ASSERT_TRUE(recover_transactions(*posix_file_ops(), root, lib->snapshot().characters));
  EXPECT_EQ(names_in(root),
            (std::vector<std::string>{".hidden", ".import-staging", "hero", "import-completions.json",
                                      "import-completions.json.backup", "import-completions.json.next",
                                      "installation.json", "installation.json.other", "library.json",
                                      "library.json.previous", "pending-drafts.json", "pending-drafts.json.backup",
                                      "pending-drafts.json.invalid-1772600767089", "pending-drafts.json.next",
                                      "pending-drafts.json.next.invalid-1772600767089"}));
}

TEST(Recovery, ABackupComesBackOnlyForTheRecordItMatches) {
  TempDir dir;
  auto lib = open_ok(dir.path());
  ASSERT_TRUE(lib->install_verified(make_bundle("hero")));
  ASSERT_TRUE(lib->install_verified(make_bundle("sidekick", 2)));
  const fs::path root = dir.path() / "characters";
  // Interrupted after moving hero aside: it comes back.
  fs::rename(root / "hero", root / ".backup-1");
  // A backup of sidekick while sidekick is intact, and while a record is broken: removed.
  fs::copy(root / "sidekick", root / ".backup-2", fs::copy_options::recursive);
  // Opening moves .backup-1 back to hero before the selection is tried. Without that, hero's
  // record would have no files and select would fail.
  ASSERT_TRUE(open_ok(dir.path())->select("hero"));
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"hero", "installation.json", "library.json", "sidekick"}));

  // Now hero's record is broken and the one backup at hand holds sidekick. Putting it back under
  // hero would give the record a foreign package, so the backup is dropped and hero stays listed,
  // damaged and not selectable.
  flip_last_byte(root / "hero/v1/character.png");
  fs::copy(root / "sidekick", root / ".backup-3", fs::copy_options::recursive);
  auto reopened = open_ok(dir.path());
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"hero", "installation.json", "library.json", "sidekick"}));
  EXPECT_FALSE(reopened->select("hero"));
}

TEST(Recovery, AnInterruptedReplacementRollsBackToTheRecordedVersion) {
  TempDir dir;
  auto lib = open_ok(dir.path());
  ASSERT_TRUE(lib->install_verified(make_bundle("hero")));
  const fs::path root = dir.path() / "characters";
  // The state after the new version was moved in, before "library.json" recorded it.
  TempDir other;
  // Built in a separate library so that version 2 is complete and valid in itself. Recovery
  // therefore cannot choose by asking whether hero is intact; it has to see that the files do not
  // match the recorded manifest.
  ASSERT_TRUE(open_ok(other.path())->install_verified(make_bundle("hero", 2)));
  fs::rename(root / "hero", root / ".backup-7");
  fs::copy(other.path() / "characters/hero", root / "hero", fs::copy_options::recursive);
  auto reopened = open_ok(dir.path());
  ASSERT_TRUE(reopened->select("hero"));
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"hero", "installation.json", "library.json"}));
  // The bundle made without a number is version 1, so matching its manifest shows that the backup
  // won over the newer files.
  EXPECT_EQ(read_text(root / "hero/v1/manifest.json"),
            model::canonical_manifest(make_bundle("hero").manifest));
}

TEST(Recovery, AnEmptyLibraryRemovesUnrecordedCharacterDirectories) {
  TempDir dir;
  auto lib = open_ok(dir.path());
  ASSERT_TRUE(lib->install_verified(make_bundle("hero")));
  const fs::path root = dir.path() / "characters";
  // The file is present and readable but records nothing, so hero counts as unrecorded and is
  // swept. A missing file is treated differently: then valid packages are recorded again.
  write_text(root / "library.json", R"({"schemaVersion":1,"selectedCharacterId":"tovarindle-athlete-one","characters":[]})");
  ASSERT_TRUE(open_ok(dir.path()));
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"installation.json", "library.json"}));
}

TEST(Recovery, ANamedPipeThatCannotBeRemovedDoesNotStopTheStart) {
  TempDir dir;
  ASSERT_TRUE(open_ok(dir.path()));
  const fs::path pipe = dir.path() / "characters" / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Removal refuses an entry that is a named pipe and reports it. The start has to tolerate this
  // error, or one odd entry in the directory would keep the library from opening at all.
  EXPECT_EQ(remove_entry_if_present(*posix_file_ops(), pipe).error().display(),
            "character library is invalid: filesystem entry");
  ASSERT_TRUE(open_ok(dir.path()));
  EXPECT_TRUE(fs::exists(fs::symlink_status(pipe)));
}

// "library.json" and its previous copy lost: the installed packages are
// recorded again instead of being swept away.
TEST(Recovery, ALostLibraryRecordsTheValidPackagesAgain) {
  TempDir dir;
  auto lib = open_ok(dir.path());
  const fs::path root = dir.path() / "characters";
  ASSERT_TRUE(lib->install_verified(make_bundle("zeta")));
  ASSERT_TRUE(lib->install_verified(make_bundle("alpha", 2)));
  ASSERT_TRUE(lib->install_verified(make_bundle("broken", 3)));
  ASSERT_TRUE(lib->select("zeta"));
  const auto old = lib->snapshot();
  // The directory is still v1 although this is package version 3: the folder name does not follow
  // the package version. The flipped byte makes this the one package that must not be recorded
  // again.
  flip_last_byte(root / "broken/v1/animations/walk.png");
  fs::create_directories(root / "notes");
  write_text(root / "notes/readme", "x");
  fs::remove(root / "library.json");

  auto reopened = open_ok(dir.path());
  ASSERT_TRUE(reopened);
  const auto store = reopened->snapshot();
  // The selection was stored in the lost file alone, so it falls back to the default even though
  // zeta was selected and is still there.
  EXPECT_EQ(store.selected_character_id, "tovarindle-athlete-one");
  ASSERT_EQ(store.characters.size(), 2u);
  EXPECT_EQ(store.characters[0].id, "alpha");
  EXPECT_EQ(store.characters[1].id, "zeta");
  // The indexes cross because the rebuilt list is sorted by id, alpha then zeta, while the old one
  // had the order of installation, zeta then alpha.
  EXPECT_EQ(store.characters[0].manifest_sha256, old.characters[1].manifest_sha256);
  EXPECT_EQ(store.characters[1].manifest_sha256, old.characters[0].manifest_sha256);
  for (const auto& c : store.characters) EXPECT_TRUE(validate_record(c)) << c.installed_at;
  // The rebuilt store must also be on disk. If it were kept in memory only, the next start would
  // have to rebuild it once more.
  EXPECT_EQ(*model::read_library_store(read_text(root / "library.json")), store);
  // The packages that could not be recorded are left alone.
  EXPECT_TRUE(fs::exists(root / "broken/v1/manifest.json"));
  EXPECT_TRUE(fs::exists(root / "notes/readme"));
  ASSERT_TRUE(reopened->select("zeta"));
  EXPECT_EQ(reopened->load_installed_previews()->size(), 2u);
}

TEST(Durable, RemovingADirectoryNeverFollowsALinkInside) {
  TempDir dir;
  fs::create_directories(dir.path() / "outside/deep");
  write_text(dir.path() / "outside/deep/precious", "keep");
  write_text(dir.path() / "outside/file", "keep");
  const fs::path victim = dir.path() / "victim";
  fs::create_directories(victim / "sub");
  write_text(victim / "sub/own", "x");
  // Links are placed at the top and one level down, to a directory and to a file, so a removal
  // that followed them at either depth would reach the files in outside.
  fs::create_directory_symlink(dir.path() / "outside", victim / "link-dir");
  fs::create_directory_symlink(dir.path() / "outside", victim / "sub/link-dir");
  fs::create_symlink(dir.path() / "outside/file", victim / "link-file");
  ASSERT_TRUE(remove_entry_if_present(*posix_file_ops(), victim));
  // symlink_status also sees a dangling link, which a plain exists would report as missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
  EXPECT_EQ(read_text(dir.path() / "outside/deep/precious"), "keep");
  EXPECT_EQ(read_text(dir.path() / "outside/file"), "keep");

  // A link given itself is removed, never its target.
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "top-link");
  ASSERT_TRUE(remove_entry_if_present(*posix_file_ops(), dir.path() / "top-link"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside/file"));
  EXPECT_TRUE(remove_entry_if_present(*posix_file_ops(), dir.path() / "absent"));
}

TEST(Durable, TransactionFilesMustBeRegular) {
  TempDir dir;
  FileOps& ops = *posix_file_ops();
  write_text(dir.path() / "file", "x");
  fs::create_symlink(dir.path() / "file", dir.path() / "link");
  fs::create_directory(dir.path() / "dir");
  EXPECT_TRUE(prepare_transaction_file(ops, dir.path() / "file"));
  EXPECT_FALSE(fs::exists(dir.path() / "file"));
  EXPECT_TRUE(prepare_transaction_file(ops, dir.path() / "absent"));
  // The link is refused for being a link: its target was removed by the first call above, so the
  // answer cannot come from what it points to.
  for (const char* other : {"link", "dir"})
    EXPECT_EQ(prepare_transaction_file(ops, dir.path() / other).error().display(),
              "character library is invalid: transaction file");
  // Exclusive creation refuses any existing name, a dangling link included.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  std::vector<std::uint8_t> bytes{1, 2};
  // A plain create would follow the dangling link and make the file at its target. The check on
  // "nowhere" shows that nothing was written through it.
  EXPECT_FALSE(write_synced_file(ops, dir.path() / "dangling", bytes));
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

}  // namespace
}  // namespace tovarindle::character::library
