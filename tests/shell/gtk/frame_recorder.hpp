#pragma once

// Frame-by-frame reads of a screen area from the X root window, as the user sees it (after
// the compositor, when one runs), and the verdict on a reminder's frames: every frame must
// show what the page draws, never a gap, a block of one colour or an earlier drawing.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovarindle::testing_desktop {

using Rgb = std::array<int, 3>;

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

// One screen read, RGB, row by row.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb at(int x, int y) const {
    const auto* p = &rgb[3 * (static_cast<std::size_t>(y) * width + x)];
    return {p[0], p[1], p[2]};
  }
};

// What one distinct frame shows, measured against the desktop beneath the panel.
struct FrameStats {
  std::int64_t first_us = 0, last_us = 0;  // wall clock of the first and the last read that showed it
  int desktop = 0, card = 0, drawn = 0;    // inner pixels: the desktop, the bare card, anything else
  int hud = 0;                             // drawn pixels inside the HUD's box
  int character = 0;                       // drawn pixels outside it
  int x0 = -1, y0 = -1, x1 = -1, y1 = -1;  // their box (x1, y1 past the end); -1 when none
  int band = 0;                            // longest run of rows of one colour, neither desktop nor card
  Rgb band_rgb{};
  int block_rows = 0, block_width = 0;     // tallest block of one colour outside the HUD
  Rgb block_rgb{};
  bool earlier_drawing = false;            // equals the last drawing of the previous recording
};

struct Frame {
  FrameStats stats;
  std::shared_ptr<const Image> image;  // kept while the recording's memory allows
};

// When the page's section took each phase, and when the page turned visible (wall clock).
struct PageMark {
  std::string what;  // a phase name, "visible" / "hidden", or "answered": when the exit was sent
  std::int64_t at_us = 0;
};

struct Fault {
  std::size_t frame = 0;
  std::string why;
};

struct Judgement {
  std::vector<Fault> faults;
  std::string summary;  // the frames' course, for the report
};

class FrameRecorder {
 public:
  // Its own X connection (the default display); null when none opens.
  static std::unique_ptr<FrameRecorder> open(Area area);
  ~FrameRecorder();
  FrameRecorder(const FrameRecorder&) = delete;
  FrameRecorder& operator=(const FrameRecorder&) = delete;

  Image capture();
  // The desktop beneath the panel; the bare card's colour when the panel is opaque.
  void set_desktop(Image desktop) { desktop_ = std::move(desktop); }
  void set_card(std::optional<Rgb> card) { card_ = card; }
  void set_hud_box(std::optional<Area> box) { hud_ = box; }
  const Image& desktop() const { return desktop_; }

  // Reads the area every 4 ms until stop(); identical reads in a row are one frame. stop()
  // keeps the last drawing, so the next recording can tell it again; a HUD box given to it
  // (learnt while the recording ran) counts the HUD's pixels of the kept frames.
  void start();
  std::vector<Frame> stop(std::optional<Area> hud_box = std::nullopt);

  static std::int64_t now_us();
  FrameStats measure(const Image& frame) const;

 private:
  explicit FrameRecorder(Area area);
  bool grab(Image& out);

  struct X;
  std::unique_ptr<X> x_;
  Area area_;
  Image desktop_;
  std::optional<Rgb> card_;
  std::optional<Area> hud_;
  std::shared_ptr<const Image> previous_drawing_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::vector<Frame> frames_;
};

// The verdict on one reminder's frames (from its map to its hide), given the page's marks.
Judgement judge(const std::vector<Frame>& frames, const std::vector<PageMark>& marks, int width, bool has_hud_box);

// A frame as a binary PPM file, for a failure's report.
bool write_ppm(const Image& image, const std::string& path);

}  // namespace tovarindle::testing_desktop
