/*
 * Tests the register client and the HTTP client beneath it against servers on the loopback
 * interface, from error texts and addresses to JSON decoding, size limits and broken connections.
 * One server, built on httplib, gives well-formed replies; another works on bare sockets for exact
 * bytes, cut-off replies and silence. Many tests are tables: a reply is set, a fetch method is
 * called, and the result is turned into one line of text, so values and errors can be compared in
 * the same column. Both servers note a request before they answer it, so a test may count requests
 * as soon as its call returns. Their shared data sits behind a mutex, since requests arrive on
 * server threads.
 */
#include "brennic/register.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "chain.h"
#include "test_server.h"

namespace brennic {
namespace {

using namespace std::chrono_literals;
using brennic::testing::ReceivedRequest;
using brennic::testing::TestServer;

// 18446744073709551615, the highest height there can be; used to check that bounds neither wrap
// nor lose digits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// U+FFFD in UTF-8. It takes three bytes where the byte it replaces took one, which is why replaced
// text can outgrow a limit.
const std::string kFffd = "\xEF\xBF\xBD";

// The production timeouts: a burst of connections can overflow the test server's short listen
// queue, and a dropped connection attempt is only retried after a second or more.
std::shared_ptr<HttpClient> make_http(HttpClientOptions options = {}) {
  // value() throws when the options are refused, so a wrong setup ends the test at once instead of
  // handing on a null client.
  return HttpClient::create(std::move(options)).value();
}

// The defaults make a plain 200 with no body. An empty body is sent without a content type.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A stand-in register: notes every request as it arrives and answers it with the reply of the
// moment (or what the responder makes of the request). Requests are noted here rather than
// read from the server's log, which gets each entry only after the reply has gone out.
class Register {
 public:
  Register() {
    // httplib keeps a worker on a connection while it stays open. With 32 workers, the 16 threads
    // of the sharing test cannot use them all up.
    server_.server().new_task_queue = [] { return new httplib::ThreadPool(32); };
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::function<Reply(const httplib::Request&)> responder;
      Reply reply;
      {
        // The request is noted and the answer copied in one locked step. The responder then runs
        // outside the lock, so requests do not queue up behind one another and it may call this
        // object.
        std::lock_guard lock(mutex_);
        seen_.push_back({req.method, req.target, req.headers, req.body});
        responder = responder_;
        reply = reply_;
      }
      // A responder, once set, takes precedence over the fixed reply.
      if (responder) reply = responder(req);
      res.status = reply.status;
      for (const auto& [name, value] : reply.headers)
        res.set_header(name, value);
      if (!reply.body.empty()) res.set_content(reply.body, "application/json");
    };
    // The pattern matches any path, so a request sent to a wrong address is noted and shows up in
    // the comparison instead of vanishing in a 404.
    server_.server().Get(".*", handler);
    server_.server().Post(".*", handler);
    server_.start();
  }

