/*
 * Runs CharacterLibrary on temporary directories and checks both what a call returns and what it
 * leaves on disk. Many tests start from Installed, which opens the library through a FaultyFileOps
 * and installs packages, then change files behind the library's back or arm a fault before the
 * call under test. Opening the same directory a second time tells what was stored from what the
 * first library only holds in memory. Faults are placed by counting changes to the disk from the
 * moment they are armed, so those numbers depend on the order in which the library writes, syncs
 * and renames.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "character/library.hpp"
#include "character/library_fixture.hpp"
#include "support/encoding.hpp"
#include "testkit/report_capture.hpp"

namespace tovarindle::character::library {
namespace {

namespace fs = std::filesystem;
using testing::FaultyFileOps;
using testing::flip_last_byte;
using testing::open_ok;
using testing::make_bundle;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The exact bytes of library.json in a new library. It is compared as a whole, so key order and
// the absence of spaces count too.
constexpr const char* kDefaultLibrary =
    R"({"schemaVersion":1,"selectedCharacterId":"tovarindle-athlete-one","characters":[]})";


// Success gives the word "opened", so a test that expects a refusal fails with a readable
// difference instead of asking a successful result for its error.
std::string open_error(const fs::path& dir) {
  auto lib = CharacterLibrary::open(dir);
  return lib ? "opened" : lib.error().display();
}

// A library with "hero" (and optionally "sidekick") installed.
struct Installed {
  TempDir dir;
  // The test and the library share this object, so a fault can be armed, or the count restarted,
  // after the installs below have gone through undisturbed.
  std::shared_ptr<FaultyFileOps> ops = std::make_shared<FaultyFileOps>();
  std::shared_ptr<CharacterLibrary> lib;
  fs::path root;

  // Installs the packages in the given order and selects none of them, so the selection is still
  // tovarindle-athlete-one when the constructor ends. The checks are EXPECT because a gtest ASSERT
  // cannot return from a constructor.
  explicit Installed(std::vector<std::string> ids = {"hero"}) {
    lib = open_ok(dir.path(), ops);
    root = dir.path() / "characters";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The seed is the position plus one: "hero" gets 1 and "sidekick" 2, so their images and
      // digests differ and one package cannot pass for the other.
      auto record = lib->install_verified(make_bundle(ids[i], static_cast<std::uint32_t>(i + 1)));
      EXPECT_TRUE(record) << (record ? "" : record.error().detail());
    }
  }
  fs::path image(const std::string& id, const char* path = "animations/walk.png") const {
    return root / id / "v1" / path;
  }
};


TEST(LibraryOpen, FirstStartCreatesTheFilesAndASecondKeepsTheId) {
  TempDir dir;
  // Neither "data" nor "app" exists yet, so opening has to create the parent directories as well.
  const fs::path data = dir.path() / "data" / "app";
  auto lib = open_ok(data);
  ASSERT_TRUE(lib);
  // A lower-case version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(lib->installation_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(read_text(data / "characters" / "installation.json"),
            R"({"schemaVersion":1,"installationId":")" + lib->installation_id + R"("})");
  EXPECT_EQ(read_text(data / "characters" / "library.json"), kDefaultLibrary);
  // The full listing also shows that no temporary file, moved-aside copy or staging directory
  // stays behind.
  EXPECT_EQ(testing::names_in(data / "characters"), (std::vector<std::string>{"installation.json", "library.json"}));
  EXPECT_EQ(lib->snapshot(), default_store());
  auto previews = lib->load_installed_previews();
  ASSERT_TRUE(previews);
  EXPECT_TRUE(previews->empty());
  EXPECT_EQ(*lib->load_selected_assets(), builtin_load(std::nullopt));

  auto again = open_ok(data);
  EXPECT_EQ(again->installation_id, lib->installation_id);
}

TEST(LibraryOpen, ItsFilesArePrivateWhateverTheUmask) {
  TempDir dir;
  // Under 022 a file created with the usual 0666 would end up as 0644, so finding 0600 below means
  // the library asks for the private mode itself. The mask belongs to the whole process, so it is
  // put back before the first ASSERT can leave the test.
  const mode_t old_mask = ::umask(022);
  auto lib = open_ok(dir.path());
  ::umask(old_mask);
  ASSERT_TRUE(lib);
  for (const char* name : {"installation.json", "library.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "characters" / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(LibraryOpen, RejectsADamagedInstallationAndLeavesItAlone) {
  // The first four parse but break a rule: upper-case digits, a version 1 UUID, schema 2, no
  // hyphens. A missing field and an empty file already fail as JSON of the expected shape, hence
  // the other message.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"schemaVersion":1,"installationId":"6F1C3E2A-9B4D-4C8E-8A7B-1D2E3F405162"})", "installation"},
      {R"({"schemaVersion":1,"installationId":"6f1c3e2a-9b4d-1c8e-8a7b-1d2e3f405162"})", "installation"},
      {R"({"schemaVersion":2,"installationId":"6f1c3e2a-9b4d-4c8e-8a7b-1d2e3f405162"})", "installation"},
      {R"({"schemaVersion":1,"installationId":"6f1c3e2a9b4d4c8e8a7b1d2e3f405162"})", "installation"},
      {R"({"schemaVersion":1})", "persisted JSON"},
      {"", "persisted JSON"},
  };
  for (const auto& [content, message] : cases) {
    TempDir dir;
    fs::create_directories(dir.path() / "characters");
    write_text(dir.path() / "characters" / "installation.json", content);
    EXPECT_EQ(open_error(dir.path()), std::string("character library is invalid: ") + message) << content;
    // A refused file keeps its bytes, so no new id is silently written over the old one.
    EXPECT_EQ(read_text(dir.path() / "characters" / "installation.json"), content);
  }
}

TEST(LibraryOpen, RejectsADamagedLibraryAndLeavesItAlone) {
  const std::string sha(64, 'a');
  // The id and the root are separate arguments so that a case can make them disagree, as "hero"
  // with "hero/v2" does while packageVersion stays 1.
  auto record = [&](const std::string& id, const std::string& root) {
    return R"({"id":")" + id + R"(","displayName":"Custom Character","packageVersion":1,"manifestSha256":")" + sha +
           R"(","relativeRoot":")" + root + R"(","installedAt":"2026-01-31T08:15:00.250Z"})";
  };
  auto library = [](const std::string& selected, const std::string& records, int schema = 1) {
    return R"({"schemaVersion":)" + std::to_string(schema) + R"(,"selectedCharacterId":")" + selected +
           R"(","characters":[)" + records + "]}";
  };
  // Each entry breaks one rule: a root of another version, an unknown schema, a repeated id, a
  // built-in id used for a package, an upper-case selected id, and text whose opening brace is cut
  // off by substr(1).
  const std::pair<std::string, const char*> cases[] = {
      {library("hero", record("hero", "hero/v2")), "character record"},
      {library("hero", record("hero", "hero/v1"), 2), "library schema"},
      {library("hero", record("hero", "hero/v1") + "," + record("hero", "hero/v1")), "duplicate character"},
      {library("tovarindle-athlete-one", record("tovarindle-athlete-two", "tovarindle-athlete-two/v1")),
       "character record"},
      {library("Hero", ""), "selected character"},
      {library("hero", record("hero", "hero/v1")).substr(1), "persisted JSON"},
  };
  for (const auto& [content, message] : cases) {
    TempDir dir;
    // This first start writes a valid installation.json, so the refusal below can only come from
    // library.json.
    ASSERT_TRUE(open_ok(dir.path()));
    write_text(dir.path() / "characters" / "library.json", content);
    EXPECT_EQ(open_error(dir.path()), std::string("character library is invalid: ") + message) << content;
    EXPECT_EQ(read_text(dir.path() / "characters" / "library.json"), content);
  }
}

TEST(LibraryOpen, RemovesLeftoverDownloadsOnly) {
  TempDir dir;
  const fs::path staging = dir.path() / "characters" / ".import-staging";
  fs::create_directories(staging / "network-dir");
  write_text(staging / "network-1234", "partial");
  write_text(dir.path() / "outside", "keep me");
  // The link has the name of a download but points outside. Clean-up has to remove the link itself
  // and leave the target, which is read again at the end.
  fs::create_symlink(dir.path() / "outside", staging / "network-link");
  write_text(staging / "networkx", "kept");
  write_text(staging / "other", "kept");
  ASSERT_TRUE(open_ok(dir.path()));
  // Two conditions meet before something is removed: the name starts with "network-" and it is not
  // a directory. So "network-dir" stays as a directory, and "networkx" stays because it lacks the
  // hyphen.
  EXPECT_EQ(testing::names_in(staging), (std::vector<std::string>{"network-dir", "networkx", "other"}));
  EXPECT_EQ(read_text(dir.path() / "outside"), "keep me");
}

TEST(LibraryOpen, RefusesARootThatIsALink) {
  TempDir dir;
  fs::create_directories(dir.path() / "elsewhere");
  // The target is an ordinary directory that could be used, so the link alone is the reason for
  // the refusal.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "characters");
  EXPECT_EQ(open_error(dir.path()), "character library is invalid: unsafe directory");
}

TEST(LibrarySelect, BuiltinSelectionWritesOnlyWhenItChanges) {
  Installed s;
  // Restarts the count at zero, so the changes made by the install in the constructor do not show
  // up in changes().
  s.ops->count_only();
  ASSERT_TRUE(s.lib->select("tovarindle-athlete-one"));
  EXPECT_EQ(s.ops->changes(), 0u);
  ASSERT_TRUE(s.lib->select("tovarindle-athlete-two"));
  EXPECT_GT(s.ops->changes(), 0u);
  s.ops->count_only();
  ASSERT_TRUE(s.lib->select("tovarindle-athlete-two"));
  EXPECT_EQ(s.ops->changes(), 0u);
  // A second library reads the selection from disk, which shows that it was stored and not just
  // kept in memory.
  EXPECT_EQ(open_ok(s.dir.path())->snapshot().selected_character_id, "tovarindle-athlete-two");
}

// A custom selection differs from a built-in one in two ways: its package is verified on every
// call, and selecting it again still writes.
TEST(LibrarySelect, CustomSelectionValidatesThePackageFirst) {
  Installed s({"hero", "sidekick"});
  ASSERT_TRUE(s.lib->select("hero"));
  EXPECT_EQ(open_ok(s.dir.path())->snapshot().selected_character_id, "hero");
  s.ops->count_only();
  ASSERT_TRUE(s.lib->select("hero"));  // checked and written again
  EXPECT_GT(s.ops->changes(), 0u);

  auto unknown = s.lib->select("villain");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "character library is invalid: unknown character");

  // Flipping one bit keeps the file size the same, so only a check of the contents can notice it.
  flip_last_byte(s.image("sidekick"));
  const std::string before = read_text(s.root / "library.json");
  auto damaged = s.lib->select("sidekick");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().display(), "character library is invalid: installed asset");
  // The package is checked before anything changes, so "hero" stays selected both in memory and,
  // byte for byte, in library.json.
  EXPECT_EQ(s.lib->snapshot().selected_character_id, "hero");
  EXPECT_EQ(read_text(s.root / "library.json"), before);
}

TEST(LibrarySelect, AFailedWriteKeepsTheSelection) {
  Installed s;
  s.ops->fail_change(1);  // the temporary file's write
  auto failed = s.lib->select("hero");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "character library I/O failed");
  EXPECT_EQ(s.lib->snapshot().selected_character_id, "tovarindle-athlete-one");
  // The fault strikes while the new text goes to a temporary file. The old library.json has not
  // been moved yet, so there is nothing for a later start to repair.
  EXPECT_FALSE(s.lib->recovery_required());
}

// What standard error shows of an I/O error names the step and its path.
TEST(LibraryErrors, AnIoErrorNamesItsStepAndItsPath) {
  struct Case {
    const char* name;
    // Runs the failing operation in `s` and returns its error.
    std::function<CharacterLibraryError(Installed& s)> fail;
    std::string expected;  // a pattern of the chain; <root> is the library root
  };
  const std::vector<Case> cases{
      {"open: the root cannot be examined",
       [](Installed& s) {
         // The fault goes into a second set of operations because the library in `s` must already
         // have opened without it.
         auto ops = std::make_shared<FaultyFileOps>();
         ops->fail_reads_of(s.root, std::errc::permission_denied);
         return CharacterLibrary::open(s.dir.path(), ops).error();
       },
       "stat <root>: Permission denied \\(os error 13\\)"},
      {"open: library.json cannot be examined",
       [](Installed& s) {
         auto ops = std::make_shared<FaultyFileOps>();
         ops->fail_reads_of(s.root / "library.json", std::errc::permission_denied);
         return CharacterLibrary::open(s.dir.path(), ops).error();
       },
       "stat <root>/library.json: Permission denied \\(os error 13\\)"},
      {"select: the new library.json is not written",
       [](Installed& s) {
         s.ops->fail_change(1);
         return s.lib->select("hero").error();
       },
       "write <root>/library.json.tmp: Input/output error \\(os error 5\\)"},
      {"select: the old library.json is not moved aside",
       [](Installed& s) {
         // Storing the library first writes library.json.tmp (change 1) and then renames the old
         // file to library.json.previous (change 2). The error has to name both paths of the
         // rename.
         s.ops->fail_change(2);
         return s.lib->select("hero").error();
       },
       "rename <root>/library.json to <root>/library.json.previous: Input/output error \\(os error 5\\)"},
      {"install: an image is not written",
       [](Installed& s) {
         // The seventh change of an install is the write of walk.png in the staging directory. A
         // directory, image or sync added before it, or another order of images, moves this
         // number.
         s.ops->fail_change(7);
         return s.lib->install_verified(make_bundle("hero", 2)).error();
       },
       "write <root>/.staging-[0-9a-f-]{36}/hero/v1/animations/walk.png: Input/output error \\(os error 5\\)"},
  };
  for (const auto& c : cases) {
    Installed s;
    const CharacterLibraryError error = c.fail(s);
    std::string pattern = std::string("character library I/O failed: ") + c.expected;
    std::string root;
    // The path of the temporary directory goes into a regular expression, so its special
    // characters are escaped: "/tmp/a.b" becomes "/tmp/a\.b" and its dot matches only a dot.
    for (char ch : s.root.string()) {
      if (std::string_view(".[]{}()*+?^$|\\").find(ch) != std::string_view::npos) root += '\\';
      root += ch;
    }
    // Replaces every placeholder, as the rename pattern holds two; 6 is the length of "<root>".
    for (std::size_t at; (at = pattern.find("<root>")) != std::string::npos;) pattern.replace(at, 6, root);
    // The displayed text stays general and leaves out the path; only the chain and detail() carry
    // the step, the path and the system error.
    EXPECT_EQ(error.display(), "character library I/O failed") << c.name;
    EXPECT_TRUE(std::regex_match(to_error(error).chain(), std::regex(pattern))) << c.name << ": " << to_error(error);
    EXPECT_EQ(error.detail(), to_error(error).chain()) << c.name;
  }
}

// The fallback's own write has no caller to fail, so standard error tells it.
TEST(LibraryErrors, AFailedWriteOfTheFallbackIsToldOnStandardError) {
  Installed s;
  ASSERT_TRUE(s.lib->select("hero"));
  flip_last_byte(s.image("hero"));
  // Reading the damaged package changes nothing on disk, so the first change after this point is
  // the write that stores the fallback.
  s.ops->fail_change(1);
  testkit::ReportCapture stderr_lines;
  auto load = s.lib->load_selected_assets();
  // The load succeeds although its save failed: the caller gets the built-in character with the
  // usual warning, and the write error goes to standard error alone.
  ASSERT_TRUE(load);
  EXPECT_EQ(load->warning, std::string(kFallbackWarning));
  EXPECT_EQ(stderr_lines.lines(),
            std::vector<std::string>{"failed to save the fallback to the built-in character: character library I/O "
                                     "failed: write " +
                                     (s.root / "library.json.tmp").string() + ": Input/output error (os error 5)"});
}

TEST(LibraryAssets, SelectedCustomCharacterComesAsDataUrlsOfTheInstalledBytes) {
  Installed s;
  ASSERT_TRUE(s.lib->select("hero"));
  auto load = s.lib->load_selected_assets();
  ASSERT_TRUE(load);
  EXPECT_FALSE(load->warning);
  const auto& a = load->assets;
  EXPECT_EQ(a.kind, model::CharacterAssets::Kind::Custom);
  EXPECT_EQ(a.character_id, "hero");
  EXPECT_EQ(a.display_name, "Custom Character");
  // Builds the expected address from the file on disk, not from the bundle that was installed, so
  // the assets are tied to the stored bytes.
  auto url = [&](const char* path) { return "data:image/png;base64," + support::base64_encode(read_text(s.image("hero", path))); };
  EXPECT_EQ(a.canonical_url, url("character.png"));
  EXPECT_EQ(a.walk_url, url("animations/walk.png"));
  EXPECT_EQ(a.idle_url, url("animations/idle.png"));
  EXPECT_EQ(a.squat_url, url("animations/squat.png"));

  // Moving from a custom to a built-in character gives that character's own assets and no warning,
  // as this is a choice and not a fallback.
  ASSERT_TRUE(s.lib->select("tovarindle-athlete-two"));
  EXPECT_EQ(*s.lib->load_selected_assets(),
            (model::CharacterAssetLoad{model::CharacterAssets::builtin("tovarindle-athlete-two"), std::nullopt}));
}

TEST(LibraryAssets, FallsBackToTheFirstBuiltinAndStoresIt) {
  struct Case {
    const char* name;
    std::function<void(Installed&)> damage;
  };
  // Five kinds of damage, all made after the selection succeeded, that must end in the same
  // result. The caller learns that the package was unusable, not why.
  const Case cases[] = {
      {"changed_image", [](Installed& s) { flip_last_byte(s.image("hero")); }},
      {"missing_image", [](Installed& s) { fs::remove(s.image("hero", "character.png")); }},
      {"image_is_link",
       [](Installed& s) {
         // The link leads to an exact copy, so the bytes and their digest still match and only the
         // check for links can refuse the image.
         const fs::path image = s.image("hero");
         fs::copy_file(image, s.dir.path() / "copy.png");
         fs::remove(image);
         fs::create_symlink(s.dir.path() / "copy.png", image);
       }},
      {"directory_is_link",
       [](Installed& s) {
         // The whole package moves away unchanged and is reached through a link, which tests the
         // directories on the path and not just the files.
         fs::rename(s.root / "hero", s.dir.path() / "hero-elsewhere");
         fs::create_symlink(s.dir.path() / "hero-elsewhere", s.root / "hero");
       }},
      {"manifest_rewritten", [](Installed& s) { write_text(s.root / "hero" / "v1" / "manifest.json", "{}"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed s;
    ASSERT_TRUE(s.lib->select("hero"));
    c.damage(s);
    auto load = s.lib->load_selected_assets();
    ASSERT_TRUE(load);
    EXPECT_EQ(*load, builtin_load(std::string(kFallbackWarning)));
    // The comparison above uses the same constant on both sides and would follow a changed text;
    // the fixed length makes such a change visible.
    EXPECT_EQ(kFallbackWarning.size(), 94u);
    EXPECT_EQ(s.lib->snapshot().selected_character_id, "tovarindle-athlete-one");
    EXPECT_NE(read_text(s.root / "library.json").find(R"("selectedCharacterId":"tovarindle-athlete-one")"),
              std::string::npos);
    // symlink_status does not follow links, so in the "directory_is_link" case it looks at the
    // link itself and not at the moved package.
    EXPECT_TRUE(fs::exists(fs::symlink_status(s.root / "hero")));  // the package is left as it is
  }
}

// Loading hides the cause behind one warning, but select returns the error of the check. That
// makes it possible to tell a linked file from a linked directory.
TEST(LibraryAssets, TheLinkChecksNameTheirCause) {
  Installed s({"hero", "sidekick"});
  const fs::path image = s.image("hero");
  fs::copy_file(image, s.dir.path() / "copy.png");
  fs::remove(image);
  fs::create_symlink(s.dir.path() / "copy.png", image);
  EXPECT_EQ(s.lib->select("hero").error().display(), "character library is invalid: unsafe file");

  fs::rename(s.root / "sidekick", s.dir.path() / "elsewhere");
  fs::create_symlink(s.dir.path() / "elsewhere", s.root / "sidekick");
  EXPECT_EQ(s.lib->select("sidekick").error().display(), "character library is invalid: unsafe directory");
}

TEST(LibraryAssets, ASelectedIdWithoutRecordFallsBackAndRewritesTheFile) {
  TempDir dir;
  ASSERT_TRUE(open_ok(dir.path()));
  const fs::path library = dir.path() / "characters" / "library.json";
  // "ghost" is a well-formed id, so the file opens without error, unlike one that selects "Hero".
  // That no record exists for it matters only when the assets are loaded.
  write_text(library, R"({"schemaVersion":1,"selectedCharacterId":"ghost","characters":[]})");
  auto lib = open_ok(dir.path());
  EXPECT_EQ(*lib->load_selected_assets(), builtin_load(std::string(kFallbackWarning)));
  EXPECT_EQ(read_text(library), kDefaultLibrary);
  // The first load stored the built-in selection, so the warning is given once and does not
  // return.
  EXPECT_EQ(*lib->load_selected_assets(), builtin_load(std::nullopt));
}

TEST(LibraryPreviews, ListEveryRecordInOrderAndFailOnTheFirstBrokenPackage) {
  // The names are installed against alphabetical order, so the checks below show that previews
  // follow the order of installation.
  Installed s({"zeta", "alpha"});
  auto previews = s.lib->load_installed_previews();
  ASSERT_TRUE(previews);
  ASSERT_EQ(previews->size(), 2u);
  EXPECT_EQ((*previews)[0].character_id, "zeta");
  EXPECT_EQ((*previews)[1].character_id, "alpha");
  EXPECT_EQ((*previews)[1].preview_url,
            "data:image/png;base64," + support::base64_encode(read_text(s.image("alpha", "character.png"))));

  // A preview shows only character.png, yet a damaged squat.png is enough to fail: the whole
  // package is verified. The intact "zeta" before it is not returned as a partial list either.
  flip_last_byte(s.image("alpha", "animations/squat.png"));
  auto broken = s.lib->load_installed_previews();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "character library is invalid: installed asset");
}

// A failed rollback of a metadata write: every later change fails, so the
// undo of the interrupted write fails too.
void break_a_metadata_write(Installed& s, std::string_view select_id) {
  s.ops->stop_after(2);  // tmp written, library.json moved aside; the sync fails and so does the undo
  auto failed = s.lib->select(select_id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "character library is invalid: metadata transaction rollback");
  ASSERT_TRUE(s.lib->recovery_required());
  // Restarts the count, so the callers can show that the library makes no further change to the
  // disk in this state.
  s.ops->count_only();
}

TEST(LibraryRecoveryRequired, RefusesChangesAndShowsTheDefaultCharacter) {
  Installed s({"hero", "sidekick"});
  // Makes "hero" the last committed selection, distinct from both the built-in default and the
  // "sidekick" of the interrupted write, so the end of the test can tell the three apart.
  ASSERT_TRUE(s.lib->select("hero"));
  break_a_metadata_write(s, "sidekick");

  EXPECT_EQ(*s.lib->load_selected_assets(), builtin_load(std::string(kFallbackWarning)));
  // Memory now names the built-in character while the last committed selection on disk is still
  // "hero"; the two agree again only after a new start.
  EXPECT_EQ(s.lib->snapshot().selected_character_id, "tovarindle-athlete-one");
  for (auto* result_text : {"select", "previews", "install"}) {
    std::string text;
    if (std::string_view(result_text) == "select") text = s.lib->select("tovarindle-athlete-two").error().display();
    if (std::string_view(result_text) == "previews") text = s.lib->load_installed_previews().error().display();
    if (std::string_view(result_text) == "install") text = s.lib->install_verified(make_bundle("new")).error().display();
    EXPECT_EQ(text, "character library is invalid: transaction recovery required") << result_text;
  }
  // The count also covers the load above: an ordinary fallback is saved, but one made while
  // recovery is required is not, so the files stay as the next start needs them.
  EXPECT_EQ(s.ops->changes(), 0u);

  // The next start repairs the disk: the selection that was committed stays.
  auto reopened = open_ok(s.dir.path());
  // The temporary file held "sidekick" and the file moved aside held "hero". Recovery brings back
  // the older one because the new one never took its place.
  EXPECT_EQ(reopened->snapshot().selected_character_id, "hero");
  EXPECT_FALSE(reopened->load_selected_assets()->warning);
}

TEST(LibraryRecoveryRequired, ABuiltinSelectionGetsNoWarning) {
  Installed s;
  ASSERT_TRUE(s.lib->select("tovarindle-athlete-two"));
  break_a_metadata_write(s, "hero");
  // The expected value is the load of a fresh library, so the first built-in character is shown
  // even though the second was selected. The warning is left out because no custom character was
  // lost.
  EXPECT_EQ(*s.lib->load_selected_assets(), builtin_load(std::nullopt));
  EXPECT_EQ(s.ops->changes(), 0u);
}

TEST(LibraryRules, CharacterIds) {
  // "com0", "com10" and "lpt" lie just outside the device names that Windows reserves, so they are
  // allowed. Built-in ids are well formed too; it is the package record that refuses them.
  for (const char* good : {"a", "0", "hero-1_x", "com0", "com10", "lpt", "tovarindle-athlete-one"})
    EXPECT_TRUE(valid_character_id(good)) << good;
  // Covers the empty id, a wrong first character, upper case, path parts, a space, and reserved
  // device names such as "con" and "lpt9", which Windows does not accept as ordinary file names.
  for (const char* bad : {"", "-a", "_a", "Hero", "he/ro", "..", ".hidden", "con", "prn", "aux", "nul", "com1",
                          "lpt9", "a b"})
    EXPECT_FALSE(valid_character_id(bad)) << bad;
  // The limit is inclusive: 128 characters pass and 129 do not.
  EXPECT_TRUE(valid_character_id(std::string(128, 'a')));
  EXPECT_FALSE(valid_character_id(std::string(129, 'a')));
}

TEST(LibraryRules, ReadCappedChecksKindAndSize) {
  TempDir dir;
  FileOps& ops = *posix_file_ops();
  write_text(dir.path() / "f", "12345");
  // The cap is inclusive as well: five bytes pass with a cap of 5 and fail with a cap of 4, with
  // an error instead of a shortened text.
  EXPECT_EQ(read_capped(ops, dir.path() / "f", 5)->size(), 5u);
  EXPECT_EQ(read_capped(ops, dir.path() / "f", 4).error().display(), "character library is invalid: file size");
  fs::create_symlink(dir.path() / "f", dir.path() / "link");
  EXPECT_EQ(read_capped(ops, dir.path() / "link", 5).error().display(), "character library is invalid: unsafe file");
  // A plain blocking open of a pipe for reading waits for a writer, and none exists here, so a
  // reader that does not guard against this would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_capped(ops, dir.path() / "pipe", 5).error().display(), "character library is invalid: unsafe file");
  // A missing file is an I/O error and not an invalid library, so callers can tell absence from
  // damage by the kind.
  EXPECT_EQ(read_capped(ops, dir.path() / "missing", 5).error().kind, CharacterLibraryError::Kind::Io);
}

}  // namespace
}  // namespace tovarindle::character::library
