// The update feed as the server sends it, and its publication date on its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/services/updater.hpp"

using namespace tovarindle::shell::services;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)parse_release_feed(bytes, "linux-x86_64", "0.1.0");
  if (auto date = release_date_text(bytes)) {
    // "YYYY-MM-DD H:MM:SS.F... +HH:MM:SS": the fraction has 1 to 9 digits, no trailing zero but one.
    const auto dot = date->find('.');
    const auto blank = date->find(' ', dot);
    if (dot == std::string::npos || blank == std::string::npos || blank - dot - 1 < 1 || blank - dot - 1 > 9 ||
        (blank - dot - 1 > 1 && (*date)[blank - 1] == '0')) {
      __builtin_trap();
    }
  }
  return 0;
}
