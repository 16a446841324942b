#pragma once

// Strict JSON reading and byte-exact writing.
//
// Reading: `parse` turns bytes into a `json::Value` tree that keeps every
// object member in input order (repeats included), keeps integers apart from
// floating-point numbers, and knows the position of every token. It rejects a
// byte-order mark, anything but white space after the value, and nesting
// deeper than `ParseOptions::max_depth`. `from_nlohmann` builds the same tree
// (without positions) from an already parsed value.
//
// Records are read with `read_record` and a table of fields:
//
//   ReadResult<Settings> read_settings(const json::Value& v) {
//     Settings s;
//     auto r = json::read_record(v, {"struct Settings", json::UnknownKeys::Skip}, {
//         json::field("schemaVersion", s.schema_version),
//         json::field("activeDays", s.active_days),
//         json::field("characterSize", s.character_size, read_character_size),
//         json::optional_field("pausedUntilMs", s.paused_until_ms),
//     });
//     if (!r) return tl::unexpected(r.error());
//     return s;
//   }
//
// A record is an object, or (with `accept_array`) an array of exactly one value
// per field in table order. Failures read like
//   "missing field `launchAtLogin` at line 10 column 1"
//   "duplicate field `id` at line 3 column 8"
//   "unknown field `x`, expected one of `a`, `b` at line 2 column 5"
//   "invalid type: floating point `1.5`, expected u8 at line 4 column 20"
//   "invalid value: integer `256`, expected u8 at line 4 column 20"
//   "invalid length 7, expected struct CharacterManifest with 8 elements at ..."
//   "unknown variant `huge`, expected one of `medium`, `small` at ..."
//   "trailing characters at line 5 column 1"
// A position names the last character read when the fault was found
// (line and column counted from 1; column 0 for an empty input).
//
// Writing: `Writer` streams tokens in the pretty form (two blanks per level,
// "{}"/"[]" when empty, no final line break) or the compact form, identical
// to nlohmann's dump(2) / dump() with non-ASCII text kept as UTF-8.

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "support/result.hpp"

namespace tovarindle::support::json {

// ---------------------------------------------------------------- errors

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct ReadError {
  std::string message;
  std::optional<Position> position;

  // The message, followed by " at line L column C" when the position is known.
  std::string text() const;
  Error to_error() const { return Error(text()); }
};
inline Error to_error(const ReadError& e) { return e.to_error(); }

template <class T>
using ReadResult = tl::expected<T, ReadError>;

inline tl::unexpected<ReadError> read_fail(std::string message, std::optional<Position> at = std::nullopt) {
  return tl::unexpected<ReadError>(ReadError{std::move(message), at});
}

// ---------------------------------------------------------------- tree

struct Member;

class Value {
 public:
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;    // Kind::Integer (written with a minus sign, "-0" included)
  std::uint64_t unsigned_value = 0;  // Kind::Unsigned (non-negative integers)
  double number = 0;           // Kind::Float
  std::string text;            // Kind::String: the string; Kind::Float: the number as written
  std::vector<Value> elements; // Kind::Array
  std::vector<Member> members; // Kind::Object, in input order, repeats kept
  // Scalars: the token's last character; containers: the opening bracket.
  std::optional<Position> position;
  // Containers: the closing bracket.
  std::optional<Position> end_position;

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
  bool is_integer() const { return kind == Kind::Integer || kind == Kind::Unsigned; }

  // The first member with this key, or nullptr.
  const Value* find(std::string_view key) const;
  // How the value is named in type errors: "null", "boolean `true`",
  // "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
  std::string describe() const;
  // The same value as nlohmann JSON (repeated keys: the last one wins).
  nlohmann::ordered_json to_nlohmann() const;
};

struct Member {
  std::string key;
  std::optional<Position> key_position;  // the key's closing quote
  Value value;
};

// What a reader keeps of a document; the rest is still checked as JSON but
// skipped without being built, so keys that a reader skips cost no memory.
// A record keeps the members it lists, each value with its own shape (none:
// the whole value); written as an array, its element i has the shape of
// member i. A sequence gives every element one shape. An object where a
// sequence is expected keeps no member (it is read as "map" all the same).
struct Shape {
  struct Member {
    std::string_view key;
    const Shape* shape = nullptr;
  };
  enum class Kind { Record, Sequence };

  Kind kind = Kind::Record;
  std::vector<Member> members;      // Record
  const Shape* elements = nullptr;  // Sequence

