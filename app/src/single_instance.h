// One running instance per user: a lock file and a Unix socket in the runtime folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brennic_app {

// What a later launch hands to the running instance.
struct LaunchMessage {
  std::vector<std::string> args;
  std::string cwd;
};

class InstanceGuard {
 public:
  // Called on the guard's listener thread for every later launch.
  using Callback = std::function<void(LaunchMessage)>;

  // $XDG_RUNTIME_DIR when it is a folder of ours with mode 0700, else /tmp/<app_id>-<uid>
  // (created 0700, refused when it is not ours).
  [[nodiscard]] static std::expected<std::filesystem::path, std::string> runtime_folder(
      std::string_view app_id);

  // Either this process becomes the running instance (a guard that listens until it is
  // destroyed), or it hands `self` to the running one and gets nullptr back: it then ends
  // with exit status 0.
  [[nodiscard]] static std::expected<std::unique_ptr<InstanceGuard>, std::string> acquire(
      const std::filesystem::path& folder, std::string_view app_id, const LaunchMessage& self,
      Callback callback);

  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;
  ~InstanceGuard();

  struct Impl;

 private:
  explicit InstanceGuard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brennic_app
