/*
 * Holds the application's name as one constant shared by its includers.
 */
#pragma once

namespace tovarindle::support {

inline constexpr const char* kApplicationName = "Tovarindle";

}  // namespace tovarindle::support
