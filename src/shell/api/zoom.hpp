#pragma once

// The web engine zooms every page by the desktop's text size; windows sized for their pages grow
// by the same factor, so a page lays out as it does at the normal size.

#include "shell/api/context.hpp"

namespace tovarindle::shell {

// The engine's page zoom for the screen's font resolution (GTK's, in dots per inch: the font
// DPI times GDK_DPI_SCALE): the resolution over 96. The engine leaves a page unzoomed within 2%
// of 1 and while no resolution is set (0 or less).
double page_zoom_for_font_dpi(double dpi);

// `length` page pixels on screen at `zoom`, rounded up so the page has all of them.
int zoomed_length(int length, double zoom);

// A window's inner size at `zoom`, no larger than `bound` (the work area) in either direction.
Size zoomed_size(Size size, double zoom, Size bound);

// The main window at `zoom` in a work area of `area`: its inner size and its minimum. Where the
// work area bounds the window, the minimum leaves room below it for the window manager's title
// bar (whose text grows alike), so the manager can fit the whole frame in by shrinking it.
struct ZoomedWindow {
  Size size, min;
};
ZoomedWindow zoomed_window(Size size, Size min, double zoom, Size area);

}  // namespace tovarindle::shell
