/*
 * Reads JSON text in place, moving one offset, pos_, forward over a borrowed view while open_
 * keeps one entry per container entered and not yet closed. The public readers call peek to skip
 * white space and find the kind of value, then a scan function consumes the token; next_key and
 * next_element handle the commas, colons and closing brackets between values. Skipping a value and
 * reading a byte list each try a tight loop on a local offset first, and fall back to the
 * token-wise functions, which word the error and give its position. Both routes must therefore
 * accept the same grammar.
 */
#include "support/json_stream.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <system_error>

#include "support/encoding.hpp"

namespace tovarindle::support::json {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// How many of the four bytes at `p` are ASCII digits before the first that is
// not (4 when all are), found without a branch per byte: digit counts in a
// list of bytes vary at random, which a branch per digit would mispredict.
std::size_t leading_digits(const char* p) {
  std::uint32_t w;
  // Four bytes must be readable at `p`; the callers make sure of it by testing p + 5 <= n before
  // they pass the byte after a comma. memcpy allows the load from an unaligned address.
  std::memcpy(&w, p, 4);
  // The count below relies on the first byte of text being the lowest byte of `w`, so a big-endian
  // load is swapped.
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  // Per byte: a high nibble other than 3, or a low nibble above 9.
  const std::uint32_t other = ((w & 0xF0F0F0F0u) ^ 0x30303030u) | (((w & 0x0F0F0F0Fu) + 0x06060606u) & 0xF0F0F0F0u);
  // The lowest set bit lies in the first byte that is not a digit. For "12,0" the comma (0x2C) is
  // byte 2 and sets bit 20, and 20 / 8 gives 2 digits. Adding 6 to a low nibble gives at most 21,
  // so nothing carries into the next byte.
  return other == 0 ? 4 : static_cast<std::size_t>(std::countr_zero(other)) / 8;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a number token (already checked against the grammar) lies beyond the range of a
// double. The tree parser refuses such a number, and nlohmann throws on one, so what this
// reader accepts must never hold it. Only an exponent or more than 308 integer digits can
// get there; other numbers are never converted.
bool beyond_double(std::string_view t) {
  const std::size_t exponent = t.find_first_of("eE");
  const std::size_t sign = t.front() == '-' ? 1 : 0;
  // The end of the integer digits: the point, the exponent or the end of the token, whichever
  // comes first. A find that fails gives npos, which is the largest value and so drops out of the
  // min.
  const std::size_t point = std::min(t.find('.'), std::min(exponent, t.size()));
  // With no exponent and at most 308 integer digits the value stays below 1e308, within a double's
  // range, so the conversion can be left out.
  if (exponent == std::string_view::npos && point - sign <= 308) return false;
  double value = 0;
  if (std::from_chars(t.data(), t.data() + t.size(), value).ec != std::errc::result_out_of_range) return false;
  // Out of range is too large or too small; a number too small reads as zero. The value's
  // decimal order tells which: its integer digits less its leading zeros, plus the exponent.
  std::int64_t order = 0;
  if (exponent != std::string_view::npos) {
    const std::string_view e = t.substr(exponent + 1);
    const bool negative = e.front() == '-';
    for (char c : e.substr(e.front() == '-' || e.front() == '+' ? 1 : 0)) {
      // The cap keeps an exponent with very many digits from overflowing `order`, while leaving it
      // large enough to decide the sign of the sum below.
      order = std::min<std::int64_t>(order * 10 + (c - '0'), std::int64_t{1} << 40);
    }
    if (negative) order = -order;
  }
  // Zeros are counted across the point, since those after it lower the order too.
  const std::string_view mantissa = t.substr(sign, std::min(exponent, t.size()) - sign);
  std::int64_t digits_before_point = static_cast<std::int64_t>(point - sign);
  std::int64_t leading_zeros = 0;
  for (char c : mantissa) {
    if (c == '.') continue;
    if (c != '0') break;
    ++leading_zeros;
  }
  // 1e-400 gives -400 + 1 - 0 = -399, too small and so accepted; 0.001e400 gives 400 + 1 - 3 =
  // 398, too large and so refused.
  return order + digits_before_point - leading_zeros > 0;
}

// Picks the shortest UTF-8 form for the code point: U+20AC takes the three-byte branch and becomes
// E2 82 AC. The caller has already refused lone surrogates and joined pairs, so `cp` is at most
// 0x10FFFF and is not a surrogate.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// The text is not copied: it must outlive the cursor and the views that skip_value returns.
Cursor::Cursor(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

void Cursor::skip_space() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

Position Cursor::position_at(std::size_t offset) const {
  // The position of the byte at `offset` (of the last byte at the end).
  const std::size_t count = std::min(offset + 1, text_.size());
  // Empty text has no byte to point at, hence column 0.
  if (count == 0) return Position{1, 0};
  const std::string_view before = text_.substr(0, count - 1);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t column = last_newline == std::string_view::npos ? count : count - 1 - last_newline;
  return Position{line, column};
}

tl::unexpected<ReadError> Cursor::fail_at(std::size_t offset, std::string message) const {
  return read_fail(std::move(message), position_at(offset));
}

tl::unexpected<ReadError> Cursor::fail(std::string message) const { return fail_at(pos_, std::move(message)); }

// Decides by the first byte alone, so a Kind is a promise about how the value starts, not that it
// is well formed: "-x" is a Number here and fails in scan_number. On success pos_ rests on that
// first byte, which the scan functions rely on when they index text_ without a bounds check.
ReadResult<Cursor::Kind> Cursor::peek() {
  if (pos_ == 0 && text_.starts_with("\xEF\xBB\xBF")) return fail("a byte-order mark is not allowed");
  skip_space();
  if (pos_ >= text_.size()) return fail("EOF while parsing a value");
  switch (text_[pos_]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Boolean;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return Kind::Number;
      return fail("expected value");
  }
}

// On a mismatch pos_ stays at the start of the word, so the error points there. What follows the
// word is not looked at: in "nullx" the "x" is left for the next call to refuse.
ReadResult<void> Cursor::expect_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return fail("expected value");
  pos_ += word.size();
  return {};
}

ReadResult<void> Cursor::read_null() {
  auto kind = peek();
  if (!kind) return tl::unexpected(kind.error());
  return expect_literal("null");
}

ReadResult<bool> Cursor::read_bool() {
  auto kind = peek();
  if (!kind) return tl::unexpected(kind.error());
  const bool value = text_[pos_] == 't';
  if (auto r = expect_literal(value ? "true" : "false"); !r) return tl::unexpected(r.error());
  return value;
}

// Each turn of the loop copies a run of plain ASCII and then handles the one thing that stopped
// it: the closing quote, a fault, a multi-byte character or an escape. On failure `out` may
// already hold the part decoded so far. Text that ends too early is reported at the opening quote,
// other faults near the offending byte.
ReadResult<void> Cursor::scan_string(std::string* out) {
  const std::size_t open = pos_++;
  for (;;) {
    // Plain ASCII runs go over in one piece.
    const std::size_t run = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++pos_;
    }
    if (out != nullptr) out->append(text_.data() + run, pos_ - run);
    if (pos_ >= text_.size()) return fail_at(open, "EOF while parsing a string");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      // A length of 0 stands for a malformed sequence; otherwise the bytes are copied unchanged.
      const std::size_t n = utf8_sequence_length(text_, pos_);
      if (n == 0) return fail("invalid UTF-8 in string");
      if (out != nullptr) out->append(text_.data() + pos_, n);
      pos_ += n;
      continue;
    }
    // A backslash.
    if (pos_ + 1 >= text_.size()) return fail_at(open, "EOF while parsing a string");
    const char e = text_[pos_ + 1];
    pos_ += 2;
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return fail_at(pos_ - 1, "invalid escape");
    }
    if (simple != 0) {
      if (out != nullptr) out->push_back(simple);
      continue;
    }
    // Moves pos_ only when all four digits are good, so that an "invalid escape" error points at
    // the first of them.
    auto hex4 = [&]() -> int {
      if (pos_ + 4 > text_.size()) return -1;
      int v = 0;
      for (int i = 0; i < 4; ++i) {
        const int h = hex_digit_value(text_[pos_ + static_cast<std::size_t>(i)]);
        if (h < 0) return -1;
        v = v * 16 + h;
      }
      pos_ += 4;
      return v;
    };
    const int unit = hex4();
    if (unit < 0) return fail("invalid escape");
    std::uint32_t cp = static_cast<std::uint32_t>(unit);
    // A trailing half can only be consumed as the second part of a pair below, so one met here has
    // no partner.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
      pos_ += 2;
      const int low = hex4();
      if (low < 0) return fail("invalid escape");
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
    }
    if (out != nullptr) append_utf8(*out, cp);
  }
}

