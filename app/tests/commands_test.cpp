// The eight commands against a real Engine, the stand-in register and node service on loopback,
// a real login-item entry in a temporary folder, and a fake browser that GIO launches.
#include "commands.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app_state.h"
#include "autostart.h"
#include "brennic/engine.h"
#include "brennic/identity.h"
#include "brennic/json_reader.h"
#include "brennic/node.h"
#include "brennic/setup.h"
#include "brennic/stop_signal.h"
#include "brennic/store.h"
#include "env_var.h"
#include "fake_browser.h"
#include "node_service.h"
#include "register_service.h"
#include "setup_app.h"
#include "shell/app_handle.h"
#include "temp_dir.h"
#include "test_server.h"
#include "url_opener.h"

// POSIX leaves this declaration to the program. The test that starts a child process copies the
// list from here.
extern char** environ;

namespace brennic_app {
namespace {

namespace fs = std::filesystem;
using brennic::Json;
using brennic::testing::read_file;
using brennic::testing::TempDir;
using brennic::testing::write_file;
using testing::install_fake_browser;
using namespace std::chrono_literals;

// An upper bound for each wait, not a delay: waits end as soon as their condition holds, so only a
// failing test takes this long.
constexpr auto kWaitLimit = 30s;
// Set in the child process that sees a desktop without any handler for web addresses.
constexpr const char* kNoBrowserVar = "BRENNIC_TEST_NO_BROWSER";

// Polls until `done` holds or the limit has passed.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (!done()) {
    // Checks once more after the limit, so a condition that came true during the last sleep, or
    // while this thread was held up, still counts.
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ---- the desktop as GIO sees it ----------------------------------------------------------

// A temporary tree whose only handler for http and https is a script that appends each address
// to a file. GIO reads the handlers once per process, so this is in place before any test runs.
class FakeDesktop final : public ::testing::Environment {
 public:
  // Has a meaning only once SetUp() has chosen the root; before that the path would be relative.
  static fs::path opened_file() { return root_ / "opened.txt"; }

  // The folder must exist and `root_` must be set before the script is written, because the
  // script's text contains the path of the file it appends to. The variables then point GIO's
  // search at this tree alone, so handlers installed on the machine are not found.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "brennic-desktop-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so `pattern` holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const char* dir : {"data/applications", "config", "system-data", "system-config"})
      fs::create_directories(root_ / dir);
    // In the child process of the no-browser test the variable is set and the handler is left out.
    // The folders and variables are still set up, so that process sees an empty desktop instead of
    // the machine's own.
    if (std::getenv(kNoBrowserVar) == nullptr) {
      install_fake_browser(
          root_ / "data", root_ / "config", root_ / "fake-browser.sh",
          "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_file().string() + "'\n");
    }
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root_ / "system-data").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root_ / "system-config").c_str(), 1);
    // No session bus: GIO must neither find one nor start one for the launch.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }

