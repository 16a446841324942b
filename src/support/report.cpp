#include "support/report.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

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

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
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
    sink(line);
    return;
  }
  line += '\n';
  write_all(STDERR_FILENO, line);
}

ReportSink set_report_sink(ReportSink sink) {
  std::lock_guard lock(sink_mutex());
  std::swap(sink_slot(), sink);
  return sink;
}

}  // namespace tovarindle::support
