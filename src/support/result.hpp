#pragma once

// Errors as values: a message with an optional chain of causes.
// Users see the outermost message; standard error shows the whole chain.

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tovarindle::support {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The message shown to users (the outermost one).
  const std::string& outermost() const { return message_; }
  const std::string& message() const { return message_; }
  // The next error in the chain, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // Every message from the outermost to the innermost.
  std::vector<std::string> messages() const;
  // The whole chain joined by ": " (for standard error).
  std::string chain() const;

  // A new error with `outer` as its message and this error as its cause.
  Error context(std::string outer) const& { return Error(std::move(outer), *this); }
  Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

  friend bool operator==(const Error& a, const Error& b) { return a.messages() == b.messages(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Prints the whole chain (readable test failures).
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.chain(); }

template <class T = void>
using Result = tl::expected<T, Error>;

// Outside input quoted in an error text: at most kExcerptBytes bytes of it,
// cut before a UTF-8 sequence, and then "…" when there was more. An id,
// a key or an address of ordinary length stays whole.
inline constexpr std::size_t kExcerptBytes = 80;
std::string excerpt(std::string_view text);

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }
inline Result<void> ok() { return {}; }

// Wraps a failed result's error in `outer`; passes a success through.
// An error type other than Error needs a `to_error(const E&)` found by ADL.
template <class T, class E>
tl::expected<T, Error> with_context(tl::expected<T, E> result, std::string outer) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  if constexpr (std::is_same_v<E, Error>) {
    return tl::unexpected<Error>(std::move(result.error()).context(std::move(outer)));
  } else {
    return tl::unexpected<Error>(Error(std::move(outer), to_error(result.error())));
  }
}

// Builds `outer` only when the result failed.
template <class T, class F>
Result<T> with_context_f(Result<T> result, F&& make_outer) {
  if (result) return result;
  return tl::unexpected<Error>(std::move(result.error()).context(std::string(make_outer())));
}

}  // namespace tovarindle::support
