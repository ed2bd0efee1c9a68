#include "url_opener.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_browser.h"
#include "temp_dir.h"
#include "test_files.h"

namespace brennic_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using brennic::testing::read_file;
using brennic::testing::TempDir;
using brennic::testing::write_file;

// GIO reads the XDG folders once per process, so each case runs in a fresh child with its own
// tree. The child also becomes the reaper of whatever the launch starts, and waits for all of
// it, so no browser process outlives the test.
int run_in_child(const fs::path& root, const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "empty").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "empty").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "empty").c_str(), 1);
    ::setenv("GIO_USE_VFS", "local", 1);
    for (const char* name :
         {"XDG_CURRENT_DESKTOP", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
      ::unsetenv(name);
    }
    int code = 99;
    try {
      code = body();
    } catch (...) {
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
      if (r < 0 && errno == ECHILD) break;
      if (r <= 0) std::this_thread::sleep_for(10ms);
    }
    ::_exit(code);
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// The launch is asynchronous: wait, within a bound, for the browser to have written its line.
bool wait_for_lines(const fs::path& file, std::size_t lines) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = read_file(file);
    const auto n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    if (n >= lines && !text.empty() && text.back() == '\n') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class UrlOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    fs::create_directories(tmp_.path() / "empty");
  }

  // A browser that only notes how many arguments it got and the first one.
  void install_fake_browser() {
    testing::install_fake_browser(
        tmp_.path() / "data", tmp_.path() / "config", tmp_.path() / "fake-browser.sh",
        "#!/bin/sh\nprintf '%s:%s\\n' \"$#\" \"$1\" >> '" + received_.native() + "'\n");
  }

  TempDir tmp_;
  fs::path received_ = tmp_.path() / "received.txt";
  fs::path result_ = tmp_.path() / "result.txt";
};

TEST_F(UrlOpenerTest, DefaultBrowserGetsTheAddressExactly) {
  install_fake_browser();
  const std::vector<std::string> urls = {
      "https://example.org/",
      "https://example.org/pfad/seite?a=1&b=zwei%20drei#abschnitt",
      "http://127.0.0.1:8080/verify?token=abc&x=%26%3F%23",
      "https://example.org/a;b?c=$HOME&d='e'&f=`id`",
  };
  const int code = run_in_child(tmp_.path(), [&] {
    std::ofstream result(result_);
    for (std::size_t i = 0; i < urls.size(); ++i) {
      const auto opened = open_in_browser(urls[i]);
      if (!opened) {
        result << opened.error() << '\n';
        return 1;
      }
      // One at a time, so the lines come in order.
      if (!wait_for_lines(received_, i + 1)) return 2;
    }
    return 0;
  });
  ASSERT_EQ(code, 0) << read_file(result_);

  std::string expected;
  for (const std::string& url : urls)
    expected += "1:" + url + "\n";
  EXPECT_EQ(read_file(received_), expected);
}

TEST_F(UrlOpenerTest, NoHandlerIsAnErrorText) {
  const int code = run_in_child(tmp_.path(), [&] {
    const auto opened = open_in_browser("https://example.org/");
    std::ofstream(result_) << (opened ? std::string() : opened.error());
    return opened ? 1 : 0;
  });
  ASSERT_EQ(code, 0);
  EXPECT_FALSE(read_file(result_).empty());
}

}  // namespace
}  // namespace brennic_app
