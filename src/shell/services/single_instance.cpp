#include "shell/services/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace tovarindle::shell::services {
namespace {

constexpr std::size_t kPrefix = 4;
constexpr int kPeerTimeoutMs = 2000;
// The primary gives each connection this long for the whole exchange, however the bytes
// trickle in, and serves up to kMaxPeers connections side by side.
constexpr auto kPeerDeadline = std::chrono::milliseconds(kPeerTimeoutMs);
constexpr std::size_t kMaxPeers = 16;
// A later launch waits longer for the acknowledgement than the primary gives one slow peer,
// so even a full table of silent peers ahead of it cannot make it fail.
constexpr int kAckTimeoutMs = 3 * kPeerTimeoutMs;
// After a failed accept (no descriptors left, say) the listener rests before it tries again,
// longer each time up to the cap, instead of spinning on a socket that stays readable.
constexpr auto kFirstBackOff = std::chrono::milliseconds(50);
constexpr auto kMaxBackOff = std::chrono::milliseconds(1000);
// Between two tries at a lock or a socket while a primary starts or ends.
constexpr auto kRetryPause = std::chrono::milliseconds(20);

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads or writes exactly n bytes, waiting at most kPeerTimeoutMs for each chunk.
bool transfer(int fd, char* data, std::size_t n, bool write, int timeout_ms = kPeerTimeoutMs) {
  std::size_t done = 0;
  while (done < n) {
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = write ? ::send(fd, data + done, n - done, MSG_NOSIGNAL) : ::recv(fd, data + done, n - done, 0);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (k <= 0) return false;
    done += static_cast<std::size_t>(k);
  }
  return true;
}

// The address of "<dir>/instance.sock". A path too long for an address is reached through an
// open descriptor of the folder (/proc/self/fd/N), which is as private as the folder itself.
class SocketAddress {
 public:
  static tl::expected<SocketAddress, std::string> of(const std::filesystem::path& dir) {
    SocketAddress a;
    a.addr_.sun_family = AF_UNIX;
    std::string s = (dir / "instance.sock").string();
    if (s.size() >= sizeof(a.addr_.sun_path)) {
      a.dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (a.dir_fd_ < 0) return tl::unexpected(errno_text(("failed to open " + dir.string()).c_str()));
      s = "/proc/self/fd/" + std::to_string(a.dir_fd_) + "/instance.sock";
    }
    std::memcpy(a.addr_.sun_path, s.c_str(), s.size() + 1);
    return a;
  }
  SocketAddress(SocketAddress&& other) noexcept : addr_(other.addr_), dir_fd_(std::exchange(other.dir_fd_, -1)) {}
  SocketAddress& operator=(SocketAddress&&) = delete;
  ~SocketAddress() { close_fd(dir_fd_); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }

 private:
  SocketAddress() = default;
  sockaddr_un addr_{};
  int dir_fd_ = -1;
};

// Connects and hands the message over: true when the primary acknowledged it, false when
// nobody listens or the primary let the connection go without taking the launch.
tl::expected<bool, std::string> try_hand_over(const SocketAddress& addr, const std::string& wire) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(errno_text("failed to create single-instance socket"));
  if (::connect(fd, addr.get(), addr.size()) != 0) {
    ::close(fd);
    return false;
  }
  if (auto peer = check_peer_uid(fd, ::getuid()); !peer) {
    ::close(fd);
    return tl::unexpected(peer.error());
  }
  std::string copy = wire;
  char ack = 0;
  const bool sent = transfer(fd, copy.data(), copy.size(), true);
  // Only a silent peer is one that cannot be reached; one that hung up refused the launch.
  bool refused = !sent;
  bool acked = false;
  if (sent) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, kAckTimeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
      ssize_t k;
      do {
        k = ::recv(fd, &ack, 1, 0);
      } while (k < 0 && errno == EINTR);
      acked = k == 1 && ack == 1;
      refused = !acked;
    }
  }
  ::close(fd);
  if (acked) return true;
  if (refused) return false;
  return tl::unexpected(std::string("the running instance did not accept the launch"));
}

std::string no_answer(const std::filesystem::path& dir) {
  return "no running instance answers on " + (dir / "instance.sock").string();
}

}  // namespace

