/*
 * Serves the application's pages to the web view from a resolver, under a URI scheme of their own.
 * After register_asset_scheme, WebKit calls serve for each request on that scheme; the URI is
 * reduced to an asset path, the resolver looks it up, and the request ends with the file, a 404 or
 * an error. parse_page_origin checks the origin text once, and both page_url and asset_path_of
 * build on the result, so an address made by one is recognised by the other.
 */
#include "shell/gtk/asset_scheme.hpp"

#include <webkit2/webkit2.h>

#include <cctype>

#include "support/guard.hpp"

namespace tovarindle::shell::gtk {
namespace {

// Lives on the heap for as long as WebKit keeps the registration. A null resolver is allowed: each
// path on the origin then gets the 404.
struct SchemeState {
  PageOriginSpec origin;
  std::shared_ptr<const AssetResolver> assets;
};

void finish_not_found(WebKitURISchemeRequest* request) {
  // Static because the stream reads these bytes in place, without a copy, and may do so after the
  // function has returned. The sizes leave out the closing NUL, so 9 bytes are sent.
  static const char kBody[] = "not found";
  GInputStream* stream = g_memory_input_stream_new_from_data(kBody, sizeof kBody - 1, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof kBody - 1);
  webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto* state = static_cast<const SchemeState*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = asset_path_of(uri ? uri : "", state->origin);
  if (!path) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto asset = state->assets ? state->assets->resolve(*path) : std::nullopt;
  if (!asset) {
    finish_not_found(request);
    return;
  }
  // The stream may be read after this function returns, so the body moves into a heap string that
  // the GBytes owns. The stream holds its own reference to the bytes; the string is deleted with
  // the last one.
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The content type first: setting the headers afterwards keeps it.
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // An empty policy means no header at all, rather than a header with an empty value.
  if (!asset->content_security_policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Every way out of serve_asset finishes the request, except a throw before it could.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  // WebKit calls this from C code, which an exception must not unwind through. A throw therefore
  // becomes a failed request, and the page isn't left waiting.
  if (support::guarded("serving a page's file", [&] { serve_asset(request, data); })) return;
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the file could not be served");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

std::string PageOriginSpec::page_url(std::string_view page) const {
  std::string url = origin();
  if (page.empty() || page.front() != '/') url += '/';
  url += page;
  return url;
}

Result<PageOriginSpec> parse_page_origin(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("invalid page origin: " + std::string(origin));
  PageOriginSpec spec{std::string(origin.substr(0, sep)), std::string(origin.substr(sep + 3))};
  for (char c : spec.scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return fail("invalid page origin: " + std::string(origin));
  if (spec.host.empty() || spec.host.find_first_of("/?#@:") != std::string::npos)
    return fail("invalid page origin: " + std::string(origin));
  if (spec.scheme == "http" || spec.scheme == "https" || spec.scheme == "file" || spec.scheme == "data")
    return fail("the page origin must use a scheme of its own: " + std::string(origin));
  return spec;
}

std::optional<std::string> asset_path_of(std::string_view uri, const PageOriginSpec& origin) {
  const std::string prefix = origin.origin();
  // The match is exact, including upper and lower case.
  if (uri.size() < prefix.size() || uri.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = uri.substr(prefix.size());
  // "app://localhost" alone, or followed by a path, query or fragment; never "app://localhost.evil".
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return std::string("/");
  return std::string(rest);
}

void register_asset_scheme(WebKitWebContext* context, const PageOriginSpec& origin,
                           std::shared_ptr<const AssetResolver> assets) {
  // WebKit gets a plain pointer, so the state is released by the deleter passed along with it,
  // which also drops this reference to the resolver.
  auto* state = new SchemeState{origin, std::move(assets)};
  webkit_web_context_register_uri_scheme(context, origin.scheme.c_str(), &serve, state,
                                         [](gpointer p) { delete static_cast<SchemeState*>(p); });
}

}  // namespace tovarindle::shell::gtk
