/*
 * Turns JSON text, or a value nlohmann has already parsed, into a `Value` tree and reads that tree
 * into typed fields. In `parse`, nlohmann's lexer pulls bytes through `CountingIterator`, and its
 * parser calls `TreeBuilder` for every token. The two share one cursor, from which the builder
 * works out each token's line and column. The builder assembles containers on a stack and drops
 * what the `Shape` leaves out. The decoders and `read_record` then work on the finished tree
 * alone, taking error positions from its nodes, so a tree from `from_nlohmann` gives the same
 * messages without positions.
 */
#include <algorithm>
#include <charconv>
#include <iterator>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace tovarindle::support::json {
namespace {

// Feeds nlohmann's lexer one byte at a time and leaves the read position
// where the handler can see it, so that every token gets its line and column.
struct CountingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Points at the cursor variable owned by `parse`. Copies of the iterator share it, so the
  // position stays visible however the lexer's input adapter copies or moves the iterator.
  const char** cursor = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    *cursor = p;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    // Goes through the prefix form so that the shared cursor moves here too.
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p == b.p; }
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The four white-space characters of the JSON grammar, independent of the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Maps byte counts to lines and columns. The offsets of all line feeds are collected once, so each
// later lookup is a binary search instead of a rescan of the input. Columns count bytes, not
// characters.
class LineIndex {
 public:
  explicit LineIndex(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\n') newlines_.push_back(i);
    }
  }
  // The position of the last of the first `count` bytes.
  Position at_count(std::size_t count) const {
    if (count == 0) return Position{1, 0};
    std::size_t index = count - 1;
    // Newlines strictly before the character itself.
    auto it = std::lower_bound(newlines_.begin(), newlines_.end(), index);
    std::size_t line = 1 + static_cast<std::size_t>(it - newlines_.begin());
    std::size_t line_start = it == newlines_.begin() ? 0 : *(it - 1) + 1;
    return Position{line, index - line_start + 1};
  }

 private:
  std::vector<std::size_t> newlines_;
};

std::string strip_nlohmann_prefix(std::string what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
  if (auto close = what.find("] "); close != std::string::npos && what.starts_with("[json.exception.")) {
    what.erase(0, close + 2);
  }
  // The library's own position is cut off because `ReadError` carries one already and `text()`
  // would otherwise print two.
  if (what.starts_with("parse error")) {
    if (auto colon = what.find(": "); colon != std::string::npos) what.erase(0, colon + 2);
  }
  // The lexer quotes the token it stopped in, which may be the whole input.
  for (std::string_view marker : {"last read: '", "parsing '"}) {
    const std::size_t open = what.find(marker);
    if (open == std::string::npos) continue;
    const std::size_t start = open + marker.size();
    std::size_t end = what.find("'; expected ", start);
    // With no "expected" part after the token, as in "number overflow parsing '1e999'", the token
    // runs up to the closing quote at the end of the message.
    if (end == std::string::npos && what.size() > start && what.back() == '\'') end = what.size() - 1;
    if (end == std::string::npos) continue;
    what.replace(start, end - start, excerpt(std::string_view(what).substr(start, end - start)));
    break;
  }
  return what;
}

// The SAX handler given to nlohmann. A callback that returns false stops the parse, and those that
// do so store `error_` first. `pending_key_` links a `key` call to the value that follows it,
// whether scalar or container.
class TreeBuilder {
 public:
  using json_t = nlohmann::json;

  TreeBuilder(std::string_view bytes, const char** cursor, const ParseOptions& options)
      : bytes_(bytes), cursor_(cursor), options_(options), lines_(bytes) {}