  void TearDown() override {
    // Errors are dropped because a leftover folder should not turn a passing run into a failed
    // one.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

 private:
  // Static, so the free helper functions can find the file without holding the environment object.
  static inline fs::path root_;
};

// The initialiser runs before main(), which registers the environment ahead of the first test.
// GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new FakeDesktop);

std::vector<std::string> opened_addresses() {
  std::vector<std::string> lines;
  std::istringstream in(read_file(FakeDesktop::opened_file()));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Waits until at least `count` addresses reached the browser.
std::vector<std::string> wait_opened(std::size_t count) {
  EXPECT_TRUE(eventually([&] { return opened_addresses().size() >= count; }))
      << "the browser was not started " << count << " time(s)";
  // Reads the list afresh, so it can hold more than `count` addresses. Tests compare the whole
  // list and thereby notice an address that should not have been opened.
  return opened_addresses();
}

// What reached the browser before a marker opened now: an address opened earlier was launched
// first and is there too.
std::vector<std::string> opened_before_marker() {
  // The marker begins with the sign-in prefix like a real address. Its arrival ends the wait,
  // which gives tests that expect no launch something definite to wait for. With nothing opened
  // earlier, the list is empty once the marker is taken out.
  const std::string marker = std::string(sign_in_prefix) + "marker";
  EXPECT_TRUE(open_in_browser(marker));
  EXPECT_TRUE(eventually([&] {
    const auto lines = opened_addresses();
    return std::find(lines.begin(), lines.end(), marker) != lines.end();
  }));
  auto lines = opened_addresses();
  std::erase(lines, marker);
  return lines;
}

// ---- answers -----------------------------------------------------------------------------

struct Answer {
  // True for a resolved call and false for a rejected one. The default is a rejection with no
  // text.
  bool ok = false;
  std::string text;
  friend bool operator==(const Answer&, const Answer&) = default;
};
// GoogleTest finds this by name and uses it to print an answer in a failed comparison.
void PrintTo(const Answer& a, std::ostream* os) {
  *os << (a.ok ? "resolved " : "rejected ") << a.text;
}
Answer resolved(std::string json) {
  return {true, std::move(json)};
}
Answer rejected(std::string text) {
  return {false, std::move(text)};
}

// Stands in for the page's side of a call. Answers may come from a worker thread while the test
// waits, so both fields are guarded by the mutex. The first answer is kept and later ones only
// raise the count, which lets a test detect a command that answers twice.
class RecordingReply final : public ReplyChannel {
 public:
  void resolve(std::string json) override { give(resolved(std::move(json))); }
  void reject(std::string text) override { give(rejected(std::move(text))); }

  [[nodiscard]] std::optional<Answer> answer() const {
    std::lock_guard lock(mutex_);
    return first_;
  }
  [[nodiscard]] int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  [[nodiscard]] std::optional<Answer> wait() const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so an answer given earlier is not missed. After
    // the limit the result is empty, and the caller reports that.
    answered_.wait_for(lock, kWaitLimit, [this] { return first_.has_value(); });
    return first_;
  }

 private:
  void give(Answer answer) {
    {
      std::lock_guard lock(mutex_);
      ++count_;
      if (!first_) first_ = std::move(answer);
    }
    // Notifies after the lock is released, so the woken thread does not at once block on the
    // mutex.
    answered_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable answered_;
  std::optional<Answer> first_;
  int count_ = 0;
};

// ---- the stand-in services ---------------------------------------------------------------

// The stand-in register and node service on one loopback server in this process.
class Services {
 public:
  // Both services add their routes to the one server before it starts, so no request can arrive
  // ahead of its handler.
  explicit Services(brennic::standin::NodeOptions options)
      : register_(chains()), node_(std::move(options), register_) {
    register_.install(server_.server());
    node_.install(server_.server());
    server_.start();
  }
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  [[nodiscard]] std::string url(std::string_view path = "") const {
    return server_.url(std::string(path));
  }
  // An admin request that must succeed; its reply.
  Json admin(const std::string& path, const Json& body = Json::object()) const {
    // A failed request is reported as a test failure but still returns: null if there was no
    // reply, and a discarded value, not an exception, if the body is not JSON.
    httplib::Client client("127.0.0.1", server_.port());
    auto res = client.Post(path, body.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200) << path << ": " << (res ? res->body : "no reply");
    return res ? Json::parse(res->body, nullptr, false) : Json();
  }
  // What the node service received on `endpoint` ("pairing", "poll", "logout", ...).
  [[nodiscard]] Json received(std::string_view endpoint) const {
    Json out = Json::array();
    // The loop runs directly over the returned array, whose lifetime the range-for extends to the
    // end of the loop. A failed request yields an empty array, so nothing is visited.
    for (const Json& entry : get("/admin/received")) {
      if (entry.value("endpoint", "") == endpoint) out.push_back(entry);
    }
    return out;
  }
  [[nodiscard]] std::size_t received_count() const { return get("/admin/received").size(); }
  [[nodiscard]] Json pairings() const { return get("/admin/pairings"); }

 private:
  static brennic::standin::RegisterOptions chains() {
    brennic::standin::RegisterOptions o;
    o.heights = {{"cold:orv", 20}, {"cold:olc", 10}};
    return o;
  }
  [[nodiscard]] Json get(const std::string& path) const {
    httplib::Client client("127.0.0.1", server_.port());
    auto res = client.Get(path);
    EXPECT_TRUE(res && res->status == 200) << path;
    // An array even on failure, so that callers can iterate or take the size without a check.
    return res ? Json::parse(res->body, nullptr, false) : Json::array();
  }

  // `node_` is built with a reference to `register_` and must follow it. The server comes last and
  // is therefore destroyed first, while the services behind its routes still exist.
  brennic::standin::RegisterService register_;
  brennic::standin::NodeService node_;
  brennic::testing::TestServer server_;
};

// An address on loopback where nothing listens.
std::string closed_address() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // Port 0 makes the kernel choose a free port, and getsockname() then reads which one it was. The
  // socket never listens and is closed before the address is returned, so a connection to it is
  // refused.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    throw std::runtime_error("no loopback port");
  }
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// ---- the program around the commands -----------------------------------------------------

enum class LoginItem {
  works,
  query_fails,   // the entry's path is a folder: it cannot be read
  enable_fails,  // the entry's folder is an ordinary file: nothing can be written
};

// Tests fill this with designated initialisers, which must follow the order of declaration, for
// example `{.manage = false, .identity = true}`. Reordering the fields would break those tests.
struct NodeSetup {
  // When false, the handle gets no AppState, as if a command arrived before set-up had finished.
  bool manage = true;
  bool identity = false;  // an identity stored before the engine is built
  bool api_down = false;  // the node service's address is a closed port
  LoginItem login = LoginItem::works;
  std::optional<std::string> api_url{};  // a node service of the test's own instead
};

// The obstacle has to be in place first. For `enable_fails` the file is named `autostart`, exactly
// where the entry's parent folder would have to be.
Autostart login_item(const TempDir& dir, LoginItem kind) {
  fs::path entry = dir / "autostart/Brennic.desktop";
  if (kind == LoginItem::query_fails) fs::create_directories(entry);
  if (kind == LoginItem::enable_fails) write_file(dir / "autostart", "");
  return Autostart(std::move(entry), "/usr/bin/brennic", {"--hidden"});
}

std::shared_ptr<brennic::Engine> build(const TempDir& dir, const Services& services,
                                       const std::shared_ptr<brennic::FileIdentityStore>& store,
                                       const NodeSetup& setup) {
  // Must come before the engine is built: an engine whose store already holds an identity starts
  // in the state "syncing", which the logout tests rely on.
  if (setup.identity) {
    const brennic::Identity identity("dev-test", "tok-test",
                                     brennic::SigningKey::generate().secret_hex(), "anna");
    if (!store->save(identity)) throw std::runtime_error("identity not saved");
  }
  brennic::EngineConfig config;
  config.register_url = services.url("/ledger");
  config.chunks_url = services.url("/headers");
  // A test's own address wins over `api_down`, and without either the shared services are used.
  // The register's two addresses point at the shared services in all three cases.
  config.api_url = setup.api_url    ? *setup.api_url
                   : setup.api_down ? closed_address()
                                    : services.url();
  fs::create_directories(dir / "data");
  auto engine = brennic::build_engine(dir / "data", std::move(config), store);
  if (!engine) throw std::runtime_error(engine.error().text);
  return *engine;
}

// One program: its engine (not running its loop, so only the commands move the state), the
// services it talks to and the handle the commands get.
class Node {
 public:
  // The initialisers depend on the order of the members: the store lies in `dir`, and the engine
  // needs the folder, the addresses of the started services and the store.
  explicit Node(NodeSetup setup = {})
      : services(brennic::standin::NodeOptions{}),
        store(std::make_shared<brennic::FileIdentityStore>(dir / "identity.json")),
        engine(build(dir, services, store, setup)),
        app(login_item(dir, setup.login)) {
    std::error_code ignored;
    // The fake browser's file is shared by all tests in the process. Removing it here lets each
    // test count addresses from zero.
    fs::remove(FakeDesktop::opened_file(), ignored);
    // The managed state holds a second reference to the engine. The destructor and the test that
    // cancels a started pairing count on exactly that.
    if (setup.manage) app.manage(AppState{engine, std::make_shared<brennic::StopSignal>()});
  }
  ~Node() {
    // A poll still waiting ends at its next wake once the slot is empty. No task may outlive
    // the services it talks to or the folder it writes to.
    {
      std::lock_guard lock(engine->pairing_mutex);
      engine->pairing_slot.reset();
    }
    // One reference is this object's own and the other lies in the managed state. A higher count
    // means that a worker or poll still runs, for example 3 while one poll holds the engine.
    const long owners = app.try_state() ? 2 : 1;
    EXPECT_TRUE(eventually([&] { return engine.use_count() == owners; }))
        << "a task still holds the engine";
    if (owners == 2) {
      // A task could hold the whole AppState and not the engine itself, which the first count
      // would not show. Here 2 means the handle's pointer plus the temporary one returned by this
      // call.
      EXPECT_TRUE(eventually([&] { return app.try_state().use_count() == 2; }));
    }
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Hands one call to the dispatcher and returns its reply without waiting. Omitted arguments are
  // a JSON null, not an empty object, so commands are also tried with something that has no
  // fields.
  std::shared_ptr<RecordingReply> send(std::string name, Json args = Json()) {
    auto reply = std::make_shared<RecordingReply>();
    CommandCall call{name, std::move(args), reply};
    EXPECT_TRUE(dispatch_command(app, call)) << name << " is not known";
    return reply;
  }
  // The answer, waited for.
  Answer run(std::string name, Json args = Json()) {
    const auto reply = send(name, std::move(args));
    const auto answer = reply->wait();
    EXPECT_TRUE(answer) << name << " gave no answer";
    // Checked right after the first answer, so it catches a command that has already answered a
    // second time by then.
    EXPECT_EQ(reply->count(), 1) << name;
    // A missing answer becomes a rejection with a text of its own, so the comparison in the test
    // fails readably instead of reading an empty optional.
    return answer.value_or(rejected("<no answer>"));
  }
  // The answer of a quick command, given before the dispatcher returned.
  Answer quick(std::string name, Json args = Json()) {
    const auto reply = send(name, std::move(args));
    // Does not wait. A command that moved its work to another thread would normally have no answer
    // yet and fail here, which is how tests pin down that a command answers synchronously.
    const auto answer = reply->answer();
    EXPECT_TRUE(answer) << name << " did not answer inside the dispatcher";
    EXPECT_EQ(reply->count(), 1) << name;
    return answer.value_or(rejected("<no answer>"));
  }

  [[nodiscard]] brennic::Status status() const { return brennic::snapshot_status(*engine); }
  // Writes the status directly, so a test can start from any state without going through the node
  // service. The pairing slot is left alone; hold_pairing() fills that one without touching the
  // status.
  void show(std::string state, std::optional<brennic::PairingInfo> pairing) {
    std::unique_lock lock(engine->status_mutex);
    engine->status.state = std::move(state);
    engine->status.pairing = std::move(pairing);
  }
  void hold_pairing(std::string verify_url) {
    // Gives the slot a pairing with a fresh key but starts no poll for it, so only a command can
    // empty the slot again.
    brennic::PairingStarted started{
        "pair-held", "HELD-0001", "poll-held", std::move(verify_url), "2030-01-01T00:10:00Z", 2};
    std::lock_guard lock(engine->pairing_mutex);
    engine->pairing_slot.emplace(
        brennic::PendingPairing{brennic::SigningKey::generate(), std::move(started)});
  }
  [[nodiscard]] bool slot_empty() const {
    // Takes the lock because a poll or worker may change the slot at the same moment.
    std::lock_guard lock(engine->pairing_mutex);
    return !engine->pairing_slot.has_value();
  }

  // The order matters in both directions. Each member uses the ones above it when built, and
  // destruction runs the other way, so the handle and the engine go before the services and the
  // folder they use.
  TempDir dir;
  Services services;
  std::shared_ptr<brennic::FileIdentityStore> store;
  std::shared_ptr<brennic::Engine> engine;
  AppHandle app;
};

brennic::PairingInfo pairing_at(std::string verify_url) {
  return {"ABCD-1234", std::move(verify_url), "2030-01-01T00:10:00Z"};
}

// A pairing reply of the node service's shape with an address of the test's choosing.
Json pairing_reply(const std::string& verify_url) {
  // These values differ from those a real pairing gets and from those in pairing_at(), so a test
  // can tell which source an answer came from.
  return Json{{"pairingId", "pair-chosen"},          {"userCode", "WXYZ-9876"},
              {"pollToken", "poll-chosen"},          {"verifyUrl", verify_url},
              {"expiresAt", "2030-01-01T00:10:00Z"}, {"pollSeconds", 2}};
}

// A new command must be added here, or the check that each known name answers exactly once will
// not cover it.
constexpr std::string_view kEightCommands[] = {"status",        "settings",   "start_pairing",
                                               "open_verify",   "set_paused", "cancel_pairing",
                                               "set_autostart", "logout"};

// ---- names -------------------------------------------------------------------------------

TEST(VerifyUrl, IsAllowedOnlyWithTheWholePrefix) {
  // The prefix itself is accepted, but the prefix without its last character is not, nor one with
  // a leading space or another case. The whole prefix is needed because a host name that merely
  // begins alike, as in the last address but one, would pass a shorter comparison.
  const std::string prefix(sign_in_prefix);
  EXPECT_TRUE(verify_url_allowed(prefix));
  EXPECT_TRUE(verify_url_allowed(prefix + "knoten/verbinden?code=ABCD-1234"));
  for (const std::string& url :
       {prefix.substr(0, prefix.size() - 1), std::string(), std::string("https://evil.example/x"),
        std::string("HTTPS://www.kalvex.example/"), std::string("http://www.kalvex.example/"),
        std::string("https://www.kalvex.example.evil/"), " " + prefix}) {
    EXPECT_FALSE(verify_url_allowed(url)) << url;
  }
}

TEST(CommandNames, UnknownNamesRunNothingAndLeaveTheCallToTheShell) {
  Node n({.identity = true});
  const std::string status_before = brennic::status_to_json(n.status());
  const Json args{{"on", true}, {"name", "PC"}};
  // Names must match over their full length. `logout` followed by a NUL is 7 characters long and
  // would be taken for the real command by a comparison that stops at the NUL. The other entries
  // differ by case, by white space or by a single letter.
  for (const std::string& name :
       {std::string("Status"), std::string("status "), std::string(" status"), std::string(),
        std::string("logout\0", 7), std::string("set_paused\0", 11), std::string("SETTINGS"),
        std::string("start-pairing"), std::string("open_verify\n"), std::string("logou"),
        std::string("set_autostart "), std::string("cancel_pairings")}) {
    auto reply = std::make_shared<RecordingReply>();
    CommandCall call{name, args, reply};
    EXPECT_FALSE(dispatch_command(n.app, call)) << name;
    EXPECT_FALSE(dispatch_command_once(n.app, call)) << name;
    // Arguments and reply must still be in the call after a refusal. A dispatcher that moved them
    // out before looking up the name would leave the shell with nothing to answer.
    EXPECT_EQ(call.name, name);
    EXPECT_EQ(call.args, args);
    EXPECT_EQ(call.reply, reply);
    EXPECT_EQ(reply->count(), 0) << name;
  }
  EXPECT_EQ(command_not_found("Status"), "command Status not found");
  EXPECT_EQ(brennic::status_to_json(n.status()), status_before);
  EXPECT_FALSE(n.engine->paused.load());
  EXPECT_TRUE(n.store->load());
  // A failed query counts as on here, so the check passes only if the entry was read and found to
  // be off.
  EXPECT_FALSE(n.app.autostart().is_enabled().value_or(true));
  EXPECT_TRUE(n.slot_empty());
  EXPECT_EQ(n.services.received_count(), 0U);
}

// ---- intake ------------------------------------------------------------------------------

TEST(CommandIntake, WithoutManagedStateOnlySettingsAndSetAutostartWork) {
  // The identity is stored although no state is managed, so a `logout` that went ahead in spite of
  // the refusal would be noticed below.
  Node n({.manage = false, .identity = true});
  struct Case {
    std::string name;
    Json args;
  };
  // The state is taken before the argument: a bad argument is not what the refusal names.
  for (const Case& c : std::vector<Case>{{"status", Json()},
                                         {"open_verify", Json()},
                                         {"cancel_pairing", Json()},
                                         {"set_paused", Json{{"on", true}}},
                                         {"set_paused", Json{{"on", "true"}}},
                                         {"start_pairing", Json{{"name", "PC"}}},
                                         {"start_pairing", Json()},
                                         {"logout", Json()}}) {
    EXPECT_EQ(n.run(c.name, c.args), rejected("state not managed for command `" + c.name + "`"))
        << c.args.dump();
  }
  EXPECT_FALSE(n.engine->paused.load());
  EXPECT_TRUE(n.store->load());
  EXPECT_EQ(n.services.received_count(), 0U);

  // These two commands need only the login item, which belongs to the handle itself, and so work
  // without the managed state.
  EXPECT_EQ(n.quick("settings"), resolved(R"({"autostart":false,"version":"0.1.1"})"));
  EXPECT_EQ(n.quick("set_autostart", {{"on", true}}), resolved("null"));
  EXPECT_TRUE(fs::is_regular_file(n.app.autostart().entry_file()));
  EXPECT_EQ(n.quick("settings"), resolved(R"({"autostart":true,"version":"0.1.1"})"));
}

TEST(CommandIntake, EveryKnownNameAnswersExactlyOnce) {
  Node n({.manage = false});
  for (std::string_view name : kEightCommands) {
    // No arguments and no managed state, so several of the names are refused. A refusal counts as
    // the one answer too.
    const auto reply = n.send(std::string(name));
    EXPECT_TRUE(reply->wait()) << name;
    EXPECT_EQ(reply->count(), 1) << name;
  }
}

TEST(CommandIntake, OnMustBeAJsonBoolean) {
  struct Bad {
    Json args;
    std::string reason;
  };
  // A present value of the wrong type is named by its type, and by its value for a string or an
  // integer. Null under the key is a wrong type, not a missing field. Arguments that are no
  // object, or whose key differs in case, count as missing.
  const std::vector<Bad> bad = {
      {Json{{"on", "true"}}, R"(invalid type: string "true", expected a boolean)"},
      {Json{{"on", 1}}, "invalid type: integer `1`, expected a boolean"},
      {Json{{"on", nullptr}}, "invalid type: null, expected a boolean"},
      {Json{{"on", Json::array({true})}}, "invalid type: sequence, expected a boolean"},
      {Json::object(), "missing field `on`"},
      {Json{{"On", true}}, "missing field `on`"},
      {Json(), "missing field `on`"},
      {Json::array({true}), "missing field `on`"},
      {Json(true), "missing field `on`"},
  };
  Node n({.identity = true});
  const std::string state_before = n.status().state;
  for (const std::string name : {"set_paused", "set_autostart"}) {
    for (const Bad& b : bad) {
      // Both commands share one form of refusal with only the name put in. For `set_paused` and
      // the number 1 it reads: invalid args `on` for command `set_paused`: invalid type: integer
      // `1`, expected a boolean.
      EXPECT_EQ(n.quick(name, b.args),
                rejected("invalid args `on` for command `" + name + "`: " + b.reason))
          << b.args.dump();
    }
  }
  EXPECT_FALSE(n.engine->paused.load());
  EXPECT_EQ(n.status().state, state_before);
  EXPECT_FALSE(fs::exists(n.app.autostart().entry_file()));

  // Keys the command does not take are ignored.
  EXPECT_EQ(n.quick("set_paused", {{"on", true}, {"name", 5}}), resolved("null"));
  EXPECT_TRUE(n.engine->paused.load());
  EXPECT_EQ(n.status().state, "paused");
  EXPECT_EQ(n.quick("set_paused", {{"on", false}}), resolved("null"));
  EXPECT_FALSE(n.engine->paused.load());
  // The node started as "syncing", but switching the pause off leads to "running" and not back to
  // the earlier state.
  EXPECT_EQ(n.status().state, "running");
}

TEST(CommandIntake, NameMustBeAJsonString) {
  Node n;
  for (const auto& [args, reason] : std::vector<std::pair<Json, std::string>>{
           {Json{{"name", 5}}, "invalid type: integer `5`, expected a string"},
           {Json{{"name", nullptr}}, "invalid type: null, expected a string"},
           {Json{{"name", Json::array({"PC"})}}, "invalid type: sequence, expected a string"},
           {Json::object(), "missing field `name`"},
           {Json(), "missing field `name`"}}) {
    EXPECT_EQ(n.run("start_pairing", args),
              rejected("invalid args `name` for command `start_pairing`: " + reason))
        << args.dump();
  }
  // The refusal comes before any contact with the node service, so no pairing is left behind there
  // or in the slot.
  EXPECT_EQ(n.services.received_count(), 0U);
  EXPECT_EQ(n.status().state, "not_connected");
  EXPECT_TRUE(n.slot_empty());
}

// ---- status and settings -----------------------------------------------------------------

TEST(StatusCommand, AnswersWithTheStatusObjectWhateverTheArguments) {
  Node n({.identity = true});
  // An event, a pairing and an identity fill the optional parts of the status, so the comparison
  // covers more than an empty object.
  brennic::push_event(*n.engine, "ok", "Verbunden als @anna");
  n.show("pairing", pairing_at(std::string(sign_in_prefix) + "x"));
  // Taken before the commands run. As every answer must equal it, the loop also shows that asking
  // for the status changes nothing.
  const std::string expected = brennic::status_to_json(n.status());
  for (const Json& args : {Json(), Json::object(), Json{{"foo", 1}, {"on", "x"}, {"name", 5}},
                           Json::array({1, 2}), Json("status")}) {
    EXPECT_EQ(n.quick("status", args), resolved(expected)) << args.dump();
  }
}

TEST(SettingsCommand, ReportsTheLoginItemAndCountsAFailedQueryAsOff) {
  {
    Node n;
    EXPECT_EQ(n.quick("settings", {{"autostart", true}}),
              resolved(R"({"autostart":false,"version":"0.1.1"})"));
    ASSERT_TRUE(n.app.autostart().enable());
    EXPECT_EQ(n.quick("settings"), resolved(R"({"autostart":true,"version":"0.1.1"})"));
  }
  Node n({.login = LoginItem::query_fails});
  // Makes sure that the case is real: without this, an entry that is merely absent would give the
  // same answer.
  ASSERT_FALSE(n.app.autostart().is_enabled()) << "the query must fail for this case";
  EXPECT_EQ(n.quick("settings"), resolved(R"({"autostart":false,"version":"0.1.1"})"));
}

TEST(SetAutostartCommand, WritesAndRemovesTheEntryOrRefusesWithTheFacilitysText) {
  {
    Node n;
    const fs::path entry = n.app.autostart().entry_file();
    EXPECT_EQ(n.quick("set_autostart", {{"on", true}}), resolved("null"));
    EXPECT_TRUE(fs::is_regular_file(entry));
    EXPECT_EQ(n.app.autostart().is_enabled().value_or(false), true);
    EXPECT_EQ(n.quick("set_autostart", {{"on", false}}), resolved("null"));
    EXPECT_FALSE(fs::exists(entry));
  }
  Node n({.login = LoginItem::enable_fails});
  const Answer answer = n.quick("set_autostart", {{"on", true}});
  // Calls the login item directly to learn the text of the failure, so the test does not depend on
  // the system's wording and still requires the command to pass it on unaltered.
  const auto direct = n.app.autostart().enable();
  ASSERT_FALSE(direct) << "enabling must fail for this case";
  EXPECT_FALSE(direct.error().empty());
  EXPECT_EQ(answer, rejected(direct.error()));
}

// ---- start_pairing -----------------------------------------------------------------------

TEST(StartPairing, OpensTheSignInPageRepliesAndPollsUntilConfirmed) {
  Node n;
  const Answer answer = n.run("start_pairing", {{"name", "Mein Rechner"}});
  ASSERT_TRUE(answer.ok) << answer.text;

  const Json pairings = n.services.pairings();
  ASSERT_EQ(pairings.size(), 1U);
  const std::string code = pairings[0]["userCode"];
  EXPECT_EQ(pairings[0]["name"], "Mein Rechner");
  // The code is chosen by the service, so the expected address is put together from what the
  // service recorded and not from the answer under test.
  const std::string verify_url = std::string(sign_in_prefix) + "knoten/verbinden?code=" + code;
  EXPECT_EQ(answer.text, brennic::write_pairing_info(
                             {code, verify_url, pairings[0]["expiresAt"].get<std::string>()}));
  // Compares the whole list, so opening the page twice or opening another address fails as well.
  EXPECT_EQ(wait_opened(1), std::vector<std::string>{verify_url});

  const Json status = Json::parse(n.quick("status").text);
  EXPECT_EQ(status["state"], "pairing");
  // Compared as parsed JSON, because the pairing inside the status need not be written with the
  // same order of keys as the answer.
  EXPECT_EQ(status["pairing"], Json::parse(answer.text));

  // The poll started by the command notices the confirmation.
  const Json confirmed = n.services.admin("/admin/confirm/" + code);
  EXPECT_TRUE(eventually([&] { return n.status().state == "syncing"; })) << n.status().state;
  EXPECT_FALSE(n.status().pairing);
  EXPECT_TRUE(n.slot_empty());
  const auto identity = n.store->load();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->device_id, confirmed["deviceId"]);
  EXPECT_EQ(identity->node_token, confirmed["nodeToken"]);
  EXPECT_EQ(identity->username, "anna");

