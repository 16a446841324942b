/*
 * Checks how the pending draft store and the import journal survive on disk: reading, strict
 * parsing, replacing and start-up with damaged files. A store lives in a main file with two
 * siblings, ".next" for new content and ".backup" for the old, and a write first settles what an
 * earlier one left behind. Both stores are put behind one table of recover and persist functions
 * working on serialized text, so the same cases run for each. A fault-injecting layer logs, cuts
 * or fails the file changes, after which a recovery with the plain file operations shows what a
 * restart would find.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "character_service/draft_store.hpp"
#include "character_service/import_journal.hpp"
#include "testkit/faulty_file_ops.hpp"
#include "testkit/report_capture.hpp"
#include "testkit/temp_dir.hpp"

namespace tovarindle::character_service {
namespace {

namespace fs = std::filesystem;
using character::model::PendingDraftStore;
using character::model::PendingDraftSummary;
using testkit::FaultyFileOps;
using testkit::TempDir;

// Three different character ids and one installation id, each a well-formed UUID because
// validation refuses anything else.
constexpr const char* kIdA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kIdB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kIdC = "16fd2706-8baf-433b-82eb-8c7fada847da";
constexpr const char* kInstall = "6fa459ea-ee8a-3ca4-894e-db77e160355e";

// A file that cannot be opened reads as empty text. Binary mode keeps the bytes as they are, which
// the exact comparisons need.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes directly, without the siblings or flushes of the real stores, so a test can lay out any
// state it wants.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// What a folder holds: names with their contents ("<dir>" for a folder,
// "-> target" for a link).
std::map<std::string, std::string> contents_of(const fs::path& dir) {
  // A map sorts by name, so two snapshots can be compared whatever order the folder is listed in.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The link test comes first, because is_directory follows a link and would describe its target
    // instead.
    if (e.is_symlink()) out[name] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) out[name] = "<dir>";
    else out[name] = read_text(e.path());
  }
  return out;
}

// A valid entry; without a second argument it has no check time, which is serialized as null.
PendingDraftSummary draft(const char* id, std::optional<std::string> checked = std::nullopt) {
  return {id, "2026-03-04T05:06:07.089Z", "generatingBase", std::move(checked)};
}

// One of the two stores, seen through its serialized form so that one table
// serves both.
struct Kind {
  const char* name;
  const char* file;
  std::vector<std::string> contents;  // three different valid stores, serialized
  std::function<ServiceResult<std::string>(FileOps&, const fs::path&)> recover;
  std::function<ServiceResult<void>(FileOps&, const fs::path&, std::size_t)> persist;  // writes contents[i]
};

// Builds the table's two rows. In both, contents[0], [1] and [2] are the stores that the tests
// call A, B and new.
std::vector<Kind> kinds() {
  const std::vector<PendingDraftStore> drafts = {
      {1, {draft(kIdA)}},
      {1, {draft(kIdA, "2026-03-04T05:07:00.000Z"), draft(kIdB)}},
      {1, {draft(kIdC)}},
  };
  // The third journal is empty, so its text equals kDefault; code that names a result has to allow
  // for that.
  const std::vector<ImportCompletionStore> imports = {
      {1, {{kIdA, kInstall}}},
      {1, {{kIdA, kInstall}, {kIdB, kInstall}}},
      {1, {}},
  };
  Kind pending{"pending", "pending-drafts.json", {}, {}, {}};
  for (const auto& s : drafts) pending.contents.push_back(character::model::to_json(s));
  // Recovers and serializes again, so the result is a plain string in the compact form and can be
  // compared with contents whatever the spacing of the file was.
  pending.recover = [](FileOps& ops, const fs::path& p) -> ServiceResult<std::string> {
    auto s = recover_pending_store(ops, p);
    if (!s) return tl::unexpected(s.error());
    return character::model::to_json(*s);
  };
  // The stores are captured by value, because the local vector is gone by the time the table is
  // used.
  pending.persist = [drafts](FileOps& ops, const fs::path& p, std::size_t i) { return persist_pending_store(ops, p, drafts[i]); };

  Kind journal{"journal", "import-completions.json", {}, {}, {}};
  for (const auto& s : imports) journal.contents.push_back(to_json(s));
  journal.recover = [](FileOps& ops, const fs::path& p) -> ServiceResult<std::string> {
    auto s = recover_import_completion_store(ops, p);
    if (!s) return tl::unexpected(s.error());
    return to_json(*s);
  };
  journal.persist = [imports](FileOps& ops, const fs::path& p, std::size_t i) {
    return persist_import_completion_store(ops, p, imports[i]);
  };
  return {pending, journal};
}

// The text of an empty store, which is the same for both kinds.
constexpr const char* kDefault = R"({"schemaVersion":1,"pending":[]})";

struct StoreFixture {
  // Declared before `dir`, whose initialiser reads it; members are initialised in the order of
  // their declaration.
  TempDir tmp;
  fs::path dir = tmp.path() / "characters";
  StoreFixture() { fs::create_directories(dir); }
};

// ---- Recovery -----------------------------------------------------------------

// What one of the three names holds before a recovery.
enum class Slot { Absent, A, B, Garbage, Folder };

// Puts one file of the chosen sort at the path, or nothing for Absent. Garbage is a store cut off
// in the middle, as a write that stopped half-way would leave it.
void place(const fs::path& path, Slot slot, const Kind& kind) {
  switch (slot) {
    case Slot::Absent: break;
    case Slot::A: write_text(path, kind.contents[0]); break;
    case Slot::B: write_text(path, kind.contents[1]); break;
    case Slot::Garbage: write_text(path, "{\"schemaVersion\":1,\"pend"); break;
    case Slot::Folder: fs::create_directory(path); break;
  }
}

struct RecoveryCase {
  Slot main, next, backup;
  const char* result;  // "A", "B", "default" or "Character"
};

// Recovery prefers a valid main file, then ".next", then ".backup". When no copy is valid it gives
// the empty store only if neither the main file nor the backup exists; otherwise it fails and
// leaves the files alone. A folder under one of the names makes it fail even beside valid copies,
// as the rows with Folder show.
TEST(StoreRecovery, SettlesEveryCombinationOfTheThreeFiles) {
  using S = Slot;
  const std::vector<RecoveryCase> cases = {
      {S::A, S::Absent, S::Absent, "A"},
      {S::A, S::Garbage, S::B, "A"},          // siblings deleted unread
      {S::A, S::B, S::Absent, "A"},
      {S::Absent, S::B, S::A, "B"},           // interrupted after the main file went to ".backup"
      {S::Garbage, S::B, S::Garbage, "B"},
      {S::Absent, S::Garbage, S::A, "A"},
      {S::Garbage, S::Absent, S::A, "A"},
      {S::Absent, S::Absent, S::Absent, "default"},
      {S::Garbage, S::Absent, S::Absent, "Character"},
      {S::Absent, S::Garbage, S::Absent, "default"},  // a first write cut short: ".next" deleted
      {S::Absent, S::Absent, S::Garbage, "Character"},
      {S::Garbage, S::Garbage, S::Garbage, "Character"},
      {S::Folder, S::B, S::A, "Character"},   // a folder cannot be deleted as a file
      {S::Folder, S::Absent, S::Absent, "Character"},
      {S::A, S::Folder, S::Absent, "Character"},  // and so does every write, until it is gone
  };
  for (const Kind& kind : kinds()) {
    for (const auto& c : cases) {
      StoreFixture f;
      const fs::path main = f.dir / kind.file;
      place(main, c.main, kind);
      place(fs::path(main.string() + ".next"), c.next, kind);
      place(fs::path(main.string() + ".backup"), c.backup, kind);
      // Taken before the recovery, because a failed one has to leave this exact picture.
      const auto before = contents_of(f.dir);
      // The digits are the Slot values of main, ".next" and ".backup": "pending 021" means no main
      // file, B in ".next" and A in ".backup".
      const std::string label = std::string(kind.name) + " " + std::to_string(int(c.main)) + std::to_string(int(c.next)) +
                                std::to_string(int(c.backup));
      auto got = kind.recover(*character::library::posix_file_ops(), main);
      // Names the result as the table does; a text that matches none of the known stores is shown
      // as it is, which makes the failure readable.
      const std::string result = !got ? "Character"
                                 : *got == kind.contents[0] ? "A"
                                 : *got == kind.contents[1] ? "B"
                                 : *got == kDefault         ? "default"
                                                            : *got;
      EXPECT_EQ(result, c.result) << label;
      if (!got) {
        EXPECT_EQ(contents_of(f.dir), before) << label << ": nothing may change";
      } else if (result == "default") {
        // The empty store is an answer and not a file: recovery does not write it, and a broken
        // ".next" is removed.
        EXPECT_TRUE(contents_of(f.dir).empty()) << label;
      } else {
        // After a success just the main file is left, holding the recovered content, whichever of
        // the three it came from.
        EXPECT_EQ(contents_of(f.dir), (std::map<std::string, std::string>{{kind.file, *got}})) << label;
      }
    }
  }
}

TEST(StoreRecovery, ALinkToAValidStoreIsValidAndItsTargetIsLeftAlone) {
  for (const Kind& kind : kinds()) {
    StoreFixture f;
    const fs::path target = f.tmp.path() / "elsewhere.json";
    // The target lies outside the store's folder, so the folder holds nothing but the link.
    write_text(target, kind.contents[0]);
    fs::create_symlink(target, f.dir / kind.file);
    auto got = kind.recover(*character::library::posix_file_ops(), f.dir / kind.file);
    ASSERT_TRUE(got) << kind.name;
    EXPECT_EQ(*got, kind.contents[0]);
    // Writes B through the path that is a link. The new file is renamed over that name, so the
    // store becomes a regular file and the target still holds A.
    ASSERT_TRUE(kind.persist(*character::library::posix_file_ops(), f.dir / kind.file, 1)) << kind.name;
    EXPECT_EQ(read_text(target), kind.contents[0]) << "the write replaces the link, not the file it names";
    EXPECT_EQ(read_text(f.dir / kind.file), kind.contents[1]);
  }
}

TEST(StoreRecovery, OnlyAMissingFileOrFolderCountsAsAbsent) {
  for (const Kind& kind : kinds()) {
    // A look-up that fails otherwise (here a link loop, and I/O) is a failure,
    // so the write cannot put its content in place of a file it could not read.
    StoreFixture f;
    const fs::path main = f.dir / kind.file;
    // A link that names itself cannot be resolved, so the look-up ends in an error that is not
    // "missing".
    fs::create_symlink(main.filename(), main);
    EXPECT_FALSE(kind.recover(*character::library::posix_file_ops(), main)) << kind.name;
    // A write settles the old files first, so it has to stop when they cannot be looked up.
    EXPECT_FALSE(kind.persist(*character::library::posix_file_ops(), main, 1)) << kind.name;
    EXPECT_TRUE(fs::is_symlink(main));

    StoreFixture g;
    write_text(g.dir / kind.file, kind.contents[0]);
    auto ops = std::make_shared<FaultyFileOps>();
    // The file is there and valid but its read fails. Treating that as missing would let the write
    // replace content nobody has seen.
    ops->fail_reads_of(g.dir / kind.file, std::errc::io_error);
    EXPECT_FALSE(kind.persist(*ops, g.dir / kind.file, 1)) << kind.name;
    // The old file is unchanged and no ".next" was left beside it.
    EXPECT_EQ(contents_of(g.dir), (std::map<std::string, std::string>{{kind.file, kind.contents[0]}}));

    // Below a file instead of a folder: nothing can be there.
    StoreFixture h;
    // "plain" is a file, so no path below it can exist; this counts as absent and gives the empty
    // store.
    write_text(h.dir / "plain", "x");
    auto absent = kind.recover(*character::library::posix_file_ops(), h.dir / "plain" / kind.file);
    ASSERT_TRUE(absent) << kind.name;
    EXPECT_EQ(*absent, kDefault);
  }
}

// ---- Writing ------------------------------------------------------------------

TEST(StoreWrite, TheFirstWriteIsOneNewFileOneRenameAndOneFolderFlush) {
  for (const Kind& kind : kinds()) {
    StoreFixture f;
    const fs::path main = f.dir / kind.file;
    auto ops = std::make_shared<FaultyFileOps>();
    ops->count_only();
    ASSERT_TRUE(kind.recover(*ops, main));
    EXPECT_TRUE(ops->log().empty()) << "recovering no files touches nothing";
    ASSERT_TRUE(kind.persist(*ops, main, 0));
    // The content is written in full under another name before the rename makes it the main file,
    // so a reader does not meet a half-written store. The folder is flushed last, to make the
    // rename itself durable.
    EXPECT_EQ(ops->log(), (std::vector<std::string>{"write " + main.string() + ".next",
                                                    "rename " + main.string() + ".next -> " + main.string(),
                                                    "sync " + f.dir.string()}))
        << kind.name;
    // Compact, keys in order, no line break at the end.
    EXPECT_EQ(read_text(main), kind.contents[0]);

    // Starts the log afresh; the list below covers the second write alone.
    ops->count_only();
    ASSERT_TRUE(kind.persist(*ops, main, 1));
    // Replacing keeps a usable copy at each point. Leftover siblings go first, then the new text
    // is written, the old file becomes ".backup", the new one takes its place, and the backup goes
    // last. Between the two renames there is no main file, but ".next" holds the new store and
    // ".backup" the old. The flushes keep these steps in order on disk.
    const std::vector<std::string> expected = {
        "unlink " + main.string() + ".next",  "unlink " + main.string() + ".backup",
        "write " + main.string() + ".next",   "rename " + main.string() + " -> " + main.string() + ".backup",
        "sync " + f.dir.string(),            "rename " + main.string() + ".next -> " + main.string(),
        "sync " + f.dir.string(),            "unlink " + main.string() + ".backup",
        "sync " + f.dir.string()};
    EXPECT_EQ(ops->log(), expected) << kind.name;
    EXPECT_EQ(contents_of(f.dir), (std::map<std::string, std::string>{{kind.file, kind.contents[1]}}));
  }
}

TEST(StoreWrite, BytesAreExactAndAMissingCheckTimeIsWrittenAsNull) {
  StoreFixture f;
  const fs::path main = f.dir / kPendingDraftsFile;
  // The store and its entry are given as arrays, and the entry has three values instead of four.
  // In this form a missing value is not taken as "no check time".
  write_text(main, std::string("[1,[[\"") + kIdA + "\",\"2026-03-04T05:06:07+01:00\",\"draft\"]]]\n");
  auto store = recover_pending_store(*character::library::posix_file_ops(), main);
  ASSERT_FALSE(store) << "an entry given as an array has all four values";
  // As an object the entry may leave lastCheckedAt out. Extra spaces and the line break at the end
  // are accepted too.
  write_text(main, std::string(R"({ "schemaVersion" : 1, "pending" : [ {"characterId":")") + kIdA +
                       R"(","createdAt":"2026-03-04T05:06:07+01:00","lastPublicStatus":"draft"} ] })" + "\n");
  store = recover_pending_store(*character::library::posix_file_ops(), main);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->pending.size(), 1u);
  EXPECT_FALSE(store->pending[0].last_checked_at);
  ASSERT_TRUE(persist_pending_store(*character::library::posix_file_ops(), main, *store));
  // The spacing is gone and the missing time is spelled out as null, while the creation time keeps
  // its "+01:00" offset exactly as it was read.
  EXPECT_EQ(read_text(main), std::string(R"({"schemaVersion":1,"pending":[{"characterId":")") + kIdA +
                                 R"(","createdAt":"2026-03-04T05:06:07+01:00","lastPublicStatus":"draft",)"
                                 R"("lastCheckedAt":null}]})");

  const fs::path journal = f.dir / kImportCompletionsFile;
  // The array form is accepted for the journal when both values of an entry are there.
  write_text(journal, std::string("[1,[[\"") + kIdA + "\",\"" + kInstall + "\"]]]");
  auto completions = recover_import_completion_store(*character::library::posix_file_ops(), journal);
  ASSERT_TRUE(completions);
  EXPECT_EQ(*completions, (ImportCompletionStore{1, {{kIdA, kInstall}}}));
}

TEST(StoreWrite, AFileOfOneMebibyteReadsAndOneByteMoreDoesNot) {
  for (const Kind& kind : kinds()) {
    StoreFixture f;
    const fs::path main = f.dir / kind.file;
    std::string text = kind.contents[0];
    // Pads a valid store up to the limit, so its length is the one thing that can make the read
    // fail.
    text.resize(kStoreFileLimit, ' ');  // trailing white space is allowed
    write_text(main, text);
    auto exact = kind.recover(*character::library::posix_file_ops(), main);
    ASSERT_TRUE(exact) << kind.name;
    // The padding does not come back, because the result is serialized anew from the parsed store.
    EXPECT_EQ(*exact, kind.contents[0]);
    // Limit plus one byte, and that byte is again just a space.
    write_text(main, text + " ");
    EXPECT_FALSE(kind.recover(*character::library::posix_file_ops(), main)) << kind.name;
  }
}

TEST(StoreWrite, InvalidOrOversizedContentIsRefusedBeforeAnyFileIsTouched) {
  // Starts from a valid store of two entries and applies one change, so each row below is wrong in
  // a single way.
  auto with = [](auto change) {
    PendingDraftStore s{1, {draft(kIdA), draft(kIdB)}};
    change(s);
    return s;
  };
  // The row of 65 bytes is 20 characters up to the point, 44 digits and the "Z". It still looks
  // like a time, so its length is what is refused.
  const std::vector<std::pair<const char*, PendingDraftStore>> drafts = {
      {"schema 2", with([](auto& s) { s.schema_version = 2; })},
      {"schema 0", with([](auto& s) { s.schema_version = 0; })},
      {"repeated id", with([](auto& s) { s.pending[1].character_id = kIdA; })},
      {"id not a UUID", with([](auto& s) { s.pending[0].character_id = "draft-1"; })},
      {"unknown status", with([](auto& s) { s.pending[0].last_public_status = "Ready"; })},
      {"createdAt of 65 bytes", with([](auto& s) { s.pending[0].created_at = "2026-03-04T05:06:07." + std::string(44, '1') + "Z"; })},
      {"createdAt not a time", with([](auto& s) { s.pending[0].created_at = "2026-03-04"; })},
      {"lastCheckedAt not a time", with([](auto& s) { s.pending[0].last_checked_at = "yesterday"; })},
      {"too large", with([](auto& s) {
         s.pending.clear();
         // An entry takes roughly 170 bytes, so 9000 of them come to about 1.5 million, well over
         // the limit of one mebibyte.
         for (int i = 0; i < 9000; ++i) {
           // 36 characters of a UUID and the terminating zero.
           char id[37];
           // The counter fills the last group with 12 digits, which makes each id different and
           // well formed; neither a repeat nor a bad id can be what fails.
           std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
           s.pending.push_back(draft(id, "2026-03-04T05:07:00.000Z"));
         }
       })},
  };
  // The last row has an empty character id, which is no UUID either.
  const std::vector<std::pair<const char*, ImportCompletionStore>> imports = {
      {"schema 2", {2, {}}},
      {"repeated id", {1, {{kIdA, kInstall}, {kIdA, kInstall}}}},
      {"installation not a UUID", {1, {{kIdA, "here"}}}},
      {"character not a UUID", {1, {{"", kInstall}}}},
  };
  StoreFixture f;
  // Leftovers that a recovery would delete: they must stay as they are.
  for (const Kind& kind : kinds()) {
    write_text(f.dir / kind.file, kind.contents[0]);
    // A ".next" like this is what a recovery would remove, so its survival shows that validation
    // comes before recovery.
    write_text(f.dir / (std::string(kind.file) + ".next"), "x");
  }
  const auto before = contents_of(f.dir);
  auto ops = std::make_shared<FaultyFileOps>();
  ops->count_only();
  for (const auto& [what, store] : drafts) {
    EXPECT_EQ(persist_pending_store(*ops, f.dir / kPendingDraftsFile, store),
              tl::unexpected(CharacterServiceError::Character))
        << what;
  }
  for (const auto& [what, store] : imports) {
    EXPECT_EQ(persist_import_completion_store(*ops, f.dir / kImportCompletionsFile, store),
              tl::unexpected(CharacterServiceError::Character))
        << what;
  }
  // The log of changes has to be empty as well, since a file that was changed and put back would
  // pass the comparison of contents.
  EXPECT_EQ(ops->changes(), 0u);
  EXPECT_EQ(contents_of(f.dir), before);
  // The unchanged store is valid, which shows that the rows above fail because of their changes.
  EXPECT_TRUE(validate_pending_store(with([](auto&) {})));
  EXPECT_TRUE(validate_pending_store(with([](auto& s) {
    s.pending[0].character_id = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";  // any UUID form
    s.pending[1].last_checked_at = "2026-03-04T05:06:07-08:00";
  })));
}

// A write that fails answers the general error and puts one line on standard
// error naming the file, the failed step and the system's reason.
TEST(StoreWrite, AFailedWriteIsToldOnceOnStandardErrorWithItsCause) {
  // One way to make a write fail, together with the cause that has to be reported for it.
  struct Fault {
    const char* name;
    // Breaks the next write of `path`; returns the cause standard error shows.
    std::function<std::string(FaultyFileOps& ops, const fs::path& path)> apply;
  };
  // The numbers given to fail_change count the changes of a first write: 1 is writing ".next" and
  // 2 is the rename into place. The last row injects nothing; it fails earlier, while the old
  // files are looked at.
  const std::vector<Fault> faults{
      {"a full disk",
       [](FaultyFileOps& ops, const fs::path& path) {
         ops.fail_change(1, std::errc::no_space_on_device);
         return "write " + path.string() + ".next: No space left on device (os error 28)";
       }},
      {"a folder the user may not write",
       [](FaultyFileOps& ops, const fs::path& path) {
         ops.fail_change(1, std::errc::permission_denied);
         return "write " + path.string() + ".next: Permission denied (os error 13)";
       }},
      {"a failed rename into place",
       [](FaultyFileOps& ops, const fs::path& path) {
         ops.fail_change(2, std::errc::read_only_file_system);
         return "rename " + path.string() + ".next to " + path.string() + ": Read-only file system (os error 30)";
       }},
      {"a folder in place of the file",
       [](FaultyFileOps&, const fs::path& path) {
         fs::create_directory(path);
         return "no copy of the store can be used: " + path.string() + " is not a regular file";
       }},
  };
  for (const Kind& kind : kinds()) {
    for (const Fault& fault : faults) {
      StoreFixture f;
      const fs::path path = f.dir / kind.file;
      FaultyFileOps ops;
      // Applied first, because it sets the fault up and also returns the text expected for this
      // path.
      const std::string cause = fault.apply(ops, path);
      // Has to exist before the write, so that the line is caught.
      testkit::ReportCapture stderr_lines;
      EXPECT_EQ(kind.persist(ops, path, 0), tl::unexpected(CharacterServiceError::Character))
          << kind.name << ", " << fault.name;
      // The whole list of lines is compared, so a cause reported twice fails as well.
      EXPECT_EQ(stderr_lines.lines(), std::vector<std::string>{"failed to save " + path.string() + ": " + cause})
          << kind.name << ", " << fault.name;
    }
  }
}

TEST(StoreRead, TheJournalIsReadStrictly) {
  const std::string entry = std::string(R"({"characterId":")") + kIdA + R"(","installationId":")" + kInstall + R"("})";
  // A line break after the store is accepted, while a byte order mark or a trailing comma is not.
  // Unknown, repeated and missing keys are refused, as is a version written as 1.0 or as
  // 4294967296, one more than 32 bits can hold. Arrays need the exact number of values: one too
  // many in the store or one too few in an entry fails, and so does a null id.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"schemaVersion":1,"pending":[)" + entry + "]}", true},
      {R"({"schemaVersion":1,"pending":[)" + entry + "]}\n", true},
      {"\xEF\xBB\xBF" R"({"schemaVersion":1,"pending":[]})", false},
      {R"({"schemaVersion":1,"pending":[],"x":1})", false},
      {R"({"schemaVersion":1,"schemaVersion":1,"pending":[]})", false},
      {R"({"pending":[]})", false},
      {R"({"schemaVersion":1.0,"pending":[]})", false},
      {R"({"schemaVersion":4294967296,"pending":[]})", false},
      {R"({"schemaVersion":1,"pending":[]},)", false},
      {R"([1,[],null])", false},
      {R"({"schemaVersion":1,"pending":[[")" + std::string(kIdA) + R"("]]})", false},
      {R"({"schemaVersion":1,"pending":[{"characterId":")" + std::string(kIdA) + R"(","installationId":null}]})", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(parse_import_completion_store(text).has_value(), ok) << text;
  }
}

// ---- Interruptions ----------------------------------------------------------------

// A write that starts from `start` (main, ".next", ".backup") and writes
// contents[2]; `before` is what a recovery made of the start.
struct Sequence {
  const char* name;
  Slot main, next, backup;
  const char* before;  // "A", "B" or "default"
};

// For each starting state the write is interrupted at one change after another. A recovery must
// then find the old or the new store, and the next write must succeed and leave no siblings.
TEST(StoreInterruptions, EveryCutAndEveryFailedStepLeavesTheOldOrTheNewContent) {
  using S = Slot;
  // The middle rows start from states that an earlier interrupted write leaves, so the write has
  // to recover before it can begin its own steps.
  const std::vector<Sequence> sequences = {
      {"first write", S::Absent, S::Absent, S::Absent, "default"},
      {"replacing", S::A, S::Absent, S::Absent, "A"},
      {"after a cut before the new file took its place", S::Absent, S::B, S::A, "B"},
      {"after a cut before the backup went", S::B, S::Absent, S::A, "B"},
      {"beside a half-written file", S::A, S::Garbage, S::Absent, "A"},
  };
  for (const Kind& kind : kinds()) {
    // Turns a store's text into the short names used in the table, or returns the text itself if
    // it is not known.
    auto name_of = [&](const std::string& content) -> std::string {
      if (content == kind.contents[0]) return "A";
      if (content == kind.contents[1]) return "B";
      // Has to come before the test for kDefault. The journal's third store is empty and has that
      // same text, and after a successful write the result must be called "new".
      if (content == kind.contents[2]) return "new";
      if (content == kDefault) return "default";
      return content;
    };
    for (const auto& seq : sequences) {
      // Tries two sorts of fault: a cut, after which no change goes through, as in a crash, and a
      // single failing change, after which the write can still react.
      for (const bool cut : {true, false}) {
        // Has no upper bound, because the number of changes depends on the starting state; the
        // loop ends once the write gets through before the fault.
        for (std::size_t n = 0;; ++n) {
          StoreFixture f;
          const fs::path main = f.dir / kind.file;
          place(main, seq.main, kind);
          place(fs::path(main.string() + ".next"), seq.next, kind);
          place(fs::path(main.string() + ".backup"), seq.backup, kind);
          auto ops = std::make_shared<FaultyFileOps>();
          // Both forms let n changes pass first, so n = 0 already hits the very first one.
          if (cut) ops->stop_after(n);
          else ops->fail_change(n + 1);
          const bool written = kind.persist(*ops, main, 2).has_value();
          const std::string label = std::string(kind.name) + ", " + seq.name + (cut ? ", cut after " : ", failing change ") +
                                    std::to_string(cut ? n : n + 1);

          // Recovers with the plain file operations, as the next start of the program would.
          auto settled = kind.recover(*character::library::posix_file_ops(), main);
          EXPECT_TRUE(settled) << label;
          if (settled) {
            const std::string got = name_of(*settled);
            // New content is allowed after a failed write as well, since the fault may come after
            // the new file took its place.
            EXPECT_TRUE(got == seq.before || got == "new") << label << ": " << got;
            // A write that reported success has to be found, so the old content is not accepted
            // here.
            if (written) {
              EXPECT_EQ(got, "new") << label;
            }
            // The next write after the failure goes through.
            ASSERT_TRUE(kind.persist(*character::library::posix_file_ops(), main, 1)) << label;
            // Compares the whole folder, so a leftover ".next" or ".backup" would be noticed.
            EXPECT_EQ(contents_of(f.dir), (std::map<std::string, std::string>{{kind.file, kind.contents[1]}})) << label;
          }
          if (written) break;  // the whole write came before the fault
          // Stops a loop that would otherwise run for ever if the write kept failing.
          ASSERT_LT(n, 64u) << label;
        }
      }
    }
  }
}

// ---- Start-up -------------------------------------------------------------------

TEST(PendingStoreStartUp, DamagedFilesAreSetAsideAndTheStoreStartsEmpty) {
  // Sets up a broken main file and a folder where ".next" belongs. A plain recovery fails on these
  // and leaves them in place, which would block each later start.
  StoreFixture f;
  const fs::path main = f.dir / kPendingDraftsFile;
  write_text(main, "{not json");
  fs::create_directory(f.dir / "pending-drafts.json.next");
  // The time is passed in and becomes the suffix of the files set aside, in milliseconds, so the
  // names below are exact.
  const auto now = support::from_unix_ms(1'772'600'767'089);
  auto store = recover_pending_store_or_start_empty(*character::library::posix_file_ops(), main, now);
  ASSERT_TRUE(store);
  EXPECT_EQ(*store, (PendingDraftStore{1, {}}));
  // Both damaged entries keep their content under a new name, the folder included, and the empty
  // store is written as the main file; a plain recovery would give it without writing.
  EXPECT_EQ(contents_of(f.dir), (std::map<std::string, std::string>{
                                    {"pending-drafts.json", kDefault},
                                    {"pending-drafts.json.invalid-1772600767089", "{not json"},
                                    {"pending-drafts.json.next.invalid-1772600767089", "<dir>"},
                                }));

  // A store that recovers is kept as it is.
  const PendingDraftStore one{1, {draft(kIdA)}};
  // Written with the time entry absent, and expected back unchanged from the same start-up call.
  ASSERT_TRUE(persist_pending_store(*character::library::posix_file_ops(), main, one));
  auto kept = recover_pending_store_or_start_empty(*character::library::posix_file_ops(), main, now);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, one);

  // Files that cannot even be moved still fail.
  write_text(main, "{not json");
  auto ops = std::make_shared<FaultyFileOps>();
  // The first change is the one that would move the broken main file aside.
  ops->fail_change(1);
  EXPECT_FALSE(recover_pending_store_or_start_empty(*ops, main, now));
  // The damaged file stays where it was, so its content is not lost to an empty store.
  EXPECT_EQ(read_text(main), "{not json");
}

TEST(JournalPath, NamesTheSiblingOrFails) {
  // The suffix is added after the whole file name and does not replace ".json".
  EXPECT_EQ(*journal_path("/a/b/pending-drafts.json", "next"), fs::path("/a/b/pending-drafts.json.next"));
  // A path that ends in a slash has no file name to extend.
  EXPECT_FALSE(journal_path("/a/b/", "next"));
  // The byte 0xFF cannot occur in UTF-8, so this name is refused.
  EXPECT_FALSE(journal_path("/a/b/\xff.json", "next"));
  EXPECT_FALSE(persist_json_bytes(*character::library::posix_file_ops(), "pending-drafts.json", "{}"))
      << "a path without a folder";
}

}  // namespace
}  // namespace tovarindle::character_service
