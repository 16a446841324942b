/*
 * Exercises the single-instance protocol over real Unix sockets and lock files in temporary
 * folders. The first claim on a folder becomes the primary; later claims find it running, pass
 * their LaunchMessage over the socket and come back without a primary. Handlers push what they
 * receive into an Inbox, which the test thread waits on. Other tests speak to the socket with raw
 * bytes, or hold the lock file themselves, to act as broken peers, crashed primaries and primaries
 * that are ending. A primary has to be started before it answers anyone.
 */
#include "shell/services/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "testkit/eventually.hpp"

namespace fs = std::filesystem;
using namespace tovarindle::shell::services;

namespace {

// Owns a folder for one test and deletes it at the end of the scope. The process id and a random
// number keep parallel test runs apart.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("tv-si-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Passes messages from the primary's handler to the test thread. Tests read got without the mutex,
// so they should do it after wait_for has seen the number of messages they expect.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<LaunchMessage> got;
  void push(LaunchMessage msg) {
    std::lock_guard l(m);
    got.push_back(std::move(msg));
    cv.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock l(m);
    // Gives up after five seconds and returns false, so a lost message fails the test instead of
    // hanging it. The predicate also covers messages that arrived before the wait began.
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
};

// Connects without the client code, so that a test can send bytes the client would not produce.
// The path has to fit sun_path, which holds 108 bytes on Linux. The caller owns the returned
// descriptor. EXPECT is used because ASSERT cannot appear in a function that returns a value.
int raw_connect(const fs::path& sock) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, sock.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

}  // namespace

TEST(LaunchMessage, RoundTripsThroughTheWireForm) {
  const std::vector<LaunchMessage> cases = {
      {"/home/u", {}},
      {"/", {"--autostart"}},
      {"", {"", "a b", "ünïcode ✓", "--x=1"}},
  };
  for (const auto& m : cases) {
    auto wire = encode_launch_message(m);
    ASSERT_TRUE(wire) << wire.error();
    std::uint32_t n = 0;
    // The prefix is the payload length in little-endian order and does not count itself. For
    // /home/u without arguments the payload is 7 bytes plus a NUL, so n is 8 and the wire form is
    // 12 bytes. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into
    // the higher bits.
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>((*wire)[i])) << (8 * i);
    ASSERT_EQ(n + 4, wire->size());
    auto back = decode_launch_payload(std::string_view(*wire).substr(4));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);
  }
}

TEST(LaunchMessage, RefusesNulBytesOversizeAndUnterminatedPayloads) {
  // The explicit length keeps the NUL inside the string; built from the literal alone it would end
  // at the a. NUL ends a field on the wire, so a field containing one could not be read back.
  EXPECT_FALSE(encode_launch_message({std::string("a\0b", 3), {}}));
  EXPECT_FALSE(encode_launch_message({"/", {std::string("x\0", 2)}}));

  // The cap counts the prefix: cwd + NUL + prefix exactly at the limit fits, one more byte not.
  std::string cwd(kMaxLaunchMessageBytes - 4 - 1, 'c');
  EXPECT_TRUE(encode_launch_message({cwd, {}}));
  EXPECT_FALSE(encode_launch_message({cwd + "c", {}}));

  // An empty payload lacks even the NUL that ends the working directory, so it is malformed and
  // does not stand for an empty message.
  EXPECT_FALSE(decode_launch_payload(""));
  EXPECT_FALSE(decode_launch_payload(std::string_view("abc")));
}