  // And logging out tells the service with the key made for the pairing.
  EXPECT_EQ(n.run("logout"), resolved("null"));
  const Json logouts = n.services.received("logout");
  ASSERT_EQ(logouts.size(), 1U);
  // The service checks the signature against the key it was given at pairing. This holds only if
  // the identity was stored with the same key that start_pairing created.
  EXPECT_EQ(logouts[0]["verified"], true);
  EXPECT_EQ(logouts[0]["status"], 200);
  EXPECT_FALSE(n.store->load());
  EXPECT_EQ(n.status().state, "not_connected");
}

TEST(StartPairing, AnEmptyNameIsSentAsPC) {
  Node n;
  EXPECT_TRUE(n.run("start_pairing", {{"name", ""}}).ok);
  const Json pairings = n.services.pairings();
  ASSERT_EQ(pairings.size(), 1U);
  EXPECT_EQ(pairings[0]["name"], "PC");
  // Waits for the browser script to finish. Otherwise it could write its line after the next test
  // has removed the file, and that test would see an address that is not its own.
  wait_opened(1);
}

TEST(StartPairing, AnAddressOutsideThePrefixIsNotOpenedButThePairingGoesOn) {
  const std::string prefix(sign_in_prefix);
  for (const std::string& url :
       {std::string("https://evil.example/x"), prefix.substr(0, prefix.size() - 1)}) {
    SCOPED_TRACE(url);
    Node n;
    // Makes the service answer the pairing with status 200 and a body of the test's choosing,
    // which is the way to get an address outside the prefix into an otherwise valid reply.
    n.services.admin("/admin/fail",
                     {{"path", "pairing"}, {"status", 200}, {"reply", pairing_reply(url)}});
    EXPECT_EQ(n.run("start_pairing", {{"name", "PC"}}),
              resolved(brennic::write_pairing_info({"WXYZ-9876", url, "2030-01-01T00:10:00Z"})));
    // The poll runs: it asks the service about the pairing the reply named.
    EXPECT_TRUE(eventually([&] { return !n.services.received("poll").empty(); }));
    EXPECT_EQ(n.services.received("poll")[0]["path"], "/v1/node/pairing/pair-chosen");
    // This refusal, and not "kein Code", shows that the pairing is still in the status: only its
    // address is turned down.
    EXPECT_EQ(n.quick("open_verify"), rejected("Adresse nicht erlaubt"));
    EXPECT_EQ(opened_before_marker(), std::vector<std::string>{});
  }
}

TEST(StartPairing, ARefusedPairingIsRefusedWithItsText) {
  struct Case {
    Json failure;
    std::string text;
    // False where the text ends in the JSON reader's own wording, which the test does not fix.
    bool whole = true;  // else the text begins so
  };
  // The text is the status followed by the service's code, or by "HTTP" if the body gives none:
  // 503 with the code BUSY becomes "503 BUSY", while 429 with only a message becomes "429 HTTP".
  // The last case is a success status whose body has a number where a string belongs.
  const std::vector<Case> cases = {
      {{{"path", "pairing"}, {"status", 503}, {"code", "BUSY"}}, "503 BUSY"},
      {{{"path", "pairing"}, {"status", 502}, {"bare", true}}, "502 HTTP"},
      {{{"path", "pairing"}, {"status", 429}, {"reply", {{"message", "slow down"}}}}, "429 HTTP"},
      {{{"path", "pairing"}, {"status", 200}, {"reply", {{"pairingId", 5}}}},
       "Antwort unlesbar: ",
       false},
  };
  Node n;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.dump());
    n.services.admin("/admin/fail", c.failure);
    const Answer answer = n.run("start_pairing", {{"name", "PC"}});
    EXPECT_FALSE(answer.ok);
    if (c.whole) {
      EXPECT_EQ(answer.text, c.text);
    } else {
      EXPECT_TRUE(answer.text.starts_with(c.text)) << answer.text;
    }
    // Checked after every failure on the same node, so one refused pairing must leave nothing that
    // would disturb the next.
    EXPECT_EQ(n.status().state, "not_connected");
    EXPECT_FALSE(n.status().pairing);
    EXPECT_TRUE(n.slot_empty());
  }
  EXPECT_TRUE(n.services.received("poll").empty());
  EXPECT_EQ(opened_before_marker(), std::vector<std::string>{});

  // Built only after the browser's file was checked, since creating a Node removes that file.
  Node down({.api_down = true});
  const Answer answer = down.run("start_pairing", {{"name", "PC"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.text.starts_with("Netz: ")) << answer.text;
  EXPECT_EQ(down.status().state, "not_connected");
  EXPECT_TRUE(down.slot_empty());
}

// ---- open_verify -------------------------------------------------------------------------

TEST(OpenVerify, OpensOnlyAnAllowedAddressOfTheShownPairing) {
  Node n;
  const std::string prefix(sign_in_prefix);
  EXPECT_EQ(n.quick("open_verify"), rejected("kein Code"));
  // The address comes from the status the page shows, not from the slot.
  n.hold_pairing(prefix + "held");
  EXPECT_EQ(n.quick("open_verify"), rejected("kein Code"));

  for (const std::string& url :
       {prefix.substr(0, prefix.size() - 1), std::string("https://evil.example/x"),
        std::string("HTTPS://www.kalvex.example/"), std::string("https://www.kalvex.example.evil/"),
        std::string()}) {
    n.show("pairing", pairing_at(url));
    // The `url` argument holds an allowed address. It must be ignored, or the page could choose
    // which address is opened.
    EXPECT_EQ(n.quick("open_verify", {{"url", prefix}}), rejected("Adresse nicht erlaubt")) << url;
  }
  n.show("pairing", pairing_at(prefix));
  EXPECT_EQ(n.quick("open_verify"), resolved("null"));
  // Only the allowed address was opened, after the refused ones.
  EXPECT_EQ(wait_opened(1), std::vector<std::string>{prefix});
}

// GIO keeps the handlers it has read for the life of the process, so this case runs in a child
// process that sees a desktop without any.
TEST(OpenVerify, RefusesWithTheOpenersTextWhenNothingOpensAddresses) {
  TempDir dir;
  const std::string output = (dir / "child.txt").string();
  // The child runs this same program with a filter for the one disabled test, which an ordinary
  // run therefore skips.
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=OpenVerifyWithoutBrowser.*"};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts = {std::string(kNoBrowserVar) + "=1"};
  // All texts are collected before any pointer to them is taken below. Growing the vector
  // afterwards could move the strings and leave the pointers dangling.
  for (char** e = environ; *e != nullptr; ++e)
    env_texts.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_texts)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The order counts: standard output is sent to the file first, then standard error is made a
  // copy of it. Done the other way round, errors would go to the old output and be absent from the
  // text shown on failure.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  // Waits for the child to end before its output is read, so the file is complete and no zombie
  // process remains.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string text = read_file(output);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  // The exit code alone is not enough, as a filter that matches nothing also ends with 0. This
  // line proves that exactly one test ran and passed.
  EXPECT_NE(text.find("[  PASSED  ] 1 test."), std::string::npos) << text;
}

