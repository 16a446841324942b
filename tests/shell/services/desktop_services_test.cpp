/*
 * Runs the desktop services against local stand-alone inputs: the address opener, the autostart
 * command line, signature checks, the release feed and the updater. Updater tests pass in a fetch
 * function that answers from memory, call check() for a release and then download_and_install() on
 * that release, and compare both the returned error and the captured report lines. Signatures that
 * must verify come from the real minisign tool, and the tests that need it are skipped where it is
 * not installed. Files live in a temporary folder removed at the end of the test.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "shell/services/minisign.hpp"
#include "shell/services/updater.hpp"
#include "shell/services/url_opener.hpp"
#include "shell/services/xdg_autostart.hpp"
#include "support/encoding.hpp"
#include "testkit/report_capture.hpp"

namespace fs = std::filesystem;
using namespace tovarindle::shell;
using namespace tovarindle::shell::services;

namespace {

// Pass it by reference: the destructor deletes the whole tree, so a copy going out of scope would
// remove the folder under the original. The random number in the name keeps test runs side by side
// apart.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("tv-svc-" + std::to_string(std::random_device{}()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is closed at the end of the statement, so the text can be read back by the
// next one. An existing file is replaced.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

bool have_minisign() { return std::system("command -v minisign >/dev/null 2>&1") == 0; }

// A throwaway key pair and a signature by the minisign tool itself.
struct Signed {
  // Both hold the text of the files, not their paths, so they stay usable after a later signing
  // overwrites the files.
  std::string pubkey_file, signature_file;
};
// Each call deletes the old pair and generates a new one, so two calls in the same folder give
// signatures by different keys. Without prehash the tool's -l option selects the legacy signature
// format; -W leaves the secret key without a password, so nothing prompts.
Signed minisign_sign(const TempDir& t, const std::string& data, bool prehash) {
  write_file(t.path / "data", data);
  const std::string dir = t.path.string();
  const std::string gen = "cd " + dir + " && rm -f pub sec && minisign -G -W -p pub -s sec >/dev/null 2>&1";
  const std::string sign =
      "cd " + dir + " && minisign -S -W " + (prehash ? "" : "-l ") + "-s sec -m data -t 'release 9.9.9' >/dev/null 2>&1";
  EXPECT_EQ(std::system(gen.c_str()), 0);
  EXPECT_EQ(std::system(sign.c_str()), 0);
  return {read_file(t.path / "pub"), read_file(t.path / "data.minisig")};
}

}  // namespace

TEST(UrlOpener, OpensOnlyExactAllowListedHttpsAddresses) {
  std::vector<std::string> launched;
  // The second address is on the list but uses plain http, and it is refused below: being listed
  // is not enough without https.
  AllowListUrlOpener opener({"https://tovarindle.example/support", "http://tovarindle.example/plain"},
                            [&](const std::string& url) -> Status {
                              launched.push_back(url);
                              return {};
                            });
  EXPECT_TRUE(opener.open_url("https://tovarindle.example/support"));
  // Matching is on the exact text: a query, a fragment or just a trailing slash added to the
  // listed address is already a different address.
  for (const char* refused : {"https://tovarindle.example/support?x=1", "https://tovarindle.example/support#top",
                              "https://tovarindle.example/support/", "https://tovarindle.example/", "file:///etc/passwd",
                              "http://tovarindle.example/plain", ""}) {
    auto st = opener.open_url(refused);
    ASSERT_FALSE(st) << refused;
    EXPECT_EQ(st.error().rfind("Not allowed to open url", 0), 0u) << st.error();
  }
  // Compared after the loop, so it also proves that no refused address reached the launcher.
  EXPECT_EQ(launched, std::vector<std::string>{"https://tovarindle.example/support"});
}

TEST(DesktopExecLine, QuotesAndEscapesEveryArgument) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  };
  // In the third case the quote first becomes \" and then \\", while the single backslash becomes
  // two and then four. The percent sign is doubled because %u would otherwise be read as a field
  // code.
  const std::vector<Case> cases = {
      {{"/usr/bin/app", "--autostart"}, R"("/usr/bin/app" "--autostart")"},
      {{"/opt/my app/run"}, R"("/opt/my app/run")"},
      // Inside quotes: \" \` \$ \\ ; then every backslash doubled for the entry's string rules.
      {{"/a\"b`c$d\\e"}, R"("/a\\"b\\`c\\$d\\\\e")"},
      {{"/x%u"}, R"("/x%%u")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_line(c.argv), c.line);
}

TEST(Minisign, AcceptsTheToolsSignaturesAndRefusesAnyAlteration) {
  if (!have_minisign()) GTEST_SKIP() << "minisign is not installed";
  TempDir t;
  // The literal is split because E is a hexadecimal digit: written in one piece, the escape would
  // swallow it and no longer mean the byte 0x7f.
  const std::string data = std::string("\x7f" "ELF") + std::string(1000, 'x');
  for (bool prehash : {true, false}) {
    auto s = minisign_sign(t, data, prehash);
    // The configuration stores the key file as base64 text; both forms read.
    auto key = parse_minisign_key(tovarindle::support::base64_encode(s.pubkey_file));
    ASSERT_TRUE(key) << key.error();
    ASSERT_TRUE(parse_minisign_key(s.pubkey_file));
    auto ok = verify_minisign(*key, s.signature_file, data);
    ASSERT_TRUE(ok) << ok.error();
    // A successful check returns the trusted comment, here the text given to the tool with -t.
    EXPECT_EQ(*ok, "release 9.9.9");
    EXPECT_TRUE(verify_minisign(*key, tovarindle::support::base64_encode(s.signature_file), data));

    EXPECT_FALSE(verify_minisign(*key, s.signature_file, data + "!")) << "altered data";
    std::string comment = s.signature_file;
    // Both texts are 13 characters long and the data is untouched, so only the signature over the
    // trusted comment can catch this change.
    comment.replace(comment.find("release 9.9.9"), 13, "release 9.9.8");
    EXPECT_FALSE(verify_minisign(*key, comment, data)) << "altered trusted comment";
    // Signing again in the same folder makes a new key pair; the first signature is still held in
    // s and is now tried against the wrong key.
    auto other = minisign_sign(t, data, prehash);
    auto other_key = parse_minisign_key(other.pubkey_file);
    ASSERT_TRUE(other_key);
    EXPECT_FALSE(verify_minisign(*other_key, s.signature_file, data)) << "another key";
  }
  MinisignKey key;
  EXPECT_FALSE(verify_minisign(key, "garbage", "data"));
  // The four base64 characters decode to three bytes, far short of the 42 that a public key takes.
  EXPECT_FALSE(parse_minisign_key("untrusted comment: x\nAAAA\n"));
}

TEST(ReleaseFeed, OffersOnlyANewerSignedHttpsReleaseForTheTarget) {
  // Reading the feed takes no key, so the signature only has to be present here; it is verified
  // when the release is installed.
  const std::string feed = R"({"version": "v0.2.0", "notes": "Faster.", "pub_date": "2026-01-02T03:04:05.5Z",
    "platforms": {"linux-x86_64": {"url": "https://updates.example/t.bin", "signature": "c2ln"}}})";
  auto r = parse_release_feed(feed, "linux-x86_64", "0.1.5");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  // The leading v is dropped from the version, the hour loses its leading zero (03 becomes 3) and
  // Z is written as an offset with seconds.
  EXPECT_EQ((*r)->info, (ReleaseInfo{"0.2.0", "Faster.", "2026-01-02 3:04:05.5 +00:00:00"}));
  EXPECT_EQ((*r)->url, "https://updates.example/t.bin");

  // Two levels of result: the outer one fails for a feed that cannot be used, while an empty inner
  // one means the feed was read and offers nothing newer.
  auto same = parse_release_feed(feed, "linux-x86_64", "0.2.0");
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same) << "not newer";
  auto newer_running = parse_release_feed(feed, "linux-x86_64", "1.0.0");
  ASSERT_TRUE(newer_running);
  EXPECT_FALSE(*newer_running);

  // In order: not an object, no version, a version that is not semantic, no entry for the target,
  // an address without https, and no signature. The running version is older than 0.2.0, so age is
  // not what refuses the later ones.
  for (const char* bad : {
           "[]", "{}", R"({"version": "two"})",
           R"({"version": "0.2.0", "platforms": {}})",
           R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "http://plain.example/t", "signature": "c2ln"}}})",
           R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "https://u.example/t"}}})",
       })
    EXPECT_FALSE(parse_release_feed(bad, "linux-x86_64", "0.1.5")) << bad;

}

// Valid JSON under the size cap, nested far deeper than any feed: read on an
// ordinary thread (as the check runs), each is refused without a tree being built.
TEST(ReleaseFeed, ADeeplyNestedFeedIsRefusedOnAnOrdinaryThread) {
  const auto repeat = [](std::string_view part, std::size_t n) {
    std::string out;
    out.reserve(part.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += part;
    return out;
  };
  // The version stands after the nesting in the first case and before it in the second, so the
  // position does not matter. The third is never closed, yet the depth is still the error
  // expected, not the missing end.
  const std::string cases[] = {
      R"({"x":)" + repeat("[", 150'000) + repeat("]", 150'000) + R"(,"version":"0.9.0"})",
      R"({"version":"0.9.0","x":)" + repeat(R"({"a":)", 100'000) + "1" + repeat("}", 100'000) + R"(,"y":1})",
      repeat("[", 1'000'000),
  };
  for (const std::string& feed : cases) {
    // Written by the thread and read only after join(), so no lock is needed. A parser that
    // recursed once per level could exhaust the thread's stack and end the whole test program.
    std::optional<Result<std::optional<FeedRelease>>> read;
    std::thread([&] { read = parse_release_feed(feed, "linux-x86_64", "0.1.5"); }).join();
    ASSERT_TRUE(read);
    ASSERT_FALSE(*read) << feed.substr(0, 40);
    EXPECT_NE(read->error().find("nested too deeply"), std::string::npos) << read->error();
  }

  // A feed nested a little (an extension the reader skips) is still read.
  const std::string extended = R"({"version":"0.9.0","x":[[[[{"y":[1]}]]]],"platforms":{"linux-x86_64":)"
                               R"({"url":"https://u.example/t","signature":"c2ln"}}})";
  // The deepest point is seven levels down: the root object, four arrays, an object and an array.
  // The updater test below has 200 arrays refused, so the limit lies somewhere between.
  auto ok = parse_release_feed(extended, "linux-x86_64", "0.1.5");
  ASSERT_TRUE(ok && *ok) << (ok ? "no release" : ok.error());
  EXPECT_EQ((*ok)->info.version, "0.9.0");
}

TEST(ReleaseFeed, DatesAreReadByHandWithTheFractionNormalised) {
  const std::string endless_fraction = "2026-03-01T09:05:00." + std::string(200'000, '1') + "Z";
  // A missing fraction becomes .0, trailing zeros go (.120 gives .12) and ten digits are cut to
  // nine. The offset is kept and the time is not converted to UTC: 14:00 at +02:00 stays 14:00.
  // Without a zone, or with an empty fraction, there is no date at all.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"2026-07-08T14:00:00+02:00", "2026-07-08 14:00:00.0 +02:00:00"},
      {"2026-03-01T09:05:00Z", "2026-03-01 9:05:00.0 +00:00:00"},
      {"2026-03-01 09:05:00z", "2026-03-01 9:05:00.0 +00:00:00"},
      {"2026-03-01T00:05:00.000000000-05:30", "2026-03-01 0:05:00.0 -05:30:00"},
      {"2026-03-01T09:05:00.120Z", "2026-03-01 9:05:00.12 +00:00:00"},
      {"2026-03-01T09:05:00.1234567891Z", "2026-03-01 9:05:00.123456789 +00:00:00"},
      {"9999-12-31T23:59:59.000000001+00:00", "9999-12-31 23:59:59.000000001 +00:00:00"},
      {endless_fraction, "2026-03-01 9:05:00.111111111 +00:00:00"},
      {"yesterday", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-03-01T09:05:00+24:00", std::nullopt},
      {"2026-03-01T09:05:00.Z", std::nullopt},
      {"2026-03-01T09:05:00", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(release_date_text(text), expected) << text.substr(0, 40);
}

TEST(Updater, AFailedCheckOrDownloadTellsTheUserPlainlyAndKeepsTheDetailOnStandardError) {
  const std::string feed_url = "https://u.example/updates/linux/latest.json";
  const std::string release_feed =
      Json{{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", {{"url", "https://u.example/bin"}, {"signature", "c2ln"}}}}}}
          .dump();
  struct Case {
    // Maps an address to its answer; an address left out fails as if its host could not be
    // resolved.
    std::map<std::string, std::string> served;
    std::string check_error;  // empty: the check finds the release
    std::string install_error;
    std::string detail;
  };
  const Case cases[] = {
      {{}, "Tovarindle could not reach the update server.", "",
       "updater: failed to fetch the update feed: Could not resolve host (" + feed_url + ")"},
      {{{feed_url, R"({"version":"x.y"})"}}, "Tovarindle could not read the answer of the update server.", "",
       "updater: invalid update feed from " + feed_url + ": the feed's version x.y is not a semantic version"},
      {{{feed_url, R"({"version":"0.2.0","x":)" + std::string(200, '[') + std::string(200, ']') + "}"}},
       "Tovarindle could not read the answer of the update server.", "",
       "updater: invalid update feed from " + feed_url + ": the feed is nested too deeply"},
      {{{feed_url, release_feed}}, "", "Tovarindle could not download the update.",
       "updater: failed to download the update: Could not resolve host (https://u.example/bin)"},
  };
  // It has to be writable: for a folder that is not, check() reports a line of its own, and the
  // exact comparison of the reports would fail.
  const TempDir folder;
  for (const Case& c : cases) {
    // Made anew for each case, so the lines of one case are not counted in the next.
    tovarindle::testkit::ReportCapture reports;
    auto fetch = [&](const std::string& url, const FetchLimits&) -> Result<std::string> {
      auto it = c.served.find(url);
      if (it == c.served.end()) return fail("Could not resolve host (" + url + ")");
      return it->second;
    };
    // Has the form of a minisign public key: a comment line, then base64 of 42 bytes, the two
    // letters and 40 more. It only has to parse, since no case here gets as far as verifying a
    // download.
    const std::string key = "untrusted comment: k\n" + tovarindle::support::base64_encode("Ed" + std::string(40, 'k'));
    auto updater = create_release_updater({{feed_url}, key, "linux-x86_64"}, "0.1.5", folder.path / "exe", fetch);
    auto release = updater->check();
    if (!c.check_error.empty()) {
      ASSERT_FALSE(release);
      EXPECT_EQ(release.error(), c.check_error);
    } else {
      ASSERT_TRUE(release && *release) << (release ? "no release" : release.error());
      auto installed = (*release)->download_and_install();
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error(), c.install_error);
    }
    // Exactly one line is expected, and it carries the address and cause that the message for the
    // user leaves out.
    EXPECT_EQ(reports.lines(), std::vector<std::string>{c.detail});
  }
}

TEST(Updater, InstallsOnlyAVerifiedExecutableOverTheOldOne) {
  if (!have_minisign()) GTEST_SKIP() << "minisign is not installed";
  TempDir t;
  const std::string good = std::string("\x7f" "ELF") + "new build";
  auto s = minisign_sign(t, good, true);
  const fs::path exe = t.path / "tovarindle_desktop";
  write_file(exe, "old build");

  // The fetch function captures this map by reference, so changing an entry later changes what the
  // same updater receives.
  std::map<std::string, std::string> served;
  auto fetch = [&](const std::string& url, const FetchLimits&) -> Result<std::string> {
    auto it = served.find(url);
    if (it == served.end()) return fail("HTTP 404");
    return it->second;
  };
  const std::string signature = tovarindle::support::base64_encode(s.signature_file);
  served["https://u.example/updates/linux/latest.json"] =
      Json{{"version", "0.2.0"},
           {"platforms", {{"linux-x86_64", {{"url", "https://u.example/bin"}, {"signature", signature}}}}}}
          .dump();
  UpdaterConfig config{{"https://u.example/updates/linux/latest.json"},
                       tovarindle::support::base64_encode(s.pubkey_file), "linux-x86_64"};
  auto updater = create_release_updater(config, "0.1.5", exe, fetch);

  // A download that does not match its signature leaves the old executable in place.
  served["https://u.example/bin"] = good + "tampered";
  auto release = updater->check();
  ASSERT_TRUE(release) << release.error();
  ASSERT_TRUE(*release);
  EXPECT_FALSE((*release)->download_and_install());
  EXPECT_EQ(read_file(exe), "old build");

  // The same release object is used again: a failed attempt does not use it up, and the download
  // is fetched afresh.
  served["https://u.example/bin"] = good;
  // Imitates the leftover of an earlier install; the loop over the folder below expects it gone,
  // together with the staging file of this install.
  write_file(t.path / ".tovarindle_desktop.update-Kx81Qa", "an install broken off");
  auto installed = (*release)->download_and_install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(exe), good);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // The mask strips the file type bits. The old file was created without execute permission, so
  // the mode must come from the install.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  for (const auto& e : fs::directory_iterator(t.path))
    EXPECT_EQ(e.path().filename().string().find(".update-"), std::string::npos) << "staging file left behind";

  served.erase("https://u.example/updates/linux/latest.json");
  // A feed that cannot be fetched is a failure, not the empty result that stands for no update.
  EXPECT_FALSE(updater->check());
}

// sysfs takes no new file, not even from root: a folder no one may write.
TEST(Updater, AnInstallThatCouldNeverBeWrittenIsRefusedBeforeAnyDownload) {
  const std::string feed_url = "https://u.example/updates/linux/latest.json";
  // Records each requested address, which is how the test shows at the end that only the feed was
  // asked for.
  std::vector<std::string> asked;
  auto fetch = [&](const std::string& url, const FetchLimits&) -> Result<std::string> {
    asked.push_back(url);
    return Json{{"version", "0.2.0"},
                {"platforms", {{"linux-x86_64", {{"url", "https://u.example/bin"}, {"signature", "c2ln"}}}}}}
        .dump();
  };
  const std::string key = "untrusted comment: k\n" + tovarindle::support::base64_encode("Ed" + std::string(40, 'k'));
  auto updater = create_release_updater({{feed_url}, key, "linux-x86_64"}, "0.1.5", "/sys/tovarindle", fetch);
  const std::string why =
      "Tovarindle cannot replace its program in /sys (Permission denied). Install the new release yourself, or run "
      "Tovarindle from a folder you may write to.";

  tovarindle::testkit::ReportCapture reports;
  // The check still succeeds and hands out the release; the reason is reported now and returned as
  // the error once an install is tried.
  auto release = updater->check();
  ASSERT_TRUE(release && *release) << (release ? "no release" : release.error());
  EXPECT_EQ(reports.lines(), std::vector<std::string>{"updater: Tovarindle 0.2.0 is available, but " + why});
  auto installed = (*release)->download_and_install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), why);
  EXPECT_EQ(asked, std::vector<std::string>{feed_url}) << "the release is never requested";
}

TEST(Updater, RemovesOnlyTheStagedFilesThatAnInterruptedInstallLeft) {
  TempDir t;
  const fs::path exe = t.path / "tovarindle";
  write_file(exe, "the program");
  struct Case {
    std::string name;
    bool held = false;
    bool stays = false;
  };
  // A name is removed when it starts with a dot, the program's own name and ".update-", whatever
  // follows. Another program's name or a missing dot keeps the file, and so does a lock held on
  // it.
  const Case cases[] = {
      {".tovarindle.update-a1B2c3"},
      {".tovarindle.update-d4E5f6-renamed"},
      {".tovarindle.update-g7H8i9", true, true},  // being staged right now
      {".other.update-j1K2l3", false, true},
      {"tovarindle.update-m4N5o6", false, true},
  };
  // The descriptors stay open across the cleanup because closing one would drop its lock. Locks
  // from flock belong to the open file, so they conflict with a second open even inside this one
  // process.
  std::vector<int> locks;
  for (const Case& c : cases) {
    write_file(t.path / c.name, "staged");
    if (!c.held) continue;
    locks.push_back(::open((t.path / c.name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(locks.back(), LOCK_EX), 0);
  }
  remove_stale_staged_files(exe);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(t.path / c.name), c.stays) << c.name;
  EXPECT_EQ(read_file(exe), "the program");
  for (int fd : locks) ::close(fd);
}

// Quit may come before the release is staged or while it is written: either way the old program stays.
TEST(Updater, AnInstallAbandonedBeforeItsRenameLeavesTheOldProgram) {
  for (int calls_before_quit : {0, 1}) {
    TempDir t;
    const fs::path exe = t.path / "tovarindle";
    write_file(exe, "old build");
    int calls = 0;
    // With 0 the first question already answers yes (0 >= 0); with 1 the first answers no (0 >= 1)
    // and the second yes. The install therefore has to ask at least twice before its rename.
    auto installed = install_executable(exe, "\x7f" "ELF new build", [&] { return calls++ >= calls_before_quit; });
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "the update was abandoned because the application is quitting");
    EXPECT_EQ(read_file(exe), "old build");
    // One entry means that only the program is left, with no staging file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path), fs::directory_iterator()), 1) << calls_before_quit;
  }
}

TEST(Updater, FetchesOnlyOverHttps) {
  auto r = https_fetch("http://127.0.0.1:9/latest.json", FetchLimits::at_most(1024));
  ASSERT_FALSE(r);
  // The text matters: a failed connection would be an error too, but would not show that the
  // scheme was refused.
  EXPECT_NE(r.error().find("only HTTPS"), std::string::npos);
}
