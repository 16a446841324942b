#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/embedded_assets.hpp"
#include "shell/api/context.hpp"

namespace tovarindle::config {

enum class AssetKind { Page, Script, Stylesheet, Png, Other };

// By the file name's extension.
AssetKind asset_kind(std::string_view path);
std::string_view content_type(AssetKind kind);

// Exact-path map of the embedded files; read-only and thread-safe.
class AssetTable {
 public:
  AssetTable() = default;
  // Views the data; it must outlive the table (the generated data is static).
  explicit AssetTable(EmbeddedAssetData data, std::shared_ptr<const void> keep_alive = nullptr);

  bool contains(std::string_view path) const;
  // The decoded file; none when the path is no key or its stream does not decode
  // to exactly the recorded size.
  std::optional<std::string> decode(std::string_view path) const;
  std::vector<std::string_view> paths() const;
  std::size_t size() const { return assets_.size(); }

  const std::vector<std::string>& script_sources() const { return script_sources_; }
  // What a page adds to "script-src" after 'self': every script's hash, then the
  // hashes of the page's own inline scripts.
  std::vector<std::string> page_script_sources(std::string_view page) const;

 private:
  const EmbeddedAsset* find(std::string_view path) const;

  std::vector<EmbeddedAsset> assets_;
  std::vector<std::string> script_sources_;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages_;
  std::shared_ptr<const void> keep_alive_;
};

// The policy sent with a page: the production policy plus
// "script-src 'self'" and the page's hash sources.
std::string page_content_security_policy(std::string_view base_policy, const std::vector<std::string>& sources);

// Serves the table to the shell: decoded bytes, content type, and the policy for pages.
class EmbeddedAssetResolver final : public shell::AssetResolver {
 public:
  EmbeddedAssetResolver(AssetTable table, std::string base_policy)
      : table_(std::move(table)), base_policy_(std::move(base_policy)) {}
  std::optional<shell::ServedAsset> resolve(std::string_view path) const override;
  const AssetTable& table() const { return table_; }

 private:
  AssetTable table_;
  std::string base_policy_;
};

}  // namespace tovarindle::config
