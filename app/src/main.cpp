// brennic: the desktop program. A window with the node's page, a status-bar item, one
// instance per user; the node core runs beside it for the life of the process.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_context.h"
#include "brennic/setup.h"
#include "commands.h"
#include "setup_app.h"
#include "shell/shell.h"
#include "single_instance.h"
#include "tray.h"

namespace {

using namespace brennic_app;

[[noreturn]] void stop(const std::string& message, int code) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(code);
}

// The context is assembled on a thread of its own with a stack of 8 MiB.
AppContext assemble_context() {
  std::optional<AppContext> context;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* out) -> void* {
        static_cast<std::optional<AppContext>*>(out)->emplace(build_app_context(asset_table()));
        return nullptr;
      },
      &context);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    stop(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc), 101);
  }
  pthread_join(thread, nullptr);
  if (!context) stop("building the compiled-in application context failed", 101);
  return *std::move(context);
}

std::string working_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

int main(int argc, char** argv) {
  brennic::configure_logging();
  const std::vector<std::string> args(argv, argv + argc);

  const AppContext context = assemble_context();

  // Kept until the process ends; the handlers reach the application through it.
  auto* app = new AppHandle(Autostart::for_user({"--hidden"}));

  auto folder = InstanceGuard::runtime_folder(brennic::kAppId);
  if (!folder) stop("Brennic konnte nicht starten: " + folder.error(), 101);
  auto guard =
      InstanceGuard::acquire(*folder, brennic::kAppId, LaunchMessage{args, working_folder()},
                             [app](LaunchMessage message) {
                               // Handled on the main thread once set-up has made the window and the
                               // item; a launch that comes before the loop runs waits for it.
                               app->post_after_setup([app, message = std::move(message)] {
                                 handle_second_instance(*app, message.args, message.cwd);
                               });
                             });
  if (!guard) stop("Brennic konnte nicht starten: " + guard.error(), 101);
  if (*guard == nullptr) return 0;  // the running instance shows its window

  if (!gtk_init_check(&argc, &argv)) {
    stop("Brennic konnte nicht starten: keine grafische Anzeige erreichbar", 101);
  }

  Shell shell(*app, context,
              ShellHooks{
                  .setup =
                      [&args](AppHandle& a) {
                        auto done = setup_app(a, args);
                        if (done) a.mark_set_up();
                        return done;
                      },
                  .window_event = handle_window_event,
                  .command = dispatch_command_once,
              });
  const int code = shell.run();
  std::fflush(stdout);
  std::fflush(stderr);
  // The engine task is not stopped: it ends with the process wherever it stands.
  std::_Exit(code);
}