  bool null() {
    if (skipping_scalar()) return true;
    return add(Value{}, false);
  }
  bool boolean(bool b) {
    if (skipping_scalar()) return true;
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return add(std::move(v), false);
  }
  // The lexer reports a number here only when it was written with a minus
  // sign, so "-0" stays signed and an unsigned field rejects it.
  bool number_integer(json_t::number_integer_t n) {
    if (skipping_scalar()) return true;
    Value v;
    v.kind = Value::Kind::Integer;
    v.integer = n;
    return add(std::move(v), true);
  }
  bool number_unsigned(json_t::number_unsigned_t n) {
    if (skipping_scalar()) return true;
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.unsigned_value = n;
    return add(std::move(v), true);
  }
  // Also receives integers too large for 64 bits, because the lexer falls back to a double for
  // them. Keeping the text as written lets `looks_integral` tell 18446744073709551616 from 1.5
  // later.
  bool number_float(json_t::number_float_t d, const json_t::string_t& text) {
    if (skipping_scalar()) return true;
    Value v;
    v.kind = Value::Kind::Float;
    v.number = d;
    v.text = text;
    return add(std::move(v), true);
  }
  bool string(json_t::string_t& s) {
    if (skipping_scalar()) return true;
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(s);
    return add(std::move(v), false);
  }
  bool binary(json_t::binary_t&) { return fail_here("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json_t::string_t& k) {
    // Keys inside a skipped container are dropped; no value will be placed under them.
    if (skip_depth_ > 0) return true;
    pending_key_ = std::move(k);
    pending_key_position_ = here();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ReadError{strip_nlohmann_prefix(ex.what()), here()};
    return false;
  }

  std::optional<ReadError>& error() { return error_; }
  Value& root() { return root_; }
  // Offset just past the last kept token. The root is never skipped, so after a successful parse
  // this is the end of the whole value, and `parse` looks for trailing characters from there.
  std::size_t end_of_last_token() const { return last_end_; }
  const LineIndex& lines() const { return lines_; }

 private:
  // Number of bytes the lexer has taken so far. At the end of the input the cursor stays put, so
  // errors there point at the last byte.
  std::size_t consumed() const { return static_cast<std::size_t>(*cursor_ - bytes_.data()); }
  Position here() const { return lines_.at_count(consumed()); }

  bool fail_here(std::string message) {
    error_ = ReadError{std::move(message), here()};
    return false;
  }

  // The lexer reports a number after it has read one byte past it (unless
  // the input ended), and that byte may itself look like part of a number
  // ("1-", "01", "1e5e"). So find the token's first character and scan the
  // number grammar forward from there.
  std::size_t number_end() const {
    // For "[12,3]" the lexer reports 12 after reading the comma: 4 bytes consumed, and stepping
    // back over the comma leaves 3, the end of "12".
    std::size_t last = consumed();
    if (last > 0 && !is_number_char(bytes_[last - 1])) --last;
    // A number follows white space, a structural character or nothing.
    std::size_t i = last;
    while (i > 0 && is_number_char(bytes_[i - 1])) --i;
    auto digit = [&](std::size_t at) { return at < bytes_.size() && bytes_[at] >= '0' && bytes_[at] <= '9'; };
    if (i < bytes_.size() && bytes_[i] == '-') ++i;
    // A leading zero stands alone in JSON, so for "01" the token ends after the 0 and the 1 is
    // left to be reported as a trailing character.
    if (i < bytes_.size() && bytes_[i] == '0') {
      ++i;
    } else {
      while (digit(i)) ++i;
    }
    if (i < bytes_.size() && bytes_[i] == '.' && digit(i + 1)) {
      ++i;
      while (digit(i)) ++i;
    }
    if (i < bytes_.size() && (bytes_[i] == 'e' || bytes_[i] == 'E')) {
      // The exponent counts only if a digit follows the optional sign. In "1e5e" the first e is
      // taken with its 5, while the second has no digit and stays outside the number.
      std::size_t j = i + 1;
      if (j < bytes_.size() && (bytes_[j] == '+' || bytes_[j] == '-')) ++j;
      if (digit(j)) {
        i = j;
        while (digit(i)) ++i;
      }
    }
    return i;
  }

  std::size_t token_end(bool number) const { return number ? number_end() : consumed(); }

  // The shape of the value that comes next, and whether it is kept at all.
  struct Next {
    bool keep = true;
    const Shape* shape = nullptr;
  };
  // Needs `pending_key_` as `key` left it, so it must run before that key is cleared or moved.
  // Without a shape on the parent everything below is kept.
  Next next_value() const {
    if (frames_.empty()) return {true, options_.shape};
    const Frame& parent = frames_.back();
    const Shape* s = parent.shape;
    if (s == nullptr) return {};
    if (parent.value.kind == Value::Kind::Object) {
      if (s->kind == Shape::Kind::Sequence) return {false, nullptr};
      for (const Shape::Member& m : s->members) {
        if (m.key == pending_key_) return {true, m.shape};
      }
      return {false, nullptr};
    }
    if (s->kind == Shape::Kind::Sequence) return {true, s->elements};
    // A record written as an array; extra elements only make it too long.
    std::size_t index = elements_.size() - parent.first_child;
    return {true, index < s->members.size() ? s->members[index].shape : nullptr};
  }

  // True while inside a skipped value, or for a scalar that is itself skipped.
  bool skipping_scalar() {
    if (skip_depth_ > 0) return true;
    if (next_value().keep) return false;
    // The skipped scalar used up its key, so the key must not linger for a later value.
    pending_key_.clear();
    return true;
  }

  // Children of open containers wait in shared scratch lists and move into an
  // exactly sized vector when their container closes: one allocation each.
  struct Frame {
    Value value;
    std::string key;  // the key under which the container sits in its parent
    std::optional<Position> key_position;
    // Where this container's children begin in `elements_` or `members_`. Everything from there to
    // the end of the list belongs to it, because inner containers take their children out when
    // they close.
    std::size_t first_child;
    const Shape* shape = nullptr;
  };

  // Attaches a finished value to the innermost open container, or makes it the root. For an object
  // parent, `pending_key_` must hold the value's key, which `close` restores for containers.
  void place(Value v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return;
    }
    if (frames_.back().value.kind == Value::Kind::Array) {
      elements_.push_back(std::move(v));
    } else {
      members_.push_back(Member{std::move(pending_key_), pending_key_position_, std::move(v)});
      pending_key_.clear();
    }
  }