tl::expected<std::string, std::string> encode_launch_message(const LaunchMessage& message) {
  std::string payload;
  auto add = [&](const std::string& field) -> bool {
    if (field.find('\0') != std::string::npos) return false;
    payload += field;
    payload += '\0';
    return true;
  };
  if (!add(message.cwd)) return tl::unexpected(std::string("launch message field holds a NUL byte"));
  for (const auto& a : message.args)
    if (!add(a)) return tl::unexpected(std::string("launch message field holds a NUL byte"));
  if (payload.size() + kPrefix > kMaxLaunchMessageBytes)
    return tl::unexpected("launch message is too long (" + std::to_string(payload.size() + kPrefix) +
                          " bytes, at most " + std::to_string(kMaxLaunchMessageBytes) + ")");
  std::string wire(kPrefix, '\0');
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (std::size_t i = 0; i < kPrefix; ++i) wire[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return wire + payload;
}

tl::expected<LaunchMessage, std::string> decode_launch_payload(std::string_view payload) {
  if (payload.empty() || payload.back() != '\0')
    return tl::unexpected(std::string("launch message is not NUL-terminated"));
  LaunchMessage m;
  bool first = true;
  std::size_t start = 0;
  while (start < payload.size()) {
    std::size_t end = payload.find('\0', start);
    std::string field(payload.substr(start, end - start));
    if (first) m.cwd = std::move(field);
    else m.args.push_back(std::move(field));
    first = false;
    start = end + 1;
  }
  return m;
}

tl::expected<void, std::string> check_peer_uid(int fd, unsigned expected_uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return tl::unexpected(errno_text("failed to read single-instance peer credentials"));
  if (cred.uid != expected_uid)
    return tl::unexpected("single-instance peer belongs to another user (uid " + std::to_string(cred.uid) + ")");
  return {};
}

std::filesystem::path runtime_dir_for(std::string_view identifier, const std::filesystem::path& data_dir) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / std::string(identifier);
  return data_dir / "run";
}

tl::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  const std::string s = dir.string();
  if (::mkdir(s.c_str(), 0700) != 0 && errno != EEXIST)
    return tl::unexpected(errno_text(("failed to create " + s).c_str()));
  struct stat st {};
  if (::lstat(s.c_str(), &st) != 0) return tl::unexpected(errno_text(("failed to inspect " + s).c_str()));
  if (!S_ISDIR(st.st_mode)) return tl::unexpected(s + " is not a folder");
  if (st.st_uid != ::getuid()) return tl::unexpected(s + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(s.c_str(), 0700) != 0)
    return tl::unexpected(errno_text(("failed to restrict " + s).c_str()));
  return {};
}

tl::expected<ClaimResult, std::string> claim_single_instance(const std::filesystem::path& dir,
                                                             const LaunchMessage& message,
                                                             std::chrono::milliseconds patience) {
  if (auto ok = ensure_private_dir(dir); !ok) return tl::unexpected(ok.error());
  const auto sock_path = dir / "instance.sock";
  auto addr = SocketAddress::of(dir);
  if (!addr) return tl::unexpected(addr.error());
  auto wire = encode_launch_message(message);
  if (!wire) return tl::unexpected(wire.error());

  // The lock decides who is primary; the socket only carries messages. A crashed primary
  // releases the lock with its last descriptor, so a stale socket never blocks a start.
  const std::string lock_path = (dir / "instance.lock").string();
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return tl::unexpected(errno_text(("failed to open " + lock_path).c_str()));

  // A held lock whose holder takes no launch belongs to a primary that is still starting
  // or already ending: it is tried again until one of them answers or the lock comes free.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      auto err = errno_text("failed to lock the single-instance file");
      ::close(lock_fd);
      return tl::unexpected(err);
    }
    auto sent = try_hand_over(*addr, *wire);
    if (!sent || *sent) {
      ::close(lock_fd);
      if (!sent) return tl::unexpected(sent.error());
      return ClaimResult{};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(lock_fd);
      return tl::unexpected(no_answer(dir));
    }
    std::this_thread::sleep_for(kRetryPause);
  }

  ::unlink(sock_path.c_str());
  // Non-blocking, so an accept after a peer gave up never stalls the listener.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    ::close(lock_fd);
    return tl::unexpected(errno_text("failed to create single-instance socket"));
  }
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(fd, addr->get(), addr->size());
  ::umask(old_mask);
  if (bound != 0 || ::listen(fd, 8) != 0) {
    auto err = errno_text("failed to listen on the single-instance socket");
    ::close(fd);
    ::close(lock_fd);
    return tl::unexpected(err);
  }
  return ClaimResult{std::unique_ptr<InstanceListener>(new InstanceListener(fd, lock_fd, sock_path))};
}

