#include "setup_app.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "brennic/node.h"
#include "brennic/setup.h"
#include "keychain_store.h"
#include "task.h"
#include "tray.h"

namespace brennic_app {

namespace {

bool before_identity(const brennic::Status& status) {
  return status.state == "not_connected" || status.state == "pairing";
}

// The status that set-up would have begun with, had the keyring answered at once: the page
// follows the identity the engine works with from its first pass. A pairing that the user
// began meanwhile ends as a cancel would (a second device must not replace this one unseen);
// a pause begun meanwhile stays.
void adopt_identity(brennic::Engine& engine, const std::optional<brennic::Identity>& identity) {
  if (!identity) return;
  {
    std::shared_lock lock(engine.status_mutex);
    if (!before_identity(engine.status)) return;
  }
  {
    // Releasing the pending pairing wipes its key; its poll task sees the empty slot and ends.
    std::lock_guard lock(engine.pairing_mutex);
    engine.pairing_slot.reset();
  }
  std::unique_lock lock(engine.status_mutex);
  if (!before_identity(engine.status)) return;
  engine.status.pairing.reset();
  engine.status.state = "syncing";
  engine.status.username = identity->username;
}

}  // namespace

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
  std::shared_ptr<KeychainIdentityStore> keychain;
  // Where nothing on the session bus provides the Secret Service, the keyring would fail every
  // call: the identity lives in the data folder instead, as with BRENNIC_FILE_SECRETS.
  const bool file_wanted = brennic::env_text("BRENNIC_FILE_SECRETS").has_value();
  const bool no_keyring = !file_wanted && !secret_service_on_bus();
  if (file_wanted || no_keyring) {
    store = std::make_shared<brennic::FileIdentityStore>(*folder / "identity.json");
  } else {
    keychain = std::make_shared<KeychainIdentityStore>();
    store = keychain;
  }

  // The keyring may have to ask the user before it gives the identity: the window does not
  // wait for that, so the status begins as without one and follows the keyring's answer.
  auto engine = brennic::build_engine(
      *folder, brennic::config_from_environment(), store,
      keychain ? brennic::InitialIdentity::later : brennic::InitialIdentity::read);
  if (!engine) {
    if (engine.error().kind == brennic::SetupError::Kind::http_client) {
      // Without the one client nothing of the node can work.
      std::fprintf(stderr, "HTTP-Client: %s\n", engine.error().text.c_str());
      std::fflush(stderr);
      std::_Exit(101);
    }
    return std::unexpected(engine.error().text);
  }

  if (no_keyring) {
    brennic::push_event(**engine, "warn",
                        fmt::format("Kein Schlüsselbund (Secret Service) auf dem Sitzungsbus – "
                                    "die Identität liegt in {}",
                                    (*folder / "identity.json").string()));
  }
  if (keychain) {
    keychain->set_notice_sink(
        // The keyring speaks on its own thread, where the status lock may be out of reach
        // for a while; the journal entry is recorded on the main thread.
        [&app, engine = *engine](std::string text) {
          app.post_after_setup(
              [engine, text = std::move(text)] { brennic::push_event(*engine, "warn", text); });
        });
  }

  auto stop = std::make_shared<brennic::StopSignal>();
  // With the keyring, the engine's first pass follows its answer, so that the node starts as
  // paired (state and user name set) once the user has unlocked it.
  auto started = start_task([engine = *engine, stop, keychain] {
    if (keychain) adopt_identity(*engine, keychain->load_at_start());
    brennic::run_engine(engine, *stop);
  });
  if (!started) return std::unexpected(started.error());

  app.manage(AppState{*engine, stop});

  if (auto tray = create_tray(app); !tray) return std::unexpected(tray.error());

  if (has_hidden_flag(args)) {
    if (Window* window = main_window(app)) (void)window->hide();
  }
  return {};
}

}  // namespace brennic_app
