// brennic-node: the node without a window, for servers and for end-to-end tests.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "brennic/node.h"
#include "brennic/setup.h"

namespace {

using namespace brennic;

// The times and exit codes in this text repeat values set in start_node, pair, run and main, so a
// change there has to be made here as well.
constexpr const char* kUsage = R"(Usage: brennic-node [--dev-timing] COMMAND

Runs the Brennic verification node without a window. The identity is kept in identity.json in
the data folder.

Commands:
  pair [NAME]   pair this computer with a Kalvex account: prints the pairing code and the
                address where it is confirmed, then waits until the pairing is confirmed
                (exit 0), expires or is claimed elsewhere (exit 3), or fails (exit 4)
  run           keep both ledgers verified until SIGINT or SIGTERM; the event journal goes to
                standard error, the status object to standard output (one JSON line whenever
                it changed, looked at every 2000 ms)
  logout        tell the node service that this node leaves, and forget the identity
                (exit 5 when identity.json cannot be removed)

Options:
  --dev-timing  development option for tests: shortens the engine's waits and intervals
                (pass wait 200 ms, resync 500 ms, backfill pause 100 ms, sync interval 2 s,
                spot checks every 5 s, presence every 5 s); never for real use
  -h, --help    show this text

Environment:
  BRENNIC_DATA      data folder (default $XDG_DATA_HOME/example.kalvex.brennic)
  BRENNIC_REGISTER  register address        BRENNIC_CHUNKS  header chunk address
  BRENNIC_API       node-service address    SPDLOG_LEVEL    log level (default info)
  BRENNIC_LOG_STYLE colours of log lines: auto, always, never

Exit codes: 0 success, 1 start-up failure, 2 bad usage, 3 pairing expired or claimed,
4 pairing failed, 5 the identity could not be removed.
)";

// Only prints and hands the code back; the caller has to return it for the process to end with it.
int fail(const std::string& message, int code = 1) {
  std::cerr << "brennic-node: " << message << "\n";
  return code;
}

struct Node {
  std::shared_ptr<Engine> engine;
};

std::expected<Node, std::string> start_node(bool dev_timing) {
  // The folder comes first because both identity.json and the engine are placed in it. Errors go
  // back as text with a prefix naming what failed, and main prints them.
  auto folder = prepare_data_folder();
  if (!folder) return std::unexpected("data folder: " + folder.error());
  EngineConfig config = config_from_environment();
  // Only these two of the shortened times belong to the engine's configuration; run sets the other
  // four in LoopTiming.
  if (dev_timing) {
    config.sync_interval_secs = 2;
    config.spot_check_interval_secs = 5;
  }
  auto store = std::make_shared<FileIdentityStore>(*folder / "identity.json");
  auto engine = build_engine(*folder, std::move(config), std::move(store));
  if (!engine) {
    if (engine.error().kind == SetupError::Kind::http_client) {
      return std::unexpected("HTTP-Client: " + engine.error().text);
    }
    return std::unexpected("register.db: " + engine.error().text);
  }
  return Node{std::move(*engine)};
}

int pair(Node& node, const std::string& name) {
  auto info = begin_pairing(*node.engine, name);
  if (!info) return fail(terminal_safe(format_api_error(info.error())), 4);
  // Every text here but the fixed words comes from the node service.
  std::cout << "Pairing code: " << terminal_safe(info->user_code) << "\n"
            << "Confirm it at: " << terminal_safe(info->verify_url) << "\n"
            << "Valid until: " << terminal_safe(info->expires_at) << std::endl;
  // Waits until the pairing is settled one way or the other. The code and address must be on the
  // screen by then, which is why the output above ends with std::endl and its flush.
  const PairingOutcome outcome = poll_pairing(node.engine);
  switch (outcome.kind) {
    case PairingOutcome::Kind::connected:
      std::cout << "Verbunden als @" << terminal_safe(outcome.text) << std::endl;
      return 0;
    case PairingOutcome::Kind::expired:
      return fail("the pairing expired before it was confirmed", 3);
    case PairingOutcome::Kind::claimed:
      return fail("the pairing was claimed elsewhere", 3);
    case PairingOutcome::Kind::poll_failed:
      return fail(terminal_safe(outcome.text), 4);
    case PairingOutcome::Kind::save_failed:
      return fail("the identity could not be saved: " + terminal_safe(outcome.text), 4);
    // Leaves the switch for the return below, which gives exit code 4.
    case PairingOutcome::Kind::ended:
      break;
  }
  return fail("the pairing ended before it was confirmed", 4);
}

