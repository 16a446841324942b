// The strict JSON reader on any bytes: the whole tree, the reminder files'
// readers (which skip unknown keys without building them) and the character
// model's readers (which reject them). Nothing may crash, and whatever parses
// must survive a round trip through the writer.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "character/model.hpp"
#include "domain/json_forms.hpp"
#include "support/json.hpp"

using namespace tovarindle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto tree = support::json::parse(bytes)) {
    const auto again = support::json::to_compact(tree->to_nlohmann());
    if (again && !support::json::parse(*again)) __builtin_trap();
  }
  (void)domain::read_settings(bytes);
  (void)domain::read_logs_store(bytes);
  (void)domain::read_scheduler_persistence(bytes);
  (void)character::model::read_library_store(bytes);
  return 0;
}