  bool add(Value v, bool number) {
    last_end_ = token_end(number);
    v.position = lines_.at_count(last_end_);
    place(std::move(v));
    return true;
  }

  bool open(Value::Kind kind) {
    // Skipped containers count towards the depth as well, so the limit does not depend on the
    // shape. With the default of 128, the 128th nested bracket is accepted and the 129th fails.
    if (frames_.size() + skip_depth_ >= options_.max_depth) return fail_here("recursion limit exceeded");
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    Next next = next_value();
    if (!next.keep) {
      pending_key_.clear();
      // From here until the matching bracket only the depth is tracked: inner brackets raise and
      // lower it, and `close` brings it back to 0.
      skip_depth_ = 1;
      return true;
    }
    Frame f;
    f.shape = next.shape;
    f.value.kind = kind;
    f.value.position = here();
    bool in_object = !frames_.empty() && frames_.back().value.kind == Value::Kind::Object;
    if (in_object) {
      // The key moves into the frame because the members of this object will overwrite
      // `pending_key_` before the container closes.
      f.key = std::move(pending_key_);
      f.key_position = pending_key_position_;
      pending_key_.clear();
    }
    f.first_child = kind == Value::Kind::Array ? elements_.size() : members_.size();
    frames_.push_back(std::move(f));
    return true;
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    last_end_ = consumed();
    // The frame is taken off the stack first, so that `frames_.back()` below and in `place` means
    // the parent. The parser matches the brackets, so there is a frame to take.
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    f.value.end_position = here();
    if (f.value.kind == Value::Kind::Array) {
      auto first = elements_.begin() + static_cast<std::ptrdiff_t>(f.first_child);
      f.value.elements.assign(std::make_move_iterator(first), std::make_move_iterator(elements_.end()));
      // Only moved-from leftovers go here. The parent's earlier children lie before `first` and
      // stay, and the list keeps its capacity for the next container.
      elements_.erase(first, elements_.end());
    } else {
      auto first = members_.begin() + static_cast<std::ptrdiff_t>(f.first_child);
      f.value.members.assign(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
      members_.erase(first, members_.end());
    }
    if (!frames_.empty() && frames_.back().value.kind == Value::Kind::Object) {
      pending_key_ = std::move(f.key);
      pending_key_position_ = f.key_position;
    }
    place(std::move(f.value));
    return true;
  }

  std::string_view bytes_;
  const char** cursor_;
  // A reference, as `cursor_` is a pointer: both must outlive the builder, which holds in `parse`,
  // where the builder is a local.
  const ParseOptions& options_;
  LineIndex lines_;
  Value root_;
  std::vector<Frame> frames_;
  std::vector<Value> elements_;
  std::vector<Member> members_;
  std::string pending_key_;
  std::optional<Position> pending_key_position_;
  std::optional<ReadError> error_;
  std::size_t last_end_ = 0;
  std::size_t skip_depth_ = 0;  // open containers of a skipped value
};

// Copies a nlohmann value recursively, for both the sorted and the ordered type. Members follow
// the iteration order of the source, so for plain `nlohmann::json` they come sorted by key.
template <class J>
Value tree_of(const J& j) {
  Value v;
  switch (j.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
      break;
    case nlohmann::detail::value_t::boolean:
      v.kind = Value::Kind::Bool;
      v.boolean = j.template get<bool>();
      break;
    case nlohmann::detail::value_t::number_integer: {
      // A value built in code holds 0 as a signed integer too, so here only
      // a negative value counts as signed.
      auto n = j.template get<std::int64_t>();
      if (n < 0) {
        v.kind = Value::Kind::Integer;
        v.integer = n;
      } else {
        v.kind = Value::Kind::Unsigned;
        v.unsigned_value = static_cast<std::uint64_t>(n);
      }
      break;
    }
    case nlohmann::detail::value_t::number_unsigned:
      v.kind = Value::Kind::Unsigned;
      v.unsigned_value = j.template get<std::uint64_t>();
      break;
    case nlohmann::detail::value_t::number_float:
      v.kind = Value::Kind::Float;
      v.number = j.template get<double>();
      // There is no original spelling here, so the dumped form stands in. It keeps a mark of being
      // floating point: 1.0 gives "1.0", which `looks_integral` rejects.
      v.text = j.dump();
      break;
    case nlohmann::detail::value_t::string:
      v.kind = Value::Kind::String;
      v.text = j.template get<std::string>();
      break;
    case nlohmann::detail::value_t::binary:
      v.kind = Value::Kind::String;  // never produced by a JSON parse
      break;
    case nlohmann::detail::value_t::array:
      v.kind = Value::Kind::Array;
      v.elements.reserve(j.size());
      for (const auto& e : j) v.elements.push_back(tree_of(e));
      break;
    case nlohmann::detail::value_t::object:
      v.kind = Value::Kind::Object;
      v.members.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        v.members.push_back(Member{it.key(), std::nullopt, tree_of(it.value())});
      }
      break;
  }
  return v;
}

