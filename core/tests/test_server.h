// A real HTTP server on 127.0.0.1 with a port of its own, for tests of the clients.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace brennic::testing {

// What the server received, one entry per request.
struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query as they stood in the request line
  httplib::Headers headers;
  std::string body;
};

// A canned JSON answer of a test's stand-in service.
struct Reply {
  int status = 200;
  std::string body;
};

inline void send_reply(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  res.set_content(reply.body, "application/json");
}

class TestServer {
 public:
  TestServer() {
    // Recorded after the route's handler, before the reply goes out, so a client that has
    // its answer always finds its request here.
    server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      received_.push_back({req.method, req.target, req.headers, req.body});
    });
  }
  ~TestServer() { stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // The routes are set on `server()` before `start`.
  httplib::Server& server() { return server_; }

  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::yield();
  }
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  [[nodiscard]] std::vector<ReceivedRequest> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> received_;
};

}  // namespace brennic::testing
