#pragma once

namespace tovarindle {

// Starts the application and returns the process exit status.
int run(int argc, char** argv);

}  // namespace tovarindle