// True for a number written without fraction or exponent. A `Kind::Float` from `parse` with such
// text is an integer that did not fit in 64 bits.
bool looks_integral(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

std::string backticked_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// Shared by both `read_record` overloads. Values are read in input order, so the first bad member
// in the text decides the error, and missing fields are looked for only after all members have
// passed. Each reader writes straight to its target, so after a failure some targets may already
// have changed.
template <class Fields>
ReadResult<void> read_record_impl(const Value& v, const RecordOptions& options, const Fields& fields) {
  const std::size_t count = std::size(fields);
  if (v.is_object()) {
    std::vector<bool> seen(count, false);
    for (const Member& m : v.members) {
      std::size_t i = 0;
      auto it = std::begin(fields);
      for (; i < count; ++i, ++it) {
        if (it->key == m.key) break;
      }
      if (i == count) {
        if (options.unknown == UnknownKeys::Skip) continue;
        std::vector<std::string_view> names;
        for (const Field& f : fields) names.push_back(f.key);
        std::string message = "unknown field `" + excerpt(m.key) + "`, ";
        if (names.empty()) {
          message += "there are no fields";
        } else if (names.size() == 1) {
          message += "expected " + backticked_list(names);
        } else {
          message += "expected one of " + backticked_list(names);
        }
        return read_fail(std::move(message), m.key_position);
      }
      // Checked before the value is read, so a repeat is reported as a duplicate even when its
      // value is also malformed, and the first value is not overwritten.
      if (seen[i]) return read_fail("duplicate field `" + excerpt(m.key) + "`", m.key_position);
      seen[i] = true;
      if (auto r = it->read(m.value); !r) return r;
    }
    std::size_t i = 0;
    for (const Field& f : fields) {
      if (!seen[i++]) {
        // An absent field has no position of its own, so the closing bracket is named, the point
        // at which it was certain that the field would not come.
        if (f.required) return read_fail("missing field `" + std::string(f.key) + "`", v.end_position);
        if (f.absent) f.absent();
      }
    }
    return {};
  }
  if (v.is_array() && options.accept_array) {
    // An array must give every field, optional ones included, so `absent` is not called in this
    // form. An optional field is left out by writing null in its place.
    if (v.elements.size() != count) {
      return read_fail("invalid length " + std::to_string(v.elements.size()) + ", expected " +
                           std::string(options.name) + " with " + std::to_string(count) +
                           (count == 1 ? " element" : " elements"),
                       v.end_position);
    }
    std::size_t i = 0;
    for (const Field& f : fields) {
      if (auto r = f.read(v.elements[i++]); !r) return r;
    }
    return {};
  }
  return invalid_type(v, options.name.empty() ? std::string_view("a record") : options.name);
}

}  // namespace

