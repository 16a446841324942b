#pragma once

// A strict pull reader over JSON text that builds no tree: for arguments and
// records too large to hold as one value per node. It accepts exactly what
// `json::parse` accepts (RFC 8259, valid UTF-8, no lone surrogates, no byte-order
// mark); type and value faults read as the tree reader's do, at the offending byte.
//
//   Cursor in(text);
//   if (auto r = in.enter_object(); !r) return r;
//   while (true) {
//     auto key = in.next_key();          // none at the closing brace
//     if (!key) return error; if (!*key) break;
//     ... read the value with read_string / read_unsigned / skip_value ...
//   }
//   return in.finish();                  // only white space may follow

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace tovarindle::support::json {

class Cursor {
 public:
  enum class Kind { Null, Boolean, Number, String, Array, Object };

  explicit Cursor(std::string_view text, std::size_t max_depth = ParseOptions{}.max_depth);

  // The kind of the value that starts here, white space skipped; nothing is consumed.
  ReadResult<Kind> peek();

  ReadResult<void> read_null();
  ReadResult<bool> read_bool();
  ReadResult<std::string> read_string();
  // A number written without sign, fraction or exponent, at most `max`;
  // anything else fails as the tree reader's integer decoding does, naming `expected`.
  ReadResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);

  ReadResult<void> enter_object();
  // The next key of the innermost open object, or none once its closing brace
  // has been read. The member's value must be read before the next call.
  ReadResult<std::optional<std::string>> next_key();
  ReadResult<void> enter_array();
  // Whether the innermost open array has another element; false once its
  // closing bracket has been read.
  ReadResult<bool> next_element();

  // Reads one whole value, checking it, and returns its text.
  ReadResult<std::string_view> skip_value();
  // Reads a list of integers 0 to 255 into `out`, keeping at most `keep` of
  // them; every element is checked.
  ReadResult<void> read_byte_list(std::vector<std::uint8_t>& out, std::size_t keep, std::string_view expected);
  // After the top value: only white space may follow.
  ReadResult<void> finish();

  // "invalid type: {the value here}, expected {expected}"; consumes that value.
  tl::unexpected<ReadError> invalid_type(std::string_view expected);
  // A fault at the current byte.
  tl::unexpected<ReadError> fail(std::string message) const;

  // Bytes not yet read.
  std::size_t remaining() const { return text_.size() - pos_; }

 private:
  struct Open {
    bool object;
    bool first;
  };

  void skip_space();
  Position position_at(std::size_t offset) const;
  tl::unexpected<ReadError> fail_at(std::size_t offset, std::string message) const;
  ReadResult<void> expect_literal(std::string_view word);
  // Scans a string token from its opening quote; `out` receives the decoded
  // text unless it is null.
  ReadResult<void> scan_string(std::string* out);
  // Scans a number token; sets `integral` when it has no fraction or exponent.
  ReadResult<std::string_view> scan_number(bool& integral);
  ReadResult<void> push(bool object);
  // Where a value starting at `p` ends, scanned in one tight loop; npos for
  // anything unusual (any fault among it), which the token-wise path then reads.
  std::size_t fast_skip(std::size_t p) const;
  std::size_t fast_string(std::size_t p) const;
  ReadResult<std::string_view> slow_skip();
  std::string describe_here();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  std::vector<Open> open_;
};

}  // namespace tovarindle::support::json
