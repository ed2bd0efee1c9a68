/*
 * Gets a process ready to run the engine from its environment: log output, the data folder, the
 * service addresses and at last the Engine itself. Log messages pass through terminal_safe before
 * they are laid out, so control characters in them come out as visible escapes. An unset address
 * variable leaves its default in place, and an unset folder variable leads to the next candidate.
 * build_engine takes the folder and the config as arguments, opens what the Engine needs and hands
 * all of it over by move; failures come back as values.
 */
#include "brennic/setup.h"

#include "utf8.h"

#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/cfg/env.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace brennic {

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto first = static_cast<unsigned char>(text.front());
    const std::size_t length = utf8_sequence(text);
    // Length 0 means no character can be read at this point. One byte is dropped, so reading
    // resumes at the very next one; byte ff becomes the four characters \xff.
    if (length == 0) {
      out += fmt::format("\\x{:02x}", first);
      text.remove_prefix(1);
      continue;
    }
    if (length == 1 && (first < 0x20 || first == 0x7F)) {
      out += fmt::format("\\u{{{:02x}}}", first);
    } else if (length == 2 && first == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {
      // U+0080..U+009F: C2 followed by the code point's own byte.
      out += fmt::format("\\u{{{:02x}}}", static_cast<unsigned char>(text[1]));
    } else if (first == '\\') {
      // Doubling keeps the result unambiguous: a literal \x1b in the text comes out as \\x1b and
      // can't be mistaken for an escape made above.
      out += "\\\\";
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

namespace {

// The default pattern, applied to the message made terminal_safe.
class TerminalSafeFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    // Held in a local because the payload set below is only a view into it; it must live until
    // pattern_.format returns.
    const std::string safe =
        terminal_safe(std::string_view(msg.payload.data(), msg.payload.size()));
    spdlog::details::log_msg safe_msg = msg;
    safe_msg.payload = spdlog::string_view_t(safe.data(), safe.size());
    pattern_.format(safe_msg, dest);
    // The colour sink marks the level where the pattern put it, in the message it holds.
    msg.color_range_start = safe_msg.color_range_start;
    msg.color_range_end = safe_msg.color_range_end;
  }
  [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<TerminalSafeFormatter>();
  }

 private:
  spdlog::pattern_formatter pattern_;
};

}  // namespace

void configure_logging() {
  auto logger = engine_logger();
  logger->set_level(spdlog::level::info);
  // Comes after the info default so that a level from SPDLOG_LEVEL wins over it.
  spdlog::cfg::load_env_levels();  // also applies to loggers made before
  const std::string style = env_text("BRENNIC_LOG_STYLE").value_or("auto");
  const auto mode = style == "always"  ? spdlog::color_mode::always
                    : style == "never" ? spdlog::color_mode::never
                                       : spdlog::color_mode::automatic;
  // Journal texts carry what the node service sent (user names, for one).
  logger->set_formatter(std::make_unique<TerminalSafeFormatter>());
  for (auto& sink : logger->sinks()) {
    // Sinks of another type give a null pointer here and are left as they are.
    if (auto* color = dynamic_cast<spdlog::sinks::stderr_color_sink_mt*>(sink.get())) {
      color->set_color_mode(mode);
    }
  }
}

// An unset variable and one that isn't UTF-8 both give nothing, so callers treat them alike. A
// variable set to the empty string counts as set.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::expected<std::filesystem::path, std::string> prepare_data_folder() {
  std::filesystem::path folder;
  if (const char* data = std::getenv("BRENNIC_DATA"); data != nullptr) {
    folder = data;  // any bytes, used as given
  } else {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative or empty XDG_DATA_HOME is passed over and HOME is tried next. HOME=/home/u gives
    // /home/u/.local/share followed by kAppId.
    if (xdg != nullptr && xdg[0] == '/') {
      folder = std::filesystem::path(xdg) / kAppId;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
      folder = std::filesystem::path(home) / ".local" / "share" / kAppId;
    } else {
      return std::unexpected(std::string("no per-user data folder is known (HOME is not set)"));
    }
  }
  // An empty path means the current working folder: nothing to create.
  if (folder.empty()) return folder;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  // Catches a path that exists but isn't a folder. is_directory also gives false when the lookup
  // itself fails, so both cases end as not_a_directory.
  if (!std::filesystem::is_directory(folder, error)) {
    return std::unexpected(std::make_error_code(std::errc::not_a_directory).message());
  }
  return folder;
}

EngineConfig config_from_environment() {
  EngineConfig config;
  config.register_url = kDefaultRegisterUrl;
  config.chunks_url = kDefaultChunksUrl;
  config.api_url = kDefaultApiUrl;
  if (auto api = env_text("BRENNIC_API")) config.api_url = *api;
  if (auto register_url = env_text("BRENNIC_REGISTER")) config.register_url = *register_url;
  if (auto chunks = env_text("BRENNIC_CHUNKS")) config.chunks_url = *chunks;
  return config;
}

std::expected<std::shared_ptr<Engine>, SetupError> build_engine(
    const std::filesystem::path& data_folder, EngineConfig config,
    std::shared_ptr<const IdentityStore> store, InitialIdentity initial) {
  auto db = open_register(data_folder / "register.db");
  if (!db)
    return std::unexpected(SetupError{SetupError::Kind::database, format_db_error(db.error())});
  auto http = HttpClient::create();
  if (!http) return std::unexpected(SetupError{SetupError::Kind::http_client, http.error()});
  RegisterClient register_client(config.register_url, config.chunks_url, *http);
  Backend backend(config.api_url, *http);
  // Reads config and store, so it has to run before both are moved into the Engine below.
  Status status = initial_status(
      config, initial == InitialIdentity::read ? store->load() : std::optional<Identity>());
  return std::make_shared<Engine>(std::move(config), std::move(register_client), std::move(backend),
                                  std::move(store), std::move(*db), std::move(status));
}

}  // namespace brennic
