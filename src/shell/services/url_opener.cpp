/*
 * Vets an address, then returns whatever status the launcher gives for it.
 */
#include "shell/services/url_opener.hpp"

#include <algorithm>

#include "support/result.hpp"

namespace tovarindle::shell::services {

Status AllowListUrlOpener::open_url(std::string_view url) {
  const std::string address(url);
  const bool allowed = std::find(allow_.begin(), allow_.end(), address) != allow_.end();
  if (!allowed || address.rfind("https://", 0) != 0) return fail("Not allowed to open url " + support::excerpt(address));
  if (!launch_) return fail("no browser is available to open " + support::excerpt(address));
  return launch_(address);
}

}  // namespace tovarindle::shell::services