std::string ReadError::text() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
}

// The returned pointer refers into this tree, so it is valid only while `members` is neither
// changed nor destroyed.
const Value* Value::find(std::string_view key) const {
  for (const Member& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::string Value::describe() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return boolean ? "boolean `true`" : "boolean `false`";
    // Both ways of building a tree store an ordinary 0 as `Kind::Unsigned`, so a signed 0 can only
    // have been written "-0".
    case Kind::Integer: return integer == 0 ? "integer `-0`" : "integer `" + std::to_string(integer) + "`";
    case Kind::Unsigned: return "integer `" + std::to_string(unsigned_value) + "`";
    case Kind::Float:
      // An integer beyond 64 bits is stored as a double but was written as an integer, so it is
      // named as one.
      return (looks_integral(text) ? "integer `" : "floating point `") + excerpt(text) + "`";
    case Kind::String: return "string \"" + excerpt(text) + "\"";
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

nlohmann::ordered_json Value::to_nlohmann() const {
  switch (kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return boolean;
    case Kind::Integer: return integer;
    case Kind::Unsigned: return unsigned_value;
    case Kind::Float: return number;
    case Kind::String: return text;
    case Kind::Array: {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const Value& e : elements) a.push_back(e.to_nlohmann());
      return a;
    }
    case Kind::Object: {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      // Assigning through the key replaces the value but keeps the first place: members a=1, b=2,
      // a=3 become a=3, b=2.
      for (const Member& m : members) o[m.key] = m.value.to_nlohmann();
      return o;
    }
  }
  return nullptr;
}

ReadResult<Value> parse(std::string_view bytes, const ParseOptions& options) {
  // Needed here because nlohmann's lexer silently skips a byte-order mark.
  if (bytes.starts_with("\xEF\xBB\xBF")) return read_fail("a byte-order mark is not allowed", Position{1, 1});
  const char* cursor = bytes.data();
  TreeBuilder builder(bytes, &cursor, options);
  CountingIterator first{bytes.data(), &cursor};
  CountingIterator last{bytes.data() + bytes.size(), &cursor};
  // The last argument turns off the library's check for the end of input, so the parser stops
  // after the first value and the loop below can report the rest in its own words.
  bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, false);
  if (!ok) {
    if (builder.error()) return tl::unexpected(std::move(*builder.error()));
    return read_fail("invalid JSON");
  }
  for (std::size_t i = builder.end_of_last_token(); i < bytes.size(); ++i) {
    if (!is_space(bytes[i])) return read_fail("trailing characters", builder.lines().at_count(i + 1));
  }
  return std::move(builder.root());
}

