/*
 * Runs Autostart on entry files in a temporary folder and judges them with other readers: GLib's
 * key-file and shell-argument parsers and the program desktop-file-validate, which must be
 * installed. The fixture only names the entry's path, two folders below the temporary one, so
 * enabling has to create both. Other tests put hand-written entries, a plain file or a folder in
 * the way to see how is_enabled(), enable() and disable() answer. The last test points HOME and
 * XDG_CONFIG_HOME into the temporary folder before it calls for_user().
 */
#include "autostart.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "env_var.h"
#include "glib_owner.h"
#include "temp_dir.h"
#include "test_files.h"

namespace brennic_app {
namespace {

namespace fs = std::filesystem;

using brennic::testing::EnvVar;
using brennic::testing::TempDir;
using brennic::testing::write_file;

// The status stays -1 when the program could not be run at all, so a check for 0 fails in that
// case too.
struct ValidateResult {
  int status = -1;
  std::string output;
};

// The path is put between single quotes and must not contain one itself. That holds because the
// awkward folder names in these tests belong to the program's path, not to the entry's.
ValidateResult desktop_file_validate(const fs::path& file) {
  ValidateResult result;
  const std::string command = "desktop-file-validate '" + file.native() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe) != nullptr)
    result.output += buf.data();
  // This is the raw wait status, 0 only if the shell ended normally with 0. A validator that is
  // not installed makes the shell exit with 127 and so fails the check.
  result.status = ::pclose(pipe);
  return result;
}

// Exec as a desktop reads it: the key file's string unescaping, then the shell-like quoting.
std::vector<std::string> exec_argv(const fs::path& file) {
  KeyFilePtr kf(g_key_file_new());
  if (!g_key_file_load_from_file(kf.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) return {};
  char* exec = g_key_file_get_string(kf.get(), "Desktop Entry", "Exec", nullptr);
  // A missing file or key gives an empty list, which cannot equal an expected command line, as
  // those begin with the program.
  if (exec == nullptr) return {};
  char** argv = nullptr;
  std::vector<std::string> out;
  if (g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
    for (char** a = argv; *a != nullptr; ++a)
      out.emplace_back(*a);
    g_strfreev(argv);
  }
  g_free(exec);
  return out;
}

// `entry_` is derived from `tmp_`, so `tmp_` has to be declared first.
class AutostartTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  fs::path entry_ = tmp_.path() / "config" / "autostart" / "Brennic.desktop";
};

TEST_F(AutostartTest, EnableWritesAnEntryTheDesktopReadsBackExactly) {
  ASSERT_FALSE(tmp_.path().empty());
  struct Case {
    std::string folder;
    bool check_argv;  // a literal % reads back as %% before a launcher expands it
  };
  // The second case needs both layers of escaping. Its one backslash is doubled by the quoting and
  // doubled again by the key file's string escaping, giving four in the file; exec_argv() undoes
  // this as 4, 2, 1.
  const std::vector<Case> cases = {
      {"Mein \"Brennic\" Ordner", true},
      {"$HOME `id` back\\slash 'einfach' ; & | * ? # (x) <y> ~", true},
      {"zu 100% sicher", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // Neither this folder nor the program is created: enabling only writes the path down and does
    // not need it to exist.
    const fs::path exe = tmp_.path() / c.folder / "brennic app";
    const Autostart autostart(entry_, exe, {"--hidden"});

    // The rounds share one entry path, so from the second round on this also shows that an
    // existing entry is replaced.
    ASSERT_TRUE(autostart.enable().has_value());
    ASSERT_TRUE(fs::is_regular_file(entry_));
    const ValidateResult validated = desktop_file_validate(entry_);
    EXPECT_EQ(validated.status, 0) << validated.output;

    KeyFilePtr kf(g_key_file_new());
    ASSERT_TRUE(g_key_file_load_from_file(kf.get(), entry_.c_str(), G_KEY_FILE_NONE, nullptr));
    char* type = g_key_file_get_string(kf.get(), "Desktop Entry", "Type", nullptr);
    char* name = g_key_file_get_string(kf.get(), "Desktop Entry", "Name", nullptr);
    EXPECT_STREQ(type, "Application");
    EXPECT_STREQ(name, "Brennic");
    g_free(type);
    g_free(name);
    EXPECT_FALSE(g_key_file_get_boolean(kf.get(), "Desktop Entry", "Terminal", nullptr));
    EXPECT_TRUE(
        g_key_file_get_boolean(kf.get(), "Desktop Entry", "X-GNOME-Autostart-enabled", nullptr));
    if (c.check_argv) {
      EXPECT_EQ(exec_argv(entry_), (std::vector<std::string>{exe.native(), "--hidden"}));
    }
    // A failed query compares unequal to `true`, so this rejects an error as well as an entry that
    // reads as off.
    ASSERT_EQ(autostart.is_enabled(), true);

    // Nothing but the entry is left in the folder: the temporary file was renamed.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(entry_.parent_path()))
      ++files;
    EXPECT_EQ(files, 1u);
  }
}

TEST_F(AutostartTest, FurtherArgumentsAreQuotedWhenTheyNeedIt) {
  const fs::path exe = "/opt/brennic/brennic";
  // Covers a space, characters special to a shell, and an empty argument, which must come back as
  // an argument of its own and not vanish.
  const Autostart autostart(entry_, exe, {"--hidden", "zwei Wörter", "a\"b$c", ""});
  ASSERT_TRUE(autostart.enable().has_value());
  const ValidateResult validated = desktop_file_validate(entry_);
  EXPECT_EQ(validated.status, 0) << validated.output;
  EXPECT_EQ(exec_argv(entry_),
            (std::vector<std::string>{exe.native(), "--hidden", "zwei Wörter", "a\"b$c", ""}));
}

TEST_F(AutostartTest, DisableRemovesTheEntryAndAMissingOneIsFine) {
  const Autostart autostart(entry_, "/opt/brennic/brennic", {"--hidden"});
  ASSERT_TRUE(autostart.enable().has_value());
  ASSERT_TRUE(autostart.disable().has_value());
  EXPECT_FALSE(fs::exists(entry_));
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable().has_value());
  // Switching on again after off works, the folder being there already.
  ASSERT_TRUE(autostart.enable().has_value());
  EXPECT_EQ(autostart.is_enabled(), true);
}

