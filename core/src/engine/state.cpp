/*
 * Keeps the engine's status and its journal and writes them as JSON. initial_status prepares the
 * rows that later steps look up by ledger. push_event and snapshot_status take status_mutex
 * themselves, so a caller that already holds it must not call them. status_to_json takes no lock
 * and works on the Status it is given, building the text through ObjectWriter, whose constructor
 * and destructor write the braces.
 */
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "brennic/engine.h"

namespace brennic {

// Inside std::move the names mean the parameters, which hide the members of the same name. The
// given store is wrapped, so users of engine.store reach it only through RetiringIdentityStore.
Engine::Engine(EngineConfig config, RegisterClient register_client, Backend backend,
               std::shared_ptr<const IdentityStore> store, Database db, Status status)
    : config(std::move(config)),
      register_client(std::move(register_client)),
      backend(std::move(backend)),
      store(std::make_shared<RetiringIdentityStore>(std::move(store))),
      db(std::move(db)),
      status(std::move(status)) {}

Status initial_status(const EngineConfig& config, const std::optional<Identity>& identity) {
  Status status;
  // Not "running" yet: sync_ledger moves the state there once every ledger has caught up.
  status.state = identity ? "syncing" : "not_connected";
  if (identity) status.username = identity->username;
  for (const std::string& ledger : config.ledgers) {
    LedgerStatus row;
    // The rows have to exist from the start, because sync_ledger and check_in search for them by
    // name and add none.
    row.ledger = ledger;
    status.ledgers.push_back(std::move(row));
  }
  return status;
}

std::shared_ptr<spdlog::logger> engine_logger() {
  static constexpr const char* kName = "brennic_core::engine";
  static std::once_flag once;
  // Registering a name twice makes spdlog throw, so a logger already set up under it is kept, and
  // call_once stops two threads from both finding none.
  std::call_once(once, [] {
    if (spdlog::get(kName) == nullptr) spdlog::stderr_color_mt(kName);
  });
  return spdlog::get(kName);
}

void push_event(Engine& engine, std::string_view kind, std::string_view text) {
  // Logged before the lock is taken, so slow output does not hold up readers of the status.
  engine_logger()->info("[{}] {}", kind, text);
  std::unique_lock lock(engine.status_mutex);
  auto& events = engine.status.events;
  events.insert(events.begin(), Event{now_ms(), std::string(kind), std::string(text)});
  // The newest event stands first, so cutting the end drops the oldest.
  if (events.size() > kMaxEvents) events.resize(kMaxEvents);
}

void record_identity_left_unused(Engine& engine, const IoError& error) {
  push_event(engine, "warn",
             fmt::format("Identität nicht entfernt: {} – sie bleibt ungenutzt", error.text));
}

Status snapshot_status(const Engine& engine) {
  // Shared, so several readers can copy at once. The copy may be outdated as soon as it is
  // returned.
  std::shared_lock lock(engine.status_mutex);
  return engine.status;
}

namespace {

// Writes compact JSON member by member, in the order given.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  // The brace comes only when the writer goes out of scope, so nothing may be appended after the
  // object before that.
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // The name is written without escaping and so must need none. After a bare key the caller has to
  // append exactly one value to the same string.
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }
  void text(std::string_view name, std::string_view value) {
    key(name);
    out_ += string_json(value);
  }
  // Without this overload a std::string would convert equally well to a string_view and to an
  // optional, and the call would be ambiguous.
  void text(std::string_view name, const std::string& value) {
    text(name, std::string_view(value));
  }
  // A missing value is written as null, so the member is present either way.
  void text(std::string_view name, const std::optional<std::string>& value) {
    key(name);
    out_ += value ? string_json(*value) : "null";
  }
  void number(std::string_view name, std::uint64_t value) {
    key(name);
    out_ += std::to_string(value);
  }
  void number(std::string_view name, const std::optional<std::uint64_t>& value) {
    key(name);
    out_ += value ? std::to_string(*value) : "null";
  }
  void boolean(std::string_view name, const std::optional<bool>& value) {
    key(name);
    out_ += value ? (*value ? "true" : "false") : "null";
  }

  // Texts that are not valid UTF-8 get U+FFFD, so writing never fails.
  static std::string string_json(std::string_view value) {
    // Gives the text with its quotes and escapes; -1 keeps it on one line and false leaves
    // characters beyond ASCII as they are.
    return Json(std::string(value)).dump(-1, ' ', false, Json::error_handler_t::replace);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// "[a,b,...]", each element written by `write`.
template <typename Item, typename Write>
void write_array(std::string& out, const std::vector<Item>& items, Write write) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    write(items[i]);
  }
  out += ']';
}

void write_pairing(std::string& out, const PairingInfo& pairing) {
  ObjectWriter object(out);
  object.text("user_code", pairing.user_code);
  object.text("verify_url", pairing.verify_url);
  object.text("expires_at", pairing.expires_at);
}

}  // namespace

std::string write_pairing_info(const PairingInfo& pairing) {
  std::string out;
  write_pairing(out, pairing);
  return out;
}

std::string status_to_json(const Status& status) {
  std::string out;
  // An estimate that saves reallocations, not a limit: 10 events reserve 1984 bytes plus the
  // length of me.
  out.reserve(1024 + status.events.size() * 96 + (status.me ? status.me->text().size() : 0));
  {
    // The scope ends before the return, so that the closing brace is in the string by then.
    ObjectWriter object(out);
    object.text("state", status.state);
    object.text("username", status.username);
    object.key("ledgers");
    write_array(out, status.ledgers, [&out](const LedgerStatus& l) {
      ObjectWriter row(out);
      row.text("ledger", l.ledger);
      row.number("register_tip", l.register_tip);
      row.number("verified_tip", l.verified_tip);
      row.text("verified_hash", l.verified_hash);
      row.number("blocks", l.blocks);
      row.number("content_checked", l.content_checked);
      row.text("problem", l.problem);
      row.boolean("last_report_ok", l.last_report_ok);
      row.number("last_report_at", l.last_report_at);
    });
    object.key("me");
    // Written once, when it came, with its object keys in ascending byte order.
    out += status.me ? std::string_view(status.me->text()) : std::string_view("null");
    object.key("events");
    write_array(out, status.events, [&out](const Event& e) {
      ObjectWriter event(out);
      event.number("at", e.at);
      event.text("kind", e.kind);
      event.text("text", e.text);
    });
    object.text("last_error", status.last_error);
    object.key("pairing");
    if (status.pairing) {
      write_pairing(out, *status.pairing);
    } else {
      out += "null";
    }
  }
  return out;
}

}  // namespace brennic