  // The reply stays in force for all later requests until it is replaced.
  void answer(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  void answer(std::string body) { answer(Reply{200, std::move(body), {}}); }
  void respond(std::function<Reply(const httplib::Request&)> responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  // Returns a copy, so the caller can go on reading it while handlers add further requests.
  [[nodiscard]] std::vector<ReceivedRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  [[nodiscard]] std::string url(const std::string& path = "") const { return server_.url(path); }
  [[nodiscard]] int port() const { return server_.port(); }

 private:
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> seen_;
  Reply reply_;
  std::function<Reply(const httplib::Request&)> responder_;
  TestServer server_;  // last, so it stops before the state its handler uses goes
};

// A bare TCP server for replies that an HTTP server library does not send, and for seeing a
// request byte for byte: each connection gets `reply` verbatim once the request is in, and is
// then closed. Without a reply it never accepts, so a request waits unanswered.
class RawServer {
 public:
  // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname then
  // reads back which. Tests can thus run side by side without agreeing on ports.
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      // Records a failure without leaving the constructor, which ASSERT could not do here.
      ADD_FAILURE() << "raw server cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    // Without the thread nobody calls accept, but the kernel still completes the connection from
    // the listen queue. The client therefore connects and then waits for a reply, which is what
    // the timeout test needs.
    if (!reply_.empty()) thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    // The order matters: the flag ends the loop, the join waits for it, and the socket is closed
    // after that, so serve() never polls a closed descriptor.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  // A copy would close the same socket a second time.
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  [[nodiscard]] std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  [[nodiscard]] int port() const { return port_; }
  // Each request as it arrived.
  [[nodiscard]] std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd listening{listener_, POLLIN, 0};
      // Waking every 20 ms lets the loop see stop_ even when no connection comes.
      if (::poll(&listening, 1, 20) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string request;
      char buffer[4096];
      while (!complete(request)) {
        pollfd readable{fd, POLLIN, 0};
        // A client that stalls for two seconds ends the read. What has arrived by then is still
        // noted and answered, so a test sees the partial request instead of hanging.
        if (::poll(&readable, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        // Noted before the reply goes out, so the list is complete once the client has its answer.
        requests_.push_back(request);
      }
      (void)::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  // Whether the headers and as much body as they announce are in.
  static bool complete(const std::string& request) {
    // The blank line that ends the headers; until it is in, the length of the body is unknown.
    const auto end = request.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    constexpr std::string_view kLength = "Content-Length: ";
    const auto length = request.find(kLength);
    // No announced length means no body, so the headers alone are enough. A match beyond the
    // headers is body text and does not count.
    if (length == std::string::npos || length > end) return true;
    // The 4 is the length of the blank-line mark. With the mark at position 100 and
    // "Content-Length: 2", the request is complete at 106 bytes. stoul stops at the carriage
    // return after the digits.
    return request.size() >= end + 4 + std::stoul(request.substr(length + kLength.size()));
  }

  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A loopback port that nothing listens on.
int closed_port() {
  // Binding to port 0 makes the kernel pick a free port. The socket never listens and is closed
  // again, so a connection to that port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One line per result, so a table row names what it expects in one text.
std::string describe(const std::expected<Stats, BackendError>& result) {
  // The brackets make empty texts visible: {"hoehe":10} becomes "10 [] []".
  if (!result) return format_backend_error(result.error());
  return fmt::format("{} [{}] [{}]", result->height, result->operator_key, result->head);
}

template <typename T>
std::string error_text(const std::expected<T, BackendError>& result) {
  // For results whose value has no short text. "(success)" equals no error text, so an unexpected
  // success fails the comparison and says so.
  return result ? std::string("(success)") : format_backend_error(result.error());
}

// `want` whole, or only its start when `prefix_only`.
void expect_text(const std::string& got, const std::string& want, bool prefix_only) {
  // Used where the end of a message is not fixed. There must be more than the prefix, so a bare
  // "Netz: " without a reason fails.
  if (prefix_only) {
    EXPECT_TRUE(got.starts_with(want) && got.size() > want.size()) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

// Statistics of exactly `size` bytes, their `kopf` made of `fill`.
constexpr std::string_view kSizedHead = R"({"hoehe":1,"kopf":")";
constexpr std::string_view kSizedTail = R"("})";
// The fixed part is 19 bytes before the filling and 2 after it, so a body of 100 bytes holds 79 of
// filling.
constexpr std::size_t kSizedFrame = kSizedHead.size() + kSizedTail.size();
std::string json_body_of_size(std::size_t size, char fill) {
  // The size must be at least kSizedFrame; below that the unsigned subtraction would wrap to a
  // huge length.
  return std::string(kSizedHead) + std::string(size - kSizedFrame, fill) + std::string(kSizedTail);
}

class RegisterTest : public ::testing::Test {
 protected:
  Register register_;
  std::shared_ptr<HttpClient> http_ = make_http();
  // The surplus slashes are deliberate: each test using this client also checks that they are
  // trimmed before a path is added. The client is declared last because it needs the server's
  // address and the HTTP client.
  RegisterClient client_{register_.url("/api/register/"), register_.url("/chunks//"), http_};
};

// ---- texts and addresses -----------------------------------------------------------------

TEST(RegisterErrorText, WritesEachVariant) {
  // The start of the text tells the kinds apart: "Netz" for a failed connection, "HTTP" for a
  // status, "Antwort unlesbar" for a reply that cannot be used. Later tables compare against these
  // texts, so a new wording affects them too.
  const std::vector<std::pair<BackendError, std::string>> cases = {
      {NetError{"Timeout was reached"}, "Netz: Timeout was reached"},
      {HttpError{404}, "HTTP 404"},
      {HttpError{65535}, "HTTP 65535"},
      {DecodeError{"zu groß"}, "Antwort unlesbar: zu groß"},
      {DecodeError{"Zeile 7"}, "Antwort unlesbar: Zeile 7"},
  };
  for (const auto& [error, text] : cases)
    EXPECT_EQ(format_backend_error(error), text);
  EXPECT_EQ(format_status(0), "0");
  EXPECT_EQ(format_status(503), "503");
}

TEST(RegisterUrls, BaseAddressesLoseEveryTrailingSlash) {
  // Only slashes at the end go. The double slash inside "//api" stays, and an address made of
  // slashes alone becomes empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://register.example/api", "https://register.example/api"},
      {"https://register.example/api/", "https://register.example/api"},
      {"https://register.example/api///", "https://register.example/api"},
      {"https://register.example//api", "https://register.example//api"},
      {"///", ""},
      {"", ""},
  };
  for (const auto& [url, want] : cases) {
    EXPECT_EQ(trim_trailing_slashes(url), want) << url;
    // A null HTTP client will do here, since nothing is sent. The chunk address gets one slash
    // more and must still come out the same.
    const RegisterClient client(url, url + "/", nullptr);
    EXPECT_EQ(client.register_url(), want);
    EXPECT_EQ(client.chunks_url(), want);
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPartOnce) {
  // Bytes that begin a valid character but break off give one replacement together; a byte that
  // cannot continue what came before gets its own. So E2 82 followed by "a" gives one replacement
  // and "a", while E0 80 AF gives three, because 80 may not follow E0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"gro\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "gro\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", kFffd},  // U+FFFD itself stays
      {"a\xFF"
       "b",
       "a" + kFffd + "b"},                                  // never a valid byte
      {"\x80\xBF", kFffd + kFffd},                          // lone continuation bytes
      {"\xC0\xAF", kFffd + kFffd},                          // overlong lead
      {"\xE0\x80\xAF", kFffd + kFffd + kFffd},              // overlong three-byte form
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // beyond U+10FFFF
      {"\xF5\x80", kFffd + kFffd},
      {"\xE2\x82"
       "a",
       kFffd + "a"},            // cut three-byte sequence: one replacement
      {"\xF0\x9F\x98", kFffd},  // cut at the end
      {"\xF0\x9F\x98\xC3\x9F", kFffd + "\xC3\x9F"},
      {"\xC3", kFffd},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // PrintToString escapes the raw bytes, so a failure message stays readable for invalid text.
  for (const auto& [bytes, want] : cases)
    EXPECT_EQ(utf8_lossy(bytes), want) << ::testing::PrintToString(bytes);
}

// ---- requests ----------------------------------------------------------------------------

TEST_F(RegisterTest, RequestsGoToTheirAddressesWithTheirHeaders) {
  struct Case {
    std::function<void(const RegisterClient&)> call;
    std::string target;
    std::string accept;
  };
  // A page asks for at most 100 blocks: 250 and the highest number both become 100, while 1 stays.
  // Colons remain in a query, but in the path of a chunk file each becomes a dash, so "a:b:c"
  // turns into "a-b-c".
  const std::vector<Case> cases = {
      {[](const RegisterClient& c) { (void)c.fetch_stats("cold:orv"); },
       "/api/register?ledger=cold:orv", "application/json"},
      {[](const RegisterClient& c) { (void)c.fetch_blocks("cold:orv", 12, 250); },
       "/api/register/blocks?ledger=cold:orv&from=12&limit=100", "application/json"},
      {[](const RegisterClient& c) { (void)c.fetch_blocks("cold:orv", 0, 1); },
       "/api/register/blocks?ledger=cold:orv&from=0&limit=1", "application/json"},
      {[](const RegisterClient& c) { (void)c.fetch_blocks("a", kMax, kMax); },
       "/api/register/blocks?ledger=a&from=18446744073709551615&limit=100", "application/json"},
      {[](const RegisterClient& c) { (void)c.fetch_block("cold:orv", 7); },
       "/api/register/block/7?ledger=cold:orv", "application/json"},
      {[](const RegisterClient& c) { (void)c.fetch_chunk("cold:olc", 3); },
       "/chunks/cold-olc/3.csv", "*/*"},
      {[](const RegisterClient& c) { (void)c.fetch_chunk("a:b:c", 0); }, "/chunks/a-b-c/0.csv",
       "*/*"},
  };
  // Not valid as statistics, a page or a block, which does not matter: the results are thrown away
  // and just the requests are looked at.
  register_.answer("{}");
  for (const Case& c : cases) {
    // One server serves all rows, so each row counts from where the last one ended.
    const std::size_t before = register_.seen().size();
    c.call(client_);
    const auto seen = register_.seen();
    ASSERT_EQ(seen.size(), before + 1) << c.target;
    const ReceivedRequest& request = seen.back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, c.target);
    // The count is checked as well as the value, since find returns one entry and would hide a
    // header that was sent twice.
    EXPECT_EQ(request.headers.count("User-Agent"), 1u);
    EXPECT_EQ(request.headers.find("User-Agent")->second,
              "Brennic/0.1.1 (+https://www.kalvex.example/knoten)");
    ASSERT_EQ(request.headers.count("Accept"), 1u) << c.target;
    EXPECT_EQ(request.headers.find("Accept")->second, c.accept) << c.target;
    // A request without a body must not announce a type for one.
    EXPECT_EQ(request.headers.count("Content-Type"), 0u);
    EXPECT_TRUE(request.body.empty());
  }
}

TEST_F(RegisterTest, StatusOutside2xxIsHttpWhateverTheBody) {
  // Some of these bodies would decode as a reply. They must not be looked at, so the status alone
  // decides the error.
  const std::vector<Reply> replies = {
      {404, R"({"hoehe":1})", {}},
      {404, "Not Found", {}},
      {500, "", {}},
      {302, "", {{"Location", register_.url("/api/register?ledger=x")}}},
      {301, "", {{"Location", "/elsewhere"}}},
      {418, "", {}},
      {503, R"({"blocks":[]})", {}},
  };
  for (const Reply& reply : replies) {
    register_.answer(reply);
    // Four calls follow, and four requests must arrive: a failed request is not repeated either.
    const std::size_t before = register_.seen().size();
    const std::string want = fmt::format("HTTP {}", reply.status);
    EXPECT_EQ(error_text(client_.fetch_stats("x")), want);
    EXPECT_EQ(error_text(client_.fetch_blocks("x", 0, 100)), want);
    EXPECT_EQ(error_text(client_.fetch_block("x", 1)), want);
    EXPECT_EQ(error_text(client_.fetch_chunk("x", 1)), want);
    // A redirect is a status like any other: its target is never asked for.
    EXPECT_EQ(register_.seen().size(), before + 4);
  }
}

// ---- statistics --------------------------------------------------------------------------

TEST_F(RegisterTest, StatsReplies) {
  struct Case {
    std::string body;
    std::string want;
    // Set where the end of the message depends on the parser. 18446744073709551616 is one more
    // than a u64 holds, so it is read as a floating-point number, and how its digits are printed
    // is left open.
    bool prefix_only = false;
  };
  // hoehe is required; the other two may be missing or null and are then empty. The key is kept as
  // it came, blanks included, while kopf is lowercased in ASCII letters only, so "Ä" stays. The
  // record may also be an array of exactly three values in field order. A repeated field that is
  // read is an error. In the NUL row {"hoehe":5} takes 11 bytes, so the NUL is byte 12.
  const std::vector<Case> cases = {
      {R"({"hoehe":10})", "10 [] []"},
      {R"({"hoehe":7,"operatorPublicKey":"  -----BEGIN PUBLIC KEY-----\nMCow\n-----END PUBLIC KEY-----\n","kopf":"ABCDEF0123456789"})",
       "7 [  -----BEGIN PUBLIC KEY-----\nMCow\n-----END PUBLIC KEY-----\n] [abcdef0123456789]"},
      {R"({"hoehe":0,"operatorPublicKey":null,"kopf":null})", "0 [] []"},
      {R"([10,null,"AB"])", "10 [] [ab]"},
      {R"({"x":[1,{"y":2}],"hoehe":18446744073709551615,"z":null})", "18446744073709551615 [] []"},
      {"{\"hoehe\":1,\"kopf\":\"\xC3\x84"
       "B\xC3\x89\"}",
       "1 [] [\xC3\x84"
       "b\xC3\x89]"},
      {"{\"hoehe\":1,\"kopf\":\"A\xFF"
       "B\"}",
       "1 [] [a" + kFffd + "b]"},
      {" \n{\"hoehe\":3}\r\n\t ", "3 [] []"},
      {R"({"hoehe":null})", "Antwort unlesbar: hoehe fehlt"},
      {R"({})", "Antwort unlesbar: hoehe fehlt"},
      {R"({"operatorPublicKey":"k","kopf":"ab"})", "Antwort unlesbar: hoehe fehlt"},
      {R"([null,"k","ab"])", "Antwort unlesbar: hoehe fehlt"},
      {R"({"hoehe":10,"hoehe":11})", "Antwort unlesbar: duplicate field `hoehe`"},
      {R"({"hoehe":10,"kopf":"a","kopf":"b"})", "Antwort unlesbar: duplicate field `kopf`"},
      // Members nobody reads are skipped whatever they hold; the ones read keep their rules.
      {R"({"x":1e400,"hoehe":4,"y":[-1e999,{"z":1e400,"z":1}],"w":{"k":1,"k":2}})", "4 [] []"},
      {"{\"hoehe\":4,\"x\":1" + std::string(400, '0') + "}", "4 [] []"},
      {R"({"hoehe":1e400})", "Antwort unlesbar: invalid type: floating point `inf`, expected u64"},
      {R"({"hoehe":4,"kopf":-1e999})",
       "Antwort unlesbar: invalid type: floating point `-inf`, expected a string"},
      {R"([4,null,null,1e400])",
       "Antwort unlesbar: invalid length 4, expected struct RawStats with 3 elements"},
      {R"({"hoehe":-1})", "Antwort unlesbar: invalid value: integer `-1`, expected u64"},
      {R"({"hoehe":1.5})", "Antwort unlesbar: invalid type: floating point `1.5`, expected u64"},
      {R"({"hoehe":18446744073709551616})", "Antwort unlesbar: invalid type: floating point", true},
      {R"({"hoehe":"10"})", R"(Antwort unlesbar: invalid type: string "10", expected u64)"},
      {R"({"hoehe":10,"kopf":5})",
       "Antwort unlesbar: invalid type: integer `5`, expected a string"},
      {R"(null)", "Antwort unlesbar: invalid type: null, expected struct RawStats"},
      {R"([10,null])",
       "Antwort unlesbar: invalid length 2, expected struct RawStats with 3 elements"},
      {R"({"hoehe":10} x)", "Antwort unlesbar: ", true},
      // A NUL byte ends nothing: what follows it is text like any other, and JSON allows the
      // byte nowhere.
      {std::string(R"({"hoehe":5})") + '\0' + R"({"hoehe":1})",
       "Antwort unlesbar: syntax error at byte 12: invalid character NUL"},
      {std::string(R"({"hoehe":5})") + '\0', "Antwort unlesbar: syntax error at byte 12", true},
      {std::string(R"({"hoehe":5,"x":")") + '\0' + R"("})", "Antwort unlesbar: ", true},
      {std::string(1, '\0') + R"({"hoehe":5})", "Antwort unlesbar: ", true},
      {"<html>Wartung</html>", "Antwort unlesbar: ", true},
      {"", "Antwort unlesbar: ", true},
  };
  for (const Case& c : cases) {
    register_.answer(c.body);
    SCOPED_TRACE(c.body);
    expect_text(describe(client_.fetch_stats("cold:orv")), c.want, c.prefix_only);
  }
}

TEST_F(RegisterTest, JsonReplyLimitAppliesToTheTextAfterReplacement) {
  const std::string too_large = "Antwort unlesbar: zu groß";
  struct Case {
    std::string body;
    std::string stats;
    std::string block;  // the same reply as a single block
  };
  // A text of exactly the limit passes and one byte more fails. In the first row the block column
  // shows a decoding error rather than "zu groß": the reply got past the limit and failed for lack
  // of a header.
  const std::vector<Case> cases = {
      {json_body_of_size(kJsonReplyLimit, 'a'),
       "1 [] [" + std::string(kJsonReplyLimit - kSizedFrame, 'a') + "]",
       "Antwort unlesbar: missing field `header`"},
      {json_body_of_size(kJsonReplyLimit + 1, 'a'), too_large, too_large},
      {json_body_of_size(2 * kJsonReplyLimit, 'a'), too_large, too_large},
      // Within the limit as bytes, beyond it once each 0xFF is three bytes of U+FFFD.
      {json_body_of_size(kJsonReplyLimit, '\xFF'), too_large, too_large},
  };
  // Guards the arithmetic of json_body_of_size; if that were off by one, the rows around the limit
  // would test something else.
  ASSERT_EQ(cases[0].body.size(), kJsonReplyLimit);
  for (const Case& c : cases) {
    register_.answer(c.body);
    EXPECT_EQ(describe(client_.fetch_stats("x")), c.stats) << c.body.size();
    EXPECT_EQ(error_text(client_.fetch_block("x", 1)), c.block) << c.body.size();
  }
  // A reply cut short at the limit leaves the client fit for the next one.
  register_.answer(R"({"hoehe":2})");
  // The same client is used again on purpose: bytes left from an aborted reply must not leak into
  // this one.
  EXPECT_EQ(describe(client_.fetch_stats("x")), "2 [] []");
}

// ---- pages -------------------------------------------------------------------------------

class RegisterPageTest : public RegisterTest {
 protected:
  // Distinct blocks whose ledger and height texts are given; the filter looks at nothing else.
  std::vector<Block> blocks(const std::vector<std::pair<std::string, std::string>>& texts) {
    std::vector<Block> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // The index goes in as 64 hex digits, so 10 becomes 63 zeros and an "a". Blocks with equal
      // heights thus still differ, and the comparison can tell their order.
      Block block = testkit::make_block("cold:orv", i, fmt::format("{:064x}", i), signer_);
      // Set after make_block is done, so hash and signature were made for other texts. The page
      // tests expect the blocks back all the same.
      block.header.ledger = texts[i].first;
      block.header.height = texts[i].second;
      out.push_back(std::move(block));
    }
    return out;
  }
  static std::string page(const std::vector<Block>& blocks) {
    // Builds the object form of a page. An empty list gives {"blocks":[]}, which is a valid page
    // with nothing in it.
    Json list = Json::array();
    for (const Block& block : blocks)
      list.push_back(block_to_value(block));
    return Json{{"blocks", list}}.dump();
  }

  testkit::OperatorSigner signer_{7};
};

TEST_F(RegisterPageTest, KeepsTheLedgersBlocksFromHeightSortedStably) {
  const std::string orv = "cold:orv";
  struct Case {
    std::string name;
    std::uint64_t from;
    std::uint64_t limit;
    std::vector<std::pair<std::string, std::string>> reply;
    std::vector<std::size_t> want;  // reply positions in the order returned
  };
  // Dropped without an error are blocks of another ledger, where case and trailing blanks count,
  // heights that are no u64, and heights below `from`. A leading plus and leading zeros are
  // accepted. More blocks than the limit are kept. In "leading plus", from 8 drops +7 and sorts +8
  // before +9, which gives positions 1 and 0.
  std::vector<Case> cases = {
      {"more than asked for", 3, 1, {{orv, "3"}, {orv, "4"}, {orv, "5"}}, {0, 1, 2}},
      {"dropped silently",
       5,
       100,
       {{orv, "5"},
        {"cold:olc", "6"},
        {orv, "4"},
        {"COLD:ORV", "7"},
        {"cold:orv ", "7"},
        {orv, "6x"},
        {orv, "-6"},
        {orv, ""},
        {orv, "+"},
        {orv, "++9"},
        {orv, " 8"},
        {orv, "0x9"},
        {orv, "18446744073709551616"},
        {orv, "8"}},
       {0, 13}},
      {"nothing left", 10, 100, {{"cold:olc", "11"}, {orv, "9"}, {orv, "x"}}, {}},
      {"equal heights keep reply order",
       0,
       100,
       {{orv, "7"}, {orv, "5"}, {orv, "6"}, {orv, "5"}},
       {1, 3, 2, 0}},
      {"leading plus", 8, 100, {{orv, "+9"}, {orv, "+8"}, {orv, "+7"}}, {1, 0}},
      {"leading zeros", 0, 100, {{orv, "007"}, {orv, "0"}, {orv, "+00"}}, {1, 2, 0}},
      {"highest height", kMax, 100, {{orv, "18446744073709551615"}, {orv, "1"}}, {0}},
      {"empty page", 0, 100, {}, {}},
  };
  // Long enough that an unstable sort would reorder equal heights.
  Case many{"many equal heights", 0, 100, {}, {}};
  // Heights run 2, 1, 0, 2, 1, 0 and so on, which makes 20 blocks of each height, spread over the
  // whole reply.
  for (std::size_t i = 0; i < 60; ++i)
    many.reply.emplace_back(orv, std::to_string(2 - i % 3));
  // Height 0 sits at positions 2, 5, 8, height 1 at 1, 4, 7 and height 2 at 0, 3, 6. Listing them
  // in that order is the stable result.
  for (std::size_t height = 0; height < 3; ++height) {
    for (std::size_t i = 2 - height; i < 60; i += 3)
      many.want.push_back(i);
  }
  cases.push_back(many);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Block> reply = blocks(c.reply);
    register_.answer(page(reply));
    auto got = client_.fetch_blocks(orv, c.from, c.limit);
    ASSERT_TRUE(got.has_value()) << error_text(got);
    std::vector<Block> want;
    for (std::size_t i : c.want)
      want.push_back(reply[i]);
    // Whole blocks are compared, not just heights, so swapped blocks of equal height are noticed.
    EXPECT_EQ(*got, want);
  }
}

TEST_F(RegisterPageTest, MembersNobodyReadsAreSkippedWhateverTheyHold) {
  const Block block = testkit::make_block("cold:orv", 4, std::string(64, '0'), signer_);
  Json value = block_to_value(block);
  value["x"] = Json::array({1, Json{{"k", 2}}});
  value["header"]["note"] = "n";
  // The edits below are made in the text, because a parsed value can hold neither a number beyond
  // a double nor a key twice. The counts 7 and 10 are the lengths of the pieces replaced.
  std::string one = value.dump();
  // Numbers beyond a double and repeated keys, where nobody reads them.
  one.replace(one.find(R"("x":[1,)"), 7, R"("x":[1e400,{"k":1,"k":1},)");
  one.replace(one.find(R"("note":"n")"), 10, R"("note":-1e999,"note":-1e999)");
  // Unread members surround the list as well, before and after it, so skipping is checked at the
  // top level and inside a block.
  register_.answer(R"({"stand":1e400,"blocks":[)" + one + R"(],"blocks2":{"a":1,"a":2}})");
  auto got = client_.fetch_blocks("cold:orv", 0, 100);
  ASSERT_TRUE(got.has_value()) << error_text(got);
  EXPECT_EQ(*got, std::vector<Block>{block});

  // A number where a text is read still fails the page.
  std::string bad = block_to_value(block).dump();
  // Replaces the four characters "v": and leaves the old value in place, which now belongs to the
  // unread member "w". The text stays valid JSON, so the number alone is at fault.
  bad.replace(bad.find(R"("v":")"), 4, R"("v":1e400,"w":)");
  register_.answer(R"({"blocks":[)" + bad + "]}");
  EXPECT_EQ(error_text(client_.fetch_blocks("cold:orv", 0, 100)),
            "Antwort unlesbar: invalid type: floating point `inf`, expected a string");
}

TEST_F(RegisterPageTest, RepliesThatAreNoPageFail) {
  const Block block = testkit::make_block("cold:orv", 1, std::string(64, '0'), signer_);
  const std::string one = block_to_value(block).dump();
  std::string twice_ledger = one;
  // Inserts a second ledger in front of the first one; the length of 0 means nothing is
  // overwritten.
  twice_ledger.replace(twice_ledger.find(R"("ledger":)"), 0, R"("ledger":"cold:olc",)");
  // A malformed block or a repeated field fails the whole page, unlike a block of another ledger,
  // which is dropped quietly.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", "missing field `blocks`"},
      {R"({"next":1})", "missing field `blocks`"},
      {R"({"blocks":null})", "invalid type: null, expected a sequence"},
      {R"({"blocks":{}})", "invalid type: map, expected a sequence"},
      {R"({"blocks":[],"blocks":[]})", "duplicate field `blocks`"},
      {R"({"blocks":[)" + one + R"(,{"hash":"x"}]})", "missing field `header`"},
      {R"({"blocks":[)" + twice_ledger + "]}", "duplicate field `ledger`"},
      {R"([1,2])", "invalid length 2, expected struct RawBlocks with 1 elements"},
      {R"("blocks")", R"(invalid type: string "blocks", expected struct RawBlocks)"},
  };
  for (const auto& [body, message] : cases) {
    register_.answer(body);
    EXPECT_EQ(error_text(client_.fetch_blocks("cold:orv", 0, 100)), "Antwort unlesbar: " + message)
        << body;
  }
  // The array form of the record is a page too.
  register_.answer("[[" + one + "]]");
  // The outer array stands for the record with its one field, the inner one for the list of
  // blocks.
  auto got = client_.fetch_blocks("cold:orv", 0, 100);
  ASSERT_TRUE(got.has_value()) << error_text(got);
  EXPECT_EQ(*got, std::vector<Block>{block});
}

// ---- single blocks -----------------------------------------------------------------------

TEST_F(RegisterPageTest, SingleBlockComesWithItsTransactionsWhenTheyAreAList) {
  const Block block = testkit::make_block("cold:orv", 4, std::string(64, '0'), signer_);
  // The first part is the member as JSON text, or nothing when it is left out. Anything but a list
  // counts as an empty list: an object, null, or a text that merely looks like one. Entries inside
  // a list may be of any kind.
  const std::vector<std::pair<std::optional<std::string>, Json>> cases = {
      {R"([{"id":"b","position":1},{"id":"a"},3,null])",
       Json::parse(R"([{"id":"b","position":1},{"id":"a"},3,null])")},
      {R"([])", Json::array()},
      {std::nullopt, Json::array()},
      {R"({"0":{"id":"a"}})", Json::array()},
      {R"(null)", Json::array()},
      {R"("[]")", Json::array()},
  };
  for (const auto& [transactions, want] : cases) {
    Json reply = block_to_value(block);
    // A member that a block reply has no use for; it must not disturb the decoding.
    reply["ledger"] = "ignored";
    if (transactions) reply["transactions"] = Json::parse(*transactions);
    register_.answer(reply.dump());
    auto got = client_.fetch_block("cold:orv", 4);
    ASSERT_TRUE(got.has_value()) << error_text(got);
    EXPECT_EQ(got->block, block);
    // The expected list goes through the same summary, so the check covers what TransactionSummary
    // keeps of a list, not its raw JSON.
    EXPECT_EQ(got->transactions, TransactionSummary::of(want.get_ref<const Json::array_t&>()))
        << transactions.value_or("(none)");
  }
}

TEST(BlockReply, TransactionsGivenTwiceAreTheLastOnes) {
  // The header in its array form, seven empty texts, is the shortest block that still decodes. It
  // comes after the transactions, so those are read first.
  const std::string block = R"("header":["","","","","","",""],"hash":"","signature":"")";
  const Json a = {{"v", "1"},      {"type", "t"},  {"ledger", "l"}, {"from", "f"}, {"to", "t"},
                  {"amount", "1"}, {"nonce", "n"}, {"ts", "1"},     {"memo", "a"}};
  // Differs from `a` in the memo alone; together with the different list lengths, this shows which
  // of the two lists was used.
  Json b = a;
  b["memo"] = "b";
  const std::string list_a = Json::array({a, a}).dump();
  const std::string list_b = Json::array({b}).dump();
  // A later member replaces the earlier one completely: two entries followed by a list of one
  // leave one, and a later null or object leaves none. This differs from fields such as `hash`,
  // where a repeat is an error.
  const std::vector<std::pair<std::string, Json>> cases = {
      {R"("transactions":)" + list_a + R"(,"transactions":)" + list_b, Json::array({b})},
      {R"("transactions":[5],"transactions":)" + list_a, Json::array({a, a})},
      {R"("transactions":)" + list_a + R"(,"transactions":[])", Json::array()},
      {R"("transactions":)" + list_a + R"(,"transactions":null)", Json::array()},
      {R"("transactions":)" + list_a + R"(,"transactions":{"0":[1]})", Json::array()},
  };
  for (const auto& [members, want] : cases) {
    const std::string reply = "{" + members + "," + block + "}";
    // Decodes the text directly, without a server, since the handling of repeated members does not
    // depend on the transport.
    auto got = block_reply_from_json(reply);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->transactions, TransactionSummary::of(want.get_ref<const Json::array_t&>()))
        << reply;
  }
}

TEST_F(RegisterPageTest, SingleBlockThatIsNoBlockFails) {
  const Block block = testkit::make_block("cold:orv", 4, std::string(64, '0'), signer_);
  std::string twice_hash = block_to_value(block).dump();
  // Puts another hash in front of the real one, so the second is the repeat.
  twice_hash.replace(twice_hash.find(R"("hash":)"), 0, R"("hash":"00",)");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"hash":"00","signature":"00","transactions":[]})", "missing field `header`"},
      {twice_hash, "duplicate field `hash`"},
      {R"(null)", "invalid type: null, expected struct Block"},
      {R"([])", "invalid length 0, expected struct Block with 3 elements"},
  };
  for (const auto& [body, message] : cases) {
    register_.answer(body);
    EXPECT_EQ(error_text(client_.fetch_block("cold:orv", 4)), "Antwort unlesbar: " + message)
        << body;
  }
}

// ---- chunk files -------------------------------------------------------------------------

TEST_F(RegisterTest, ChunkFilesComeWholeAsText) {
  // Invalid bytes are replaced as in JSON replies, and line breaks stay as they were. The last row
  // is more than twice the JSON limit and must still arrive complete.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1,abc\n2,def\n", "1,abc\n2,def\n"},
      {"1,a\xFF\n2,\xC3\n", "1,a" + kFffd + "\n2," + kFffd + "\n"},
      // Far beyond the limit of JSON replies, which does not apply here.
      {std::string(2 * kJsonReplyLimit + 3, 'r'), std::string(2 * kJsonReplyLimit + 3, 'r')},
  };
  for (const auto& [body, want] : cases) {
    register_.answer(body);
    auto got = client_.fetch_chunk("cold:olc", 3);
    ASSERT_TRUE(got.has_value()) << error_text(got);
    EXPECT_EQ(*got, want);
  }
}

