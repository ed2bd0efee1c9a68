// A default browser for tests: a shell script that GIO starts for every http and https address.
#pragma once

#include <filesystem>
#include <string>

#include "test_files.h"

namespace brennic_app::testing {

// Makes `script` (run with the address as its one argument) the only handler of http and https
// for a process whose XDG_DATA_HOME and XDG_CONFIG_HOME are `data_home` and `config_home`.
inline void install_fake_browser(const std::filesystem::path& data_home,
                                 const std::filesystem::path& config_home,
                                 const std::filesystem::path& script,
                                 const std::string& script_text) {
  using brennic::testing::write_file;
  write_file(script, script_text);
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  write_file(data_home / "applications" / "fake-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" + script.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
  write_file(config_home / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
             "x-scheme-handler/http=fake-browser.desktop\n");
}

}  // namespace brennic_app::testing
