#pragma once

#include <cstdint>
#include <vector>

namespace tovarindle::tray {

// The status-bar icon: a 44 x 44 RGBA PNG, black clock face on transparency,
// drawn as a template image.
const std::vector<std::uint8_t>& tray_icon_png();

}  // namespace tovarindle::tray