TEST_F(RegisterTest, ChunkFileStopsOnceItHoldsMoreRowsThanAUsableOne) {
  // The header line and 1000 rows make 1001 lines with content, the most that is accepted. The
  // blank lines added below do not count, including those made of a no-break space and a line
  // separator.
  std::string usable = "height,v,prev,merkleRoot,txCount,ts,hash,signature\n";
  for (int i = 0; i < 1000; ++i)
    usable += "r\n";
  // Blank lines, also of other white space, are no rows: the file is still fetched whole.
  for (int i = 0; i < 20'000; ++i)
    usable += i % 2 == 0 ? " \t\r\n" : "\u00a0\u2028\n";
  // 500,000 rows of 8 bytes make 4,000,000 bytes, so there are far too many rows although each one
  // is tiny.
  std::string tiny_rows;
  for (int i = 0; i < 500'000; ++i)
    tiny_rows += ",,,,,,,\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {usable, usable},
      {std::string(1001, 'r') + "\n", std::string(1001, 'r') + "\n"},
      {tiny_rows, "Antwort unlesbar: zu groß"},
      {usable + "x", "Antwort unlesbar: zu groß"},
  };
  for (const auto& [body, want] : cases) {
    register_.answer(body);
    auto got = client_.fetch_chunk("cold:orv", 1);
    // Text and error share one column here, and cutting the body to 60 characters keeps a failure
    // message short.
    EXPECT_EQ(got ? *got : error_text(got), want) << body.substr(0, 60);
  }
}

TEST(RegisterChunk, EndlessBodyStopsAtTheBound) {
  TestServer server;
  server.server().Get("/chunks/l/1.csv", [](const httplib::Request&, httplib::Response& res) {
    // No length is given and the end is never signalled, so httplib keeps asking for more. The
    // result of write is passed on, so the reply ends once the client has gone.
    res.set_chunked_content_provider("text/csv", [](std::size_t, httplib::DataSink& sink) {
      // One mebibyte without a line break, built once and sent again and again. The body stays a
      // single row however long it gets, so counting rows cannot end it; a bound on its size has
      // to.
      static const std::string rows(1 << 20, 'r');
      return sink.write(rows.data(), rows.size());
    });
  });
  server.start();
  const RegisterClient client(server.url(), server.url("/chunks"), make_http());
  EXPECT_EQ(error_text(client.fetch_chunk("l", 1)), "Antwort unlesbar: zu groß");
}

// ---- transport ---------------------------------------------------------------------------

TEST(RegisterTransport, BrokenRepliesAreNetUnlessTheStatusFailed) {
  // The first body is as long as announced, 11 bytes, and succeeds. The next announces 100 and
  // sends 10; then come a chunked body without its closing chunk, a cut header and a reply that is
  // no HTTP.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"hoehe\":1}",
       "1 [] []"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"hoehe\":1", "Netz: "},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"hoe", "Netz: "},
      {"HTTP/1.1 200 OK\r\nContent-", "Netz: "},
      {"hello\r\n\r\n", "Netz: "},
      // The body of a failed reply is never read, so its loss does not matter.
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nno", "HTTP 404"},
  };
  // One client for all rows, so a connection broken in one row must not spoil the next.
  auto http = make_http();
  for (const auto& [reply, want] : cases) {
    RawServer server(reply);
    const RegisterClient client(server.url(), server.url(), http);
    SCOPED_TRACE(reply);
    // Only the start is compared for connection errors; the successful reply and the 404 have to
    // match in full.
    expect_text(describe(client.fetch_stats("x")), want, want == "Netz: ");
  }
}