Value from_nlohmann(const nlohmann::json& value) { return tree_of(value); }
Value from_nlohmann(const nlohmann::ordered_json& value) { return tree_of(value); }

tl::unexpected<ReadError> invalid_type(const Value& v, std::string_view expected) {
  return read_fail("invalid type: " + v.describe() + ", expected " + std::string(expected), v.position);
}

tl::unexpected<ReadError> invalid_value(const Value& v, std::string_view expected) {
  return read_fail("invalid value: " + v.describe() + ", expected " + std::string(expected), v.position);
}

ReadResult<bool> Decode<bool>::read(const Value& v) {
  if (v.kind != Value::Kind::Bool) return invalid_type(v, "a boolean");
  return v.boolean;
}

ReadResult<std::string> Decode<std::string>::read(const Value& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.text;
}

ReadResult<double> Decode<double>::read(const Value& v) {
  switch (v.kind) {
    // Integers are accepted for a double field. Beyond 2^53 in size they may be rounded to the
    // nearest double.
    case Value::Kind::Integer: return static_cast<double>(v.integer);
    case Value::Kind::Unsigned: return static_cast<double>(v.unsigned_value);
    case Value::Kind::Float: return v.number;
    default: return invalid_type(v, "f64");
  }
}

// A number of the right sort but out of range is an "invalid value", anything else an "invalid
// type": for i8, 200 gives the first and 1.5 the second. `max` must not be negative, since it is
// cast to unsigned for the comparison.
ReadResult<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected) {
  switch (v.kind) {
    case Value::Kind::Integer:
      if (v.integer < min || v.integer > max) return invalid_value(v, expected);
      return v.integer;
    case Value::Kind::Unsigned:
      if (v.unsigned_value > static_cast<std::uint64_t>(max)) return invalid_value(v, expected);
      return static_cast<std::int64_t>(v.unsigned_value);
    case Value::Kind::Float:
      if (looks_integral(v.text)) return invalid_value(v, expected);
      return invalid_type(v, expected);
    default:
      return invalid_type(v, expected);
  }
}

ReadResult<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
  switch (v.kind) {
    case Value::Kind::Unsigned:
      if (v.unsigned_value > max) return invalid_value(v, expected);
      return v.unsigned_value;
    // From `parse` this kind means a minus sign was written, so "-0" is refused along with -5.
    case Value::Kind::Integer:
      return invalid_value(v, expected);
    case Value::Kind::Float:
      if (looks_integral(v.text)) return invalid_value(v, expected);
      return invalid_type(v, expected);
    default:
      return invalid_type(v, expected);
  }
}

ReadResult<void> read_record(const Value& v, const RecordOptions& options, std::initializer_list<Field> fields) {
  return read_record_impl(v, options, fields);
}

ReadResult<void> read_record(const Value& v, const RecordOptions& options, const std::vector<Field>& fields) {
  return read_record_impl(v, options, fields);
}

}  // namespace tovarindle::support::json
