// A fresh folder per test, removed with everything in it afterwards.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace brennic::testing {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    // The pid separates test processes running at once and the counter separates instances within
    // one, so process 4242 gets "brennic-test-4242-0", then "-1".
    path_ = std::filesystem::temp_directory_path() /
            ("brennic-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Pids get reused, so a killed run may have left a folder of this name.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    // A test may have taken away the folder's own permissions, which would block the removal;
    // subfolders are not restored. Errors go to `ignored` because a throw from a destructor would
    // end the process.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy's destructor would delete the folder while the original still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace brennic::testing
