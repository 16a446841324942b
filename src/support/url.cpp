/*
 * Parses http and https addresses, absolute or relative to a base, into a normalised Url, and
 * keeps the text after any other scheme as an opaque path. Both parse overloads clean the input,
 * take off the scheme, fill a UrlParts and hand it to from_parts, which joins the path and has
 * serialise build href_. parse_authority_and_tail reads user info, host and port, then passes the
 * rest to parse_tail, which cuts off fragment and query before push_segments resolves the path.
 * parse_host chooses between IPv6, IPv4 and a plain name. A bad host or port fails the whole parse
 * with nullopt.
 */
#include "support/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "support/encoding.hpp"

namespace tovarindle::support {

namespace detail {

// The parts of an http(s) URL while it is being built.
struct UrlParts {
  std::string scheme;
  std::string username;
  std::string password;
  std::string host;
  std::optional<std::uint16_t> port;
  // Already percent-encoded and without slashes. A trailing slash is an empty last segment: "/a/"
  // is held as "a" and "".
  std::vector<std::string> segments;
  // A bare "?" gives an empty string, which serialise still writes as "?"; nullopt writes nothing.
  // The fragment works the same way.
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

}  // namespace detail

namespace {

bool is_special(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// Anything but https gets 80, so this must be asked about http and https alone.
std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// A backslash counts as a slash, as the URL standard has it for http and https.
bool is_slash(char c) { return c == '/' || c == '\\'; }

// The percent-encode sets of the URL standard.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_special_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}
bool in_path_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  // The range '[' to '^' covers "[", "\", "]" and "^".
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// None of the sets passed in here contains "%", so existing escapes go through unchanged: "%20"
// does not become "%2520".
template <class InSet>
std::string percent_encode(std::string_view s, InSet in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Without the cast a byte of 0x80 or more could be negative and index outside kHex. Byte 0xE9
    // gives digits 14 and 9, so "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}


bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
// Escaped dots count as dots, so "a/%2e%2e/b" resolves like "a/../b".
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// ---------------------------------------------------------------- hosts

// One IPv4 part: decimal, "0x" hexadecimal or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // An empty part is refused, which rejects "1..2".
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    // "010" is 8 and "08" is refused, since 8 is not an octal digit. A lone "0" fails the size
    // test and stays decimal.
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = hex_digit_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Clamping after each digit also keeps the next multiplication from wrapping: 0x100000000
    // times 16 is 2^36, which fits easily in 64 bits.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // stays above every limit
  }
  return value;
}

// There is at least one piece, even for an empty text, so callers may use back() without a check.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Decides whether a host has to be an IPv4 address, from its last label; one trailing dot is
// ignored. There is no way back to a plain name after true: "a.5" goes to parse_ipv4 and is
// refused there.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_digit_value(c) >= 0; });
  }
  return false;
}

// Accepts one to four parts and writes four decimal ones. The parts before the last are one byte
// each, and the last fills the bytes that remain.
std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// Reads the text between the brackets into eight 16-bit pieces, moves those after "::" to the end,
// and writes the shortest form with the brackets put back.
std::optional<std::string> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> pieces{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  if (i < s.size() && s[i] == ':') {
    // A single leading colon is refused; at the start it has to be "::".
    if (s.size() < 2 || s[1] != ':') return std::nullopt;
    i += 2;
    // compress is the index just after the gap. The gap itself takes one piece that stays zero, so
    // "::" stands for at least one zero piece.
    compress = ++piece;
  }
  while (i < s.size()) {
    // Eight pieces are filled and text remains. This check also keeps the writes to pieces in
    // range.
    if (piece == 8) return std::nullopt;
    if (s[i] == ':') {
      // A second "::" would leave the length of both gaps open.
      if (compress) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && i < s.size() && hex_digit_value(s[i]) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(hex_digit_value(s[i]));
      ++i;
      ++length;
    }
    if (i < s.size() && s[i] == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0 || piece > 6) return std::nullopt;
      // The digits were read as hexadecimal, so go back and read them again as decimal.
      i -= length;
      std::size_t seen = 0;
      while (i < s.size()) {
        std::optional<std::uint32_t> part;
        if (seen > 0) {
          if (s[i] != '.' || seen >= 4) return std::nullopt;
          ++i;
        }
        if (i >= s.size() || !is_digit(s[i])) return std::nullopt;
        while (i < s.size() && is_digit(s[i])) {
          const auto digit = static_cast<std::uint32_t>(s[i] - '0');
          // A part that is already 0 takes no further digit, so "0" is fine and "01" is refused.
          if (!part) part = digit;
          else if (*part == 0) return std::nullopt;
          else part = *part * 10 + digit;
          if (*part > 255) return std::nullopt;
          ++i;
        }
        // Two decimal parts share one piece: 1 and 2 give 1 * 256 + 2 = 0x0102. piece moves on
        // after the second and the fourth part.
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + *part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (i < s.size() && s[i] == ':') {
      ++i;
      // A colon after a group must be followed by something: "1:" is refused, while "1::" goes on
      // to the gap branch.
      if (i >= s.size()) return std::nullopt;
    } else if (i < s.size()) {
      return std::nullopt;
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after the gap to the end, last one first. For "1::2" compress is 2 and
    // piece is 3, so one swap puts the 2 from index 2 at index 7 and leaves zeros between.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // The first longest run of two or more zero pieces is written "::".
  std::optional<std::size_t> run_start;
  // Starting at 1 means a single zero piece is written as "0" and not shortened.
  std::size_t run_length = 1;
  for (std::size_t k = 0; k < 8;) {
    if (pieces[k] != 0) {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < 8 && pieces[end] == 0) ++end;
    // A strict comparison keeps the first of two equally long runs.
    if (end - k > run_length) {
      run_start = k;
      run_length = end - k;
    }
    k = end;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t k = 0; k < 8; ++k) {
    if (ignore0 && pieces[k] == 0) continue;
    ignore0 = false;
    if (run_start && *run_start == k) {
      // The piece before the run has already written its colon, so one more completes "::". At
      // index 0 there is none yet: "::1" begins with both, "1::2" adds one.
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char hex[4];
    auto written = std::to_chars(hex, hex + sizeof hex, pieces[k], 16);
    out.append(hex, written.ptr);
    if (k != 7) out += ':';
  }
  out += ']';
  return out;
}

// Applied after decoding, so "a%2Fb" is refused just like a literal slash. "%" is in the list
// because a malformed escape survives decoding as it stands.
bool is_forbidden_domain_byte(unsigned char c) {
  switch (c) {
    case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[':
    case '\\': case ']': case '^': case '|':
      return true;
    default:
      return c < 0x20 || c == 0x7F;
  }
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    // An opening bracket commits to IPv6, so a missing closing one is an error and not a plain
    // name.
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  auto decoded = percent_decode(input);
  std::string host;
  for (char ch : decoded) {
    const auto c = static_cast<unsigned char>(ch);
    // Non-ASCII names would need IDNA; none of our addresses uses one.
    if (c >= 0x80 || is_forbidden_domain_byte(c)) return std::nullopt;
    host += to_lower(ch);
  }
  // Every caller needs a host, so an empty one fails the parse.
  if (host.empty()) return std::nullopt;
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

// ---------------------------------------------------------------- parser

using Parts = detail::UrlParts;

// No segments and one empty segment both give "/", so a path is never empty.
std::string joined_path(const std::vector<std::string>& segments) {
  if (segments.empty()) return "/";
  std::string path;
  for (const auto& segment : segments) path += "/" + segment;
  return path;
}

std::string_view::size_type find_any(std::string_view s, std::string_view chars) { return s.find_first_of(chars); }

// Appends the segments of `path` (no leading slash) to `segments`, resolving
// dot segments.
void push_segments(std::vector<std::string>& segments, std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    // Both slash kinds separate segments, and joined_path later writes "/" for each, so "a\b"
    // becomes "/a/b".
    std::size_t end = find_any(path.substr(start), "/\\");
    const bool last = end == std::string_view::npos;
    std::string_view segment = path.substr(start, last ? std::string_view::npos : end);
    if (is_double_dot(segment)) {
      // ".." at the root has nothing to remove and is dropped.
      if (!segments.empty()) segments.pop_back();
      // A final dot segment names a directory, so an empty segment keeps the slash: "a/b/.." gives
      // "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, in_path_set));
    }
    if (last) return;
    // end counts from start, because the search ran on the remaining text.
    start += end + 1;
  }
}

// The path, query and fragment that follow the authority or make up a
// relative reference; `rest` begins with a slash, "?", "#" or is empty.
void parse_tail(Parts& parts, std::string_view rest, bool path_given) {
  // The fragment goes first, since a "?" after "#" belongs to it: "/p#a?b" has no query.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = percent_encode(rest.substr(hash + 1), in_fragment_set);
    rest = rest.substr(0, hash);
  }
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.query = percent_encode(rest.substr(question + 1), in_special_query_set);
    rest = rest.substr(0, question);
  }
  // The first character is the leading slash, which push_segments does not expect.
  if (path_given && !rest.empty()) push_segments(parts.segments, rest.substr(1));
}

// Parses "userinfo@host:port" and whatever follows it.
bool parse_authority_and_tail(Parts& parts, std::string_view rest) {
  std::size_t end = find_any(rest, "/\\?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    std::size_t colon = userinfo.find(':');
    parts.username = percent_encode(userinfo.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos) parts.password = percent_encode(userinfo.substr(colon + 1), in_userinfo_set);
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  std::size_t bracket = authority.rfind(']');
  std::size_t colon = authority.rfind(':');
  // A colon before the closing bracket is part of an IPv6 address. In "[::1]:8080" the bracket is
  // at 4 and the colon at 5, so a port follows; in "[::1]" the last colon is at 2.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  auto parsed_host = parse_host(host);
  if (!parsed_host) return false;
  parts.host = std::move(*parsed_host);
  // A colon with nothing after it, as in "a.test:", is accepted and means the default port.
  if (!port.empty()) {
    std::uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return false;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Testing after each digit stops long input before value can wrap.
      if (value > 65535) return false;
    }
    if (value != default_port(parts.scheme)) parts.port = static_cast<std::uint16_t>(value);
  }
  parts.segments.clear();
  if (tail.empty() || !is_slash(tail.front())) {
    parse_tail(parts, tail, false);
  } else {
    parse_tail(parts, tail, true);
  }
  return true;
}

// Removes what the standard strips before parsing: leading and trailing
// control characters and spaces, and every tab and line break.
std::string preprocess(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i)
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out += text[i];
  return out;
}

// The scheme (lower case) and the length up to and including its ":", if the
// text starts with one.
std::optional<std::pair<std::string, std::size_t>> leading_scheme(std::string_view s) {
  // A bare host with a port also looks like a scheme: "localhost:8080" gives "localhost". Such
  // text is then kept as an opaque address.
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  std::string scheme;
  for (std::size_t k = 0; k < i; ++k) scheme += to_lower(s[k]);
  return std::make_pair(std::move(scheme), i + 1);
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Incomplete or non-hexadecimal escapes are copied as they stand: "%4" and "%zz" stay
    // unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit_value(s[i + 1]);
      const int lo = hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Two steps here and one from the loop pass over the three characters of the escape.
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::optional<Url> Url::parse(std::string_view text) {
  // rest points into this string, so it has to live until the parts have copied what they need.
  const std::string input = preprocess(text);
  auto scheme = leading_scheme(input);
  if (!scheme) return std::nullopt;
  Url url;
  url.scheme_ = scheme->first;
  std::string_view rest = std::string_view(input).substr(scheme->second);
  if (!is_special(url.scheme_)) {
    // Other schemes are not split further: a "?" or "#" stays in path_, and nothing is encoded.
    url.path_ = std::string(rest);
    url.serialise();
    return url;
  }
  while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  Parts parts;
  parts.scheme = url.scheme_;
  if (!parse_authority_and_tail(parts, rest)) return std::nullopt;
  return from_parts(std::move(parts));
}

std::optional<Url> Url::parse(std::string_view text, const Url& base) {
  const std::string input = preprocess(text);
  std::string_view rest = input;
  if (auto scheme = leading_scheme(input)) {
    // "https:path" against an https base is relative; anything else with a
    // scheme is absolute.
    std::string_view after = rest.substr(scheme->second);
    // With an https base, "https:x" is relative, while "https:/x" and "http:x" go to the absolute
    // parser.
    if (!(base.hierarchical_ && scheme->first == base.scheme_ && (after.empty() || !is_slash(after.front()))))
      return parse(input);
    rest = after;
  }
  // An opaque base has no host or segments to resolve against.
  if (!base.hierarchical_) return std::nullopt;

  Parts parts;
  parts.scheme = base.scheme_;
  // Two slashes bring a new authority: "//b.test/x" keeps just the scheme of the base.
  if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    if (!parse_authority_and_tail(parts, rest)) return std::nullopt;
  } else {
    parts.username = base.username_;
    parts.password = base.password_;
    parts.host = base.host_;
    parts.port = base.port_;
    std::vector<std::string> base_segments;
    if (base.path_.size() > 1) {
      // Base segments are already encoded and resolved, so they are split at "/" and not pushed
      // through push_segments again.
      for (auto segment : split(std::string_view(base.path_).substr(1), '/')) base_segments.emplace_back(segment);
    }
    // An empty reference keeps path and query of the base but drops its fragment.
    if (rest.empty()) {
      parts.segments = base_segments;
      parts.query = base.query_;
    } else if (rest.front() == '?') {
      parts.segments = base_segments;
      parse_tail(parts, rest, false);
    } else if (rest.front() == '#') {
      parts.segments = base_segments;
      parts.query = base.query_;
      parse_tail(parts, rest, false);
    } else if (is_slash(rest.front())) {
      parse_tail(parts, rest, true);
    } else {
      // The last base segment is replaced: "c" against "/a/b" gives "/a/c", and against "/a/b/" it
      // gives "/a/b/c".
      if (!base_segments.empty()) base_segments.pop_back();
      parts.segments = std::move(base_segments);
      std::size_t end = find_any(rest, "?#");
      push_segments(parts.segments, rest.substr(0, end));
      // The path is already pushed, so parse_tail gets just the query and fragment.
      parse_tail(parts, end == std::string_view::npos ? std::string_view() : rest.substr(end), false);
    }
  }
  return from_parts(std::move(parts));
}

// Expects encoded parts with a valid host, as parse_authority_and_tail or a hierarchical base
// supplies them, and cannot report a failure.
Url Url::from_parts(detail::UrlParts&& parts) {
  Url url;
  url.hierarchical_ = true;
  url.scheme_ = std::move(parts.scheme);
  url.username_ = std::move(parts.username);
  url.password_ = std::move(parts.password);
  url.host_ = std::move(parts.host);
  url.port_ = parts.port;
  url.path_ = joined_path(parts.segments);
  url.query_ = std::move(parts.query);
  url.fragment_ = std::move(parts.fragment);
  url.serialise();
  return url;
}

// User info, path, query and fragment are left out. A default port does not appear, because
// parsing never stored it.
std::string Url::origin() const {
  if (!hierarchical_) return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

// Query and fragment stay as they were. A "?" or "#" in the new path is encoded, so it cannot
// start a query or fragment. An opaque address comes back unchanged.
Url Url::with_path(std::string_view path) const {
  Url copy = *this;
  if (!hierarchical_) return copy;
  std::vector<std::string> segments;
  // The leading slash is optional: "a/b" and "/a/b" give the same path.
  push_segments(segments, path.empty() || !is_slash(path.front()) ? path : path.substr(1));
  copy.path_ = joined_path(segments);
  copy.serialise();
  return copy;
}

// href_ is built from the other fields, so code that changes one of them must call this
// afterwards.
void Url::serialise() {
  href_ = scheme_ + ":";
  if (!hierarchical_) {
    href_ += path_;
    return;
  }
  href_ += "//";
  // A password without a user name still needs the "@" and is written ":password@"; an empty
  // password gets no colon.
  if (!username_.empty() || !password_.empty()) {
    href_ += username_;
    if (!password_.empty()) href_ += ":" + password_;
    href_ += "@";
  }
  href_ += host_;
  if (port_) href_ += ":" + std::to_string(*port_);
  href_ += path_;
  if (query_) href_ += "?" + *query_;
  if (fragment_) href_ += "#" + *fragment_;
}

}  // namespace tovarindle::support