int run(Node& node, bool dev_timing) {
  // SIGINT and SIGTERM are taken by a thread of their own; the engine keeps running meanwhile.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit the signal mask, so blocking here, before the two threads below are
  // started, covers them as well. In a thread without the mask, the default action of SIGINT or
  // SIGTERM would end the process before sigwait could take the signal.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  LoopTiming timing;
  if (dev_timing) {
    timing.pass_wait = std::chrono::milliseconds(200);
    timing.behind_resync = std::chrono::milliseconds(500);
    timing.backfill_pause = std::chrono::milliseconds(100);
    timing.me_interval = std::chrono::milliseconds(5000);
  }
  auto stop = std::make_shared<StopSignal>();
  // The thread is detached, so it gets its own copies of both shared pointers and of the timing
  // and does not depend on the local variables of run.
  std::thread([engine = node.engine, stop, timing] { run_engine(engine, *stop, timing); }).detach();

  std::atomic<bool> ended{false};
  // This thread uses signals and ended by reference, so it has to be joined before run is left.
  // ended is atomic because the loop below reads it while this thread sets it.
  std::thread waiter([&] {
    int received = 0;
    sigwait(&signals, &received);
    ended = true;
  });

  // Starts empty, so the first status counts as a change and is printed at once.
  std::string last;
  while (!ended) {
    // `pair` and `logout` are processes of their own: an identity one of them saved or
    // removed is taken over here as the engine takes over its own pairing or logout.
    // Otherwise a node started before it was paired would stay "not_connected" and never
    // check in.
    follow_stored_identity(*node.engine);
    std::string now = status_to_json(snapshot_status(*node.engine));
    if (now != last) {
      std::cout << now << std::endl;
      last = std::move(now);
    }
    // Waits 20 times 100 ms, the 2000 ms of the usage text, in short steps, so that a signal is
    // noticed after about 100 ms and not only at the end of the pause.
    for (int i = 0; i < 20 && !ended; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  waiter.join();
  stop->send(true);
  // std::_Exit runs no destructors and no exit handlers, so text still in the buffer would be lost
  // without this flush. It also means that static objects are not torn down while the engine
  // thread may still be using them.
  std::cout.flush();
  // Every committed block is in register.db; the engine thread ends with the process.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool dev_timing = false;
  std::vector<std::string> rest;
  // Options are recognised before and after the command, and --help ends the program as soon as it
  // is reached. Anything else goes to rest, so with "--foo run" the word --foo is taken as the
  // command and refused as unknown.
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--dev-timing") {
      dev_timing = true;
    } else {
      rest.push_back(arg);
    }
  }
  if (rest.empty()) return fail(std::string("no command given\n\n") + kUsage, 2);
  const std::string command = rest[0];
  if ((command == "run" || command == "logout") && rest.size() != 1) {
    return fail("'" + command + "' takes no arguments", 2);
  }
  if (command == "pair" && rest.size() > 2) return fail("'pair' takes at most one name", 2);
  if (command != "pair" && command != "run" && command != "logout") {
    return fail("unknown command '" + command + "' (see --help)", 2);
  }

  // Only a valid command line gets this far, so bad usage returns 2 before start_node prepares the
  // data folder or builds an engine.
  configure_logging();
  auto node = start_node(dev_timing);
  if (!node) return fail(node.error());
  if (command == "pair") return pair(*node, rest.size() == 2 ? rest[1] : "PC");
  if (command == "logout") {
    // With the file still there the node would be paired again at its next start.
    if (auto removed = logout_task(*node->engine); !removed) {
      return fail("the identity could not be removed: " + removed.error().text, 5);
    }
    std::cout << "Abgemeldet" << std::endl;
    return 0;
  }
  // run ends the process itself through std::_Exit, so control does not come back here and the
  // engine held by node is not destroyed.
  return run(*node, dev_timing);
}