TEST(OpenVerifyWithoutBrowser, DISABLED_RefusesWithTheOpenersText) {
  ASSERT_NE(std::getenv(kNoBrowserVar), nullptr) << "runs only in the child process";
  Node n;
  const std::string url = std::string(sign_in_prefix) + "knoten/verbinden?code=ABCD-1234";
  // Opens the address directly first, both to prove that this desktop has no handler and to get
  // the text the command must repeat.
  const auto direct = open_in_browser(url);
  ASSERT_FALSE(direct) << "this desktop must have no handler";
  EXPECT_FALSE(direct.error().empty());
  n.show("pairing", pairing_at(url));
  EXPECT_EQ(n.quick("open_verify"), rejected(direct.error()));
}

// ---- cancel_pairing ----------------------------------------------------------------------

TEST(CancelPairing, DropsThePendingPairingAndEndsOnlyThePairingState) {
  struct Case {
    std::string state;
    bool pending;
    std::string after;
  };
  Node n({.identity = true});
  // Only the state "pairing" is ended; "paused" survives even while a pairing is pending. The
  // states not_connected and running, without a pairing, show that a needless cancel changes
  // nothing and is still answered with success.
  for (const Case& c : std::vector<Case>{{"pairing", true, "not_connected"},
                                         {"paused", true, "paused"},
                                         {"running", false, "running"},
                                         {"not_connected", false, "not_connected"},
                                         {"paused", false, "paused"}}) {
    SCOPED_TRACE(c.state);
    const std::string url = std::string(sign_in_prefix) + "knoten";
    if (c.pending) n.hold_pairing(url);
    n.show(c.state, c.pending ? std::optional(pairing_at(url)) : std::nullopt);
    // Cancelling is not to be written to the journal, so the number of events has to stay the
    // same.
    const auto events = n.status().events.size();

    EXPECT_EQ(n.quick("cancel_pairing", {{"on", true}}), resolved("null"));
    EXPECT_TRUE(n.slot_empty());
    EXPECT_FALSE(n.status().pairing);
    EXPECT_EQ(n.status().state, c.after);
    EXPECT_EQ(n.status().events.size(), events);
  }
  // Cancelling is purely local: the service is not told, and the stored identity stays although
  // the state may now read "not_connected".
  EXPECT_EQ(n.services.received_count(), 0U);
  EXPECT_TRUE(n.store->load());
}