tl::expected<bool, std::string> offer_launch(const std::filesystem::path& dir, const LaunchMessage& message) {
  auto addr = SocketAddress::of(dir);
  if (!addr) {
    // No folder: nobody listens there yet.
    if (!std::filesystem::exists(dir)) return false;
    return tl::unexpected(addr.error());
  }
  auto wire = encode_launch_message(message);
  if (!wire) return tl::unexpected(wire.error());
  return try_hand_over(*addr, *wire);
}

tl::expected<void, std::string> hand_over_to_running_instance(const std::filesystem::path& dir,
                                                              const LaunchMessage& message) {
  const auto deadline = std::chrono::steady_clock::now() + kHandOverPatience;
  for (;;) {
    auto sent = offer_launch(dir, message);
    if (!sent) return tl::unexpected(sent.error());
    if (*sent) return {};
    if (std::chrono::steady_clock::now() >= deadline) return tl::unexpected(no_answer(dir));
    std::this_thread::sleep_for(kRetryPause);
  }
}

InstanceListener::InstanceListener(int listen_fd, int lock_fd, std::filesystem::path socket_path)
    : listen_fd_(listen_fd), lock_fd_(lock_fd), socket_path_(std::move(socket_path)) {}

InstanceListener::~InstanceListener() { close(); }

void InstanceListener::start() {
  std::lock_guard release(release_mutex_);
  if (thread_.joinable() || listen_fd_ < 0) return;
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) wake_fds_[0] = wake_fds_[1] = -1;
  thread_ = std::thread([this] { serve(); });
}

void InstanceListener::deliver_to(Handler handler) {
  std::lock_guard lock(inbox_mutex_);
  if (refusing_) return;
  handler_ = std::move(handler);
  for (LaunchMessage& message : held_) handler_(std::move(message));
  held_.clear();
}

bool InstanceListener::take(LaunchMessage message) {
  std::lock_guard lock(inbox_mutex_);
  if (refusing_) return false;
  if (handler_) {
    handler_(std::move(message));
  } else {
    held_.push_back(std::move(message));
  }
  return true;
}

void InstanceListener::close() {
  {
    std::lock_guard lock(inbox_mutex_);
    refusing_ = true;
    held_.clear();
  }
  std::lock_guard release(release_mutex_);
  stop();
  // The socket goes while the lock is still ours, so it can only be our own.
  if (listen_fd_ >= 0) ::unlink(socket_path_.c_str());
  close_fd(listen_fd_);
  close_fd(lock_fd_);
}

void InstanceListener::stop() {
  if (!thread_.joinable()) return;
  if (wake_fds_[1] >= 0) {
    char c = 0;
    [[maybe_unused]] auto n = ::write(wake_fds_[1], &c, 1);
  }
  thread_.join();
  close_fd(wake_fds_[0]);
  close_fd(wake_fds_[1]);
}

