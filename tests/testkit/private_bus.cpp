/*
 * Runs a real dbus-daemon as a child process for one test. The constructor writes a configuration
 * naming a socket in the temporary folder and starts the daemon; start() then reads the address
 * line from the child's standard output, which shows that it is up and carries its guid. A
 * positive pid_ is what marks the bus as running, so start() and stop() can each be called again
 * without effect.
 */
#include "testkit/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

namespace tovarindle::testkit {

namespace {

std::string config_for(const std::string& address) {
  std::ifstream in(std::string(TOVARINDLE_SOURCE_DIR) + "/tests/fixtures/private-bus.conf");
  std::stringstream text;
  text << in.rdbuf();
  std::string config = text.str();
  const std::string mark = "@LISTEN@";
  // Replaces the first mark only; a configuration without one is used as it is.
  if (const auto at = config.find(mark); at != std::string::npos) config.replace(at, mark.size(), address);
  return config;
}

// The daemon's first line ("<address>,guid=<hex>"), or empty when none comes in time.
std::string read_address_line(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos) {
    // Recomputed on each pass, so a line that arrives in pieces still shares the one ten-second
    // limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

// Relies on dir_ being declared before address_, since the path is built from it.
PrivateBus::PrivateBus() : address_("unix:path=" + (dir_ / "bus").string()) {
  dir_.write("bus.conf", config_for(address_));
  start();
}

PrivateBus::~PrivateBus() { stop(); }

bool PrivateBus::start() {
  if (running()) return true;
  int out[2];
  // Close-on-exec keeps both pipe ends out of the daemon, apart from the copy made as its standard
  // output.
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
  std::vector<char*> argv{const_cast<char*>("dbus-daemon"), const_cast<char*>(config.c_str()),
                          const_cast<char*>("--nofork"), const_cast<char*>("--print-address"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // It complains about its file limit when not root; nothing the tests need.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent's write end is closed by now, so a daemon that exits early ends the read at once
  // instead of using up the wait.
  const std::string line = spawned == 0 ? read_address_line(out[0]) : std::string();
  ::close(out[0]);
  if (spawned != 0) return false;
  // Stored before the line is checked, because stop() needs it to end a daemon that gave no guid.
  pid_ = pid;
  const auto at = line.find("guid=");
  if (at == std::string::npos) {
    stop();
    return false;
  }
  // Skips the five characters of "guid=".
  guid_ = line.substr(at + 5);
  return true;
}

void PrivateBus::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // A signal can interrupt the wait, which is then repeated until the child is reaped.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  guid_.clear();
}

}  // namespace tovarindle::testkit