TEST(PeerCredentials, AcceptOnlyTheExpectedUser) {
  int sv[2];
  // Both ends belong to this process, so the peer's user is our own. Asking for the next uid plays
  // the foreign user without needing a second account.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_TRUE(check_peer_uid(sv[0], ::getuid()));
  auto other = check_peer_uid(sv[0], ::getuid() + 1);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().find("another user"), std::string::npos);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(PrivateDir, CreatesTightensAndRefusesWhatItCannotTrust) {
  TempDir t;
  auto dir = t.path / "id";
  ASSERT_TRUE(ensure_private_dir(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(dir.c_str(), 0755);
  // A folder that already exists with wider permissions is narrowed from 0755 to 0700, not
  // refused.
  ASSERT_TRUE(ensure_private_dir(dir));
  ::stat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The link leads to a folder that has just passed, so the refusal is about the link itself.
  fs::create_symlink(dir, t.path / "link");
  EXPECT_FALSE(ensure_private_dir(t.path / "link"));
  { std::ofstream(t.path / "file") << "x"; }
  EXPECT_FALSE(ensure_private_dir(t.path / "file"));
}

TEST(RuntimeDir, FollowsXdgRuntimeDirElseStaysInsideTheDataFolder) {
  // The value is copied into saved before setenv, which may invalidate the pointer from getenv.
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/77", 1);
  EXPECT_EQ(runtime_dir_for("org.example.app", "/home/u/.local/share/org.example.app"),
            fs::path("/run/user/77/org.example.app"));
  // No folder another user could make first under a name anyone can predict.
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(runtime_dir_for("org.example.app", "/home/u/.local/share/org.example.app"),
            fs::path("/home/u/.local/share/org.example.app/run"));
  // Reached even when a check above fails, because EXPECT does not return. With no earlier value
  // the variable simply stays unset.
  if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

TEST(SingleInstance, ARuntimeFolderTooDeepForASocketAddressStillServes) {
  TempDir t;
  // At 150 characters or more the socket path exceeds what sockaddr_un can hold, so it cannot be
  // passed to bind or connect as it stands. The socket file must still appear at its usual place.
  auto dir = t.path;
  while (dir.string().size() < 150) dir /= "a-rather-long-folder-name";
  fs::create_directories(dir);
  auto first = claim_single_instance(dir / "run", {"/", {}});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->primary);
  EXPECT_TRUE(fs::exists(dir / "run" / "instance.sock"));
  Inbox inbox;
  first->primary->start([&](LaunchMessage m) { inbox.push(std::move(m)); });
  auto second = claim_single_instance(dir / "run", {"/deep", {}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->primary);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].cwd, "/deep");
}

TEST(SingleInstance, ALaterLaunchHandsItsMessageToThePrimary) {
  TempDir t;
  auto first = claim_single_instance(t.path / "id", {"/a", {}});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->primary);
  struct stat st {};
  ASSERT_EQ(::stat(first->primary->socket_path().c_str(), &st), 0);
  // The mask 077 picks the permission bits of group and others; all of them must be clear.
  EXPECT_EQ(st.st_mode & 077, 0u) << "socket must not be reachable by others";

  Inbox inbox;
  first->primary->start([&](LaunchMessage m) { inbox.push(std::move(m)); });

  LaunchMessage second_msg{"/home/b", {"--autostart", "x"}};
  auto second = claim_single_instance(t.path / "id", second_msg);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->primary);
  // Both claims run one after the other on this thread, and each returns after its hand-over,
  // which is why the order in the inbox can be checked.
  auto third = claim_single_instance(t.path / "id", {"/c", {}});
  ASSERT_TRUE(third) << third.error();
  EXPECT_FALSE(third->primary);

  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.got[0], second_msg);
  EXPECT_EQ(inbox.got[1].cwd, "/c");
}

TEST(SingleInstance, AStaleSocketWithoutAPrimaryDoesNotBlockAStart) {
  TempDir t;
  {
    // The inner scope destroys this primary, which frees the lock and removes its socket file
    // before the stale one is made.
    auto first = claim_single_instance(t.path / "id", {"/", {}});
    ASSERT_TRUE(first && first->primary);
  }
  // Leave a stale socket file behind as a crash would.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, (t.path / "id" / "instance.sock").c_str());
  // bind creates the socket file and fails if the path is taken, so this also shows that the first
  // primary removed its own. Closing the descriptor does not delete the file, which leaves a path
  // nobody listens on.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);

  auto again = claim_single_instance(t.path / "id", {"/", {}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->primary);
}

TEST(SingleInstance, MalformedPeersAreDroppedAndTheListenerKeepsServing) {
  TempDir t;
  auto first = claim_single_instance(t.path / "id", {"/", {}});
  ASSERT_TRUE(first && first->primary);
  Inbox inbox;
  first->primary->start([&](LaunchMessage m) { inbox.push(std::move(m)); });
  const auto sock = first->primary->socket_path();

  {  // a length beyond the cap
    int fd = raw_connect(sock);
    // Read as little-endian this announces 0x7fffffff bytes, about 2 GiB. No payload follows, so
    // the listener has to refuse on the prefix alone.
    const unsigned char huge[4] = {0xff, 0xff, 0xff, 0x7f};
    ASSERT_EQ(::write(fd, huge, 4), 4);
    char ack = 0;
    // A closed connection reads as 0 and a reset one as -1; an acknowledgement byte would give 1.
    EXPECT_LE(::read(fd, &ack, 1), 0);
    ::close(fd);
  }
  {  // a payload that is not NUL-terminated
    int fd = raw_connect(sock);
    // The length of 3 matches the three bytes that follow, so the missing NUL is the one thing
    // wrong with this message.
    const unsigned char msg[7] = {3, 0, 0, 0, 'a', 'b', 'c'};
    ASSERT_EQ(::write(fd, msg, 7), 7);
    char ack = 0;
    EXPECT_LE(::read(fd, &ack, 1), 0);
    ::close(fd);
  }
  {  // a peer that connects and says nothing is cut off without hanging the listener
    // Stays open while the next claim runs, so that claim succeeds just when the listener gets
    // past the silent peer.
    int silent = raw_connect(sock);
    auto ok = claim_single_instance(t.path / "id", {"/ok", {}});
    ASSERT_TRUE(ok) << ok.error();
    ::close(silent);
  }
  ASSERT_TRUE(inbox.wait_for(1));
  // Exactly one message shows that neither malformed payload reached the handler.
  EXPECT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0].cwd, "/ok");
}

