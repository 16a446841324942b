/*
 * Folds each report to one line and hands it to the installed sink, or else to standard error. One
 * mutex guards both the sink and the output.
 */
#include "support/report.hpp"

#include <unistd.h>

#include <mutex>

#include "support/fs.hpp"

namespace tovarindle::support {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

ReportSink& sink_slot() {
  static ReportSink sink;
  return sink;
}

}  // namespace

std::string fold_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += ' ';
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

void report(std::string_view prefix, std::string_view text) {
  std::string line = fold_lines(prefix);
  line += fold_lines(text);
  std::lock_guard lock(sink_mutex());
  if (auto& sink = sink_slot()) {
    // Runs with the mutex held, so a sink must not call report or set_report_sink.
    sink(line);
    return;
  }
  line += '\n';
  (void)write_all(STDERR_FILENO, line);  // best effort: nowhere else to report to
}

ReportSink set_report_sink(ReportSink sink) {
  std::lock_guard lock(sink_mutex());
  // After the swap the parameter holds the previous sink, which is returned.
  std::swap(sink_slot(), sink);
  return sink;
}

}  // namespace tovarindle::support
