#pragma once

// The front end as compiled into the executable. The definition of
// embedded_asset_data() is generated at build time from web/dist.

#include <cstddef>
#include <span>
#include <string_view>

namespace tovarindle::config {

struct EmbeddedAsset {
  std::string_view path;    // URL path, "/index.html"
  std::string_view brotli;  // the file as one Brotli stream
  std::size_t size = 0;     // bytes once decoded
};

// Content-security hash sources of one page's inline scripts.
struct PageScriptSources {
  std::string_view path;
  std::span<const std::string_view> sources;
};

struct EmbeddedAssetData {
  std::span<const EmbeddedAsset> assets;  // sorted by path
  // "'sha256-…'" of every script file, the pages' own scripts first.
  std::span<const std::string_view> script_sources;
  std::span<const PageScriptSources> pages;
};

EmbeddedAssetData embedded_asset_data();

}  // namespace tovarindle::config
