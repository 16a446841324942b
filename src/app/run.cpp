#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "app/startup.hpp"
#include "config/app_config.hpp"
#include "platform/linux/system_observers.hpp"
#include "shell/gtk/desktop_shell.hpp"
#include "shell/gtk/start_dialog.hpp"
#include "support/report.hpp"
#include "support/zone.hpp"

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

// A start that ends says why on standard error and, where there is a display, on screen,
// and ends with its status once the person has closed the dialog.
int end_start(const std::string& line, const std::string& reason, int status) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
  shell::gtk::show_start_dialog(shell::gtk::StartDialog::Failed, reason);
  return status;
}

}  // namespace

int run(int argc, char** argv) {
  // The pages' engine reads a zone name in TZ and nothing else: it is given the zone that the
  // native side reads from the other forms, before any thread or web process starts.
  if (std::getenv("TZ")) {
    const support::ZoneReading zone = support::read_system_zone(true);
    if (zone.problem) support::report(*zone.problem);
    if (zone.same_as_unset) {
      ::unsetenv("TZ");
    } else if (zone.page_tz) {
      ::setenv("TZ", zone.page_tz->c_str(), 1);
    }
  }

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
    const std::string text = std::string("unable to create thread with 8MiB stack: ") + std::strerror(started);
    return end_start(text, text, 1);
  }
  pthread_join(thread, nullptr);
  if (build.panicked || !build.context) {
    const std::string text = "the generated application context panicked during its creation";
    return end_start(text, text, 101);
  }

  app::StartupPlatform platform;
  platform.system_changes = [] {
    platform::linux::SystemObserverOptions options;
    options.sleep_bus_address = shell::gtk::DesktopShell::system_bus_address();
    return std::make_shared<platform::linux::GtkSystemChangeSource>(std::move(options));
  };
  auto status = shell::gtk::DesktopShell::run(std::move(*build.context),
                                              app::application_shell_options(std::move(platform)), argc, argv);
  if (!status) return end_start("error while running Tovarindle: " + status.error(), status.error(), 1);
  return *status;
}

}  // namespace tovarindle