TEST(SingleInstance, ATricklingPeerIsCutOffAtItsDeadlineWhileLaterLaunchesAreServed) {
  TempDir t;
  auto first = claim_single_instance(t.path / "id", {"/", {}});
  ASSERT_TRUE(first && first->primary);
  Inbox inbox;
  first->primary->start([&](LaunchMessage m) { inbox.push(std::move(m)); });

  // Announces a large message and sends one byte of it now and then, each well within the
  // time the listener would once wait for a chunk, for far longer than one connection's deadline.
  int trickler = raw_connect(first->primary->socket_path());
  // Announces 0xf000, or 61440 bytes. The loop below sends at most 100, so the message cannot
  // become complete and the connection can end just by being cut off.
  const unsigned char prefix[4] = {0x00, 0xf0, 0x00, 0x00};
  ASSERT_EQ(::write(trickler, prefix, 4), 4);
  std::atomic<bool> cut_off{false};
  std::thread trickle([&] {
    for (int i = 0; i < 100 && !cut_off; ++i) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE would
      // kill the test process.
      if (::send(trickler, "x", 1, MSG_NOSIGNAL) != 1) cut_off = true;
      pollfd p{trickler, POLLIN, 0};
      // The 100 ms timeout is also the pause between two bytes, so the loop lasts about ten
      // seconds at most.
      if (::poll(&p, 1, 100) == 1) cut_off = true;  // the primary closed the connection
    }
  });

  auto later = claim_single_instance(t.path / "id", {"/later", {}});
  ASSERT_TRUE(later) << later.error();
  EXPECT_FALSE(later->primary);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].cwd, "/later");
  // The join comes before the check because the thread may still be waiting to see the connection
  // close.
  trickle.join();
  EXPECT_TRUE(cut_off) << "the connection outlived its deadline";
  ::close(trickler);
}

TEST(SingleInstance, AFailingAcceptBacksOffAndServingResumesWhenItRecovers) {
  TempDir t;
  auto first = claim_single_instance(t.path / "id", {"/", {}});
  ASSERT_TRUE(first && first->primary);
  std::atomic<int> attempts{0};
  std::atomic<bool> exhausted{true};
  // Installed before start, so the listener's first accept already goes through it. The handler
  // fails until exhausted is cleared and then makes the real call on the same listening socket.
  first->primary->set_accept_for_testing([&](int listen_fd) {
    ++attempts;
    if (exhausted) {
      errno = EMFILE;  // out of descriptors: the pending connection stays in the queue
      return -1;
    }
    return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  });
  Inbox inbox;
  first->primary->start([&](LaunchMessage m) { inbox.push(std::move(m)); });

  // Needs its own thread: the claim waits for an answer, and none can come until this test lets
  // accept succeed.
  std::thread launch([&] {
    auto later = claim_single_instance(t.path / "id", {"/later", {}});
    EXPECT_TRUE(later) << later.error();
  });
  ASSERT_TRUE(tovarindle::testkit::eventually([&] { return attempts >= 3; }));
  // Resting between attempts, not spinning: a spinning listener makes thousands by now.
  EXPECT_LT(attempts.load(), 20);
  exhausted = false;
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].cwd, "/later");
  launch.join();
}

