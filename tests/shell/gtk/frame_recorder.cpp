#include "shell/gtk/frame_recorder.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tovarindle::testing_desktop {
namespace {

constexpr int kTolerance = 3;          // per channel: rounding in the compositor's blend
constexpr int kBorder = 2;             // the opaque card's frame, left out of the inner pixels
constexpr int kDrawnAtLeast = 16;      // fewer drawn pixels than this is an empty panel
constexpr int kBandRows = 3;           // this many rows of one colour in a row is a band
constexpr int kBlockWidth = 96;        // wider than any stretch of one colour in the characters' art
constexpr int kBlockRows = 24;         // and this tall: a block of one colour
constexpr std::int64_t kSettleUs = 150'000;  // a phase's first frames may still show the last one
constexpr std::size_t kKeepBytes = 128u << 20;  // images kept per recording, for a failure's report
// The character's course in an exit. Its art alone moves the figure's left edge by up to a
// sixth of the figure's height between sheets (a figure that stands off its frame's centre
// moves when the walk-out turns it round); the height, unlike the width, is never cut off by
// the panel's edge. The walk-out is fastest at its end, where its curve's slope is .8 / .22
// over a walk of 115 % of the panel in 1.4 s.
constexpr int kArtSlackParts = 6;
// A walk-in's first drawing is a sliver at the right edge, as two or three of its frames
// move it; any wider and the start of the walk was never seen.
constexpr int kFirstDrawingPx = 10;
constexpr double kWalkOutPxPerMsPerWidth = 1.15 * (0.8 / 0.22) / 1400.0;
// A read every 4 ms sees a 10 ms band at least twice, and leaves the machine to the application.
constexpr auto kReadEvery = std::chrono::milliseconds(4);

bool near(const std::uint8_t* a, const std::uint8_t* b) {
  return std::abs(a[0] - b[0]) <= kTolerance && std::abs(a[1] - b[1]) <= kTolerance &&
         std::abs(a[2] - b[2]) <= kTolerance;
}

bool near(const std::uint8_t* a, const Rgb& b) {
  const std::uint8_t c[3] = {static_cast<std::uint8_t>(b[0]), static_cast<std::uint8_t>(b[1]),
                             static_cast<std::uint8_t>(b[2])};
  return near(a, c);
}

// The same drawing: all but a few glyph-edge pixels equal.
bool same_drawing(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height) return false;
  const std::size_t pixels = a.rgb.size() / 3;
  std::size_t differ = 0;
  for (std::size_t i = 0; i < pixels; ++i)
    if (!near(&a.rgb[3 * i], &b.rgb[3 * i])) ++differ;
  return differ * 500 <= pixels;
}

std::string rgb_text(const Rgb& c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c[0], c[1], c[2]);
  return buf;
}

}  // namespace

struct FrameRecorder::X {
  Display* display = nullptr;
  Window root = 0;
  bool shm = false;
  XImage* image = nullptr;
  XShmSegmentInfo segment{};
  ~X() {
    if (image) {
      if (shm) {
        XShmDetach(display, &segment);
        XDestroyImage(image);
        shmdt(segment.shmaddr);
      } else {
        XDestroyImage(image);
      }
    }
    if (display) XCloseDisplay(display);
  }
};

FrameRecorder::FrameRecorder(Area area) : area_(area) {}

std::unique_ptr<FrameRecorder> FrameRecorder::open(Area area) {
  std::unique_ptr<FrameRecorder> r(new FrameRecorder(area));
  r->x_ = std::make_unique<X>();
  X& x = *r->x_;
  x.display = XOpenDisplay(nullptr);
  if (!x.display) return nullptr;
  x.root = DefaultRootWindow(x.display);
  const int screen = DefaultScreen(x.display);
  if (XShmQueryExtension(x.display)) {
    x.image = XShmCreateImage(x.display, DefaultVisual(x.display, screen), DefaultDepth(x.display, screen), ZPixmap,
                              nullptr, &x.segment, area.width, area.height);
    if (x.image) {
      x.segment.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(x.image->bytes_per_line) * x.image->height,
                               IPC_CREAT | 0600);
      x.segment.shmaddr = x.image->data = static_cast<char*>(shmat(x.segment.shmid, nullptr, 0));
      x.segment.readOnly = False;
      x.shm = x.segment.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(x.display, &x.segment);
      XSync(x.display, False);
      shmctl(x.segment.shmid, IPC_RMID, nullptr);  // gone once both sides detach
      if (!x.shm) {
        x.image->data = nullptr;
        XDestroyImage(x.image);
        x.image = nullptr;
      }
    }
  }
  return r;
}

