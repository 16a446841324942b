#include <gtest/gtest.h>

#include "shell/api/zoom.hpp"

namespace tovarindle::shell {
namespace {

TEST(PageZoom, FollowsTheFontDpiAsTheEngineDoes) {
  struct Case {
    double dpi;
    double zoom;
  };
  const std::vector<Case> cases{
      {96, 1.0},   {120, 1.25}, {144, 1.5}, {192, 2.0},
      {97, 1.0},   // within 2%: the engine leaves the page alone
      {72, 0.75},  // smaller text shrinks the page as well
      {-1, 1.0},   {0, 1.0},  // no resolution set
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(page_zoom_for_font_dpi(c.dpi), c.zoom) << c.dpi;
}

TEST(PageZoom, GrowsAWindowByTheZoomWithinItsBound) {
  struct Case {
    Size size;
    double zoom;
    Size bound;
    Size want;
  };
  const std::vector<Case> cases{
      {{440, 680}, 1.0, {1280, 800}, {440, 680}},
      {{440, 680}, 1.25, {1280, 800}, {550, 800}},   // as tall as the work area
      {{440, 680}, 1.1, {1280, 800}, {484, 748}},    // 484.00...1: a rounding error is no pixel
      {{288, 184}, 1.5, {1280, 800}, {432, 276}},
      {{400, 600}, 2.0, {1280, 800}, {800, 800}},
      {{288, 312}, 1.33, {}, {384, 415}},           // no bound: rounded up
      {{440, 680}, 0.0, {}, {440, 680}},             // no zoom
  };
  for (const Case& c : cases) EXPECT_EQ(zoomed_size(c.size, c.zoom, c.bound), c.want) << c.zoom;
}

TEST(PageZoom, GrowsTheMainWindowAndItsMinimumLeavingRoomForTheTitleBar) {
  struct Case {
    double zoom;
    Size area;
    Size size, min;
  };
  const std::vector<Case> cases{
      {1.0, {1280, 800}, {440, 680}, {400, 600}},
      {1.25, {1280, 800}, {550, 800}, {500, 740}},   // 800 less a title bar of 60
      {2.0, {1280, 800}, {880, 800}, {800, 704}},
      {2.0, {1920, 1400}, {880, 1360}, {800, 1200}},  // room enough
      {1.5, {}, {660, 1020}, {600, 900}},             // no work area known
  };
  for (const Case& c : cases) {
    const ZoomedWindow w = zoomed_window({440, 680}, {400, 600}, c.zoom, c.area);
    EXPECT_EQ(w.size, c.size) << c.zoom;
    EXPECT_EQ(w.min, c.min) << c.zoom;
  }
}

}  // namespace
}  // namespace tovarindle::shell
