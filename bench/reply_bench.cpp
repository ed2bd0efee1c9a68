// Reading hostile replies of up to 4 MiB, as the node reads them: fetched through the real HTTP
// client from a server on loopback, then decoded. For each reply the time and the peak of the
// memory that reading it took on the reading thread (the body, its UTF-8 copy, the parse and
// the result), beside reading a normal page of 100 blocks. Targets: under 1 s and under 64 MiB
// each.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "brennic/backend.h"
#include "brennic/engine.h"
#include "brennic/register.h"
#include "brennic/sync.h"
#include "brennic/verify.h"
#include "chain.h"

// ---- allocation accounting -----------------------------------------------------------------

namespace {

// Per thread, so that the server's copies of the body do not count against the reader.
thread_local std::size_t live_bytes = 0;
// The mark only ever rises in counted_alloc; measure sets it back to live_bytes before each run,
// so what it holds afterwards is the highest level of that one run.
thread_local std::size_t peak_bytes = 0;

// Counts the usable size the allocator reports, which can exceed the requested size. counted_free
// asks the same question about the same pointer, so adding and subtracting stay in balance without
// storing a size beside each allocation.
void* counted_alloc(std::size_t size) {
  // malloc(0) may return null, which the next line would take for exhausted memory, while operator
  // new must give a non-null pointer even for size 0.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  live_bytes += malloc_usable_size(p);
  peak_bytes = std::max(peak_bytes, live_bytes);
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read before std::free, because afterwards the pointer may no longer be
  // passed to malloc_usable_size.
  const std::size_t size = malloc_usable_size(p);
  // Memory taken on another thread may be given back here.
  live_bytes = live_bytes >= size ? live_bytes - size : 0;
  std::free(p);
}

}  // namespace

// Replacing the global operators brings containers, strings and JSON values into the count without
// changing their code. Memory that C code takes directly with malloc stays outside it.
void* operator new(std::size_t size) {
  return counted_alloc(size);
}
void* operator new[](std::size_t size) {
  return counted_alloc(size);
}
// counted_alloc reports failure by throwing, and an exception leaving a noexcept function would
// end the program, so it is turned into the null that nothrow callers expect.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
// The size passed in is ignored: it is the requested size, whereas counted_alloc added the usable
// one.
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}

namespace {

using brennic::Block;
using brennic::Json;

constexpr std::size_t kLimit = brennic::kJsonReplyLimit;
constexpr double kTargetSeconds = 1.0;
constexpr double kTargetMiB = 64.0;

// ---- the replies ---------------------------------------------------------------------------

// `head`, then `item` (numbered through `make`) as often as fits, then `tail`: at most 4 MiB.
std::string fill(std::string_view head, const std::function<std::string(std::size_t)>& make,
                 std::string_view separator, std::string_view tail, std::size_t limit = kLimit) {
  std::string text(head);
  for (std::size_t i = 0;; ++i) {
    // The loop ends only because the text grows, so item and separator must not both be empty. The
    // last item made is the one that no longer fits and is thrown away.
    const std::string item = make(i);
    const std::size_t extra = (i > 0 ? separator.size() : 0) + item.size();
    // Counting the tail here keeps room for the closing brackets, and only whole items are added,
    // so the JSON stays well formed. With head "[", item "{}", separator ",", tail "]" and limit
    // 10, the sizes tested are 4, 7, 10 and 13, which gives three items and exactly 10 bytes.
    if (text.size() + extra + tail.size() > limit) break;
    if (i > 0) text += separator;
    text += item;
  }
  text += tail;
  return text;
}

std::string normal_page() {
  const brennic::testkit::OperatorSigner signer{42};
  const auto blocks =
      brennic::testkit::make_chain("cold:orv", 1000, 100, std::string(64, '0'), signer);
  Json list = Json::array();
  for (const Block& block : blocks)
    list.push_back(brennic::block_to_value(block));
  return Json{{"blocks", list}}.dump();
}

// Depth 2 gives "[[]]"; a text is therefore twice as long as it is deep.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// ---- the server ----------------------------------------------------------------------------

class ReplyServer {
 public:
  ReplyServer() {
    // The handler looks up body_ when a request arrives, on a server thread, so one server can
    // serve case after case. It dereferences the pointer unchecked: serve must come before the
    // first request.
    auto answer = [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(*body_, "application/json");
    };
    server_.set_tcp_nodelay(true);
    server_.Get(".*", answer);
    server_.Post(".*", answer);
    // Binding happens before the thread starts, so port_ is already set when base() builds a URL
    // from it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::yield();
  }
  // stop makes listen_after_bind return, which lets join finish; destroying a thread that is still
  // joinable would end the program.
  ~ReplyServer() {
    server_.stop();
    thread_.join();
  }
  ReplyServer(const ReplyServer&) = delete;
  ReplyServer& operator=(const ReplyServer&) = delete;

