#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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

// "$XDG_RUNTIME_DIR/<identifier>"; without XDG_RUNTIME_DIR, "<data folder>/run": a shared
// folder with a predictable name could be taken first by another user.
std::filesystem::path runtime_dir_for(std::string_view identifier, const std::filesystem::path& data_dir);

// Creates the folder 0700 if missing; refuses one that another user owns, that is not a
// folder, or that others can reach.
tl::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

class InstanceListener;

struct SecondaryLaunch {};  // the message went to the running instance

// How long a launch keeps trying to reach a running instance, or to take over from one that
// is ending, before it gives up.
inline constexpr std::chrono::milliseconds kHandOverPatience{5000};

// Becomes the primary instance (listening on "<dir>/instance.sock"), or hands `message` to
// the primary that already runs. A lock that stays held while nobody listens (its holder is
// ending) is tried again until `patience` has passed. Call before any toolkit starts.
struct ClaimResult {
  std::unique_ptr<InstanceListener> primary;  // null: this launch was handed over
};
tl::expected<ClaimResult, std::string> claim_single_instance(
    const std::filesystem::path& dir, const LaunchMessage& message,
    std::chrono::milliseconds patience = kHandOverPatience);

// One try at handing `message` to the instance listening in `dir`, never becoming one: true
// once it took the launch, false when nobody takes it (no socket, nobody listening, or an
// instance that is ending let it go). An error: an instance is there but cannot be reached.
tl::expected<bool, std::string> offer_launch(const std::filesystem::path& dir, const LaunchMessage& message);

// offer_launch, tried again for a while for an instance still starting.
tl::expected<void, std::string> hand_over_to_running_instance(const std::filesystem::path& dir,
                                                              const LaunchMessage& message);

// Accepts later launches on a thread of its own. Peers of another user and malformed messages
// are dropped; each connection has an overall deadline, and several are served side by side.
// A launch is acknowledged only once it is taken: held until a handler is given, then handed
// to it (on the listener's thread, so the handler must not block), and refused after close().

class InstanceListener {
 public:
  using Handler = std::function<void(LaunchMessage)>;
  // Test hook: takes the place of accept4 (it must give a non-blocking descriptor or -1
  // with errno set). Set it before start().
  using AcceptFunction = std::function<int(int listen_fd)>;
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // Starts accepting; launches are held until deliver_to().
  void start();
  void start(Handler handler) {
    deliver_to(std::move(handler));
    start();
  }
  // Hands the held launches, then every later one, to the handler.
  void deliver_to(Handler handler);
  // Refuses every launch from now on, stops listening, removes the socket and gives up the
  // lock, in this order. Any thread, more than once.
  void close();
  void set_accept_for_testing(AcceptFunction accept);
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  friend tl::expected<ClaimResult, std::string> claim_single_instance(
      const std::filesystem::path&, const LaunchMessage&, std::chrono::milliseconds);
  InstanceListener(int listen_fd, int lock_fd, std::filesystem::path socket_path);
  void stop();
  void serve();
  bool take(LaunchMessage message);

  std::mutex release_mutex_;
  std::mutex inbox_mutex_;
  Handler handler_;
  std::vector<LaunchMessage> held_;
  bool refusing_ = false;
  int listen_fd_;
  int lock_fd_;
  int wake_fds_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  AcceptFunction accept_;
  std::thread thread_;
};

}  // namespace tovarindle::shell::services
