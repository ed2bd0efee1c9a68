// The stand-in register served in-process on a free loopback port, and helpers to read it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "brennic/register.h"
#include "brennic/verify.h"
#include "register_service.h"
#include "test_server.h"

namespace brennic::standin::testing {

class Standin {
 public:
  explicit Standin(const RegisterOptions& options) : service_(options) {
    service_.install(server_.server());
    server_.server().set_tcp_nodelay(true);
    server_.start();
    http_ = HttpClient::create().value();
  }
  ~Standin() {
    // Closing the client's pooled connections first spares the server its keep-alive wait.
    http_.reset();
    server_.stop();
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  RegisterService& service() { return service_; }
  [[nodiscard]] std::string url(std::string_view path = "") const {
    return server_.url(std::string(path));
  }
  // The node's own client, pointed at this register.
  [[nodiscard]] RegisterClient client() const {
    return RegisterClient(url("/ledger"), url("/headers"), http_);
  }
  // A plain client for requests the node never makes (admin, odd parameters).
  [[nodiscard]] httplib::Client raw() const {
    httplib::Client c("127.0.0.1", server_.port());
    c.set_read_timeout(30, 0);
    return c;
  }
  // An admin request that must succeed; its JSON reply.
  Json admin(const std::string& path, const Json& body) const {
    auto c = raw();
    auto res = c.Post(path, body.dump(), "application/json");
    EXPECT_TRUE(res) << path;
    if (!res) return Json();
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    return Json::parse(res->body, nullptr, false);
  }
  Json admin_state() const {
    auto res = raw().Get("/admin/state");
    EXPECT_TRUE(res && res->status == 200);
    return res ? Json::parse(res->body, nullptr, false) : Json();
  }

 private:
  RegisterService service_;
  ::brennic::testing::TestServer server_;
  std::shared_ptr<HttpClient> http_;
};

// The rows of a chunk file, split at commas, without the column-name line. Every line must end
// with a line feed.
inline std::vector<std::vector<std::string>> chunk_rows(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    EXPECT_NE(end, std::string_view::npos) << "a line without its line feed";
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (first) {
      EXPECT_EQ(line, "height,v,prev,merkleRoot,txCount,ts,hash,signature");
      first = false;
      continue;
    }
    std::vector<std::string> fields;
    for (std::size_t from = 0;;) {
      const auto comma = line.find(',', from);
      fields.emplace_back(line.substr(from, comma - from));
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

// A chunk row of eight fields as the block it stands for.
inline Block row_block(const std::vector<std::string>& f, std::string_view ledger) {
  return Block{Header{f.at(1), std::string(ledger), f.at(0), f.at(2), f.at(3), f.at(4), f.at(5)},
               f.at(6), f.at(7)};
}

}  // namespace brennic::standin::testing
