#include "app/run.hpp"

#include <cstdio>

namespace tovarindle {

int run(int, char**) {
  std::fputs("tovarindle: the desktop shell is not built yet\n", stderr);
  return 1;
}

}  // namespace tovarindle