ReadResult<std::string> Cursor::read_string() {
  auto kind = peek();
  if (!kind) return tl::unexpected(kind.error());
  if (*kind != Kind::String) return invalid_type("a string");
  std::string out;
  if (auto r = scan_string(&out); !r) return tl::unexpected(r.error());
  return out;
}

// Needs pos_ on the first byte of the value, as peek leaves it. The view returned is the token as
// written, so that callers can convert it or quote it in an error.
ReadResult<std::string_view> Cursor::scan_number(bool& integral) {
  const std::size_t start = pos_;
  auto digits = [&] {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return pos_ - from;
  };
  if (text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail("invalid number");
  if (text_[pos_] == '0') {
    // A zero ends the integer part. In "01" the token is "0", and the "1" is left to fail as an
    // unexpected byte in whatever call comes next.
    ++pos_;
  } else {
    digits();
  }
  integral = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (digits() == 0) return fail("invalid number");
    integral = false;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (digits() == 0) return fail("invalid number");
    integral = false;
  }
  const std::string_view token = text_.substr(start, pos_ - start);
  if (beyond_double(token)) return fail_at(start, "number overflow parsing '" + excerpt(token) + "'");
  return token;
}

ReadResult<std::uint64_t> Cursor::read_unsigned(std::uint64_t max, std::string_view expected) {
  auto kind = peek();
  if (!kind) return tl::unexpected(kind.error());
  if (*kind != Kind::Number) return invalid_type(expected);
  const std::size_t start = pos_;
  bool integral = false;
  auto token = scan_number(integral);
  if (!token) return tl::unexpected(token.error());
  const std::string_view t = *token;
  auto out_of_range = [&] {
    return fail_at(start, "invalid value: integer `" + excerpt(t) + "`, expected " + std::string(expected));
  };
  if (!integral) {
    return fail_at(start, "invalid type: floating point `" + excerpt(t) + "`, expected " + std::string(expected));
  }
  // Any minus sign is refused, "-0" included. The loop below can then take every character of the
  // token as a digit.
  if (t.front() == '-') return out_of_range();
  std::uint64_t value = 0;
  for (char c : t) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `value` cannot wrap. With 1844674407370955161 read so far, a
    // next digit of 5 gives exactly UINT64_MAX and passes, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - d) / 10) return out_of_range();
    value = value * 10 + d;
  }
  if (value > max) return out_of_range();
  return value;
}

