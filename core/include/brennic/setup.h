// Building the node core the way every program of the system does: data folder, register.db,
// addresses from the environment, one HTTP client, and the Engine with its initial status.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "brennic/engine.h"

namespace brennic {

inline constexpr std::string_view kAppId = "example.kalvex.brennic";
inline constexpr std::string_view kDefaultRegisterUrl = "https://register.kalvex.example/ledger";
inline constexpr std::string_view kDefaultChunksUrl =
    "https://www.kalvex.example/web/v1/node/headers";
inline constexpr std::string_view kDefaultApiUrl = "https://api.kalvex.example";

// Journal lines on standard error: level from SPDLOG_LEVEL (default info), colours from
// BRENNIC_LOG_STYLE (auto, always, never; auto when unset).
void configure_logging();

// The variable's value when it is set and valid UTF-8 text (the empty text included).
[[nodiscard]] std::optional<std::string> env_text(const char* name);

// BRENNIC_DATA as given, or the per-user data folder ($XDG_DATA_HOME, else ~/.local/share)
// with the application identifier; created with all missing parents.
[[nodiscard]] std::expected<std::filesystem::path, std::string> prepare_data_folder();

// The built-in configuration with BRENNIC_API, BRENNIC_REGISTER and BRENNIC_CHUNKS applied.
[[nodiscard]] EngineConfig config_from_environment();

// What building the engine can fail on: the database (its text) or the HTTP client.
struct SetupError {
  enum class Kind { database, http_client } kind;
  std::string text;
};

// Whether build_engine reads the stored identity for the initial status, or leaves that to
// the caller (a keyring may first have to ask the user): then the status starts as without one.
enum class InitialIdentity { read, later };

// Opens register.db in the folder, builds the one HTTP client and both service clients, reads
// the stored identity once for the initial status, and makes the shared Engine.
[[nodiscard]] std::expected<std::shared_ptr<Engine>, SetupError> build_engine(
    const std::filesystem::path& data_folder, EngineConfig config,
    std::shared_ptr<const IdentityStore> store, InitialIdentity initial = InitialIdentity::read);

}  // namespace brennic