TEST(SingleInstance, AHandOverOnlyLaunchReachesThePrimaryOrSaysWhyAndNeverListens) {
  TempDir t;
  const auto dir = t.path / "id";
  const LaunchMessage message{"/home/b", {"x"}};

  // Nobody listens: no folder, or only a stale socket file. Either way nothing is claimed.
  auto absent = hand_over_to_running_instance(dir, message);
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().find("no running instance answers on " + (dir / "instance.sock").string()),
            std::string::npos)
      << absent.error();
  // Handing over must leave no trace, so a missing folder stays missing.
  EXPECT_FALSE(fs::exists(dir));
  fs::create_directories(dir);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, (dir / "instance.sock").c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  EXPECT_FALSE(hand_over_to_running_instance(dir, message));
  EXPECT_FALSE(fs::exists(dir / "instance.lock")) << "a hand-over-only launch took the primary's lock";
  fs::remove(dir / "instance.sock");

  // Claimed but not started, so the socket takes connections into its queue while nobody answers
  // them.
  auto primary = claim_single_instance(dir, {"/", {}});
  ASSERT_TRUE(primary && primary->primary);
  // A primary that does not serve (stopped, say) takes the connection but never answers.
  auto silent = hand_over_to_running_instance(dir, message);
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().find("did not accept"), std::string::npos) << silent.error();

  Inbox inbox;
  primary->primary->start([&](LaunchMessage m) { inbox.push(std::move(m)); });
  auto handed = hand_over_to_running_instance(dir, message);
  ASSERT_TRUE(handed) << handed.error();
  // Two messages arrive although one hand-over was reported as failed: its connection was still
  // waiting in the queue with the bytes sent, and start serves it too. An error from a hand-over
  // therefore does not prove that the launch was not carried out.
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.got.back(), message);
}

TEST(SingleInstance, LaunchesThatComeBeforeTheHandlerAreHeldInOrderAndRefusedOnceClosed) {
  TempDir t;
  const auto dir = t.path / "id";
  auto first = claim_single_instance(dir, {"/", {}});
  ASSERT_TRUE(first && first->primary);
  first->primary->start();  // still starting: nothing can carry a launch out yet
  for (const char* cwd : {"/one", "/two"}) {
    // The result has three outcomes: true when a primary took the launch, false when none did, and
    // an error when the attempt itself failed.
    auto sent = offer_launch(dir, {cwd, {}});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_TRUE(*sent) << "a held launch is acknowledged: it will be carried out";
  }
  Inbox inbox;
  first->primary->deliver_to([&](LaunchMessage m) { inbox.push(std::move(m)); });
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.got[0].cwd, "/one");
  EXPECT_EQ(inbox.got[1].cwd, "/two");

  // Ending: the launch is refused, never acknowledged, and socket and lock go with it.
  first->primary->close();
  auto refused = offer_launch(dir, {"/three", {}});
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_FALSE(*refused);
  EXPECT_FALSE(fs::exists(dir / "instance.sock"));
  // With a wait of zero there is no second chance to get the lock, so it must already be free when
  // close returns.
  auto next = claim_single_instance(dir, {"/", {}}, std::chrono::milliseconds(0));
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->primary) << "the lock outlived close()";
  EXPECT_EQ(inbox.got.size(), 2u);
}

TEST(SingleInstance, ALockHeldByAnEndingPrimaryIsTriedAgainUntilItComesFree) {
  TempDir t;
  const auto dir = t.path / "id";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  // An ending primary: it no longer listens but still holds the lock for a moment.
  int held = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
  // flock belongs to the open file description, so this lock conflicts with the claim's own even
  // within one process. Closing the descriptor 300 ms later releases it.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::thread ending([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(held);
  });
  // No bound is passed, so this relies on the default wait being longer than the 300 ms the lock
  // is held.
  auto claimed = claim_single_instance(dir, {"/", {}});
  ending.join();
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_TRUE(claimed->primary);

  // One that never lets go is given up after the bound, with the reason.
  claimed->primary->start();
  int stuck = ::open((dir / "instance.lock").c_str(), O_RDWR);
  claimed->primary->close();
  // LOCK_NB makes this fail at once if close had left the lock held. From here on the test holds
  // it and nothing listens, so the next claim can neither take over nor hand over.
  ASSERT_EQ(::flock(stuck, LOCK_EX | LOCK_NB), 0);
  auto given_up = claim_single_instance(dir, {"/", {}}, std::chrono::milliseconds(200));
  ASSERT_FALSE(given_up);
  EXPECT_NE(given_up.error().find("no running instance answers"), std::string::npos) << given_up.error();
  ::close(stuck);
}
