/*
 * Serves the front end compiled into the executable, looked up by exact URL path. The resolver has
 * the table find and decompress a file, takes the content type from the path's extension, and for
 * pages adds the script hash sources to the base policy. The table is sorted once in its
 * constructor, and lookups rely on that order.
 */
#include "config/asset_table.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace tovarindle::config {

// The suffix test is case-sensitive. The result also decides whether resolve() attaches a policy,
// which it does for Page alone.
AssetKind asset_kind(std::string_view path) {
  if (path.ends_with(".html")) return AssetKind::Page;
  if (path.ends_with(".js") || path.ends_with(".mjs")) return AssetKind::Script;
  if (path.ends_with(".css")) return AssetKind::Stylesheet;
  if (path.ends_with(".png")) return AssetKind::Png;
  return AssetKind::Other;
}

std::string_view content_type(AssetKind kind) {
  switch (kind) {
    case AssetKind::Page:
      return "text/html";
    case AssetKind::Script:
      return "text/javascript";
    case AssetKind::Stylesheet:
      return "text/css";
    case AssetKind::Png:
      return "image/png";
    case AssetKind::Other:
      break;
  }
  return "application/octet-stream";
}

AssetTable::AssetTable(EmbeddedAssetData data, std::shared_ptr<const void> keep_alive)
    : assets_(data.assets.begin(), data.assets.end()), keep_alive_(std::move(keep_alive)) {
  // find() does a binary search by path, so the order is set here whatever order the data came in.
  // The entries copied are views; the compressed bytes stay where they are.
  std::sort(assets_.begin(), assets_.end(),
            [](const EmbeddedAsset& a, const EmbeddedAsset& b) { return a.path < b.path; });
  for (std::string_view source : data.script_sources) script_sources_.emplace_back(source);
  for (const PageScriptSources& page : data.pages) {
    pages_.emplace_back(std::string(page.path), std::vector<std::string>(page.sources.begin(), page.sources.end()));
  }
}

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(assets_.begin(), assets_.end(), path,
                             [](const EmbeddedAsset& a, std::string_view key) { return a.path < key; });
  // lower_bound gives the first path not less than the key, so equality must still be checked:
  // with "/a.js" and "/c.js" stored, "/b.js" lands on "/c.js" and yields null.
  return it != assets_.end() && it->path == path ? &*it : nullptr;
}

bool AssetTable::contains(std::string_view path) const { return find(path) != nullptr; }

std::optional<std::string> AssetTable::decode(std::string_view path) const {
  const EmbeddedAsset* asset = find(path);
  if (!asset) return std::nullopt;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  // One spare byte, so a stream longer than recorded shows as such.
  std::string out(asset->size + 1, '\0');
  std::size_t available_in = asset->brotli.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(asset->brotli.data());
  std::size_t available_out = out.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  const BrotliDecoderResult result =
      BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
  const std::size_t written = out.size() - available_out;
  // With a recorded size of 100 the buffer holds 101 bytes: a 100-byte file leaves one free and
  // passes, while a longer one fills it and makes written 101. Input left over after the stream
  // ends is refused too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || written != asset->size) return std::nullopt;
  out.resize(written);
  return out;
}

std::vector<std::string_view> AssetTable::paths() const {
  std::vector<std::string_view> out;
  for (const EmbeddedAsset& asset : assets_) out.push_back(asset.path);
  return out;
}

std::vector<std::string> AssetTable::page_script_sources(std::string_view page) const {
  std::vector<std::string> out = script_sources_;
  for (const auto& [path, sources] : pages_) {
    // There is no early exit, so repeated entries for one page all contribute; a page without an
    // entry gets just the shared sources.
    if (path == page) out.insert(out.end(), sources.begin(), sources.end());
  }
  return out;
}

std::string page_content_security_policy(std::string_view base_policy, const std::vector<std::string>& sources) {
  std::string policy(base_policy);
  policy += "; script-src 'self'";
  for (const std::string& source : sources) policy += " " + source;
  return policy;
}

std::optional<shell::ServedAsset> EmbeddedAssetResolver::resolve(std::string_view path) const {
  // An unknown path and a file that fails to decode look the same to the caller: no asset.
  auto body = table_.decode(path);
  if (!body) return std::nullopt;
  const AssetKind kind = asset_kind(path);
  shell::ServedAsset served{std::move(*body), std::string(content_type(kind)), {}};
  if (kind == AssetKind::Page) {
    served.content_security_policy = page_content_security_policy(base_policy_, table_.page_script_sources(path));
  }
  return served;
}

}  // namespace tovarindle::config
