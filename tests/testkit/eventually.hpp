#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tovarindle::testkit {

// Waits up to five seconds for the condition.
inline bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace tovarindle::testkit