FrameRecorder::~FrameRecorder() {
  if (running_) (void)stop(std::nullopt);
}

std::int64_t FrameRecorder::now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool FrameRecorder::grab(Image& out) {
  X& x = *x_;
  XImage* img = nullptr;
  if (x.shm) {
    if (!XShmGetImage(x.display, x.root, x.image, area_.x, area_.y, AllPlanes)) return false;
    img = x.image;
  } else {
    img = XGetImage(x.display, x.root, area_.x, area_.y, area_.width, area_.height, AllPlanes, ZPixmap);
    if (!img) return false;
  }
  out.width = area_.width;
  out.height = area_.height;
  out.rgb.resize(static_cast<std::size_t>(area_.width) * area_.height * 3);
  const bool fast = img->bits_per_pixel == 32 && img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
                    img->blue_mask == 0xff && img->byte_order == LSBFirst;
  std::uint8_t* o = out.rgb.data();
  for (int row = 0; row < area_.height; ++row) {
    const auto* line = reinterpret_cast<const std::uint8_t*>(img->data) + static_cast<std::size_t>(row) * img->bytes_per_line;
    for (int col = 0; col < area_.width; ++col, o += 3) {
      if (fast) {
        o[0] = line[4 * col + 2];
        o[1] = line[4 * col + 1];
        o[2] = line[4 * col];
      } else {
        const unsigned long p = XGetPixel(img, col, row);
        o[0] = static_cast<std::uint8_t>((p & img->red_mask) >> 16);
        o[1] = static_cast<std::uint8_t>((p & img->green_mask) >> 8);
        o[2] = static_cast<std::uint8_t>(p & img->blue_mask);
      }
    }
  }
  if (!x.shm) XDestroyImage(img);
  return true;
}

Image FrameRecorder::capture() {
  Image image;
  if (!grab(image)) image = {};
  return image;
}