TEST(CancelPairing, EndsThePollOfAStartedPairing) {
  Node n;
  ASSERT_TRUE(n.run("start_pairing", {{"name", "PC"}}).ok);
  wait_opened(1);
  EXPECT_EQ(n.quick("cancel_pairing"), resolved("null"));
  EXPECT_EQ(n.status().state, "not_connected");
  // Only the fixture and the managed state still hold the engine once the poll has ended.
  EXPECT_TRUE(eventually([&] { return n.engine.use_count() == 2; }));
  // A poll that finished by storing an identity would also let go of the engine, so this tells a
  // cancelled pairing from a completed one.
  EXPECT_FALSE(n.store->load());
}

// ---- logout ------------------------------------------------------------------------------

TEST(Logout, WithoutANetworkStillRemovesTheIdentity) {
  // The service's address is a closed port, so telling it about the logout fails at once. Removing
  // the identity must not depend on that.
  Node n({.identity = true, .api_down = true});
  ASSERT_EQ(n.status().state, "syncing");
  EXPECT_EQ(n.run("logout", {{"name", 5}}), resolved("null"));
  EXPECT_FALSE(n.store->load());
  EXPECT_FALSE(fs::exists(n.store->path()));
  EXPECT_EQ(n.status().state, "not_connected");
  EXPECT_FALSE(n.status().username);
}

