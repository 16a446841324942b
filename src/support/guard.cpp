#include "support/guard.hpp"

#include <string>

namespace tovarindle::support::detail {

void report_escaped(std::string_view where, std::exception_ptr error) noexcept {
  try {
    std::string what = "an exception that is no std::exception";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    report(std::string(where) + " failed: ", what);
  } catch (...) {
    // Out of memory even for the line: there is nothing left to tell it with.
  }
}

}  // namespace tovarindle::support::detail