TEST(RegisterTransport, SendsExactlyTheseBytes) {
  // The server closes after each reply and says so, which makes the client open a new connection
  // for every request instead of reusing a dead one.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  auto http = make_http();
  // One base ends in a slash and the other does not; both must lead to a single slash in the
  // request line.
  const RegisterClient client(server.url() + "/r/", server.url() + "/c", http);
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", server.port());
  const std::string agent = "User-Agent: Brennic/0.1.1 (+https://www.kalvex.example/knoten)\r\n";

  (void)client.fetch_stats("cold:orv");
  (void)client.fetch_chunk("cold:olc", 3);
  // Sent through the HTTP client itself, since the register client makes no POST.
  HttpRequest post;
  post.method = "POST";
  post.url = server.url() + "/v1/node/x";
  // Blanks and tabs inside a value, and bytes from 0x80 up, are allowed in a field value.
  post.headers = {{"x-node-token", ""},
                  {"x-node-poll", "p o\tl\xC3\xA9"},
                  {"content-type", "application/json"}};
  post.body = "{}";
  (void)http->send(post, 10);

  // Fixes the order as well as the content: host, agent, the caller's headers as given, then
  // Accept and, for a POST, the length. Anything the HTTP library might add by itself would show
  // as a difference.
  const std::vector<std::string> want = {
      "GET /r?ledger=cold:orv HTTP/1.1\r\n" + host + agent + "Accept: application/json\r\n\r\n",
      "GET /c/cold-olc/3.csv HTTP/1.1\r\n" + host + agent + "Accept: */*\r\n\r\n",
      // An empty header value goes out empty rather than being dropped.
      "POST /v1/node/x HTTP/1.1\r\n" + host + agent +
          "x-node-token:\r\nx-node-poll: p o\tl\xC3\xA9\r\ncontent-type: application/json\r\n"
          "Accept: */*\r\n"
          "Content-Length: 2\r\n\r\n{}",
  };
  EXPECT_EQ(server.requests(), want);
}