TEST(Logout, AnIdentityThatCannotBeRemovedIsNamedInTheJournal) {
  Node n;
  // A folder where the file would be: unlinking it fails, for root too.
  fs::create_directories(n.store->path() / "inside");
  EXPECT_EQ(n.run("logout"), resolved("null"));
  EXPECT_EQ(n.status().state, "not_connected");
  const auto events = n.status().events;
  ASSERT_EQ(events.size(), 1U);
  // The removal failed, yet the command resolves and the state is "not_connected". This one
  // warning is what tells the user about it.
  EXPECT_EQ(events[0].kind, "warn");
  EXPECT_EQ(events[0].text, "Identität nicht entfernt: " +
                                std::make_error_code(std::errc::is_a_directory).message() +
                                " – sie bleibt ungenutzt");
}

// ---- tasks that cannot start ------------------------------------------------------------

// While it lives, no new thread of this process can start: a default stack larger than any
// address space cannot be mapped, so pthread_create fails with EAGAIN as when the system is
// out of threads. Unlike RLIMIT_NPROC this holds for root too.
class NoNewThreads {
 public:
  // 2 to the power of 60 bytes is far above the address space of a process. The default applies to
  // the whole process, but only to threads created without a stack size of their own; running
  // threads carry on. The old size is saved so that the destructor can put it back.
  NoNewThreads() { EXPECT_EQ(set_default_stack(std::size_t{1} << 60, &saved_), 0); }
  ~NoNewThreads() { EXPECT_EQ(set_default_stack(saved_, nullptr), 0); }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;