// Called with pos_ on the opening bracket, which is consumed only if the depth limit allows one
// more container. The new entry starts with `first` set, so no comma is expected before its first
// member.
ReadResult<void> Cursor::push(bool object) {
  if (open_.size() >= max_depth_) return fail("recursion limit exceeded");
  open_.push_back(Open{object, true});
  ++pos_;
  return {};
}

ReadResult<void> Cursor::enter_object() {
  auto kind = peek();
  if (!kind) return tl::unexpected(kind.error());
  if (*kind != Kind::Object) return invalid_type("a map");
  return push(true);
}

ReadResult<void> Cursor::enter_array() {
  auto kind = peek();
  if (!kind) return tl::unexpected(kind.error());
  if (*kind != Kind::Array) return invalid_type("a sequence");
  return push(false);
}

// Works on the innermost container, so one entered as a member's value must be read to its closing
// bracket before the outer object can go on. An inner empty optional means the object has ended
// and its entry is gone from open_, while an error means the text is faulty.
ReadResult<std::optional<std::string>> Cursor::next_key() {
  if (open_.empty() || !open_.back().object) return fail("no object is open");
  skip_space();
  if (pos_ >= text_.size()) return fail("EOF while parsing an object");
  Open& top = open_.back();
  // The closing brace is looked for before the comma and not after it, so `{"a":1,}` fails below
  // with "key must be a string".
  if (text_[pos_] == '}') {
    ++pos_;
    open_.pop_back();
    return std::optional<std::string>();
  }
  if (!top.first) {
    if (text_[pos_] != ',') return fail("expected `,` or `}`");
    ++pos_;
    skip_space();
  }
  top.first = false;
  if (pos_ >= text_.size()) return fail("EOF while parsing an object");
  if (text_[pos_] != '"') return fail("key must be a string");
  std::string key;
  if (auto r = scan_string(&key); !r) return tl::unexpected(r.error());
  skip_space();
  if (pos_ >= text_.size() || text_[pos_] != ':') return fail("expected `:`");
  ++pos_;
  return std::optional<std::string>(std::move(key));
}

