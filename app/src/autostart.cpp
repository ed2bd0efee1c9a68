#include "autostart.h"

#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "glib_owner.h"

namespace brennic_app {

namespace {

constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;

std::string entry_error(std::string_view what) {
  return fmt::format("Autostart-Eintrag: {}", what);
}

std::filesystem::path config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  // The base-directory rules ignore a relative value.
  std::filesystem::path home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  return home / ".config";
}

// One argument of an Exec line. Reserved characters force double quotes, inside which ", `, $
// and \ take a backslash; a literal % is %% everywhere, else it reads as a field code.
std::string exec_argument(std::string_view arg, bool always_quote) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quote = always_quote || arg.empty() || arg.find_first_of(kReserved) != arg.npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// A missing or malformed key reads as its default.
bool read_bool(GKeyFile* file, const char* key, bool fallback) {
  GError* raw = nullptr;
  const gboolean value = g_key_file_get_boolean(file, kGroup, key, &raw);
  ErrorPtr err(raw);
  return err ? fallback : value != FALSE;
}

}  // namespace

Autostart::Autostart(std::filesystem::path entry_file, std::filesystem::path executable,
                     std::vector<std::string> args)
    : entry_file_(std::move(entry_file)),
      executable_(std::move(executable)),
      args_(std::move(args)) {}

Autostart Autostart::for_user(std::vector<std::string> args) {
  std::error_code ec;
  // Left empty when unknown; enable() then reports it instead of writing a broken entry.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe.clear();
  return Autostart(config_home() / "autostart" / "Brennic.desktop", std::move(exe),
                   std::move(args));
}

std::expected<void, std::string> Autostart::enable() const {
  if (executable_.empty() || !executable_.is_absolute()) {
    return std::unexpected(entry_error("der Pfad des Programms ist unbekannt"));
  }
  std::string exec = exec_argument(executable_.native(), true);
  for (const std::string& arg : args_) {
    exec += ' ';
    exec += exec_argument(arg, false);
  }
  // Key files are UTF-8; anything else would be written but never read back.
  if (!g_utf8_validate(exec.data(), static_cast<gssize>(exec.size()), nullptr)) {
    return std::unexpected(entry_error("der Pfad des Programms ist kein UTF-8"));
  }

  std::error_code ec;
  std::filesystem::create_directories(entry_file_.parent_path(), ec);
  if (ec) {
    return std::unexpected(
        entry_error(fmt::format("{}: {}", entry_file_.parent_path().native(), ec.message())));
  }

  KeyFilePtr file(g_key_file_new());
  g_key_file_set_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_TYPE,
                        G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
  g_key_file_set_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_NAME, "Brennic");
  g_key_file_set_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, exec.c_str());
  g_key_file_set_boolean(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
  g_key_file_set_boolean(file.get(), kGroup, "X-GNOME-Autostart-enabled", TRUE);
  gsize length = 0;
  GCharPtr data(g_key_file_to_data(file.get(), &length, nullptr));

  // Temporary file and rename: a session starting meanwhile never sees half an entry.
  GError* raw = nullptr;
  if (!g_file_set_contents_full(entry_file_.c_str(), data.get(), static_cast<gssize>(length),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0644, &raw)) {
    ErrorPtr err(raw);
    return std::unexpected(entry_error(err->message));
  }
  return {};
}

std::expected<void, std::string> Autostart::disable() const {
  if (::unlink(entry_file_.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return std::unexpected(
        entry_error(fmt::format("{}: {}", entry_file_.native(), std::strerror(errno))));
  }
  return {};
}

std::expected<bool, std::string> Autostart::is_enabled() const {
  struct stat st {};
  if (::stat(entry_file_.c_str(), &st) != 0) {
    // ENOTDIR: some folder on the way is an ordinary file, so no entry can be there.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(
        entry_error(fmt::format("{}: {}", entry_file_.native(), std::strerror(errno))));
  }

  GError* raw = nullptr;
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(entry_file_.c_str(), &contents, &length, &raw)) {
    ErrorPtr err(raw);
    return std::unexpected(entry_error(err->message));
  }
  GCharPtr owned(contents);

  KeyFilePtr file(g_key_file_new());
  if (!g_key_file_load_from_data(file.get(), contents, length, G_KEY_FILE_NONE, &raw)) {
    // The session ignores an entry it cannot parse.
    ErrorPtr err(raw);
    return false;
  }
  if (!g_key_file_has_group(file.get(), kGroup)) return false;
  // Hidden=true is how a user or desktop deletes an entry without removing the file.
  if (read_bool(file.get(), G_KEY_FILE_DESKTOP_KEY_HIDDEN, false)) return false;
  return read_bool(file.get(), "X-GNOME-Autostart-enabled", true);
}

}  // namespace brennic_app