 private:
  static int set_default_stack(std::size_t size, std::size_t* old) {
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) return -1;
    // The old value is read from the same attribute object before it is overwritten, which is why
    // this comes ahead of setting the new size.
    if (old != nullptr) pthread_attr_getstacksize(&attr, old);
    int rc = pthread_attr_setstacksize(&attr, size);
    if (rc == 0) rc = pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
    return rc;
  }
  std::size_t saved_ = 0;
};

std::string no_thread_text() {
  // A failed std::thread throws a system_error that carries the code EAGAIN, and its text is made
  // here in the same way, in whatever language the system uses.
  return "Thread nicht gestartet: " + std::system_category().message(EAGAIN);
}

TEST(TaskStart, CommandsWhoseWorkerCannotStartAreRefusedAndChangeNothing) {
  // Built before threads are blocked, because starting its server needs them. The inner scope
  // lifts the block again before the service is asked for its count and before the node is torn
  // down.
  Node n({.identity = true});
  {
    NoNewThreads no_threads;
    // Refused inside the dispatcher, which GTK calls: nothing may escape it.
    EXPECT_EQ(n.quick("start_pairing", {{"name", "PC"}}), rejected(no_thread_text()));
    EXPECT_EQ(n.quick("logout"), rejected(no_thread_text()));
  }
  EXPECT_EQ(n.services.received_count(), 0U);
  EXPECT_TRUE(n.slot_empty());
  EXPECT_TRUE(n.store->load());
  EXPECT_EQ(n.status().state, "syncing");

  // Once threads start again, so do the commands.
  EXPECT_EQ(n.run("logout"), resolved("null"));
  EXPECT_FALSE(n.store->load());
}

TEST(TaskStart, APairingWhosePollCannotStartIsDroppedAndRefused) {
  // Declared ahead of the service, whose handler refers to it, so it is destroyed after the
  // service. It starts out empty, and threads are available until the request arrives.
  std::optional<NoNewThreads> no_threads;
  brennic::testing::TestServer service;
  // Threads fail from the moment the node service has the request: the command's worker runs
  // by then, its poll does not. The address is not opened, so no browser starts either.
  service.server().Post("/v1/node/pairing", [&](const httplib::Request&, httplib::Response& res) {
    no_threads.emplace();
    // The reply itself is valid, so the pairing gets as far as starting its poll. That is the step
    // that has to fail.
    brennic::testing::send_reply(res, {200, pairing_reply("https://evil.example/x").dump()});
  });
  service.start();
  Node n({.api_url = service.url()});
  const Answer answer = n.run("start_pairing", {{"name", "PC"}});
  // Lifts the block as soon as the answer is there, since tearing down the node and its services
  // should not happen under it.
  no_threads.reset();
  EXPECT_EQ(answer, rejected(no_thread_text()));
  // The service has granted the pairing by now, but without a poll nobody would notice a
  // confirmation. So slot and status must be cleared again and not show a code that leads nowhere.
  EXPECT_TRUE(n.slot_empty());
  EXPECT_EQ(n.status().state, "not_connected");
  EXPECT_FALSE(n.status().pairing);
  EXPECT_EQ(service.received().size(), 1U);
}

