// brennic-standin: the register and the node service on 127.0.0.1 for development.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "node_service.h"
#include "options.h"
#include "register_service.h"

namespace {

constexpr std::size_t kMaxBody = 1024 * 1024;  // admin bodies are tiny

}  // namespace

int main(int argc, char** argv) {
  using namespace brennic::standin;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = parse_options(args);
  if (!options) {
    fmt::print(stderr, "brennic-standin: {}\nTry brennic-standin --help.\n", options.error());
    return 2;
  }
  if (options->help) {
    fmt::print("{}", usage());
    return 0;
  }

  // Every thread started from here on leaves these signals to the waiting thread below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const auto started = std::chrono::steady_clock::now();
  RegisterService service(options->register_options);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  for (const auto& [ledger, height] : options->register_options.heights)
    fmt::print(stderr, "brennic-standin: {} blocks 0..{}\n", ledger, height);
  fmt::print(stderr, "brennic-standin: chains made in {} ms (seed {})\n", took.count(),
             options->register_options.seed);
  for (auto& fault : options->faults) {
    const std::string shown = fault_to_json(fault).dump();
    if (auto id = service.add_fault(std::move(fault)); !id) {
      fmt::print(stderr, "brennic-standin: --fault: {}\n", id.error());
      return 2;
    }
    fmt::print(stderr, "brennic-standin: fault {}\n", shown);
  }

  httplib::Server server;
  server.set_payload_max_length(kMaxBody);
  server.set_tcp_nodelay(true);  // replies go out in two writes; no waiting for delayed acks
  // Stopping waits for idle kept-alive connections to time out; keep that wait short.
  server.set_keep_alive_timeout(1);
  // The library's default adds SO_REUSEPORT, which lets a second instance share a busy port.
  server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  service.install(server);
  NodeService node(options->node_options, service);
  node.install(server);
  if (options->verbose) {
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      fmt::print(stderr, "{} {} -> {} ({} bytes)\n", req.method, req.target, res.status,
                 res.body.size());
    });
  }
  int port = options->port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    fmt::print(stderr, "brennic-standin: cannot listen on 127.0.0.1:{}\n", options->port);
    return 1;
  }
  fmt::print("export BRENNIC_REGISTER=http://127.0.0.1:{}/ledger\n", port);
  fmt::print("export BRENNIC_CHUNKS=http://127.0.0.1:{}/headers\n", port);
  fmt::print("export BRENNIC_API=http://127.0.0.1:{}\n", port);
  std::fflush(stdout);

  service.grow_continuously(options->grow_per_minute);

  std::atomic<bool> listening_done{false};
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    // A signal right after binding may come before the server runs; stop() needs it running.
    while (!listening_done && !server.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.stop();
  });
  const bool ok = server.listen_after_bind();
  listening_done = true;
  pthread_kill(stopper.native_handle(), SIGTERM);  // wakes it when no signal came
  stopper.join();
  service.grow_continuously(0);
  return ok ? 0 : 1;
}
