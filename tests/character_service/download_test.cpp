/*
 * Runs download_package against a loopback service and checks what is sent, which error comes back
 * and what stays in the staging folder. The fixture supplies the client, authorization, staging
 * path and service; replies are scripted before the call, and requests and waits are read after
 * it. The returned object owns its file, so path, mode and contents are checked while it is alive.
 * Together the tests pin an order: the folder is made, then the request is sent, then the file is
 * created under a drawn name.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "character_service/client_fixture.hpp"
#include "testkit/report_capture.hpp"
#include "testkit/temp_dir.hpp"

namespace tovarindle::character_service::testing {
namespace {

namespace fs = std::filesystem;
using Error = CharacterApiError;

// Sorted because directory order is unspecified and callers compare whole lists. The error code
// makes a missing folder give an empty list and no exception, so "no names" holds both for an
// empty folder and for one that was not made.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// "network-" and six letters or digits.
bool is_download_name(const std::string& name) {
  if (name.size() != 14 || !name.starts_with("network-")) return false;
  // The prefix takes 8 characters, and 8 + 6 gives the 14 checked above. The cast matters: isalnum
  // is undefined for a negative char.
  return std::all_of(name.begin() + 8, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Binary mode keeps the bytes as stored, for comparison with the package; a file that cannot be
// opened reads as an empty string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Restores the process's file-creation mask.
class UmaskScope {
 public:
  // umask returns the mask it replaces, which is the value the destructor puts back. The mask
  // belongs to the whole process, so it also governs files made by other threads in the meantime.
  explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskScope() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(PackageDownload, StreamsThePackageIntoAPrivateStagingFile) {
  TOVARINDLE_NEEDS_TEST_CA();
  DownloadFixture f;
  // With no bits masked out, the mode seen below is the one the client asked for. A file created
  // with 0666 would show as 0666 here, while a mask of 077 would turn it into 0600 and hide the
  // difference.
  UmaskScope open_mask(0);
  // Declared outside the block so that the path can still be tested once the package object is
  // gone.
  fs::path kept;
  {
    auto file = f.client->download_package(f.authorization, f.staging);
    ASSERT_TRUE(file) << debug_name(file.error());
    kept = file->path();
    EXPECT_EQ(kept.parent_path(), f.staging);
    EXPECT_TRUE(is_download_name(kept.filename().string())) << kept;
    struct stat st {};
    ASSERT_EQ(::fstat(file->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read(kept), f.package);
    EXPECT_EQ(names_in(f.staging), (std::vector<std::string>{kept.filename().string()}));
  }
  EXPECT_FALSE(fs::exists(kept)) << "dropping the package deletes its file";
  const auto requests = f.service.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The whole head is compared, so an added, missing or reordered header fails the test.
  EXPECT_EQ(requests[0].head, "GET /v1/packages/download HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.service.port()) +
                                  "\r\nAuthorization: Download dl-token\r\n\r\n");
}

// A staging folder the package cannot be written to is no fault of the
// package: the error stays Package, and standard error says why, once.
TEST(PackageDownload, AFolderThatCannotTakeThePackageIsToldOnStandardError) {
  TOVARINDLE_NEEDS_TEST_CA();
  DownloadFixture f;
  // A plain file takes the place of a folder on the staging path, so making the directories fails
  // with ENOTDIR, number 20 on Linux.
  std::ofstream(f.dir.path() / "characters") << "a file";
  testkit::ReportCapture stderr_lines;
  EXPECT_EQ(f.client->download_package(f.authorization, f.staging).error(), Error::Package);
  EXPECT_EQ(stderr_lines.lines(), std::vector<std::string>{"failed to store the downloaded package: create directory " +
                                                           f.staging.string() + ": Not a directory (os error 20)"});
  // The folder is prepared before the service is asked, so this local failure costs no request.
  EXPECT_EQ(f.service.request_count(), 0u);
}

TEST(PackageDownload, ChecksTheMediaTypeAndSizeAndLeavesNoFileBehind) {
  TOVARINDLE_NEEDS_TEST_CA();
  constexpr std::size_t kLimit = 16'777'216;
  // One byte past the limit. The chunked case below shares this buffer by pointer, without a
  // second copy of it.
  const auto shared = std::make_shared<const std::string>(kLimit + 1, 'z');
  const auto with_type = [](std::string type) {
    auto r = DownloadFixture::package_reply("PK");
    r.headers = {{"Content-Type", std::move(type)}};
    return r;
  };
  // Length and body are given separately, so a reply can announce 16,777,217 bytes and carry two.
  // The refusal then rests on the header and gives InvalidResponse, while a body found too long as
  // it is read gives Package.
  const auto declared = [](std::string length, std::string body) {
    return DownloadFixture::package_reply(std::move(body)).with_header("Content-Length", std::move(length)).as_given();
  };
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::optional<Error> expected;
  };
  const std::vector<Case> cases{
      {"exactly 16 MiB",
       [&] {
         auto r = DownloadFixture::package_reply("");
         r.shared_body = std::make_shared<const std::string>(shared->substr(0, kLimit));
         return r;
       }(),
       std::nullopt},
      {"a parameter", with_type("application/vnd.tovarindle.character+zip; v=1"), Error::Package},
      {"upper case", with_type("APPLICATION/VND.TOVARINDLE.CHARACTER+ZIP"), Error::Package},
      {"no type",
       [] {
         auto r = DownloadFixture::package_reply("PK");
         r.headers.clear();
         return r;
       }(),
       Error::Package},
      {"declared 16 MiB + 1", declared(std::to_string(kLimit + 1), "PK"), Error::InvalidResponse},
      {"declared 0", declared("0", ""), Error::InvalidResponse},
      {"16 MiB + 1 without a length",
       [&] {
         auto r = DownloadFixture::package_reply("");
         r.shared_body = shared;
         r.framing = ScriptedReply::Framing::Chunked;
         // Sixteen chunks of 1 MiB reach the limit exactly and one more byte passes it, so the
         // excess shows only at the very end of the body.
         r.chunk_bytes = 1 << 20;
         return r;
       }(),
       Error::Package},
      {"empty without a length", DownloadFixture::package_reply("").chunked(), Error::Package},
      {"not ready", ScriptedReply::json(404, R"({"code":"not_ready","message":"later"})"), Error::NotReady},
      {"refused", ScriptedReply::json(403, R"({"code":"expired","message":"no"})"), Error::Rejected},
  };
  for (const auto& c : cases) {
    // A new fixture per case makes the request count start from zero. A count of one then shows
    // that none of these replies is retried, the 404 and 403 included.
    DownloadFixture f;
    f.service.script("/v1/packages/download", c.reply);
    auto file = f.client->download_package(f.authorization, f.staging);
    EXPECT_EQ(error_of(file), c.expected) << c.name;
    EXPECT_EQ(f.service.request_count(), 1u) << c.name;
    if (file) {
      EXPECT_EQ(fs::file_size(file->path()), kLimit) << c.name;
    } else {
      EXPECT_TRUE(names_in(f.staging).empty()) << c.name;
    }
  }
}

TEST(PackageDownload, RetriesBreakOffsAndBusyRepliesWithOneFileAtATime) {
  TOVARINDLE_NEEDS_TEST_CA();
  // Breaks off halfway through the body, which the client treats as a network failure to retry,
  // not as a bad package.
  const auto broken = [](const std::string& package) {
    return DownloadFixture::package_reply(package).breaking_after(package.size() / 2);
  };
  {
    DownloadFixture f;
    UmaskScope open_mask(0);
    // The first two attempts use up the scripted replies; the third gets the fixture's whole
    // package.
    f.service.script("/v1/packages/download", {broken(f.package), broken(f.package)});
    auto file = f.client->download_package(f.authorization, f.staging);
    ASSERT_TRUE(file) << debug_name(file.error());
    EXPECT_EQ(f.service.request_count(), 3u);
    // Three attempts have two waits between them, and the second is longer.
    EXPECT_EQ(f.sleeps->values(), (std::vector<long>{114, 235}));
    // One name in the folder and one whole package in the file: the halves from the broken
    // attempts are neither kept nor joined to the last one.
    EXPECT_EQ(names_in(f.staging), (std::vector<std::string>{file->path().filename().string()}));
    EXPECT_EQ(read(file->path()), f.package);
    struct stat st {};
    ASSERT_EQ(::stat(file->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  {
    DownloadFixture f;
    f.service.script("/v1/packages/download", {broken(f.package), broken(f.package), broken(f.package)});
    EXPECT_EQ(f.client->download_package(f.authorization, f.staging).error(), Error::Network);
    EXPECT_EQ(f.service.request_count(), 3u);
    EXPECT_TRUE(names_in(f.staging).empty());
  }
  {
    DownloadFixture f;
    // These three status codes go through the same number of attempts and the same waits as a
    // broken body, and end in the same error.
    f.service.script("/v1/packages/download",
                     {ScriptedReply::json(503, "{}"), ScriptedReply::json(429, "{}"), ScriptedReply::json(500, "{}")});
    EXPECT_EQ(f.client->download_package(f.authorization, f.staging).error(), Error::Network);
    EXPECT_EQ(f.service.request_count(), 3u);
    EXPECT_EQ(f.sleeps->values(), (std::vector<long>{114, 235}));
  }
}

TEST(PackageDownload, DrawsAFreshNameOnAClashAndGivesUpAfterABoundedNumber) {
  TOVARINDLE_NEEDS_TEST_CA();
  // Names from a scripted draw: "network-AAAAAA" first, then "network-BBBBBB".
  struct Draw {
    std::vector<std::uint32_t> values;
    // Goes on counting past the end of values, so it gives the total number of draws.
    std::size_t next = 0;
  };
  // The client's callback and the test share one Draw, so however often the options are copied, a
  // single counter advances and the test can read it afterwards.
  const auto client_with = [](DownloadFixture& f, std::shared_ptr<Draw> draw) {
    auto options = loopback_options(f.sleeps);
    options.random_below = [draw](std::uint32_t bound) {
      // 26 upper-case letters, 26 lower-case letters and 10 digits make 62.
      EXPECT_EQ(bound, 62u);
      // Past the end the last value repeats: with values {0}, each draw gives 0 and each name
      // comes out as network-AAAAAA.
      const std::uint32_t v = draw->values[std::min(draw->next, draw->values.size() - 1)];
      ++draw->next;
      return v;
    };
    return *HttpCharacterApiClient::create(f.service.base_url(), options);
  };
  {
    DownloadFixture f;
    fs::create_directories(f.staging);
    std::ofstream(f.staging / "network-AAAAAA") << "someone else's";
    // A name takes six draws: the six zeros spell the name already taken, the six ones the free
    // one.
    auto draw = std::make_shared<Draw>(Draw{{0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1}});
    auto file = client_with(f, draw)->download_package(f.authorization, f.staging);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path().filename(), "network-BBBBBB");
    EXPECT_EQ(read(f.staging / "network-AAAAAA"), "someone else's") << "an existing file is never opened";
  }
  {
    DownloadFixture f;
    fs::create_directories(f.staging);
    std::ofstream(f.staging / "network-AAAAAA") << "x";
    auto draw = std::make_shared<Draw>(Draw{{0}});
    EXPECT_EQ(client_with(f, draw)->download_package(f.authorization, f.staging).error(), Error::Package);
    EXPECT_EQ(draw->next, 16u * 6u) << "sixteen names tried";
    EXPECT_EQ(names_in(f.staging), (std::vector<std::string>{"network-AAAAAA"}));
    // A clash draws another name without asking the service again, and running out of names is not
    // retried as a broken connection is.
    EXPECT_EQ(f.service.request_count(), 1u);
  }
}

TEST(PackageDownload, RefusesAFolderItCannotUseSafely) {
  TOVARINDLE_NEEDS_TEST_CA();
  {
    // The staging folder is a symbolic link: nothing is written through it.
    DownloadFixture f;
    fs::create_directories(f.dir.path() / "elsewhere");
    fs::create_directories(f.staging.parent_path());
    // The link leads to a real folder, so a client that followed it would succeed and leave a file
    // in elsewhere.
    fs::create_directory_symlink(f.dir.path() / "elsewhere", f.staging);
    EXPECT_EQ(f.client->download_package(f.authorization, f.staging).error(), Error::Package);
    EXPECT_TRUE(names_in(f.dir.path() / "elsewhere").empty());
  }
  {
    // A file stands where a parent folder should be: nothing is sent.
    DownloadFixture f;
    std::ofstream(f.dir.path() / "characters") << "a file";
    EXPECT_EQ(f.client->download_package(f.authorization, f.staging).error(), Error::Package);
    EXPECT_EQ(f.service.request_count(), 0u);
  }
  {
    DownloadFixture f;
    // The line feed in the token would end the Authorization line early and turn the rest into a
    // line of its own, so the token is refused before anything is sent.
    DownloadAuthorization refused{std::string(kCharacterId), support::SecretBuffer("a\nb"), "2030-01-01T00:00:00Z"};
    EXPECT_EQ(f.client->download_package(refused, f.staging).error(), Error::Rejected);
    EXPECT_EQ(f.service.request_count(), 0u);
    EXPECT_TRUE(fs::is_directory(f.staging)) << "the folder is made first, with its parents";
  }
}

}  // namespace
}  // namespace tovarindle::character_service::testing