TEST_F(AutostartTest, IsEnabledFollowsWhatTheSessionWouldStart) {
  struct Case {
    const char* name;
    const char* text;
    bool enabled;
  };
  // An entry that is hidden, switched off, malformed or empty reads as off and not as an error.
  // The Exec value plays no part: `brennic` is not the path this object was built with, yet the
  // plain entry counts as on.
  const Case cases[] = {
      {"plain", "[Desktop Entry]\nType=Application\nName=Brennic\nExec=brennic\n", true},
      {"hidden", "[Desktop Entry]\nType=Application\nExec=brennic\nHidden=true\n", false},
      {"hidden false", "[Desktop Entry]\nType=Application\nExec=brennic\nHidden=false\n", true},
      {"switched off",
       "[Desktop Entry]\nType=Application\nExec=brennic\nX-GNOME-Autostart-enabled=false\n", false},
      {"no entry group", "[Other]\nType=Application\n", false},
      {"not a key file", "this is not a desktop entry\n", false},
      {"empty", "", false},
  };
  const Autostart autostart(entry_, "/opt/brennic/brennic", {"--hidden"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(entry_, c.text);
    const auto enabled = autostart.is_enabled();
    ASSERT_TRUE(enabled.has_value()) << enabled.error();
    EXPECT_EQ(*enabled, c.enabled);
  }
}

// A folder on the way that is an ordinary file: enabling fails with a text, and no entry can
// exist there, so the entry reads as off (not as an error) and removing it succeeds.
TEST_F(AutostartTest, ParentThatIsAFile) {
  write_file(tmp_.path() / "config", "eine gewöhnliche Datei\n");
  const Autostart autostart(entry_, "/opt/brennic/brennic", {"--hidden"});
  const auto enabled = autostart.enable();
  ASSERT_FALSE(enabled.has_value());
  EXPECT_FALSE(enabled.error().empty());
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable().has_value());
  // The failed enabling must leave the file that stood in the way as it was.
  EXPECT_TRUE(fs::is_regular_file(tmp_.path() / "config"));
}

TEST_F(AutostartTest, UnreadableEntryIsAnErrorNotOff) {
  // A folder in the entry's place cannot be read as a file (root reads any file, so this is
  // the unreadable case a test can build).
  fs::create_directories(entry_);
  const Autostart autostart(entry_, "/opt/brennic/brennic", {"--hidden"});
  const auto enabled = autostart.is_enabled();
  ASSERT_FALSE(enabled.has_value());
  EXPECT_FALSE(enabled.error().empty());
  // Enabling cannot succeed either, because a file cannot be renamed over a folder.
  EXPECT_FALSE(autostart.enable().has_value());
}

TEST_F(AutostartTest, ForUserUsesTheConfigHomeAndThisProgram) {
  const fs::path home = tmp_.path() / "home";
  const fs::path config = tmp_.path() / "xdg-config";
  const EnvVar home_var("HOME", home.c_str());
  struct Case {
    const char* name;
    const char* value;
    fs::path expected;
  };
  // Only an absolute XDG_CONFIG_HOME counts, as the XDG base directory rules demand. Unset, empty
  // and relative values all lead to `.config` under HOME.
  const Case cases[] = {
      {"set", config.c_str(), config / "autostart" / "Brennic.desktop"},
      {"unset", nullptr, home / ".config" / "autostart" / "Brennic.desktop"},
      {"empty", "", home / ".config" / "autostart" / "Brennic.desktop"},
      {"relative", "xdg-config", home / ".config" / "autostart" / "Brennic.desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before for_user() is called, as the call takes the folder from the environment.
    const EnvVar xdg("XDG_CONFIG_HOME", c.value);
    const Autostart autostart = Autostart::for_user({"--hidden"});
    EXPECT_EQ(autostart.entry_file(), c.expected);
  }

  const EnvVar xdg("XDG_CONFIG_HOME", config.c_str());
  const Autostart autostart = Autostart::for_user({"--hidden"});
  ASSERT_TRUE(autostart.enable().has_value());
  // The entry must start the running program by its resolved path, which in this test is the test
  // program itself.
  EXPECT_EQ(exec_argv(autostart.entry_file()),
            (std::vector<std::string>{fs::read_symlink("/proc/self/exe").native(), "--hidden"}));
}

}  // namespace
}  // namespace brennic_app