namespace {

using Clock = std::chrono::steady_clock;

// One connected later launch: its bytes so far, then the acknowledgement to send.
struct Peer {
  int fd;
  Clock::time_point deadline;
  std::string bytes;
  std::size_t want = kPrefix;
  std::optional<LaunchMessage> message;  // complete: the acknowledgement is due
};

enum class Progress { Waiting, Done, Drop };

// Reads what has arrived; once the message is complete it is decoded.
Progress read_some(Peer& peer) {
  char buf[4096];
  for (;;) {
    const std::size_t room = std::min(sizeof buf, peer.want - peer.bytes.size());
    ssize_t k = ::recv(peer.fd, buf, room, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::Waiting;
    if (k <= 0) return Progress::Drop;
    peer.bytes.append(buf, static_cast<std::size_t>(k));
    if (peer.bytes.size() < peer.want) continue;
    if (peer.want == kPrefix) {
      std::uint32_t n = 0;
      for (std::size_t i = 0; i < kPrefix; ++i)
        n |= static_cast<std::uint32_t>(static_cast<unsigned char>(peer.bytes[i])) << (8 * i);
      if (std::size_t{n} + kPrefix > kMaxLaunchMessageBytes) return Progress::Drop;
      peer.want = kPrefix + n;
      if (n > 0) continue;
    }
    auto message = decode_launch_payload(std::string_view(peer.bytes).substr(kPrefix));
    if (!message) return Progress::Drop;
    peer.message = std::move(*message);
    return Progress::Done;
  }
}

Progress send_ack(const Peer& peer) {
  const char ack = 1;
  for (;;) {
    ssize_t k = ::send(peer.fd, &ack, 1, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::Waiting;
    return k == 1 ? Progress::Done : Progress::Drop;
  }
}

}  // namespace

void InstanceListener::set_accept_for_testing(AcceptFunction accept) { accept_ = std::move(accept); }

void InstanceListener::serve() {
  std::vector<Peer> peers;
  auto back_off = Clock::duration::zero();
  Clock::time_point resume{};  // no accept before this after a failure
  for (;;) {
    const auto now = Clock::now();
    const bool may_accept = peers.size() < kMaxPeers && now >= resume;
    std::vector<pollfd> fds;
    fds.push_back({wake_fds_[0], POLLIN, 0});
    fds.push_back({may_accept ? listen_fd_ : -1, POLLIN, 0});
    auto next_wake = Clock::time_point::max();
    if (!may_accept && peers.size() < kMaxPeers) next_wake = resume;
    for (const Peer& peer : peers) {
      fds.push_back({peer.fd, static_cast<short>(peer.message ? POLLOUT : POLLIN), 0});
      next_wake = std::min(next_wake, peer.deadline);
    }
    int timeout_ms = -1;
    if (next_wake != Clock::time_point::max()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_wake - now).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(wait, 0, kPeerTimeoutMs));
    }
    // Without a wake pipe (pipe2 failed) poll skips the negative descriptor.
    int r = ::poll(fds.data(), fds.size(), timeout_ms);
    if ((r < 0 && errno != EINTR) || (r > 0 && (fds[0].revents & POLLIN))) break;

    // A complete message is acknowledged once taken, and stays taken even when its
    // acknowledgement cannot be sent; a refused one is dropped without an answer.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      Peer& peer = peers[i];
      const short events = r > 0 ? fds[i + 2].revents : 0;
      Progress progress = Progress::Waiting;
      if (!peer.message && (events & (POLLIN | POLLHUP | POLLERR))) {
        progress = read_some(peer);
        if (progress == Progress::Done) progress = take(LaunchMessage(*peer.message)) ? send_ack(peer) : Progress::Drop;
      } else if (peer.message && (events & (POLLOUT | POLLHUP | POLLERR))) {
        progress = send_ack(peer);
      }
      if (progress == Progress::Waiting && Clock::now() < peer.deadline) {
        if (kept != i) peers[kept] = std::move(peer);
        ++kept;
        continue;
      }
      ::close(peer.fd);
    }
    peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(kept), peers.end());

    if (!may_accept || r <= 0 || !(fds[1].revents & POLLIN)) continue;
    int fd = accept_ ? accept_(listen_fd_) : ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      back_off = back_off == Clock::duration::zero() ? Clock::duration(kFirstBackOff)
                                                     : std::min<Clock::duration>(back_off * 2, kMaxBackOff);
      resume = Clock::now() + back_off;
      continue;
    }
    back_off = Clock::duration::zero();
    if (!check_peer_uid(fd, ::getuid())) {
      ::close(fd);
      continue;
    }
    peers.push_back(Peer{fd, Clock::now() + kPeerDeadline, {}, kPrefix, std::nullopt});
  }
  for (const Peer& peer : peers) ::close(peer.fd);
}

}  // namespace tovarindle::shell::services
