#pragma once

// The application's background runtime and main-thread port are the support ones.
#include "support/main_thread.hpp"
#include "support/runtime.hpp"

namespace tovarindle::shell {

using support::MainThread;
using support::Runtime;
using support::TimerHandle;

}  // namespace tovarindle::shell
