#include "shell/api/zoom.hpp"

#include <algorithm>
#include <cmath>

namespace tovarindle::shell {

double page_zoom_for_font_dpi(double dpi) {
  if (!(dpi > 0) || !std::isfinite(dpi)) return 1.0;
  const double zoom = dpi / 96.0;
  return std::abs(zoom - 1.0) > 0.02 ? zoom : 1.0;
}

int zoomed_length(int length, double zoom) {
  if (!(zoom > 0) || !std::isfinite(zoom)) return length;
  // A product a rounding error above a whole pixel is that pixel (440 x 1.25 is 550, not 551).
  return static_cast<int>(std::ceil(length * zoom - 1e-6));
}

Size zoomed_size(Size size, double zoom, Size bound) {
  const auto fit = [](int length, int limit) { return limit > 0 ? std::min(length, limit) : length; };
  return Size{fit(zoomed_length(size.width, zoom), bound.width), fit(zoomed_length(size.height, zoom), bound.height)};
}

ZoomedWindow zoomed_window(Size size, Size min, double zoom, Size area) {
  constexpr int kTitleBar = 48;  // page pixels, a generous title bar with its borders
  const Size shown = zoomed_size(size, zoom, area);
  Size room = shown;
  if (area.height > 0) room.height = std::max(1, std::min(shown.height, area.height - zoomed_length(kTitleBar, zoom)));
  return ZoomedWindow{shown, zoomed_size(min, zoom, room)};
}

}  // namespace tovarindle::shell