  // Only the address is kept, so the string must outlive the requests and must not change during
  // them. There is no lock: call this between reads, as measure does.
  void serve(const std::string& body) { body_ = &body; }
  [[nodiscard]] std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  const std::string* body_ = nullptr;
};

// ---- the cases -----------------------------------------------------------------------------

struct Case {
  std::string name;
  std::string body;
  // Reads the reply once; the outcome as a short text.
  std::function<std::string()> read;
};

struct Measured {
  double seconds = 0;  // median of the runs
  double mib = 0;      // highest peak of the runs
  std::string outcome;
};

Measured measure(ReplyServer& server, const Case& c) {
  server.serve(c.body);
  std::vector<double> times;
  std::size_t peak = 0;
  std::string outcome;
  // The two-second budget covers all runs together. Runs of 1 s stop at three, runs of 150 ms at
  // about 14, and runs of 10 ms reach the cap of 20.
  const auto start = std::chrono::steady_clock::now();
  // At least three runs, more while they are quick.
  while (times.size() < 3 || (times.size() < 20 &&
                              std::chrono::steady_clock::now() - start < std::chrono::seconds(2))) {
    // Whatever is already alive, such as the bodies of all cases, belongs to the base and is
    // subtracted. Since the peak starts at this value and only rises, the subtraction below cannot
    // wrap.
    const std::size_t base = live_bytes;
    peak_bytes = live_bytes;
    const auto t0 = std::chrono::steady_clock::now();
    outcome = c.read();
    const auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double>(t1 - t0).count());
    peak = std::max(peak, peak_bytes - base);
  }
  std::sort(times.begin(), times.end());
  // With 3 runs this picks index 1, the middle one; with 20 it picks index 10, the upper of the
  // two middle values.
  return Measured{times[times.size() / 2], static_cast<double>(peak) / (1024.0 * 1024.0), outcome};
}

// Callers name T explicitly, because it cannot be deduced from a lambda passed for the
// std::function. An error becomes ordinary outcome text, so a refused reply is still timed and
// listed.
template <typename T>
std::string outcome_of(const std::expected<T, brennic::BackendError>& result,
                       const std::function<std::string(const T&)>& describe) {
  return result ? describe(*result) : brennic::format_backend_error(result.error());
}

}  // namespace

