#include "shell/services/xdg_autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace tovarindle::shell::services {

Result<std::filesystem::path> default_autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return fail("no home folder is set");
  return std::filesystem::path(home) / ".config" / "autostart";
}

std::string desktop_exec_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += ' ';
    std::string quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      if (c == '%') quoted += '%';
      quoted += c;
    }
    quoted += '"';
    // The value itself is a desktop-entry string, in which a backslash is written twice.
    for (char c : quoted) {
      if (c == '\\') line += '\\';
      line += c;
    }
  }
  return line;
}

Result<bool> XdgAutostart::is_enabled() {
  std::error_code ec;
  bool present = std::filesystem::exists(entry_path(), ec);
  if (ec) return fail("failed to read " + entry_path().string() + ": " + ec.message());
  return present;
}

Status XdgAutostart::enable() {
  std::error_code ec;
  if (!executable_.is_absolute() || !std::filesystem::exists(executable_, ec))
    return fail("the executable path " + executable_.string() + " cannot be used to start at login");
  std::filesystem::create_directories(dir_, ec);
  if (ec) return fail("failed to create " + dir_.string() + ": " + ec.message());
  std::vector<std::string> argv{executable_.string()};
  argv.insert(argv.end(), args_.begin(), args_.end());
  std::string name;
  for (char c : name_) name += (c == '\n' || c == '\r') ? ' ' : c;
  const std::string text = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + desktop_exec_line(argv) +
                           "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  const auto path = entry_path();
  const auto tmp = dir_ / ("." + name_ + ".desktop.tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("failed to write " + tmp.string() + ": " + std::strerror(errno));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail("failed to write " + path.string() + ": " + err);
  }
  return {};
}

Status XdgAutostart::disable() {
  std::error_code ec;
  std::filesystem::remove(entry_path(), ec);
  if (ec) return fail("failed to remove " + entry_path().string() + ": " + ec.message());
  return {};
}

}  // namespace tovarindle::shell::services
