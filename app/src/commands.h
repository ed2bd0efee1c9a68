// The eight commands that the page calls, and the dispatcher the shell hands each call to.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app_handle.h"

namespace brennic_app {

// Takes exactly one answer, from any thread.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  // `json` is the reply value as JSON text.
  virtual void resolve(std::string json) = 0;
  // The page receives `text` as the rejection value of its call.
  virtual void reject(std::string text) = 0;
};

struct CommandCall {
  std::string name;
  nlohmann::json args;  // an object; null when the page passed none
  std::shared_ptr<ReplyChannel> reply;
};

// The only addresses the commands open: the maker's sign-in pages.
inline constexpr std::string_view sign_in_prefix = "https://www.kalvex.example/";

// At least as long as the prefix and equal to it in its first bytes; no parsing.
[[nodiscard]] bool verify_url_allowed(std::string_view url);

// Runs the named command, which takes over the call and answers it, and gives true; gives
// false for an unknown name and leaves the call untouched, for the shell to refuse. Main
// thread only: `start_pairing` and `logout` continue on worker threads and answer from there.
[[nodiscard]] bool dispatch_command(AppHandle& app, CommandCall& call);
// The entry the shell holds.
[[nodiscard]] bool dispatch_command_once(AppHandle& app, CommandCall& call);

// The shell's own refusal for a name that is not one of the commands.
[[nodiscard]] std::string command_not_found(std::string_view name);

}  // namespace brennic_app