int main() {
  ReplyServer server;
  auto http = brennic::HttpClient::create();
  if (!http) {
    std::fprintf(stderr, "HTTP-Client: %s\n", http.error().c_str());
    return 1;
  }
  // The paths do not influence the answer, as the server matches every path with the same body.
  const brennic::RegisterClient client(server.base() + "/ledger", server.base() + "/headers",
                                       *http);
  const brennic::Backend backend(server.base(), *http);

  auto page = [&client] {
    return outcome_of<std::vector<Block>>(
        client.fetch_blocks("cold:orv", 1000, 100),
        [](const auto& blocks) { return fmt::format("{} blocks", blocks.size()); });
  };
  auto stats = [&client] {
    return outcome_of<brennic::Stats>(client.fetch_stats("cold:orv"), [](const auto& s) {
      return fmt::format("height {}", s.height);
    });
  };
  auto block = [&client] {
    return outcome_of<brennic::FetchedBlock>(client.fetch_block("cold:orv", 4), [](const auto& b) {
      return fmt::format("block with {} transactions", b.transactions.size());
    });
  };
  auto presence = [&backend] {
    auto reply = brennic::send_presence(
        backend, brennic::node_post(backend, "me", "token", Json{{"sig", "00"}, {"ts", 1}}));
    if (!reply) return brennic::format_api_error(reply.error());
    return fmt::format("me kept, {} bytes", reply->me.text().size());
  };
  // The fetched text stays alive while its rows are parsed, so both count towards the peak.
  auto chunk = [&client] {
    auto text = client.fetch_chunk("cold:orv", 1);
    if (!text) return brennic::format_backend_error(text.error());
    auto rows = brennic::parse_header_chunk(*text, "cold:orv", brennic::kChunkFileRows);
    if (!rows) return brennic::format_backend_error(rows.error());
    return fmt::format("{} rows", rows->size());
  };

  const std::string tiny_block = R"([["","","","","","",""],"",""])";
  // Unlike tiny_block, this carries the ledger and the height 1000 that the page read asks for.
  const std::string kept_block = R"([["","cold:orv","1000","","","",""],"",""])";
  // One item holds two members with the same key: number 7 gives "k7":0,"k7":0.
  auto twice = [](std::size_t i) { return fmt::format(R"("k{0}":0,"k{0}":0)", i); };
  auto empty_object = [](std::size_t) { return std::string("{}"); };
  auto deep = [](std::size_t) { return nested(120); };

  std::vector<Case> cases;
  cases.push_back({"normal page of 100 blocks", normal_page(), page});
  cases.push_back({"long page: tiny blocks, all dropped",
                   fill(R"({"blocks":[)", [&](std::size_t) { return tiny_block; }, ",", "]}"),
                   page});
  cases.push_back({"long page: tiny blocks, all kept",
                   fill(R"({"blocks":[)", [&](std::size_t) { return kept_block; }, ",", "]}"),
                   page});
  cases.push_back({"statistics: extra member, keys twice",
                   fill(R"({"hoehe":5,"x":{)", twice, ",", "}}"), stats});
  cases.push_back({"statistics: extra member, tiny elements",
                   fill(R"({"hoehe":5,"x":[)", empty_object, ",", "]}"), stats});
  cases.push_back({"statistics: extra member, deep nesting",
                   fill(R"({"hoehe":5,"x":[)", deep, ",", "]}"), stats});
  cases.push_back(
      {"statistics: extra member, numbers beyond a double",
       fill(R"({"hoehe":5,"x":[)", [](std::size_t) { return std::string("1e400"); }, ",", "]}"),
       stats});
  cases.push_back(
      {"block: tiny transactions",
       fill(R"({"hash":"","header":["","","","","","",""],"signature":"","transactions":[)",
            empty_object, ",", "]}"),
       block});
  // Each well-formed transaction keeps its order key and leaf until the root is built.
  cases.push_back(
      {"block: smallest well-formed transactions",
       fill(
           R"({"hash":"","header":["","","","","","",""],"signature":"","transactions":[)",
           [](std::size_t i) {
             // Doubled braces come out as single ones, and the lone pair takes i, so each
             // transaction has its own position.
             return fmt::format(
                 R"({{"v":"1","type":"","ledger":"","from":"","to":"","amount":"","nonce":"","ts":"","memo":"","position":{}}})",
                 i);
           },
           ",", "]}"),
       block});
  cases.push_back({"me: keys twice", fill("{", twice, ",", "}"), presence});
  cases.push_back({"me: tiny elements", fill("[", empty_object, ",", "]"), presence});
  cases.push_back({"me: deep nesting", fill("[", deep, ",", "]"), presence});
  // Seven commas make eight empty fields, and with its newline a row takes 8 bytes. This case
  // passes its own limit in place of the default kLimit.
  cases.push_back({"chunk file: 64 MiB of rows of empty fields",
                   fill(
                       "", [](std::size_t) { return std::string(",,,,,,,"); }, "\n", "\n",
                       brennic::kChunkReplyLimit),
                   chunk});

  // What the status costs while a 4 MiB presence reply stays in it: a copy and the status
  // object, as for every look the page or the headless node takes (every 2 s).
  brennic::Status status;
  const std::string stored_me = fill("[", empty_object, ",", "]");
  status.me = Json::parse(stored_me);
  // This read sends no request; the body is there for the size column. The stored status is part
  // of the base, so only the copy and its JSON text show in the peak.
  cases.push_back({"status object with that me stored, per look", stored_me, [&status] {
                     const brennic::Status copy = status;
                     return fmt::format("{} bytes", brennic::status_to_json(copy).size());
                   }});

  std::puts(fmt::format("{:<52} {:>9} {:>10} {:>10}  {}", "reply", "bytes", "time ms", "peak MiB",
                        "outcome")
                .c_str());
  bool all_met = true;
  for (const Case& c : cases) {
    const Measured m = measure(server, c);
    // Both comparisons are strict, so a value exactly on its target counts as missed.
    const bool met = m.seconds < kTargetSeconds && m.mib < kTargetMiB;
    all_met = all_met && met;
    std::puts(fmt::format("{:<52} {:>9} {:>10.1f} {:>10.1f}  {}{}", c.name, c.body.size(),
                          m.seconds * 1000, m.mib, m.outcome, met ? "" : "  (over target)")
                  .c_str());
  }
  std::puts(fmt::format("targets: each under {:.0f} s and under {:.0f} MiB: {}", kTargetSeconds,
                        kTargetMiB, all_met ? "met" : "NOT met")
                .c_str());
  // Missed targets appear only in the printed text; the exit code is 1 only when the HTTP client
  // cannot be created.
  return 0;
}
