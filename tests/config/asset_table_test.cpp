/*
 * Checks the path from a front-end build directory to the responses the shell serves: files are
 * packed with Brotli, wrapped in an AssetTable, and handed out by a resolver with a content type
 * and, for pages, a security policy. Most tests pack a small fixture directory or a few in-memory
 * files and turn the pack into a table through table_of. expect_consistent holds the general rules
 * for a table, and it is run on the fixture, on deliberately broken packs and on the front end
 * embedded in the binary.
 */
#include "config/asset_table.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "asset_pack/packer.hpp"
#include "config/app_config.hpp"

namespace tovarindle::config {
namespace {

const std::filesystem::path kFixture = std::filesystem::path(TOVARINDLE_SOURCE_DIR) / "tests/config/fixtures/dist";

// Binary mode keeps the bytes exactly as stored, which the comparisons with decoded assets and the
// script hashes depend on.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// An AssetTable over a pack, as the generated source would give it.
AssetTable table_of(asset_pack::Pack pack) {
  // Owns both the packed bytes and the lists that refer to them. The string_views in scripts and
  // page_lists point into pack, so the pack is moved in first and must not be changed once they
  // are taken.
  struct Storage {
    asset_pack::Pack pack;
    std::vector<EmbeddedAsset> assets;
    std::vector<std::string_view> scripts;
    std::vector<std::vector<std::string_view>> page_lists;
    std::vector<PageScriptSources> pages;
  };
  auto storage = std::make_shared<Storage>();
  storage->pack = std::move(pack);
  for (const auto& asset : storage->pack.assets) storage->assets.push_back({asset.path, asset.brotli, asset.size});
  for (const auto& source : storage->pack.script_sources) storage->scripts.push_back(source);
  for (const auto& [page, sources] : storage->pack.page_sources) {
    storage->page_lists.emplace_back(sources.begin(), sources.end());
  }
  // A second pass, because each page entry refers to its list in page_lists, which has to be
  // finished growing by then. Entry i of both containers belongs to the same page.
  for (std::size_t i = 0; i < storage->pack.page_sources.size(); ++i) {
    storage->pages.push_back({storage->pack.page_sources[i].first, storage->page_lists[i]});
  }
  EmbeddedAssetData data{storage->assets, storage->scripts, storage->pages};
  // The storage goes along with the data because it owns what the data points at; the local
  // pointer ends with this function.
  return AssetTable(data, storage);
}

AssetTable fixture_table() {
  auto pack = asset_pack::pack_directory(kFixture);
  EXPECT_TRUE(pack.has_value());
  return table_of(std::move(*pack));
}

// Table keys start with a slash, so a page's "assets/a.js" becomes "/assets/a.js", while a
// reference that already has one is kept.
std::string key_of(const std::string& reference) {
  return reference.starts_with("/") ? reference : "/" + reference;
}

// Checks that hold for any table built from a front-end build.
void expect_consistent(const AssetTable& table) {
  std::vector<std::string> scripts_in_page_order;
  std::vector<std::string_view> pages;
  for (std::string_view path : table.paths()) {
    if (asset_kind(path) == AssetKind::Page) pages.push_back(path);
  }
  // Puts the index page first and leaves the rest in table order, since the script hashes are
  // expected to follow the index page's scripts before those of other pages.
  std::stable_partition(pages.begin(), pages.end(), [](std::string_view p) { return p == "/index.html"; });
  for (std::string_view page : pages) {
    SCOPED_TRACE(std::string(page));
    auto html = table.decode(page);
    ASSERT_TRUE(html.has_value());
    const auto refs = asset_pack::scan_page(*html);
    for (const std::string& reference : refs.all) {
      EXPECT_TRUE(table.contains(key_of(reference))) << reference << " is named by the page but no key";
    }
    // Walks all references, not the module and preload lists one after the other, to keep the
    // order in which the page names them. A script shared by several pages counts where it is
    // first met.
    for (const std::string& reference : refs.all) {
      const bool is_script_link =
          std::count(refs.module_scripts.begin(), refs.module_scripts.end(), reference) +
              std::count(refs.preloads.begin(), refs.preloads.end(), reference) >
          0;
      if (is_script_link && std::count(scripts_in_page_order.begin(), scripts_in_page_order.end(), key_of(reference)) == 0) {
        scripts_in_page_order.push_back(key_of(reference));
      }
    }
  }
  std::vector<std::string> expected_sources;
  for (const std::string& script : scripts_in_page_order) {
    // A script that is missing from the table was already reported above. Skipping it here keeps
    // that at one failure, which the test of broken packs relies on.
    if (auto body = table.decode(script)) expected_sources.push_back(asset_pack::csp_hash_source(*body));
  }
  // The table may also hash scripts that no page names, such as chunks that are merely imported,
  // so just the front of its list is compared. This assertion keeps the iterator arithmetic below
  // within the list.
  ASSERT_GE(table.script_sources().size(), expected_sources.size());
  EXPECT_EQ(std::vector<std::string>(table.script_sources().begin(),
                                     table.script_sources().begin() + static_cast<long>(expected_sources.size())),
            expected_sources);
  // Scripts and stylesheets name assets by absolute path and import chunks relatively.
  const std::regex absolute(R"(/assets/[A-Za-z0-9_.-]+\.[a-z0-9]+)");
  // Captures the file name alone: "./global-B.js" in quotes gives global-B.js, which is then
  // looked up as /assets/global-B.js.
  const std::regex relative(R"(["']\./([A-Za-z0-9_.-]+\.js)["'])");
  for (std::string_view path : table.paths()) {
    // Decoding comes before the check of the kind, so images and pages must decode too, although
    // their text is not searched.
    auto body = table.decode(path);
    ASSERT_TRUE(body.has_value()) << path;
    const AssetKind kind = asset_kind(path);
    if (kind != AssetKind::Script && kind != AssetKind::Stylesheet) continue;
    for (std::sregex_iterator it(body->begin(), body->end(), absolute), end; it != end; ++it) {
      EXPECT_TRUE(table.contains(it->str())) << path << " names " << it->str();
    }
    for (std::sregex_iterator it(body->begin(), body->end(), relative), end; it != end; ++it) {
      EXPECT_TRUE(table.contains("/assets/" + (*it)[1].str())) << path << " imports " << (*it)[1].str();
    }
  }
}

TEST(AssetTable, FixtureBuildDecodesToTheFilesAndLeavesDotFilesOut) {
  const AssetTable table = fixture_table();
  const std::vector<std::string_view> expected = {
      "/assets/global-BBBB2222.js",   "/assets/global-CCCC3333.css", "/assets/logo-DDDD4444.png",
      "/assets/main-AAAA1111.js",     "/assets/reminder-EEEE5555.js", "/index.html", "/reminder.html"};
  EXPECT_EQ(table.paths(), expected);
  for (std::string_view path : expected) {
    // The leading slash has to go, because joining a path with an absolute one discards the left
    // side and would leave the fixture directory.
    EXPECT_EQ(table.decode(path), read_file(kFixture / std::string(path.substr(1)))) << path;
  }
  expect_consistent(table);
}

// EXPECT_NONFATAL_FAILURE wants exactly one failure containing the given text, so each pack below
// has a single fault: a script the page names, a chunk a script imports, and an image a script
// names.
TEST(AssetTable, ConsistencyCheckNoticesMissingFiles) {
  const std::string page = R"(<script type="module" src="/assets/main-A.js"></script>)";
  EXPECT_NONFATAL_FAILURE(expect_consistent(table_of(asset_pack::pack_files({{"/index.html", page}}))),
                          "is named by the page but no key");
  EXPECT_NONFATAL_FAILURE(expect_consistent(table_of(asset_pack::pack_files(
                              {{"/index.html", page}, {"/assets/main-A.js", R"(import "./global-B.js";)"}}))),
                          "imports global-B.js");
  EXPECT_NONFATAL_FAILURE(expect_consistent(table_of(asset_pack::pack_files(
                              {{"/index.html", page}, {"/assets/main-A.js", R"(const s = "/assets/walk-C.png";)"}}))),
                          "names /assets/walk-C.png");
}

// The expected order differs from the table's own: by path global-BBBB2222.js comes before
// main-AAAA1111.js, but the index page's main script has to be hashed first.
TEST(AssetTable, HashesTheScriptsInTheOrderThePagesLoadThem) {
  const AssetTable table = fixture_table();
  const std::vector<std::string> expected = {
      asset_pack::csp_hash_source(read_file(kFixture / "assets/main-AAAA1111.js")),
      asset_pack::csp_hash_source(read_file(kFixture / "assets/global-BBBB2222.js")),
      asset_pack::csp_hash_source(read_file(kFixture / "assets/reminder-EEEE5555.js")),
  };
  EXPECT_EQ(table.script_sources(), expected);
  // A SHA-256 digest is 32 bytes, or 44 base64 characters; with the 8 of 'sha256- and the closing
  // quote that makes 53.
  for (const std::string& source : expected) EXPECT_EQ(source.size(), 53u);
  // The empty input's digest, a known vector.
  EXPECT_EQ(asset_pack::csp_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");

  // Only the reminder page has an inline script; it adds that script's hash.
  EXPECT_EQ(table.page_script_sources("/index.html"), expected);
  // A page's list is the shared script list with the hashes of its own inline scripts at the end.
  auto reminder = expected;
  reminder.push_back(asset_pack::csp_hash_source("window.inlineRan = true;"));
  EXPECT_EQ(table.page_script_sources("/reminder.html"), reminder);
}

// Lookup does no tidying: "/" does not stand for the index page, case matters, and queries,
// doubled slashes and ".." are not resolved.
TEST(AssetTable, OnlyExactKeysAreFound) {
  const AssetTable table = fixture_table();
  for (std::string_view path : {"/", "", "index.html", "/index", "/INDEX.html", "/index.html/", "/index.html?x=1",
                                "/assets/", "/assets/commented-out.js", "//index.html", "/assets/../index.html"}) {
    EXPECT_FALSE(table.contains(path)) << path;
    EXPECT_FALSE(table.decode(path).has_value()) << path;
  }
}

TEST(AssetTable, ACorruptStreamIsNotFound) {
  const std::string body(4000, 'x');
  struct Case {
    const char* name;
    std::function<void(asset_pack::PackedAsset&)> damage;
  };
  const std::vector<Case> cases = {
      {"a flipped byte", [](auto& a) { a.brotli[a.brotli.size() / 2] ^= 0x5a; }},
      {"cut short", [](auto& a) { a.brotli.resize(a.brotli.size() / 2); }},
      {"bytes after the stream", [](auto& a) { a.brotli += "extra"; }},
      {"not Brotli at all", [](auto& a) { a.brotli = "plain text"; }},
      {"recorded size too small", [](auto& a) { a.size -= 1; }},
      {"recorded size too large", [](auto& a) { a.size += 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Packed afresh for each case so that damage does not carry over. The second file shows that
    // one bad stream leaves its neighbours readable.
    auto pack = asset_pack::pack_files({{"/assets/x.js", body}, {"/index.html", "<p>"}});
    c.damage(pack.assets.front());
    const AssetTable table = table_of(std::move(pack));
    // The key is still listed, since the damage shows up on decoding. The recorded size must match
    // exactly: for this body of 4000 bytes both 3999 and 4001 are refused.
    EXPECT_TRUE(table.contains("/assets/x.js"));
    EXPECT_FALSE(table.decode("/assets/x.js").has_value());
    EXPECT_EQ(table.decode("/index.html"), "<p>");
  }
  // An empty file survives the round trip.
  EXPECT_EQ(table_of(asset_pack::pack_files({{"/empty.css", ""}})).decode("/empty.css"), "");
}

// A missing directory counts as an empty pack, not an error, and the generated source still
// defines embedded_asset_data(), so the program can be built without a front end.
TEST(AssetTable, AMissingBuildGivesAnEmptyTableSource) {
  auto pack = asset_pack::pack_directory(kFixture / "no-such-dir");
  ASSERT_TRUE(pack.has_value());
  EXPECT_TRUE(pack->assets.empty());
  const std::string source = asset_pack::generate_source(*pack);
  EXPECT_NE(source.find("std::array<EmbeddedAsset, 0> kAssets"), std::string::npos);
  EXPECT_NE(source.find("EmbeddedAssetData embedded_asset_data()"), std::string::npos);
}

TEST(AssetTable, TheEmbeddedFrontEndIsConsistent) {
  const AssetTable table(embedded_asset_data());
  if (table.size() == 0) GTEST_SKIP() << "built without web/dist";
  EXPECT_TRUE(table.contains("/index.html"));
  EXPECT_TRUE(table.contains("/reminder.html"));
  expect_consistent(table);
  std::size_t scripts = 0;
  // Adds 1 for each path of the script kind, as the comparison gives a bool. Every script must
  // have its hash, including those that expect_consistent allows to go unnamed by a page.
  for (std::string_view path : table.paths()) scripts += asset_kind(path) == AssetKind::Script;
  EXPECT_EQ(table.script_sources().size(), scripts);
}

// Pages get the base policy with a script-src directive added, made of 'self' and the page's
// hashes. Scripts, styles and images get an empty policy. The reminder page's policy differs from
// the index page's by the hash of its inline script.
TEST(AssetResolver, ServesContentTypesAndThePagePolicy) {
  const EmbeddedAssetResolver resolver(fixture_table(), std::string(kContentSecurityPolicy));
  const std::string hashes = asset_pack::csp_hash_source(read_file(kFixture / "assets/main-AAAA1111.js")) + " " +
                             asset_pack::csp_hash_source(read_file(kFixture / "assets/global-BBBB2222.js")) + " " +
                             asset_pack::csp_hash_source(read_file(kFixture / "assets/reminder-EEEE5555.js"));
  struct Case {
    const char* path;
    const char* type;
    std::string policy;
  };
  const std::vector<Case> cases = {
      {"/index.html", "text/html",
       "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data:; script-src 'self' " +
           hashes},
      {"/reminder.html", "text/html",
       "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data:; script-src 'self' " +
           hashes + " " + asset_pack::csp_hash_source("window.inlineRan = true;")},
      {"/assets/main-AAAA1111.js", "text/javascript", ""},
      {"/assets/global-CCCC3333.css", "text/css", ""},
      {"/assets/logo-DDDD4444.png", "image/png", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto served = resolver.resolve(c.path);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->content_type, c.type);
    EXPECT_EQ(served->content_security_policy, c.policy);
  }
  EXPECT_FALSE(resolver.resolve("/").has_value());
  // An extension with no type of its own falls back to the generic binary type.
  EXPECT_EQ(content_type(asset_kind("/x.woff2")), "application/octet-stream");
}

}  // namespace
}  // namespace tovarindle::config
