#pragma once

// Turns the front end's build output into the embedded asset table: every file
// Brotli-compressed under its URL path, plus the content-security hashes of the
// scripts, written out as a C++ source.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace tovarindle::asset_pack {

struct PackedAsset {
  std::string path;    // "/assets/main-x.js"
  std::string brotli;  // one Brotli stream of the file
  std::size_t size = 0;
};

struct Pack {
  std::vector<PackedAsset> assets;  // sorted by path
  // "'sha256-…'" of every script file: first those the pages load, in the order
  // they name them, then any other script by path.
  std::vector<std::string> script_sources;
  // Per page: the hashes of its inline scripts.
  std::vector<std::pair<std::string, std::vector<std::string>>> page_sources;
};

// Packs every file below dir (names starting with "." are left out). A missing
// directory gives an empty pack.
support::Result<Pack> pack_directory(const std::filesystem::path& dir);

// Packs files given as (path, bytes); the paths must start with "/".
Pack pack_files(std::vector<std::pair<std::string, std::string>> files);

std::string brotli_compress(std::string_view bytes);

// "'sha256-" + Base64 of the SHA-256 digest + "'".
std::string csp_hash_source(std::string_view bytes);

// What an HTML page references: the src of its scripts, the href of its links.
struct PageReferences {
  std::vector<std::string> module_scripts;  // <script src>
  std::vector<std::string> preloads;        // <link rel="modulepreload" href>
  std::vector<std::string> all;             // every src and href, in document order
  std::vector<std::string> inline_scripts;  // bodies of <script> without src
};
PageReferences scan_page(std::string_view html);

// A C++ source that defines tovarindle::config::embedded_asset_data().
std::string generate_source(const Pack& pack);

}  // namespace tovarindle::asset_pack
