#pragma once

// Absolute URLs as web browsers parse and serialise them, for the HTTPS
// addresses we check, join and compare. "http" and "https" URLs are parsed in
// full (host lower-cased, IPv4 and IPv6 literals normalised, the default port
// dropped, dot segments resolved, the characters a path, query or fragment
// cannot hold percent-encoded); any other scheme is kept as written behind
// its lower-cased scheme and has no host. Host names must be ASCII.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovarindle::support {

namespace detail {
struct UrlParts;
}  // namespace detail

// Decodes every "%XX" (either case); any other byte, a lone "%" included,
// stays as it is.
std::string percent_decode(std::string_view text);

class Url {
 public:
  // An absolute URL, or none.
  static std::optional<Url> parse(std::string_view text);
  // `text` resolved against `base` (a relative reference or an absolute URL).
  static std::optional<Url> parse(std::string_view text, const Url& base);

  // The serialisation, e.g. "https://example.com:8443/a/%7Bb%7D?q#f".
  const std::string& href() const { return href_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::string& host() const { return host_; }
  // None when absent or the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  const std::string& path() const { return path_; }
  // Present but empty for a bare "?" or "#".
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // "scheme://host[:port]" for http and https, "null" otherwise.
  std::string origin() const;
  // The same URL with another path (parsed as an absolute path).
  Url with_path(std::string_view path) const;
  // parse(relative, *this).
  std::optional<Url> join(std::string_view relative) const { return parse(relative, *this); }

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  static Url from_parts(detail::UrlParts&& parts);
  void serialise();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;  // http(s): begins with "/"; other schemes: everything after the scheme's ":"
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  bool hierarchical_ = false;
  std::string href_;
};

}  // namespace tovarindle::support
