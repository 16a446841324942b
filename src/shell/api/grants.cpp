/*
 * Decides what a page may call, refusing unless a grant matches. GrantTable::check narrows a
 * command's entries to those of the calling window, and check_open_url searches the scopes of such
 * entries for the requested address.
 */
#include "shell/api/grants.hpp"

#include <algorithm>

#include "support/result.hpp"

namespace tovarindle::shell {

std::string not_allowed_text(std::string_view command) {
  return "Command " + support::excerpt(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) { return "Command " + support::excerpt(command) + " not found"; }

Result<std::vector<GrantEntry>> GrantTable::check(std::string_view command, std::string_view label,
                                                  PageOrigin origin) const {
  if (origin != PageOrigin::Embedded) return fail(not_allowed_text(command));
  auto it = entries_.find(command);
  if (it == entries_.end()) return fail(not_allowed_text(command));
  std::vector<GrantEntry> kept;
  std::copy_if(it->second.begin(), it->second.end(), std::back_inserter(kept),
               [&](const GrantEntry& entry) { return entry.window == label; });
  // A foreign origin, a command without entries and a window without a grant all give the same
  // text, so the answer does not tell them apart.
  if (kept.empty()) return fail(not_allowed_text(command));
  return kept;
}

Status check_open_url(const std::vector<GrantEntry>& grants, const Json& args) {
  const std::string command(kOpenUrlCommand);
  if (!args.is_object()) return fail("invalid args for command `" + command + "`: expected an object");
  auto url = args.find("url");
  if (url == args.end()) return fail("invalid args `url` for command `" + command + "`: missing field `url`");
  if (!url->is_string()) return fail("invalid args `url` for command `" + command + "`: expected a string");
  const std::string& address = url->get_ref<const std::string&>();
  auto with = args.find("with");
  // An explicit null counts the same as leaving the field out.
  if (with != args.end() && !with->is_null()) {
    return fail("Not allowed to open url " + support::excerpt(address) + " with another program");
  }
  for (const GrantEntry& grant : grants) {
    // An entry without a scope allows no address; it does not mean that all are allowed.
    if (!grant.scope) continue;
    const auto& allow = grant.scope->allow;
    // The whole text must match: an allowed address with a slash added at its end is refused.
    if (std::find(allow.begin(), allow.end(), address) != allow.end()) return {};
  }
  return fail("Not allowed to open url " + support::excerpt(address));
}

}  // namespace tovarindle::shell