FrameStats FrameRecorder::measure(const Image& frame) const {
  FrameStats s;
  const int w = frame.width, h = frame.height;
  if (w == 0 || desktop_.width != w || desktop_.height != h) return s;
  auto in_hud = [&](int x, int y) {
    return hud_ && x >= hud_->x && x < hud_->x + hud_->width && y >= hud_->y && y < hud_->y + hud_->height;
  };
  int run = 0;
  Rgb run_rgb{-1, -1, -1};
  // The block of one colour being followed down the rows: its colour, columns and height.
  Rgb block_rgb{-1, -1, -1};
  int block_x0 = 0, block_x1 = 0, block_rows = 0;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = &frame.rgb[3 * static_cast<std::size_t>(y) * w];
    const std::uint8_t* under = &desktop_.rgb[3 * static_cast<std::size_t>(y) * w];
    auto rgb_at = [&](int x) { return Rgb{row[3 * x], row[3 * x + 1], row[3 * x + 2]}; };
    auto plain = [&](int x) { return near(row + 3 * x, under + 3 * x) || (card_ && near(row + 3 * x, *card_)); };

    // A row of one colour that is neither the card nor the desktop (which is never one colour).
    bool solid = false;
    Rgb solid_rgb{};
    if (y >= kBorder && y < h - kBorder) {
      for (int sample : {w / 2, w / 4, 3 * w / 4}) {
        const Rgb c = rgb_at(sample);
        if (card_ && c == *card_) continue;
        int same = 0;
        for (int x = 0; x < w; ++x) same += rgb_at(x) == c;
        if (same * 10 >= w * 9) {
          solid = true;
          solid_rgb = c;
          break;
        }
      }
    }
    if (solid && solid_rgb == run_rgb) {
      ++run;
    } else {
      run = solid ? 1 : 0;
      run_rgb = solid ? solid_rgb : Rgb{-1, -1, -1};
    }
    if (run > s.band) {
      s.band = run;
      s.band_rgb = run_rgb;
    }

    // The row's longest stretch of one colour outside the HUD; wider than any stretch of the
    // characters' art, so only something else draws it.
    int best_x0 = 0, best_x1 = 0;
    Rgb best_rgb{-1, -1, -1};
    for (int x = kBorder; x < w - kBorder;) {
      if (plain(x) || in_hud(x, y)) {
        ++x;
        continue;
      }
      const Rgb c = rgb_at(x);
      int end = x + 1;
      while (end < w - kBorder && !in_hud(end, y) && rgb_at(end) == c) ++end;
      if (end - x > best_x1 - best_x0) {
        best_x0 = x;
        best_x1 = end;
        best_rgb = c;
      }
      x = end;
    }
    const int overlap0 = std::max(block_x0, best_x0), overlap1 = std::min(block_x1, best_x1);
    if (best_x1 - best_x0 >= kBlockWidth && best_rgb == block_rgb && overlap1 - overlap0 >= kBlockWidth) {
      ++block_rows;
      block_x0 = overlap0;
      block_x1 = overlap1;
    } else if (best_x1 - best_x0 >= kBlockWidth) {
      block_rgb = best_rgb;
      block_x0 = best_x0;
      block_x1 = best_x1;
      block_rows = 1;
    } else {
      block_rows = 0;
      block_rgb = {-1, -1, -1};
    }
    if (block_rows > s.block_rows) {
      s.block_rows = block_rows;
      s.block_width = block_x1 - block_x0;
      s.block_rgb = block_rgb;
    }

    if (y < kBorder || y >= h - kBorder) continue;
    for (int x = kBorder; x < w - kBorder; ++x) {
      const std::uint8_t* p = row + 3 * x;
      if (near(p, under + 3 * x)) {
        ++s.desktop;
      } else if (card_ && near(p, *card_)) {
        ++s.card;
      } else {
        ++s.drawn;
        if (in_hud(x, y)) {
          ++s.hud;
          continue;
        }
        ++s.character;
        if (s.x0 < 0 || x < s.x0) s.x0 = x;
        if (s.y0 < 0) s.y0 = y;
        s.x1 = std::max(s.x1, x + 1);
        s.y1 = y + 1;
      }
    }
  }
  return s;
}

void FrameRecorder::start() {
  frames_.clear();
  running_ = true;
  thread_ = std::thread([this] {
    std::size_t kept = 0;
    auto last = std::make_shared<Image>();
    auto next = std::chrono::steady_clock::now();
    while (running_) {
      next += kReadEvery;
      std::this_thread::sleep_until(next);
      Image now;
      if (!grab(now)) continue;
      const std::int64_t at = now_us();
      if (!frames_.empty() && now.rgb == last->rgb) {
        frames_.back().stats.last_us = at;
        continue;
      }
      Frame f;
      f.stats = measure(now);
      f.stats.first_us = f.stats.last_us = at;
      if (previous_drawing_ && f.stats.drawn >= kDrawnAtLeast)
        f.stats.earlier_drawing = same_drawing(now, *previous_drawing_);
      last = std::make_shared<Image>(std::move(now));
      if (kept + last->rgb.size() <= kKeepBytes) {
        kept += last->rgb.size();
        f.image = last;
      }
      frames_.push_back(std::move(f));
    }
  });
}

std::vector<Frame> FrameRecorder::stop(std::optional<Area> hud_box) {
  running_ = false;
  if (thread_.joinable()) thread_.join();
  // The HUD's box may have been learnt while the recording ran.
  if (hud_box) hud_ = hud_box;
  for (auto& f : frames_) {
    if (!f.image || !hud_box) continue;
    FrameStats again = measure(*f.image);
    again.first_us = f.stats.first_us;
    again.last_us = f.stats.last_us;
    again.earlier_drawing = f.stats.earlier_drawing;
    f.stats = again;
  }
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
    if (it->stats.drawn >= kDrawnAtLeast && it->stats.band < kBandRows && it->image) {
      previous_drawing_ = it->image;
      break;
    }
  }
  return std::move(frames_);
}

