#include "commands.h"

#include <array>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "brennic/backend.h"
#include "brennic/engine.h"
#include "brennic/json_reader.h"
#include "brennic/node.h"
#include "task.h"

namespace brennic_app {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kNull = "null";

std::string state_not_managed(std::string_view command) {
  return fmt::format("state not managed for command `{}`", command);
}

std::string invalid_args(std::string_view arg, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", arg, command, reason);
}

// Arguments that are not an object hold no keys.
const Json* find_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto found = args.find(key);
  return found == args.end() ? nullptr : &*found;
}

std::expected<bool, std::string> bool_arg(const Json& args, std::string_view key,
                                          std::string_view command) {
  const Json* value = find_arg(args, key);
  if (value == nullptr) {
    return std::unexpected(invalid_args(key, command, brennic::missing_field(key)));
  }
  if (!value->is_boolean()) {
    return std::unexpected(invalid_args(key, command, brennic::invalid_type(*value, "a boolean")));
  }
  return value->get<bool>();
}

std::expected<std::string, std::string> string_arg(const Json& args, std::string_view key,
                                                   std::string_view command) {
  const Json* value = find_arg(args, key);
  if (value == nullptr) {
    return std::unexpected(invalid_args(key, command, brennic::missing_field(key)));
  }
  if (!value->is_string()) {
    return std::unexpected(invalid_args(key, command, brennic::invalid_type(*value, "a string")));
  }
  return value->get<std::string>();
}

// The managed state, or the call refused.
std::shared_ptr<const AppState> take_state(const AppHandle& app, const CommandCall& call) {
  auto state = app.try_state();
  if (!state) call.reply->reject(state_not_managed(call.name));
  return state;
}

void status_command(AppHandle& app, CommandCall& call) {
  const auto state = take_state(app, call);
  if (!state) return;
  call.reply->resolve(brennic::status_to_json(brennic::snapshot_status(*state->engine)));
}

void settings_command(AppHandle& app, CommandCall& call) {
  // A query that fails counts as not enabled.
  const bool enabled = app.autostart().is_enabled().value_or(false);
  call.reply->resolve(
      fmt::format(R"({{"autostart":{},"version":"{}"}})", enabled, brennic::kVersion));
}

// Releasing the pending pairing wipes its key; its poll task sees the empty slot and ends.
void drop_pending_pairing(brennic::Engine& engine) {
  {
    std::lock_guard lock(engine.pairing_mutex);
    engine.pairing_slot.reset();
  }
  {
    std::unique_lock lock(engine.status_mutex);
    engine.status.pairing.reset();
    if (engine.status.state == "pairing") engine.status.state = "not_connected";
  }
}

void start_pairing_command(AppHandle& app, CommandCall& call) {
  const std::shared_ptr<ReplyChannel> reply = call.reply;
  // The intake too runs on the worker: the task owns the call from here on.
  auto started =
      start_task([&app, name = std::move(call.name), args = std::move(call.args), reply] {
        const auto state = app.try_state();
        if (!state) return reply->reject(state_not_managed(name));
        auto device_name = string_arg(args, "name", name);
        if (!device_name) return reply->reject(std::move(device_name.error()));
        const std::shared_ptr<brennic::Engine> engine = state->engine;

        auto info = brennic::begin_pairing(*engine, *device_name);
        if (!info) return reply->reject(brennic::format_api_error(info.error()));
        // Only the maker's sign-in pages are opened; a failure to open leaves the reply as it is.
        if (verify_url_allowed(info->verify_url)) (void)app.open_url(info->verify_url);
        // The poll finds its pairing in the slot and ends on its own; nobody waits for it.
        auto polling = start_task([poll_engine = engine]() mutable {
          (void)brennic::poll_pairing(std::move(poll_engine));
        });
        if (!polling) {
          // Without its poll the pairing could never complete: it goes as a cancel would.
          drop_pending_pairing(*engine);
          return reply->reject(std::move(polling.error()));
        }
        reply->resolve(brennic::write_pairing_info(*info));
      });
  if (!started) reply->reject(std::move(started.error()));
}

void open_verify_command(AppHandle& app, CommandCall& call) {
  const auto state = take_state(app, call);
  if (!state) return;
  // The address the page shows, not the one in the slot.
  const brennic::Status status = brennic::snapshot_status(*state->engine);
  if (!status.pairing) return call.reply->reject("kein Code");
  if (!verify_url_allowed(status.pairing->verify_url)) {
    return call.reply->reject("Adresse nicht erlaubt");
  }
  if (auto opened = app.open_url(status.pairing->verify_url); !opened) {
    return call.reply->reject(std::move(opened.error()));
  }
  call.reply->resolve(std::string(kNull));
}

void cancel_pairing_command(AppHandle& app, CommandCall& call) {
  const auto state = take_state(app, call);
  if (!state) return;
  drop_pending_pairing(*state->engine);
  call.reply->resolve(std::string(kNull));
}

void set_paused_command(AppHandle& app, CommandCall& call) {
  const auto state = take_state(app, call);
  if (!state) return;
  const auto on = bool_arg(call.args, "on", call.name);
  if (!on) return call.reply->reject(on.error());
  brennic::apply_pause(*state->engine, *on);
  call.reply->resolve(std::string(kNull));
}

void set_autostart_command(AppHandle& app, CommandCall& call) {
  const auto on = bool_arg(call.args, "on", call.name);
  if (!on) return call.reply->reject(on.error());
  auto done = *on ? app.autostart().enable() : app.autostart().disable();
  if (!done) return call.reply->reject(std::move(done.error()));
  call.reply->resolve(std::string(kNull));
}

void logout_command(AppHandle& app, CommandCall& call) {
  const std::shared_ptr<ReplyChannel> reply = call.reply;
  auto started = start_task([&app, name = std::move(call.name), reply] {
    const auto state = app.try_state();
    if (!state) return reply->reject(state_not_managed(name));
    const std::shared_ptr<brennic::Engine> engine = state->engine;
    // Whatever the network does, the node is logged out when this returns. The page is not
    // told whether the store let the identity go; the journal is, when it did not.
    if (auto removed = brennic::logout_task(*engine); !removed) {
      brennic::record_identity_left_unused(*engine, removed.error());
    }
    reply->resolve(std::string(kNull));
  });
  if (!started) reply->reject(std::move(started.error()));
}

using Command = void (*)(AppHandle&, CommandCall&);

constexpr std::array<std::pair<std::string_view, Command>, 8> kCommands = {{
    {"status", status_command},
    {"settings", settings_command},
    {"start_pairing", start_pairing_command},
    {"open_verify", open_verify_command},
    {"cancel_pairing", cancel_pairing_command},
    {"set_paused", set_paused_command},
    {"set_autostart", set_autostart_command},
    {"logout", logout_command},
}};

}  // namespace

bool verify_url_allowed(std::string_view url) {
  return url.starts_with(sign_in_prefix);
}

bool dispatch_command(AppHandle& app, CommandCall& call) {
  for (const auto& [name, command] : kCommands) {
    // Byte for byte over the whole length: "Status", "status " and "logout\0" are unknown.
    if (std::string_view(call.name) == name) {
      command(app, call);
      return true;
    }
  }
  return false;
}

bool dispatch_command_once(AppHandle& app, CommandCall& call) {
  return dispatch_command(app, call);
}

std::string command_not_found(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

}  // namespace brennic_app
