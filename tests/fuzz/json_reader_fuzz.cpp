// The strict JSON readers on any bytes: the whole tree, the pull reader that the page
// bridge and the command arguments use, the reminder files' readers (which skip unknown
// keys without building them) and the character model's readers (which reject them).
// Nothing may crash; whatever parses must survive a round trip through the writer; and
// whatever either reader accepts, nlohmann parses without throwing, since the bridge and
// the commands hand it on to nlohmann, where a throw would end the process.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "character/model.hpp"
#include "domain/json_forms.hpp"
#include "support/json.hpp"
#include "support/json_stream.hpp"

using namespace tovarindle;

namespace {

void parses_without_throwing(std::string_view bytes) {
  try {
    [[maybe_unused]] const auto value = nlohmann::ordered_json::parse(bytes);
  } catch (...) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto tree = support::json::parse(bytes);
  const bool tree_accepts = tree.has_value();
  if (tree_accepts) {
    const auto again = support::json::to_compact(tree->to_nlohmann());
    if (again && !support::json::parse(*again)) __builtin_trap();
    parses_without_throwing(bytes);
  }
  support::json::Cursor in(bytes);
  const bool cursor_accepts = in.skip_value() && in.finish();
  if (cursor_accepts != tree_accepts) __builtin_trap();
  if (cursor_accepts) parses_without_throwing(bytes);
  (void)domain::read_settings(bytes);
  (void)domain::read_logs_store(bytes);
  (void)domain::read_scheduler_persistence(bytes);
  (void)character::model::read_library_store(bytes);
  return 0;
}