Judgement judge(const std::vector<Frame>& frames, const std::vector<PageMark>& marks, int width, bool has_hud_box) {
  Judgement j;
  // A block of one colour is a fault of its own, never the character or the HUD.
  auto broken = [&](std::size_t i) {
    return frames[i].stats.band >= kBandRows || frames[i].stats.block_rows >= kBlockRows;
  };
  auto drawn = [&](std::size_t i) { return !broken(i) && frames[i].stats.character >= kDrawnAtLeast; };
  std::optional<std::size_t> first, last;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!drawn(i)) continue;
    if (!first) first = i;
    last = i;
  }
  auto mark = [&](const char* what) -> std::optional<std::int64_t> {
    for (const auto& m : marks)
      if (m.what == what) return m.at_us;
    return std::nullopt;
  };
  const auto walk_in = mark("walkingIn");
  const auto reveal = mark("revealingHud");
  const auto hiding = mark("hidingHud");
  int hud_max = 0;
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (!broken(i)) hud_max = std::max(hud_max, frames[i].stats.hud);

  for (std::size_t i = 0; i < frames.size(); ++i) {
    const FrameStats& s = frames[i].stats;
    const int inner = s.desktop + s.card + s.drawn;
    if (s.band >= kBandRows)
      j.faults.push_back({i, std::to_string(s.band) + " rows of one colour " + rgb_text(s.band_rgb)});
    else if (s.block_rows >= kBlockRows)
      j.faults.push_back({i, "a block of one colour " + rgb_text(s.block_rgb) + ", " + std::to_string(s.block_width) +
                                 " x " + std::to_string(s.block_rows)});
    if (broken(i)) continue;
    if (s.card * 100 > inner && s.desktop * 100 > inner)
      j.faults.push_back({i, "the desktop shows through " + std::to_string(s.desktop) + " pixels of the card"});
    // The new reminder's first frames may not be the old one's last (a walk repeats itself later on).
    if (s.earlier_drawing && (!walk_in || s.first_us < *walk_in + kSettleUs))
      j.faults.push_back({i, "the previous reminder's last drawing"});
    if (first && i > *first && i < *last && !drawn(i))
      j.faults.push_back({i, s.card > s.desktop ? "the bare card: the character is missing"
                                                : "only the desktop: the character is missing"});
    if (has_hud_box && hud_max > 0 && reveal && s.first_us >= *reveal + kSettleUs && (!hiding || s.last_us < *hiding) &&
        s.hud * 2 < hud_max)
      j.faults.push_back({i, "the HUD is missing (" + std::to_string(s.hud) + " of " + std::to_string(hud_max) +
                                 " pixels)"});
    if (has_hud_box && hud_max > 0 && hiding && s.first_us >= *hiding + kSettleUs && s.hud * 4 > hud_max)
      j.faults.push_back({i, "the HUD still shows after it was hidden"});
  }
  // The character enters and leaves through the panel's right edge; a first or last drawing
  // elsewhere means frames of the walk are missing, or something else was drawn.
  for (auto [at, what] : {std::pair{first, "first"}, std::pair{last, "last"}}) {
    if (at && frames[*at].stats.x1 < width - kBorder - 2)
      j.faults.push_back({*at, std::string("the ") + what + " drawing does not touch the right edge (x " +
                                   std::to_string(frames[*at].stats.x0) + ".." + std::to_string(frames[*at].stats.x1) +
                                   ")"});
  }
  if (!first) j.faults.push_back({0, "nothing was ever drawn"});
  std::ostringstream entry;
  if (first && walk_in && frames[*first].stats.first_us >= *walk_in && (!reveal || frames[*first].stats.first_us < *reveal)) {
    const int inside = width - kBorder - frames[*first].stats.x0;
    entry << "; first drawing " << inside << " px inside, " << (frames[*first].stats.first_us - *walk_in) / 1000
          << " ms after walkingIn";
    if (inside > kFirstDrawingPx)
      j.faults.push_back({*first, "the walk-in's first drawing is already " + std::to_string(inside) +
                                      " px inside the panel: its start was not seen"});
  }

  // From the exit's start (hidingHud, or walkingOut when the page never drew the HUD's hiding)
  // the character stays where it was while the HUD hides and then walks out to the right: no
  // frame goes back left of that place or moves it faster than the walk-out's fastest step.
  const auto walk_out = mark("walkingOut");
  const auto exit = hiding ? hiding : walk_out;
  if (exit && first) {
    const double px_per_ms = kWalkOutPxPerMsPerWidth * width;
    int figure = 0;
    for (std::size_t i = *first; i <= *last; ++i)
      if (drawn(i)) figure = std::max(figure, frames[i].stats.y1 - frames[i].stats.y0);
    const int slack = figure / kArtSlackParts;
    std::optional<int> from;  // where the exit began: the last drawing before it
    std::optional<std::size_t> before;
    for (std::size_t i = *first; i <= *last; ++i) {
      if (!drawn(i)) continue;
      const FrameStats& s = frames[i].stats;
      if (s.first_us <= *exit) {
        from = s.x0;
        before = i;
        continue;
      }
      if (!from) from = s.x0;
      if (s.x0 < *from - slack)
        j.faults.push_back({i, "the character is at x " + std::to_string(s.x0) + ", left of x " + std::to_string(*from) +
                                   " where the exit began"});
      else if ((!walk_out || s.last_us < *walk_out) && s.x0 > *from + slack)
        j.faults.push_back({i, "the character moves to x " + std::to_string(s.x0) + " while the HUD hides, from x " +
                                   std::to_string(*from)});
      if (before) {
        const FrameStats& b = frames[*before].stats;
        const double ms = static_cast<double>(s.first_us - b.first_us) / 1000.0;
        if (std::abs(s.x0 - b.x0) > slack + px_per_ms * ms)
          j.faults.push_back({i, "the character jumps " + std::to_string(s.x0 - b.x0) + " px in " +
                                     std::to_string(static_cast<int>(ms)) + " ms"});
      }
      before = i;
    }
    // From the answer to the walk-out nothing goes right: the walk-in only goes left and a held
    // character stays put, so a drawing that springs back was held elsewhere than it was drawn.
    if (const auto answered = mark("answered")) {
      std::optional<int> leftmost;
      for (std::size_t i = *first; i <= *last; ++i) {
        const FrameStats& s = frames[i].stats;
        if (!drawn(i) || s.last_us < *answered || (walk_out && s.first_us >= *walk_out)) continue;
        if (leftmost && s.x0 > *leftmost + slack)
          j.faults.push_back({i, "the character springs back to x " + std::to_string(s.x0) + " from x " +
                                     std::to_string(*leftmost) + " after the answer"});
        leftmost = std::min(leftmost.value_or(s.x0), s.x0);
      }
    }
  }
  std::sort(j.faults.begin(), j.faults.end(), [](const Fault& a, const Fault& b) { return a.frame < b.frame; });

  // Each fault's time from the page's mark before it, and how long the frame stayed.
  for (Fault& f : j.faults) {
    const FrameStats& s = frames[f.frame].stats;
    const PageMark* before = nullptr;
    for (const auto& m : marks)
      if (m.at_us <= s.first_us) before = &m;
    std::ostringstream when;
    if (before) when << before->what << (s.first_us >= before->at_us ? "+" : "") << (s.first_us - before->at_us) / 1000;
    else if (!marks.empty()) when << marks.front().what << (s.first_us - marks.front().at_us) / 1000;
    when << " ms, for " << (s.last_us - s.first_us) / 1000 << " ms: ";
    f.why = when.str() + f.why;
  }
  std::ostringstream out;
  const std::int64_t zero = marks.empty() ? (frames.empty() ? 0 : frames.front().stats.first_us) : marks.front().at_us;
  out << frames.size() << " frames, drawn from " << (first ? std::to_string((frames[*first].stats.first_us - zero) / 1000) : "-")
      << " to " << (last ? std::to_string((frames[*last].stats.last_us - zero) / 1000) : "-") << " ms; marks";
  for (const auto& m : marks) out << " " << m.what << "@" << (m.at_us - zero) / 1000;
  out << entry.str();
  j.summary = out.str();
  return j;
}

bool write_ppm(const Image& image, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fprintf(f, "P6\n%d %d\n255\n", image.width, image.height);
  const bool ok = std::fwrite(image.rgb.data(), 1, image.rgb.size(), f) == image.rgb.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace tovarindle::testing_desktop
