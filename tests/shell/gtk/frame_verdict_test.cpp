// The verdict on an exit begun during the walk-in, on made-up courses of frames (no display): a
// character that walks on after the answer and springs back, or moves while it is held, or
// jumps, is found; a screen a frame behind the page and a walk that stops a little after the
// answer are not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "shell/gtk/frame_recorder.hpp"

using namespace tovarindle::testing_desktop;

namespace {

constexpr int kWidth = 288;

// One drawing of the character from `at` ms for `for_ms`: its left edge at x0, its right edge
// at the panel's, 110 px tall (an art slack of 18 px).
Frame drawing(std::int64_t at, std::int64_t for_ms, int x0) {
  Frame f;
  FrameStats& s = f.stats;
  s.first_us = at * 1000;
  s.last_us = (at + for_ms) * 1000 - 1;
  s.drawn = s.character = 3000;
  s.desktop = 60000;
  s.x0 = x0;
  s.x1 = kWidth - 2;
  s.y0 = 60;
  s.y1 = 170;
  return f;
}

// A walk-in from the right edge at 2 px a frame (16 ms) until `until` ms, answered at 500 ms;
// then, when `to` is given, it goes on at that pace to `to` ms and springs back to where it was
// at `until`; it stands there until `out` ms (the walkingOut mark) and walks out to the right.
struct Course {
  std::int64_t until = 560;
  std::int64_t out = 660;
  std::int64_t to = 0;         // the walk goes on after `until` to this time, then springs back
  std::int64_t hiding_at = 0;  // the page's hidingHud mark; `until` when 0
  int stand_shift = 0;         // the held drawing this far right of where the walk stopped
  int drift_px = 0;            // the held character moves this far left over its hold
  int walk_out_jump = 0;       // the walk-out's third drawing moved this far (right when above 0)
  std::int64_t lag_ms = 0;     // the screen shows every drawing this much later
};

std::vector<Frame> course(const Course& c) {
  std::vector<Frame> frames;
  auto add = [&](std::int64_t at, std::int64_t for_ms, int x0) { frames.push_back(drawing(at + c.lag_ms, for_ms, x0)); };
  int x = kWidth - 4;
  std::int64_t t = 0;
  for (; t < c.until; t += 16, x -= 2) add(t, 16, x);
  const int stopped = x;
  for (int past = x; t < c.to; t += 16, past -= 2) add(t, 16, past);
  const int held = stopped + c.stand_shift;
  if (c.drift_px == 0) {
    add(t, c.out - t, held);
  } else {
    for (int k = 0; k < 4; ++k) add(t + k * (c.out - t) / 4, (c.out - t) / 4, held - c.drift_px * (k + 1) / 4);
  }
  // Out at the walk-out's slow start, then faster, to the right edge.
  int step = 1, n = 0;
  for (t = c.out + 16, x = held; x < kWidth - 4; t += 16, x += step, step = std::min(step + 1, 12), ++n)
    add(t, 16, n == 2 ? x + c.walk_out_jump : x);
  add(t, 16, kWidth - 4);
  return frames;
}

std::vector<PageMark> marks(const Course& c, bool drew_hiding = true) {
  std::vector<PageMark> m{{"walkingIn", 0}, {"answered", 500'000}};
  if (drew_hiding) m.push_back({"hidingHud", (c.hiding_at ? c.hiding_at : c.until) * 1000});
  m.push_back({"walkingOut", c.out * 1000});
  return m;
}

std::string faults_of(const Judgement& j) {
  std::string out;
  for (const auto& f : j.faults) out += f.why + "\n";
  return out;
}

struct VerdictCase {
  const char* name;
  Course course;
  bool drew_hiding;
  std::vector<std::string> found;  // a part of the text of each kind of fault expected
};

void PrintTo(const VerdictCase& v, std::ostream* os) { *os << v.name; }

class ExitVerdictTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(ExitVerdictTest, FindsWhatMovesWrongAndNothingElse) {
  const VerdictCase& v = GetParam();
  const Judgement j = judge(course(v.course), marks(v.course, v.drew_hiding), kWidth, false);
  const std::string faults = faults_of(j);
  if (v.found.empty()) {
    EXPECT_EQ(faults, "") << j.summary;
  }
  for (const auto& part : v.found) {
    EXPECT_NE(faults.find(part), std::string::npos) << part << " not in:\n" << faults;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Courses, ExitVerdictTest,
    ::testing::Values(
        VerdictCase{"StopsALittleAfterTheAnswerAndStands", {}, true, {}},
        VerdictCase{"AScreenAFrameBehindThePage", {.lag_ms = 16}, true, {}},
        VerdictCase{"HeldInAnotherPoseOfTheArt", {.stand_shift = 4}, true, {}},
        // The fault as a busy engine draws it: the compositor walks on after the held place was
        // read, and the held drawing brings the character back there.
        VerdictCase{"WalksOnPastTheExitAndSpringsBack",
                    {.until = 520, .out = 900, .to = 800},
                    true,
                    {"left of x", "where the exit began", "springs back"}},
        // The page drew the hiding only once the held drawing showed.
        VerdictCase{"SpringsBackBeforeThePageDrawsTheHiding",
                    {.until = 520, .out = 800, .to = 700, .hiding_at = 720},
                    true,
                    {"springs back"}},
        VerdictCase{"MovesLeftWhileHeld", {.drift_px = 40}, true, {"left of x"}},
        VerdictCase{"JumpsInTheWalkOut", {.walk_out_jump = 60}, true, {"jumps"}},
        VerdictCase{"GoesLeftInAWalkOutWhoseHidingWasNeverDrawn", {.walk_out_jump = -40}, false, {"left of x"}}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

}  // namespace
