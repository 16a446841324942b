// The end-to-end run's frame recorder: reads the panel's screen area from the X root window,
// frame by frame, while the driver plays reminders, and judges each reminder's frames.
//
// One request a line on stdin, one answer a line on stdout ("ok ..." or "error: ..."):
//   area X Y W H        the screen area to read (the panel's)
//   desktop             read the area now as the desktop beneath the panel
//   card R G B | none   the bare card's colour while the panel is opaque
//   hud X Y W H | none  the HUD's box inside the area
//   start               record until stop
//   mark WHAT US        a page mark (phase name, "visible") at a wall-clock time in microseconds
//   stop DIR            stop, judge, answer "ok FAULTS <summary> | <fault> | ..."; the faulty
//                       frames go to DIR as PPM files
//   frames PATH         the last recording's frames, one line each (for a look by hand)
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "shell/gtk/frame_recorder.hpp"

using namespace tovarindle::testing_desktop;

int main() {
  std::unique_ptr<FrameRecorder> recorder;
  Area area;
  std::vector<PageMark> marks;
  bool hud = false;
  std::optional<Rgb> card;
  std::optional<Area> hud_box;
  std::vector<Frame> frames;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    std::string answer = "ok";
    if (word == "area") {
      in >> area.x >> area.y >> area.width >> area.height;
      recorder = FrameRecorder::open(area);
      if (!recorder) answer = "error: no X display";
      else {
        recorder->set_card(card);
      }
    } else if (!recorder) {
      answer = "error: no area yet";
    } else if (word == "desktop") {
      recorder->set_desktop(recorder->capture());
    } else if (word == "card" || word == "hud") {
      std::string first;
      in >> first;
      if (word == "card") {
        card = first == "none" ? std::nullopt : std::optional<Rgb>(Rgb{std::stoi(first), 0, 0});
        if (card) in >> (*card)[1] >> (*card)[2];
        recorder->set_card(card);
      } else {
        hud_box = first == "none" ? std::nullopt : std::optional<Area>(Area{std::stoi(first), 0, 0, 0});
        if (hud_box) in >> hud_box->y >> hud_box->width >> hud_box->height;
        hud = hud_box.has_value();
      }
    } else if (word == "start") {
      marks.clear();
      recorder->start();
    } else if (word == "mark") {
      PageMark m;
      in >> m.what >> m.at_us;
      marks.push_back(m);
    } else if (word == "stop") {
      std::string dir;
      in >> dir;
      frames = recorder->stop(hud_box);
      auto verdict = judge(frames, marks, area.width, hud);
      std::ostringstream out;
      out << "ok " << verdict.faults.size() << " " << verdict.summary;
      for (const auto& f : verdict.faults) {
        out << " | " << f.why;
        const auto& image = frames[f.frame].image;
        if (!dir.empty() && image) write_ppm(*image, dir + "/frame-" + std::to_string(f.frame) + ".ppm");
      }
      answer = out.str();
    } else if (word == "frames") {
      std::string path;
      in >> path;
      FILE* f = std::fopen(path.c_str(), "w");
      if (!f) answer = "error: cannot write " + path;
      const std::int64_t zero = marks.empty() ? 0 : marks.front().at_us;
      for (std::size_t i = 0; f && i < frames.size(); ++i) {
        const FrameStats& s = frames[i].stats;
        std::fprintf(f, "%zu %.1f %.1f desktop %d card %d drawn %d char %d box %d,%d..%d,%d band %d hud %d%s\n", i,
                     (s.first_us - zero) / 1000.0, (s.last_us - zero) / 1000.0, s.desktop, s.card, s.drawn, s.character, s.x0, s.y0,
                     s.x1, s.y1, s.band, s.hud, s.earlier_drawing ? " earlier" : "");
      }
      for (const auto& m : marks)
        if (f) std::fprintf(f, "mark %s %.1f\n", m.what.c_str(), (m.at_us - zero) / 1000.0);
      if (f) std::fclose(f);
    } else {
      answer = "error: unknown request " + word;
    }
    std::cout << answer << std::endl;
  }
  return 0;
}
