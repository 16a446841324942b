/*
 * Builds JSON text either by streaming calls or by serialising a whole nlohmann tree. The
 * streaming writer keeps a stack of open arrays and objects, and each value first goes through
 * before_value, which places the comma and line break or records misuse. Calls keep returning the
 * writer after a mistake; the first error is kept and finish returns it instead of the text. A key
 * must precede each object member, and each begin needs its matching end before finish.
 */
#include <charconv>
#include <cstdio>

#include "support/json.hpp"

#include "support/encoding.hpp"

namespace tovarindle::support::json {
namespace {

template <class Integer>
void append_decimal(std::string& out, Integer n) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion cannot
  // run out of room. to_chars writes no terminator, hence the append up to r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Returns the offset where the first bad sequence starts, or nullopt when the text is valid or
// empty.
std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

// Replays a tree as writer calls, recursing once per nesting level, so separators and errors come
// from the same code as direct calls. Binary and discarded values have no JSON form and become
// null.
template <class J>
void write_nlohmann(Writer& w, const J& j) {
  switch (j.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
    case nlohmann::detail::value_t::binary:
      w.null();
      break;
    case nlohmann::detail::value_t::boolean:
      w.boolean(j.template get<bool>());
      break;
    case nlohmann::detail::value_t::number_integer:
      w.integer(j.template get<std::int64_t>());
      break;
    // Kept apart from signed integers so that values above 9223372036854775807 survive.
    case nlohmann::detail::value_t::number_unsigned:
      w.unsigned_integer(j.template get<std::uint64_t>());
      break;
    case nlohmann::detail::value_t::number_float:
      w.number(j.template get<double>());
      break;
    case nlohmann::detail::value_t::string:
      w.string(j.template get_ref<const std::string&>());
      break;
    case nlohmann::detail::value_t::array:
      w.begin_array();
      for (const auto& e : j) write_nlohmann(w, e);
      w.end_array();
      break;
    case nlohmann::detail::value_t::object:
      w.begin_object();
      for (auto it = j.begin(); it != j.end(); ++it) {
        w.key(it.key());
        write_nlohmann(w, it.value());
      }
      w.end_object();
      break;
  }
}

template <class J>
Result<std::string> dump(const J& v, int indent) {
  try {
    // Strict handling throws on invalid UTF-8 instead of replacing it; the catch turns that into a
    // failed result.
    return v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

bool append_json_string(std::string& out, std::string_view s) {
  // Tests whether an offset exists, not its value, so a bad byte at index 0 is rejected too.
  // Nothing has been appended at this point.
  if (first_invalid_utf8(s)) return false;
  append_json_string_unchecked(out, s);
  return true;
}

// Copies plain bytes in runs and breaks a run only at a byte that needs an escape. For a"b the
// quote at index 1 flushes a, sets run to 2 and adds the escape; the final append copies b. Bytes
// from 0x80 up pass unchanged, so the caller vouches for the UTF-8.
void append_json_string_unchecked(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

Writer::Writer(Style style) : style_(style) {}

void Writer::newline_indent() {
  static constexpr std::string_view kSpaces =
      "\n                                                                ";
  // Two open levels give width 4, so five bytes are copied: the line break and four spaces.
  std::size_t width = levels_.size() * 2;
  if (width + 1 <= kSpaces.size()) {
    out_.append(kSpaces.data(), width + 1);
  } else {
    out_ += '\n';
    out_.append(width, ' ');
  }
}

void Writer::before_value() {
  // key() already wrote the comma and indentation for this member, so its value adds none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) {
    if (!out_.empty() && !error_) error_ = "more than one top-level JSON value";
    return;
  }
  Level& top = levels_.back();
  if (!top.array) {
    if (!error_) error_ = "a JSON object member without a key";
    return;
  }
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (style_ == Style::Pretty) newline_indent();
}

Writer& Writer::begin_object() {
  // Must run before the push: the comma and indentation belong to the enclosing level.
  before_value();
  out_ += '{';
  levels_.push_back(Level{false, true});
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  levels_.push_back(Level{true, true});
  return *this;
}

Writer& Writer::end_object() {
  if (levels_.empty() || levels_.back().array || after_key_) {
    if (!error_) error_ = "unbalanced end of a JSON object";
    return *this;
  }
  bool empty = levels_.back().empty;
  // Popped first so that the closing brace lines up with the enclosing level; an empty object
  // stays {}.
  levels_.pop_back();
  if (!empty && style_ == Style::Pretty) newline_indent();
  out_ += '}';
  return *this;
}

Writer& Writer::end_array() {
  // No after_key_ test is needed: a key is accepted only in an object, and opening an array uses
  // up the flag.
  if (levels_.empty() || !levels_.back().array) {
    if (!error_) error_ = "unbalanced end of a JSON array";
    return *this;
  }
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty && style_ == Style::Pretty) newline_indent();
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view k) {
  // The after_key_ test catches two keys in a row.
  if (levels_.empty() || levels_.back().array || after_key_) {
    if (!error_) error_ = "a JSON key outside an object";
    return *this;
  }
  Level& top = levels_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (style_ == Style::Pretty) newline_indent();
  append_escaped(k);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::integer(std::int64_t n) {
  before_value();
  append_decimal(out_, n);
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t n) {
  before_value();
  append_decimal(out_, n);
  return *this;
}

Writer& Writer::number(double d) {
  before_value();
  // nlohmann turns NaN and infinities into null.
  out_ += nlohmann::json(d).dump();
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_escaped(s);
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  before_value();
  // Appended unchecked, so the caller must pass one complete JSON value.
  out_ += json_text;
  return *this;
}

Writer& Writer::value(const nlohmann::ordered_json& v) {
  write_nlohmann(*this, v);
  return *this;
}

Writer& Writer::value(const nlohmann::json& v) {
  write_nlohmann(*this, v);
  return *this;
}

void Writer::append_escaped(std::string_view s) {
  if (append_json_string(out_, s)) return;
  if (!error_) {
    // The offset exists, because append_json_string fails only when this same search finds one.
    std::size_t at = *first_invalid_utf8(s);
    char buf[64];
    std::snprintf(buf, sizeof buf, "invalid UTF-8 byte at index %zu: 0x%02X", at,
                  static_cast<unsigned>(static_cast<unsigned char>(s[at])));
    error_ = buf;
  }
  out_ += "\"\"";
}

Result<std::string> Writer::finish() && {
  if (error_) return fail(*error_);
  if (!levels_.empty() || after_key_) return fail("unfinished JSON value");
  if (out_.empty()) return fail("no JSON value was written");
  return std::move(out_);
}

Result<std::string> to_pretty(const nlohmann::ordered_json& v) { return dump(v, 2); }
Result<std::string> to_compact(const nlohmann::ordered_json& v) { return dump(v, -1); }

}  // namespace tovarindle::support::json
