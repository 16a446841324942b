#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

namespace tovarindle::shell::services {

// What a later launch hands to the running instance.
struct LaunchMessage {
  std::string cwd;
  std::vector<std::string> args;
  bool operator==(const LaunchMessage&) const = default;
};

// Upper bound of one encoded message, length prefix included.
inline constexpr std::size_t kMaxLaunchMessageBytes = 64 * 1024;

// Wire form: a 4-byte little-endian payload length, then the working directory and each
// argument, each followed by one NUL byte. Neither can hold a NUL on Linux.
tl::expected<std::string, std::string> encode_launch_message(const LaunchMessage& message);
// Decodes the payload (without the length prefix).
tl::expected<LaunchMessage, std::string> decode_launch_payload(std::string_view payload);

// Is a connected peer allowed to talk to us? Only processes of our own user are.
tl::expected<void, std::string> check_peer_uid(int fd, unsigned expected_uid);

// "$XDG_RUNTIME_DIR/<identifier>"; without XDG_RUNTIME_DIR, "/tmp/<identifier>-<uid>".
std::filesystem::path runtime_dir_for(std::string_view identifier);

// Creates the folder 0700 if missing; refuses one that another user owns, that is not a
// folder, or that others can reach.
tl::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

class InstanceListener;

struct SecondaryLaunch {};  // the message went to the running instance

// Becomes the primary instance (listening on "<dir>/instance.sock"), or hands `message` to
// the primary that already runs. Call before any toolkit starts.
struct ClaimResult {
  std::unique_ptr<InstanceListener> primary;  // null: this launch was handed over
};
tl::expected<ClaimResult, std::string> claim_single_instance(const std::filesystem::path& dir,
                                                             const LaunchMessage& message);

// Accepts later launches on a thread of its own and calls the handler for each (on that
// thread). Peers of another user and malformed messages are dropped; each connection has
// an overall deadline, and several are served side by side.
// Hands `message` to the instance listening in `dir` and never becomes one: for a launch that
// finds the data folder locked by another process. Waits a while for one still starting.
tl::expected<void, std::string> hand_over_to_running_instance(const std::filesystem::path& dir,
                                                              const LaunchMessage& message);

class InstanceListener {
 public:
  using Handler = std::function<void(LaunchMessage)>;
  // Test hook: takes the place of accept4 (it must give a non-blocking descriptor or -1
  // with errno set). Set it before start().
  using AcceptFunction = std::function<int(int listen_fd)>;
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  void start(Handler handler);
  void stop();
  void set_accept_for_testing(AcceptFunction accept);
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  friend tl::expected<ClaimResult, std::string> claim_single_instance(
      const std::filesystem::path&, const LaunchMessage&);
  InstanceListener(int listen_fd, int lock_fd, std::filesystem::path socket_path);
  void serve(Handler handler);

  int listen_fd_;
  int lock_fd_;
  int wake_fds_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  AcceptFunction accept_;
  std::thread thread_;
};

}  // namespace tovarindle::shell::services
