#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "app/startup.hpp"
#include "config/app_config.hpp"
#include "platform/linux/system_observers.hpp"
#include "shell/gtk/desktop_shell.hpp"

namespace tovarindle {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextBuild {
  std::optional<shell::AppContext> context;
  bool panicked = false;
};

void* build_context(void* out) {
  auto* build = static_cast<ContextBuild*>(out);
  try {
    build->context = config::build_app_context();
  } catch (...) {
    build->panicked = true;
  }
  return nullptr;
}

}  // namespace

int run(int argc, char** argv) {
  // The context (with the decoded asset table) is built on a thread with a large stack,
  // joined before the event loop starts.
  ContextBuild build;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, &build_context, &build);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(started));
    return 1;
  }
  pthread_join(thread, nullptr);
  if (build.panicked || !build.context) {
    std::fputs("the generated application context panicked during its creation\n", stderr);
    return 101;
  }

  app::StartupPlatform platform;
  platform.system_changes = [] { return std::make_shared<platform::linux::GtkSystemChangeSource>(); };
  auto status = shell::gtk::DesktopShell::run(std::move(*build.context),
                                              app::application_shell_options(std::move(platform)), argc, argv);
  if (!status) {
    std::fprintf(stderr, "error while running Tovarindle: %s\n", status.error().c_str());
    return 1;
  }
  return *status;
}

}  // namespace tovarindle