  static Shape record(std::vector<Member> members) { return Shape{Kind::Record, std::move(members), nullptr}; }
  static Shape sequence(const Shape* elements) { return Shape{Kind::Sequence, {}, elements}; }
};

struct ParseOptions {
  std::size_t max_depth = 128;
  const Shape* shape = nullptr;  // none: build the whole tree
};

// Parses one JSON text: a byte-order mark, trailing non-white-space and
// nesting deeper than max_depth are errors.
ReadResult<Value> parse(std::string_view bytes, const ParseOptions& options = {});

// The tree of an already parsed value (no positions).
Value from_nlohmann(const nlohmann::json& value);
Value from_nlohmann(const nlohmann::ordered_json& value);

// ---------------------------------------------------------------- decoding

// "invalid type: {describe}, expected {expected}" at the value.
tl::unexpected<ReadError> invalid_type(const Value& v, std::string_view expected);
// "invalid value: {describe}, expected {expected}" at the value.
tl::unexpected<ReadError> invalid_value(const Value& v, std::string_view expected);

// Decode<T>::read(value) for bool, std::string, every integer type (range
// checked; fractions and exponents rejected), double, Value (as is),
// std::vector<T> and std::optional<T> (null means none).
template <class T, class Enable = void>
struct Decode;

template <>
struct Decode<bool> {
  static ReadResult<bool> read(const Value& v);
};
template <>
struct Decode<std::string> {
  static ReadResult<std::string> read(const Value& v);
};
template <>
struct Decode<double> {
  static ReadResult<double> read(const Value& v);
};
template <>
struct Decode<Value> {
  static ReadResult<Value> read(const Value& v) { return v; }
};

ReadResult<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected);
ReadResult<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected);

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class T>
struct Decode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static ReadResult<T> read(const Value& v) {
    if constexpr (std::is_signed_v<T>) {
      auto r = read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integer_name<T>());
      if (!r) return tl::unexpected(r.error());
      return static_cast<T>(*r);
    } else {
      auto r = read_unsigned(v, std::numeric_limits<T>::max(), integer_name<T>());
      if (!r) return tl::unexpected(r.error());
      return static_cast<T>(*r);
    }
  }
};

