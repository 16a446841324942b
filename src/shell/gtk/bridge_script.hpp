#pragma once

#include <string_view>

namespace tovarindle::shell::gtk {

// Name of the script-message handler the bridge posts to.
inline constexpr const char* kMessageHandlerName = "tovarindle";

// The page-side bridge injected into our own pages at document start (top frame only):
// window.__TOVARINDLE_BRIDGE__ with invoke, registerCallback, unregisterCallback, removeListener
// and __deliver.
std::string_view bridge_script();

}  // namespace tovarindle::shell::gtk