TEST(TaskStart, SetUpWhoseEngineCannotStartFailsWithTheText) {
  TempDir dir;
  const brennic::testing::EnvVar data("BRENNIC_DATA", (dir / "data").c_str());
  const brennic::testing::EnvVar secrets("BRENNIC_FILE_SECRETS", "");
  AppHandle app(login_item(dir, LoginItem::works));
  // Starts out as a success, so the failure checked below can only have come from setup_app().
  std::expected<void, std::string> done;
  {
    NoNewThreads no_threads;
    done = setup_app(app, std::vector<std::string>{"brennic"});
  }
  ASSERT_FALSE(done);
  // The shell reports it as a failed set-up and ends the process with 101.
  EXPECT_EQ(done.error(), no_thread_text());
  // A set-up that failed must not leave a managed state behind, or commands would run on an engine
  // that never started.
  EXPECT_FALSE(app.try_state());
}

// ---- the application handle --------------------------------------------------------------

TEST(AppHandleTest, StateBeforeManageStopsTheProcess) {
  TempDir dir;
  AppHandle app(login_item(dir, LoginItem::works));
  // Runs in a child process, so the end of the process does not end the test. The text is matched
  // as a regular expression against standard error, hence the escaped brackets.
  EXPECT_DEATH((void)app.state(),
               "state\\(\\) called before manage\\(\\) for brennic_app::AppState");
}

TEST(AppHandleTest, KeepsTheFirstManagedState) {
  TempDir dir;
  AppHandle app(login_item(dir, LoginItem::works));
  EXPECT_FALSE(app.try_state());
  const auto first = std::make_shared<brennic::StopSignal>();
  app.manage(AppState{nullptr, first});
  // The second call must be without effect. References to the first state may already be in use,
  // and the stop signal is what tells the two apart here.
  app.manage(AppState{nullptr, std::make_shared<brennic::StopSignal>()});
  EXPECT_EQ(app.state().stop_tx, first);
  EXPECT_EQ(app.try_state()->stop_tx, first);
}

TEST(AppHandleTest, ExitRecordsTheCodeAndEndsTheMainLoopFromAnyThread) {
  TempDir dir;
  AppHandle app(login_item(dir, LoginItem::works));
  EXPECT_FALSE(app.exit_code());
  // The value is replaced by 7 further down, so a later exit overrides the code of an earlier one.
  app.exit(3);  // no loop runs yet: only recorded
  EXPECT_EQ(app.exit_code(), 3);

  struct Run {
    AppHandle* app;
    std::thread worker;
    bool gave_up = false;
  } run{&app, {}};
  // The worker is started from an idle callback, which runs only once the main loop does. The
  // request therefore reaches a running loop and cannot come too early.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        r->worker = std::thread([app = r->app] { app->exit(7); });
        return G_SOURCE_REMOVE;
      },
      &run);
  // Only a guard against a hang, should the request never arrive.
  const guint guard = g_timeout_add_seconds(
      30,
      [](gpointer data) -> gboolean {
        static_cast<Run*>(data)->gave_up = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &run);
  gtk_main();
  // A guard that fired has already been removed by its return value, and GLib complains about
  // removing an unknown source. So it is taken away only if it did not fire.
  if (!run.gave_up) g_source_remove(guard);
  run.worker.join();
  EXPECT_FALSE(run.gave_up);
  EXPECT_EQ(app.exit_code(), 7);
}

TEST(AppHandleTest, TasksPostedBeforeSetUpRunOnTheMainThreadOnceItIsDone) {
  TempDir dir;
  AppHandle app(login_item(dir, LoginItem::works));
  struct Run {
    AppHandle* app;
    GMainLoop* loop;
    std::thread::id main = std::this_thread::get_id();
    bool set_up = false;
    bool gave_up = false;
    std::thread late{};
    // Written on the main thread only, read after the loop.
    std::vector<std::string> order{};
    std::vector<bool> on_main{};
  };
  Run run{.app = &app, .loop = g_main_loop_new(nullptr, FALSE)};
  // Builds a task that notes, at the time it runs, its label, whether set-up was done and whether
  // it is on the main thread. A task run too early would read "first before set-up" and fail the
  // comparison.
  auto record = [&run](std::string what) {
    return [&run, what = std::move(what)] {
      run.order.push_back(what + (run.set_up ? " after set-up" : " before set-up"));
      run.on_main.push_back(std::this_thread::get_id() == run.main);
    };
  };
  // Before any loop runs, as a later launch that reaches the guard during start-up: nothing
  // may run on the posting thread, nor before set-up.
  std::thread early([&] {
    app.post_after_setup(record("first"));
    app.post_after_setup(record("second"));
  });
  // Joining makes sure that both tasks have been posted, in this order, before the list is
  // checked. An entry now would mean that a task ran on the posting thread.
  early.join();
  EXPECT_TRUE(run.order.empty());

  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        // Set before mark_set_up(), so the label is right even for a task that runs inside that
        // call.
        r->set_up = true;
        r->app->mark_set_up();
        // Posts once more after set-up, from another thread, to show that late tasks also go to
        // the main thread. This task ends the loop, so a loop that ends without the guard means it
        // arrived.
        r->late = std::thread([r] {
          r->app->post_after_setup([r] {
            r->order.push_back("third after set-up");
            r->on_main.push_back(std::this_thread::get_id() == r->main);
            g_main_loop_quit(r->loop);
          });
        });
        return G_SOURCE_REMOVE;
      },
      &run);
  // Only a guard against a hang, should a task never arrive.
  const guint guard = g_timeout_add_seconds(
      30,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        r->gave_up = true;
        g_main_loop_quit(r->loop);
        return G_SOURCE_REMOVE;
      },
      &run);
  g_main_loop_run(run.loop);
  if (!run.gave_up) g_source_remove(guard);
  run.late.join();
  g_main_loop_unref(run.loop);
  EXPECT_FALSE(run.gave_up);
  // Tasks queued before set-up must run in the order of posting and ahead of one posted
  // afterwards.
  EXPECT_EQ(run.order, (std::vector<std::string>{"first after set-up", "second after set-up",
                                                 "third after set-up"}));
  EXPECT_EQ(run.on_main, (std::vector<bool>{true, true, true}));
}

}  // namespace
}  // namespace brennic_app