TEST(RegisterTransport, ServerThatNeverAnswersTimesOut) {
  Register working;
  working.answer(R"({"hoehe":5})");
  // An empty reply means that connections are never accepted, so the request is left waiting.
  RawServer silent("");
  HttpClientOptions options;
  // Short, so the test does not take long; the other tests keep the default timeouts.
  options.request_timeout = 300ms;
  auto http = make_http(options);

  const auto start = std::chrono::steady_clock::now();
  auto got = RegisterClient(silent.url(), silent.url(), http).fetch_stats("x");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<NetError>(got.error())) << error_text(got);
  // A wide margin over the 300 ms for slow machines, yet tight enough to notice a timeout that was
  // ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The same HTTP client then reaches a working server, so the timeout left nothing behind that
  // hinders later requests.
  EXPECT_EQ(describe(RegisterClient(working.url(), "", http).fetch_stats("x")), "5 [] []");
}

TEST(RegisterTransport, UnusableAddressesAreNetAndSendNothing) {
  // This server would answer any request, so one that gets through in spite of its address is
  // noted and fails the last check.
  Register target;
  target.answer(R"({"hoehe":5})");
  const std::string base = target.url();
  struct Case {
    std::string base;
    std::string ledger;
    std::string want;  // start of the text
  };
  // The ftp row uses the port of the running server, so its scheme alone is wrong. Line breaks,
  // blanks and a NUL in a ledger name make the address invalid; a raw line break could otherwise
  // start a header line of its own.
  const std::vector<Case> cases = {
      {fmt::format("http://127.0.0.1:{}", closed_port()), "x", "Netz: Couldn't connect"},
      {fmt::format("ftp://127.0.0.1:{}", target.port()), "x", "Netz: Unsupported protocol"},
      {"file:///etc/hostname", "x", "Netz: Unsupported protocol"},
      {"http://", "x", "Netz: "},
      {"", "x", "Netz: "},
      {base + "/a b", "x", "Netz: invalid URL"},
      {base, "x\r\nX-Injected: 1", "Netz: invalid URL"},
      {base, "cold orv", "Netz: invalid URL"},
      {base, std::string("x\0y", 3), "Netz: invalid URL"},
  };
  auto http = make_http();
  for (const Case& c : cases) {
    const std::string got = describe(RegisterClient(c.base, "", http).fetch_stats(c.ledger));
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
  // Covers all rows at once: whatever the error text was, nothing may have arrived.
  EXPECT_TRUE(target.seen().empty());
}

TEST_F(RegisterTest, ManyThreadsShareOneClient) {
  // The answer is made from the question: ledger L7 gives height 7 and head "ABL7". A reply that
  // reached the wrong thread would carry another number.
  register_.respond([](const httplib::Request& req) {
    const std::string ledger = req.get_param_value("ledger");
    return Reply{200, fmt::format(R"({{"hoehe":{},"kopf":"AB{}"}})", ledger.substr(1), ledger), {}};
  });
  // 16 threads with 25 requests each make 400 requests, overlapping on one client.
  constexpr int kThreads = 16;
  constexpr int kRounds = 25;
  std::mutex mutex;
  std::vector<std::string> wrong;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied, because the loop changes it while the thread starts; the rest is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      const std::string ledger = fmt::format("L{}", t);
      // The client lowercases the head, so thread 7 expects "7 [] [abl7]".
      const std::string want = fmt::format("{} [] [abl{}]", t, t);
      for (int round = 0; round < kRounds; ++round) {
        std::string got = describe(client_.fetch_stats(ledger));
        if (got == want) continue;
        // Guards the list that all threads add to. Mismatches are collected so that a failure
        // shows all of them in one comparison.
        std::lock_guard lock(mutex);
        wrong.push_back(want + " <- " + got);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

// ---- the HTTP client on its own ----------------------------------------------------------

class HttpClientTest : public ::testing::Test {
 protected:
  Register server_;
  std::shared_ptr<HttpClient> http_ = make_http();
};

TEST_F(HttpClientTest, RefusesUnsafeRequestsBeforeSending) {
  // Sets no method, so these rows use the default one, GET, and differ in a single header.
  auto with_header = [&](std::string name, std::string value) {
    HttpRequest request;
    request.url = server_.url("/x");
    request.headers.emplace_back(std::move(name), std::move(value));
    return request;
  };
  HttpRequest put;
  put.method = "PUT";
  put.url = server_.url("/x");
  HttpRequest get_with_body;
  get_with_body.url = server_.url("/x");
  get_with_body.body = "b";
  // A value may hold no control characters, and no blank or tab at either end; inside it blanks
  // and tabs are fine, as the test of the exact bytes shows. A name may not be empty or contain
  // blanks, colons, line breaks or bytes outside ASCII.
  const std::vector<std::pair<HttpRequest, std::string>> cases = {
      {with_header("x-a", "a\r\nX-Injected: 1"), "invalid HTTP header value"},
      {with_header("x-a", "a\nb"), "invalid HTTP header value"},
      {with_header("x-a", "a\rb"), "invalid HTTP header value"},
      {with_header("x-a", std::string("a\0b", 3)), "invalid HTTP header value"},
      {with_header("x-a", "a\x01"), "invalid HTTP header value"},
      {with_header("x-a", "a\x7f"), "invalid HTTP header value"},
      {with_header("x-a", "\x1b[2Ja"), "invalid HTTP header value"},
      {with_header("x-a", "a\x1f"), "invalid HTTP header value"},
      {with_header("x-a", "a\vb"), "invalid HTTP header value"},
      // A receiver drops white space at either end, so the value would arrive altered.
      {with_header("x-a", " a"), "invalid HTTP header value"},
      {with_header("x-a", "a\t"), "invalid HTTP header value"},
      {with_header("x-a", " "), "invalid HTTP header value"},
      {with_header("x a", "v"), "invalid HTTP header name"},
      {with_header("x:a", "v"), "invalid HTTP header name"},
      {with_header("x\r\ny", "v"), "invalid HTTP header name"},
      {with_header("", "v"), "invalid HTTP header name"},
      {with_header("gr\xC3\xB6\xC3\x9F"
                   "e",
                   "v"),
       "invalid HTTP header name"},
      {put, "unsupported HTTP method"},
      {get_with_body, "a GET request carries no body"},
  };
  for (const auto& [request, want] : cases) {
    auto got = http_->send(request, 100);
    // Stops before error() is read, which a successful result does not have.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), want);
  }
  // The address in each request is that of a running server, so an empty list means the refusal
  // came before anything was sent.
  EXPECT_TRUE(server_.seen().empty());

  HttpClientOptions broken_agent;
  // The agent belongs to the client, not to a request, so it is checked once when the client is
  // created.
  broken_agent.user_agent = "Brennic\r\nX-Injected: 1";
  EXPECT_FALSE(HttpClient::create(broken_agent).has_value());
  HttpClientOptions no_timeout;
  // A timeout of zero is refused too, rather than accepted as a special value.
  no_timeout.request_timeout = 0ms;
  EXPECT_FALSE(HttpClient::create(no_timeout).has_value());
}

TEST_F(HttpClientTest, PostsTheBodyAndHeadersAsGiven) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> content_type;  // as received
  };
  // The second body is 2 MiB. With no headers given, the server must see no content type at all.
  const std::vector<Case> cases = {
      {{{"x-node-token", "t0k"}, {"content-type", "application/json"}},
       R"({"a":1})",
       "application/json"},
      // Large enough that a client might wait for "100 Continue"; no form type is made up.
      {{}, std::string(2 << 20, 'b'), std::nullopt},
  };
  // 201 rather than 200, to show that the status is passed on as received and not reduced to
  // success or failure.
  server_.answer(Reply{201, "made", {}});
  for (const Case& c : cases) {
    HttpRequest request;
    request.method = "POST";
    request.url = server_.url("/v1/node/check");
    request.headers = c.headers;
    request.body = c.body;
    auto got = http_->send(request, 100);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->status, 201);
    EXPECT_EQ(got->body, "made");

    const ReceivedRequest seen = server_.seen().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/v1/node/check");
    EXPECT_EQ(seen.body, c.body);
    // Waiting for the server's permission would delay each large request, so the header that asks
    // for it must be absent.
    EXPECT_EQ(seen.headers.count("Expect"), 0u);
    ASSERT_EQ(seen.headers.count("Accept"), 1u);
    EXPECT_EQ(seen.headers.find("Accept")->second, "*/*");
    if (c.content_type) {
      EXPECT_EQ(seen.headers.find("Content-Type")->second, *c.content_type);
    } else {
      EXPECT_EQ(seen.headers.count("Content-Type"), 0u);
    }
    // Each given header must arrive exactly once, neither doubled nor replaced by one the client
    // sets itself. The lookup ignores case.
    for (const auto& [name, value] : c.headers) {
      ASSERT_EQ(seen.headers.count(name), 1u) << name;
      EXPECT_EQ(seen.headers.find(name)->second, value);
    }
  }
}

