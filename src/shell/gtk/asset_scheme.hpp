#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/api/context.hpp"
#include "shell/api/types.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace tovarindle::shell::gtk {

// The origin our pages are served from, e.g. "app://localhost".
struct PageOriginSpec {
  std::string scheme;
  std::string host;
  std::string origin() const { return scheme + "://" + host; }
  // The address of a page, e.g. "index.html" -> "app://localhost/index.html".
  std::string page_url(std::string_view page) const;
};

Result<PageOriginSpec> parse_page_origin(std::string_view origin);

// The asset path ("/index.html") that a request URI names on our origin, without query or
// fragment; nothing when the URI is on another scheme or host.
std::optional<std::string> asset_path_of(std::string_view uri, const PageOriginSpec& origin);

// Does the URI lie on our origin (so the page it names came from the embedded assets)?
inline bool is_own_uri(std::string_view uri, const PageOriginSpec& origin) {
  return asset_path_of(uri, origin).has_value();
}

// Serves the embedded assets on the origin's scheme of the web context. The resolver must
// outlive the context.
void register_asset_scheme(WebKitWebContext* context, const PageOriginSpec& origin,
                           std::shared_ptr<const AssetResolver> assets);

}  // namespace tovarindle::shell::gtk