// Consumes the comma but not the element, which the caller must read before calling again. After a
// comma at the end of the text it still returns true, and the value reader then reports the end.
ReadResult<bool> Cursor::next_element() {
  if (open_.empty() || open_.back().object) return fail("no array is open");
  skip_space();
  if (pos_ >= text_.size()) return fail("EOF while parsing a list");
  Open& top = open_.back();
  if (text_[pos_] == ']') {
    ++pos_;
    open_.pop_back();
    return false;
  }
  if (!top.first) {
    if (text_[pos_] != ',') return fail("expected `,` or `]`");
    ++pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') return fail("trailing comma");
  }
  top.first = false;
  return true;
}

// Takes the offset of the opening quote and returns the one just past the closing quote, or npos
// on any fault. It checks what scan_string checks without decoding or touching pos_; a change to
// the escapes or surrogate rules in one must be made in the other, or skipping would accept
// strings that reading refuses.
std::size_t Cursor::fast_string(std::size_t p) const {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  ++p;  // the opening quote
  auto hex4 = [&](std::size_t at) -> int {
    if (at + 4 > n) return -1;
    int v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const int h = hex_digit_value(s[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  while (p < n) {
    const auto c = static_cast<unsigned char>(s[p]);
    if (c == '"') return p + 1;
    if (c >= 0x20 && c < 0x80 && c != '\\') {
      ++p;
    } else if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(text_, p);
      if (len == 0) return std::string_view::npos;
      p += len;
    } else if (c == '\\' && p + 1 < n) {
      const char e = s[p + 1];
      if (e == 'u') {
        const int unit = hex4(p + 2);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return std::string_view::npos;
        p += 6;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (p + 1 >= n || s[p] != '\\' || s[p + 1] != 'u') return std::string_view::npos;
          const int low = hex4(p + 2);
          // The -1 that hex4 returns for bad digits is below 0xDC00 too, so it is refused by the
          // same test.
          if (low < 0xDC00 || low > 0xDFFF) return std::string_view::npos;
          p += 6;
        }
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        p += 2;
      } else {
        return std::string_view::npos;
      }
    } else {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// A small state machine over a local offset: Value reads a value or opens a container, Key reads a
// key and its colon, and After handles what may follow a value. Neither pos_ nor open_ is changed,
// so the caller can start again from the same place when this returns npos.
std::size_t Cursor::fast_skip(std::size_t p) const {
  constexpr std::size_t kNone = std::string_view::npos;
  const char* s = text_.data();
  const std::size_t n = text_.size();
  // Containers already open count against the depth limit. The min keeps the subtraction from
  // wrapping below zero.
  const std::size_t room = max_depth_ - std::min(max_depth_, open_.size());
  std::vector<char> open;  // the closing bracket of each container begun here
  auto space = [&] {
    while (p < n && is_space(s[p])) ++p;
  };
  auto digits = [&] {
    const std::size_t from = p;
    while (p < n && is_digit(s[p])) ++p;
    return p > from;
  };
  auto number = [&] {
    const std::size_t start = p;
    if (s[p] == '-') ++p;
    if (p >= n || !is_digit(s[p])) return false;
    if (s[p] == '0') {
      ++p;
    } else {
      digits();
    }
    if (p < n && s[p] == '.') {
      ++p;
      if (!digits()) return false;
    }
    if (p < n && (s[p] == 'e' || s[p] == 'E')) {
      ++p;
      if (p < n && (s[p] == '+' || s[p] == '-')) ++p;
      if (!digits()) return false;
    }
    return !beyond_double(text_.substr(start, p - start));
  };
  enum class Next { Value, Key, After };
  Next next = Next::Value;
  for (;;) {
    switch (next) {
      case Next::Value:
        space();
        if (p >= n) return kNone;
        switch (s[p]) {
          case '{':
          case '[':
            if (open.size() >= room) return kNone;
            open.push_back(s[p] == '{' ? '}' : ']');
            ++p;
            space();
            // An empty container is closed here, because Key and Value both demand something to
            // read; that is also how a comma before a closing bracket gets refused.
            if (p < n && s[p] == open.back()) {
              ++p;
              open.pop_back();
              next = Next::After;
            } else {
              next = open.back() == '}' ? Next::Key : Next::Value;
            }
            continue;
          case '"':
            p = fast_string(p);
            if (p == kNone) return kNone;
            break;
          case 't':
            if (text_.compare(p, 4, "true") != 0) return kNone;
            p += 4;
            break;
          case 'f':
            if (text_.compare(p, 5, "false") != 0) return kNone;
            p += 5;
            break;
          case 'n':
            if (text_.compare(p, 4, "null") != 0) return kNone;
            p += 4;
            break;
          default:
            if (!number()) return kNone;
            // A list of numbers, as a byte list is: element after element
            // without going round the states.
            if (open.empty() || open.back() != ']') break;
            // p + 5 <= n leaves room for the comma and the four bytes that leading_digits loads.
            // In "[7,12,0,255]" the 7 is read by number(), then ",12" and ",0" are passed here; at
            // ",255" the room still suffices, as the bracket is the fifth byte.
            while (p + 5 <= n && s[p] == ',') {
              const std::size_t digits_after = leading_digits(s + p + 1);
              // Anything else (four digits or more, a sign, a leading zero,
              // a fraction or an exponent): the states read this element.
              if (digits_after == 0 || digits_after == 4 || (digits_after > 1 && s[p + 1] == '0')) break;
              const char after = s[p + 1 + digits_after];
              if (after == '.' || after == 'e' || after == 'E') break;
              p += 1 + digits_after;
            }
            break;
        }
        next = Next::After;
        continue;
      case Next::Key:
        space();
        if (p >= n || s[p] != '"') return kNone;
        p = fast_string(p);
        if (p == kNone) return kNone;
        space();
        if (p >= n || s[p] != ':') return kNone;
        ++p;
        next = Next::Value;
        continue;
      case Next::After:
        // The outermost value is complete. White space or stray bytes after it are left for the
        // caller's next call to judge.
        if (open.empty()) return p;
        space();
        if (p >= n) return kNone;
        if (s[p] == ',') {
          ++p;
          next = open.back() == '}' ? Next::Key : Next::Value;
        } else if (s[p] == open.back()) {
          ++p;
          open.pop_back();
        } else {
          return kNone;
        }
        continue;
    }
  }
}

ReadResult<std::string_view> Cursor::skip_value() {
  // A byte-order mark at the start goes straight to slow_skip, whose peek gives it its own
  // message.
  if (pos_ != 0 || !text_.starts_with("\xEF\xBB\xBF")) {
    skip_space();
    const std::size_t start = pos_;
    // Only a full success moves pos_. Otherwise slow_skip reads the value again from `start` and
    // finds the error and its position.
    if (const std::size_t end = fast_skip(start); end != std::string_view::npos) {
      pos_ = end;
      return text_.substr(start, end - start);
    }
  }
  return slow_skip();
}

// Elements are appended and `out` is not cleared, so `keep` limits its total size, including what
// it held before. Elements beyond that are still parsed and range-checked, but dropped.
ReadResult<void> Cursor::read_byte_list(std::vector<std::uint8_t>& out, std::size_t keep, std::string_view expected) {
  if (auto r = enter_array(); !r) return r;
  // Plain elements ("12,0,255") go through one tight loop; at anything else
  // the token-wise reading below takes over from that element.
  const char* s = text_.data();
  const std::size_t n = text_.size();
  std::size_t p = pos_;
  bool first = true;
  auto is_number_end = [&](std::size_t at) {
    return at >= n || !(is_digit(s[at]) || s[at] == '.' || s[at] == 'e' || s[at] == 'E');
  };
  for (;;) {
    // Remembered so that a hard element can be handed over whole, from before its comma, as
    // next_element expects to consume that comma itself.
    const std::size_t element = p;
    // The common shape first: a comma, then one to three digits.
    if (!first && p + 5 <= n && s[p] == ',') {
      const char* d = s + p + 1;
      const std::size_t count = leading_digits(d);
      // The mask keeps the index inside the four loaded bytes when `count` is 4; that case is then
      // rejected by `plain`, whatever byte was picked.
      const char after = d[count & 3];
      // For a count of 0, count - 1 wraps to a huge value, so one comparison admits exactly 1 to
      // 3. The single & evaluates all tests without a branch for each.
      const bool plain = (count - 1 < 3) & !((d[0] == '0') & (count > 1)) & (after != '.') & (after != 'e') &
                         (after != 'E');
      if (plain) {
        // Place values by digit count, so that no branch depends on it.
        static constexpr unsigned kPlace[4][3] = {{0, 0, 0}, {1, 0, 0}, {10, 1, 0}, {100, 10, 1}};
        // For "42," the row for two digits is {10, 1, 0}, giving 4 * 10 + 2 * 1 = 42. The comma's
        // meaningless difference is multiplied by 0, and unsigned arithmetic makes its wrap
        // harmless.
        const unsigned value = static_cast<unsigned>(d[0] - '0') * kPlace[count][0] +
                               static_cast<unsigned>(d[1] - '0') * kPlace[count][1] +
                               static_cast<unsigned>(d[2] - '0') * kPlace[count][2];
        if (value <= 255) {
          if (out.size() < keep) out.push_back(static_cast<std::uint8_t>(value));
          p += 1 + count;
          continue;
        }
      }
    }
    while (p < n && is_space(s[p])) ++p;
    if (p < n && s[p] == ']') {
      pos_ = p + 1;
      open_.pop_back();
      return {};
    }
    if (!first) {
      if (p >= n || s[p] != ',') break;
      ++p;
      while (p < n && is_space(s[p])) ++p;
    }
    if (p >= n || !is_digit(s[p])) {
      p = element;
      break;
    }
    unsigned value = static_cast<unsigned>(s[p++] - '0');
    // Stops after a leading zero and after three digits, so "012" and "1234" both leave a digit
    // unread, and is_number_end then sends them to the token-wise loop.
    for (int more = 0; value != 0 && more < 2 && p < n && is_digit(s[p]); ++more) value = value * 10 + (s[p++] - '0');
    if (value > 255 || !is_number_end(p)) {
      p = element;
      break;
    }
    if (out.size() < keep) out.push_back(static_cast<std::uint8_t>(value));
    first = false;
  }
  // Hands the local state back before next_element runs: pos_ lies at the element or separator
  // that stopped the loop, and `first` tells whether a comma is due there.
  pos_ = p;
  open_.back().first = first;
  for (;;) {
    auto more = next_element();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return {};
    auto byte = read_unsigned(255, expected);
    if (!byte) return tl::unexpected(byte.error());
    if (out.size() < keep) out.push_back(static_cast<std::uint8_t>(*byte));
  }
}

// Walks nested values without recursion, using open_ as the stack. Only containers above `base`
// are closed here, so those the caller has open stay as they were. On failure the entries pushed
// so far remain in open_; invalid_type trims them before it retries.
ReadResult<std::string_view> Cursor::slow_skip() {
  const std::size_t base = open_.size();
  auto first = peek();
  if (!first) return tl::unexpected(first.error());
  const std::size_t start = pos_;
  for (;;) {
    auto kind = peek();
    if (!kind) return tl::unexpected(kind.error());
    switch (*kind) {
      case Kind::Null:
      case Kind::Boolean:
        if (auto r = expect_literal(text_[pos_] == 'n' ? "null" : text_[pos_] == 't' ? "true" : "false"); !r)
          return tl::unexpected(r.error());
        break;
      case Kind::Number: {
        bool integral = false;
        if (auto r = scan_number(integral); !r) return tl::unexpected(r.error());
        break;
      }
      case Kind::String:
        if (auto r = scan_string(nullptr); !r) return tl::unexpected(r.error());
        break;
      case Kind::Array:
      case Kind::Object:
        if (auto r = push(*kind == Kind::Object); !r) return tl::unexpected(r.error());
        break;
    }
    // Move on to the next value to read, closing the containers that end here.
    bool value_follows = false;
    // One value may end several containers, so this repeats until a value is due or the depth is
    // back at `base`. In "[[],1]" the inner list closes, the outer one passes its comma, and the 1
    // is read next.
    while (open_.size() > base && !value_follows) {
      if (open_.back().object) {
        skip_space();
        const bool closes = pos_ < text_.size() && text_[pos_] == '}';
        if (closes) {
          ++pos_;
          open_.pop_back();
          continue;
        }
        if (!open_.back().first) {
          if (pos_ >= text_.size() || text_[pos_] != ',') return fail("expected `,` or `}`");
          ++pos_;
          skip_space();
        }
        open_.back().first = false;
        if (pos_ >= text_.size() || text_[pos_] != '"') return fail("key must be a string");
        // The key is checked but not decoded, which is why next_key is not used here.
        if (auto r = scan_string(nullptr); !r) return tl::unexpected(r.error());
        skip_space();
        if (pos_ >= text_.size() || text_[pos_] != ':') return fail("expected `:`");
        ++pos_;
        value_follows = true;
      } else {
        auto more = next_element();
        if (!more) return tl::unexpected(more.error());
        value_follows = *more;
      }
    }
    if (open_.size() == base) return text_.substr(start, pos_ - start);
  }
}

ReadResult<void> Cursor::finish() {
  if (!open_.empty()) return fail("unclosed container");
  skip_space();
  if (pos_ < text_.size()) return fail("trailing characters");
  return {};
}

// Returns an empty string when the value is itself malformed. A good value cannot be mistaken for
// that, as each description has words around it; even an empty JSON string yields its label and
// quotes.
std::string Cursor::describe_here() {
  // Called with the value's first byte at pos_; the value is consumed.
  switch (text_[pos_]) {
    case 'n':
      return expect_literal("null") ? "null" : "";
    case 't':
      return expect_literal("true") ? "boolean `true`" : "";
    case 'f':
      return expect_literal("false") ? "boolean `false`" : "";
    case '"': {
      std::string s;
      return scan_string(&s) ? "string \"" + excerpt(s) + "\"" : "";
    }
    case '[':
      return skip_value() ? "sequence" : "";
    case '{':
      return skip_value() ? "map" : "";
    default: {
      bool integral = false;
      auto t = scan_number(integral);
      if (!t) return "";
      return (integral ? "integer `" : "floating point `") + excerpt(*t) + "`";
    }
  }
}

tl::unexpected<ReadError> Cursor::invalid_type(std::string_view expected) {
  auto kind = peek();
  if (!kind) return tl::unexpected(kind.error());
  const std::size_t start = pos_;
  const std::size_t saved_depth = open_.size();
  const std::string what = describe_here();
  if (what.empty()) {
    // The value itself is broken: that fault is the one to report.
    pos_ = start;
    // A skip that failed midway may have left containers on the stack. They must go before the
    // value is read again, or the depth count would be wrong.
    open_.resize(saved_depth);
    auto broken = skip_value();
    if (!broken) return tl::unexpected(broken.error());
  }
  // Reported at the start of the value, though pos_ is now past it.
  return fail_at(start, "invalid type: " + what + ", expected " + std::string(expected));
}

}  // namespace tovarindle::support::json
