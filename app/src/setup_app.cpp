#include "setup_app.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "brennic/node.h"
#include "brennic/setup.h"
#include "keychain_store.h"
#include "task.h"
#include "tray.h"

namespace brennic_app {

bool has_hidden_flag(std::span<const std::string> args) {
  for (const auto& arg : args) {
    if (arg == "--hidden") return true;
  }
  return false;
}

std::expected<void, std::string> setup_app(AppHandle& app, std::span<const std::string> args) {
  auto folder = brennic::prepare_data_folder();
  if (!folder) return std::unexpected(folder.error());

  std::shared_ptr<const brennic::IdentityStore> store;
  if (brennic::env_text("BRENNIC_FILE_SECRETS")) {
    store = std::make_shared<brennic::FileIdentityStore>(*folder / "identity.json");
  } else {
    store = std::make_shared<KeychainIdentityStore>();
  }

  auto engine = brennic::build_engine(*folder, brennic::config_from_environment(), store);
  if (!engine) {
    if (engine.error().kind == brennic::SetupError::Kind::http_client) {
      // Without the one client nothing of the node can work.
      std::fprintf(stderr, "HTTP-Client: %s\n", engine.error().text.c_str());
      std::fflush(stderr);
      std::_Exit(101);
    }
    return std::unexpected(engine.error().text);
  }

  auto stop = std::make_shared<brennic::StopSignal>();
  auto started = start_task([engine = *engine, stop] { brennic::run_engine(engine, *stop); });
  if (!started) return std::unexpected(started.error());

  app.manage(AppState{*engine, stop});

  if (auto tray = create_tray(app); !tray) return std::unexpected(tray.error());

  if (has_hidden_flag(args)) {
    if (Window* window = main_window(app)) (void)window->hide();
  }
  return {};
}

}  // namespace brennic_app
