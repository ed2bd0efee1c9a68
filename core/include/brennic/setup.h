// Building the node core the way every program of the system does: data folder, register.db,
// addresses from the environment, one HTTP client, and the Engine with its initial status.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brennic/engine.h"

namespace brennic {

inline constexpr std::string_view kAppId = "example.kalvex.brennic";
inline constexpr std::string_view kDefaultRegisterUrl = "https://register.kalvex.example/ledger";
inline constexpr std::string_view kDefaultChunksUrl =
    "https://www.kalvex.example/web/v1/node/headers";
inline constexpr std::string_view kDefaultApiUrl = "https://api.kalvex.example";

// Journal lines on standard error: level from SPDLOG_LEVEL (default info), colours from
// BRENNIC_LOG_STYLE (auto, always, never; auto when unset), every message made
// `terminal_safe`.
void configure_logging();

// Text for a terminal, with nothing in it that a terminal would act on: every control
// character (C0, DEL and the C1 code points U+0080..U+009F) written as \u{1b}, a byte that is
// no part of well-formed UTF-8 as \x9b, and a backslash doubled, so that each escape reads one
// way only. Everything else stays as it is.
[[nodiscard]] std::string terminal_safe(std::string_view text);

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
