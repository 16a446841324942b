#pragma once

#include <string>
#include <string_view>

#include "support/fs.hpp"

namespace tovarindle::testkit {

// Fails the named step of every support::write_file_atomic with `error`
// while it lives.
class WriteFault {
 public:
  WriteFault(std::string step, int error) {
    previous_ = support::set_write_fault_hook(
        [step = std::move(step), error](std::string_view s) { return s == step ? error : 0; });
  }
  ~WriteFault() { support::set_write_fault_hook(std::move(previous_)); }
  WriteFault(const WriteFault&) = delete;
  WriteFault& operator=(const WriteFault&) = delete;

 private:
  support::WriteFaultHook previous_;
};

}  // namespace tovarindle::testkit
