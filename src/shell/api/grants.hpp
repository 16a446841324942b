#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/api/types.hpp"

namespace tovarindle::shell {

// The shell's own commands a page may be granted.
inline constexpr std::string_view kEventListenCommand = "plugin:event|listen";
inline constexpr std::string_view kEventUnlistenCommand = "plugin:event|unlisten";
inline constexpr std::string_view kEventEmitCommand = "plugin:event|emit";
inline constexpr std::string_view kOpenUrlCommand = "plugin:opener|open_url";

// Addresses the URL opener may open; each entry admits exactly one address.
struct UrlScope {
  std::vector<std::string> allow{};
  friend bool operator==(const UrlScope&, const UrlScope&) = default;
};

// One window's grant of one command, valid for pages served from the embedded assets only.
struct GrantEntry {
  std::string window{};  // exact window label
  std::optional<UrlScope> scope{};
  friend bool operator==(const GrantEntry&, const GrantEntry&) = default;
};

// Where the calling page came from, as the shell sees it.
enum class PageOrigin { Embedded, Other };

// Command name -> grants. Read-only once built.
class GrantTable {
 public:
  GrantTable() = default;
  explicit GrantTable(std::map<std::string, std::vector<GrantEntry>, std::less<>> entries)
      : entries_(std::move(entries)) {}

  // The entries that let window `label` (on a page of `origin`) invoke `command`, or
  // "Command <command> not allowed by ACL" when none does.
  Result<std::vector<GrantEntry>> check(std::string_view command, std::string_view label, PageOrigin origin) const;

  const std::map<std::string, std::vector<GrantEntry>, std::less<>>& entries() const { return entries_; }

 private:
  std::map<std::string, std::vector<GrantEntry>, std::less<>> entries_;
};

std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);

// The opener's check of its arguments against the scopes of the kept grant entries:
// the url must equal an allowed address exactly, and no `with` program may be given.
Status check_open_url(const std::vector<GrantEntry>& grants, const Json& args);

}  // namespace tovarindle::shell
