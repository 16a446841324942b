#pragma once

#include <sys/types.h>

#include <string>

#include "testkit/temp_dir.hpp"

namespace tovarindle::testkit {

// A message bus of the test's own: a dbus-daemon on a socket in a temporary folder that
// admits anyone to own any name. It can be ended and started again at the same address.
class PrivateBus {
 public:
  PrivateBus();  // started; running() says whether that worked
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Where clients connect, as the system bus's address is given: a path, no guid.
  const std::string& address() const { return address_; }
  // The running daemon's guid (new at each start); empty while none runs.
  const std::string& guid() const { return guid_; }
  bool running() const { return pid_ > 0; }

  // Starts the daemon and waits until it listens; false (with nothing running) when it
  // does not within a few seconds.
  bool start();
  // Ends the daemon, which closes every connection to it, and waits for its end.
  void stop();

 private:
  TempDir dir_;
  std::string address_;
  std::string guid_;
  pid_t pid_ = -1;
};

}  // namespace tovarindle::testkit