// Reads an array, each element with `element` (a callable Value -> ReadResult<T>).
template <class F>
auto read_array(const Value& v, F&& element)
    -> ReadResult<std::vector<typename std::invoke_result_t<F&, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const Value&>::value_type;
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.elements.size());
  for (const Value& e : v.elements) {
    auto r = element(e);
    if (!r) return tl::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

template <class T>
struct Decode<std::vector<T>> {
  static ReadResult<std::vector<T>> read(const Value& v) { return read_array(v, &Decode<T>::read); }
};

template <class T>
struct Decode<std::optional<T>> {
  static ReadResult<std::optional<T>> read(const Value& v) {
    if (v.is_null()) return std::optional<T>();
    auto r = Decode<T>::read(v);
    if (!r) return tl::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }
};

// Reads a string naming one of the variants in `table`; any other string fails
// with "unknown variant `{value}`, {expected}", e.g. expected =
// "expected `reminder` or `manual`".
template <class E>
ReadResult<E> read_variant(const Value& v, std::initializer_list<std::pair<std::string_view, E>> table,
                           std::string_view expected) {
  if (!v.is_string()) return invalid_type(v, "a string");
  for (const auto& [name, value] : table) {
    if (v.text == name) return value;
  }
  return read_fail("unknown variant `" + excerpt(v.text) + "`, " + std::string(expected), v.position);
}

// ---------------------------------------------------------------- records

enum class UnknownKeys { Reject, Skip };

struct RecordOptions {
  std::string_view name;                  // e.g. "struct Settings"
  UnknownKeys unknown = UnknownKeys::Reject;
  bool accept_array = true;               // also read [v1, v2, ...] in field order
};

struct Field {
  std::string_view key;
  bool required = true;  // false: absent (or null, as the reader decides) is fine
  std::function<ReadResult<void>(const Value&)> read;
  std::function<void()> absent;  // run when an optional field is missing
};

// A required field decoded with Decode<T>.
template <class T>
Field field(std::string_view key, T& out) {
  return Field{key, true, [&out](const Value& v) -> ReadResult<void> {
                 auto r = Decode<T>::read(v);
                 if (!r) return tl::unexpected(r.error());
                 out = std::move(*r);
                 return {};
               }, {}};
}

// A required field decoded with `decode` (Value -> ReadResult<T>).
template <class T, class F>
  requires std::invocable<F&, const Value&>
Field field(std::string_view key, T& out, F decode) {
  return Field{key, true, [&out, decode = std::move(decode)](const Value& v) mutable -> ReadResult<void> {
                 auto r = decode(v);
                 if (!r) return tl::unexpected(r.error());
                 out = std::move(*r);
                 return {};
               }, {}};
}

// An optional field: absent or null gives none.
template <class T>
Field optional_field(std::string_view key, std::optional<T>& out) {
  return Field{key, false, [&out](const Value& v) -> ReadResult<void> {
                 auto r = Decode<std::optional<T>>::read(v);
                 if (!r) return tl::unexpected(r.error());
                 out = std::move(*r);
                 return {};
               },
               [&out] { out.reset(); }};
}

// An optional field decoded with `decode` when present and not null.
template <class T, class F>
  requires std::invocable<F&, const Value&>
Field optional_field(std::string_view key, std::optional<T>& out, F decode) {
  return Field{key, false, [&out, decode = std::move(decode)](const Value& v) mutable -> ReadResult<void> {
                 if (v.is_null()) {
                   out.reset();
                   return {};
                 }
                 auto r = decode(v);
                 if (!r) return tl::unexpected(r.error());
                 out = std::move(*r);
                 return {};
               },
               [&out] { out.reset(); }};
}

// Reads the record's fields from `v` (see the top of this file).
// A key of the table given twice is "duplicate field"; repeats of skipped
// keys are skipped.
ReadResult<void> read_record(const Value& v, const RecordOptions& options, std::initializer_list<Field> fields);
ReadResult<void> read_record(const Value& v, const RecordOptions& options, const std::vector<Field>& fields);

// parse(bytes, options) and then reader(value).
template <class F>
auto parse_and_read(std::string_view bytes, F&& reader, const ParseOptions& options = {})
    -> std::invoke_result_t<F&, const Value&> {
  auto v = parse(bytes, options);
  if (!v) return tl::unexpected(v.error());
  return reader(*v);
}

// ---------------------------------------------------------------- writing

enum class Style { Pretty, Compact };

// Streams JSON text. Keys and values come in the order they are written.
// Strings must be valid UTF-8; the first invalid one makes finish() fail.
class Writer {
 public:
  explicit Writer(Style style = Style::Pretty);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& null();
  Writer& boolean(bool b);
  Writer& integer(std::int64_t n);
  Writer& unsigned_integer(std::uint64_t n);
  Writer& number(double d);  // as nlohmann writes doubles
  Writer& string(std::string_view s);
  // Any nlohmann value, laid out in this writer's style at the current depth.
  Writer& value(const nlohmann::ordered_json& v);
  Writer& value(const nlohmann::json& v);
  // Pre-serialised JSON (must be compact and valid); used as is.
  Writer& raw(std::string_view json_text);

  // Member helpers: key(k) then the value.
  Writer& member(std::string_view k, std::string_view s) { return key(k).string(s); }
  Writer& member(std::string_view k, const char* s) { return key(k).string(s); }
  Writer& member(std::string_view k, bool b) { return key(k).boolean(b); }
  Writer& member(std::string_view k, double d) { return key(k).number(d); }
  Writer& member(std::string_view k, const std::string& s) { return key(k).string(s); }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Writer& member(std::string_view k, T n) {
    key(k);
    if constexpr (std::is_signed_v<T>) return integer(n);
    else return unsigned_integer(n);
  }
  template <class T>
  Writer& member(std::string_view k, const std::optional<T>& v) {
    if (!v) return key(k).null();
    return member(k, *v);
  }
  Writer& member_null(std::string_view k) { return key(k).null(); }

  // The text, or the first error (invalid UTF-8, unbalanced structure).
  Result<std::string> finish() &&;
  // The text so far (for inspection in tests).
  const std::string& text() const { return out_; }

 private:
  void before_value();
  void newline_indent();
  void append_escaped(std::string_view s);

  Style style_;
  std::string out_;
  struct Level {
    bool array;
    bool empty;
  };
  std::vector<Level> levels_;
  bool after_key_ = false;
  std::optional<std::string> error_;
};

// Appends `s` as a JSON string (quotes included), escaped as nlohmann does
// with ensure_ascii off; false (nothing appended) when `s` is not UTF-8.
bool append_json_string(std::string& out, std::string_view s);
// The same escapes without the check, for writers that must not fail: bytes
// that are not UTF-8 are copied as they are.
void append_json_string_unchecked(std::string& out, std::string_view s);

// dump(2) / dump() of a nlohmann value, invalid UTF-8 reported as an error.
Result<std::string> to_pretty(const nlohmann::ordered_json& v);
Result<std::string> to_compact(const nlohmann::ordered_json& v);

}  // namespace tovarindle::support::json