TEST_F(HttpClientTest, ReadsTheBodyUpToTheLimit) {
  struct Case {
    std::string body;
    std::size_t limit;
    std::string want;
    bool over_limit;
  };
  // Going over the limit is no error: the first bytes are returned together with a flag. Ten bytes
  // with a limit of 10 are complete; with 9 the result is "012345678" and the flag is set. An
  // empty body is not over a limit of 0.
  const std::vector<Case> cases = {
      {"0123456789", 100, "0123456789", false},
      {"0123456789", 10, "0123456789", false},
      {"0123456789", 9, "012345678", true},
      {"0123456789", 0, "", true},
      {"", 0, "", false},
  };
  HttpRequest request;
  request.url = server_.url("/x");
  for (const Case& c : cases) {
    server_.answer(c.body);
    auto got = http_->send(request, c.limit);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, c.want);
    EXPECT_EQ(got->over_limit, c.over_limit) << c.body << " " << c.limit;
  }
}

TEST_F(HttpClientTest, ErrorBodyIsReadUnlessDeclined) {
  struct Case {
    int status;
    bool read_error_body;
    std::string want;
  };
  // Declining matters only outside 2xx: a 200 keeps its body either way. A 302 counts as an error
  // here, so its body is dropped when declined.
  const std::vector<Case> cases = {
      {404, true, "nope"},  {404, false, ""}, {500, true, "nope"},
      {200, false, "nope"}, {302, false, ""}, {302, true, "nope"},
  };
  for (const Case& c : cases) {
    // A redirect is never followed, here to an address that would answer 200.
    server_.answer(Reply{c.status, "nope", {{"Location", server_.url("/elsewhere")}}});
    const std::size_t before = server_.seen().size();
    HttpRequest request;
    request.url = server_.url("/x");
    request.read_error_body = c.read_error_body;
    auto got = http_->send(request, 100);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.want) << c.status << " " << c.read_error_body;
    // One request per row: the redirect is not followed, and declining the body does not lead to a
    // second attempt.
    EXPECT_EQ(server_.seen().size(), before + 1);
  }
}

}  // namespace
}  // namespace brennic
