// A stand-in register on 127.0.0.1 for tests of synchronisation and content checks: serves
// signed testkit chains the way the register does, and lets a test replace any one reply.
//
//   statistics     {register_url}?ledger=L {"hoehe","operatorPublicKey","kopf"} pages
//   {register_url}/blocks?ledger=L&from=F&limit=N  {"blocks":[...]}, at most 100 single block
//   {register_url}/block/H?ledger=L              the block plus "transactions" chunk files
//   {chunks_url}/L-with-dashes/N.csv             column names and 1000 rows
//
// Blocks carry no transactions unless a test sets them (txCount "0", the empty merkle root).
// Chunk file N exists when 1000·N + 999 is not above the tip; heights above the tip give 404.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "brennic/verify.h"
#include "chain.h"
#include "test_server.h"

namespace brennic::testing {

// One whole HTTP answer except for the content type, which the handler that sends it chooses.
struct FixtureReply {
  int status = 200;
  std::string body;
};

class FixtureRegister {
 public:
  static constexpr std::uint64_t kChunkRows = 1000;
  static constexpr std::uint64_t kMaxPage = 100;

  // Each handler holds mutex_ from its lookup until the reply is written, because a test may
  // change a chain while a request is being answered. The pointer from `find` is therefore used
  // only under that lock.
  explicit FixtureRegister(std::uint64_t seed = 1) : signer_(seed) {
    auto& server = server_.server();
    server.Get("/register", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      const Chain* chain = find(req.get_param_value("ledger"));
      if (chain && chain->stats) return send(res, *chain->stats, "application/json");
      if (!chain) return send(res, {404, "{}"}, "application/json");
      // The head hash is read from the last stored block, so a block that replace_block put at the
      // tip shows up in `kopf` too.
      send(res, {200, stats_body(tip(*chain), pem(), chain->blocks.back().hash)},
           "application/json");
    });
    server.Get("/register/blocks", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      const Chain* chain = find(req.get_param_value("ledger"));
      const auto from = parse_height(req.get_param_value("from"));
      const auto limit = parse_height(req.get_param_value("limit"));
      if (!chain || !from || !limit) return send(res, {404, "{}"}, "application/json");
      // Overrides are looked up before the range check and by `from` alone, so one set for a
      // height above the tip is served too, whatever limit was asked for.
      if (auto page = chain->pages.find(*from); page != chain->pages.end()) {
        return send(res, page->second, "application/json");
      }
      std::span<const Block> blocks;
      // Above the tip the unsigned `tip - from + 1` could wrap and the subspan would start outside
      // the chain; such a request gets an empty list with status 200. With tip 250, from 200 and
      // limit 100 the count is min(100, 100, 51) = 51.
      if (*from <= tip(*chain)) {
        const std::size_t count = std::min({*limit, kMaxPage, tip(*chain) - *from + 1});
        blocks = std::span(chain->blocks).subspan(*from, count);
      }
      send(res, {200, page_body(blocks)}, "application/json");
    });
    server.Get(
        R"(/register/block/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mutex_);
          const Chain* chain = find(req.get_param_value("ledger"));
          const auto height = parse_height(req.matches[1].str());
          if (!chain || !height || *height > tip(*chain)) {
            return send(res, {404, "{}"}, "application/json");
          }
          Json value = block_to_value(chain->blocks[*height]);
          auto txs = chain->transactions.find(*height);
          value["transactions"] = txs == chain->transactions.end() ? Json::array() : txs->second;
          send(res, {200, value.dump()}, "application/json");
        });
    server.Get(R"(/chunks/([^/]+)/(\d+)\.csv)", [this](const httplib::Request& req,
                                                       httplib::Response& res) {
      std::lock_guard lock(mutex_);
      const Chain* chain = nullptr;
      // Ledger names are turned into folder names for the comparison, because a "-" in a folder
      // may stand for a ":" or for a "-" of the ledger itself. If two ledgers give the same
      // folder, the later one in map order is served.
      for (const auto& [ledger, candidate] : chains_) {
        if (folder(ledger) == req.matches[1].str()) chain = &candidate;
      }
      const auto file = parse_height(req.matches[2].str());
      if (!chain || !file) return send(res, {404, ""}, "text/csv");
      // Looked up before the check for a full file, so an override can serve a file the chain has
      // not filled yet.
      if (auto chunk = chain->chunks.find(*file); chunk != chain->chunks.end()) {
        return send(res, chunk->second, "text/csv");
      }
      const std::uint64_t first = *file * kChunkRows;
      // File 1 covers heights 1000 to 1999, so it is a 404 at tip 1998 and is served from tip 1999
      // on.
      if (first + kChunkRows - 1 > tip(*chain)) return send(res, {404, ""}, "text/csv");
      send(res, {200, chunk_text(std::span(chain->blocks).subspan(first, kChunkRows))}, "text/csv");
    });
    server_.start();
  }

  // The handlers capture `this`, so a copied server would answer from another object's chains.
  FixtureRegister(const FixtureRegister&) = delete;
  FixtureRegister& operator=(const FixtureRegister&) = delete;

  [[nodiscard]] std::string register_url() const { return server_.url("/register"); }
  [[nodiscard]] std::string chunks_url() const { return server_.url("/chunks"); }

  [[nodiscard]] const testkit::OperatorSigner& signer() const { return signer_; }
  // The operator key as the statistics send it.
  [[nodiscard]] std::string pem() const { return pem_of(signer_.key()); }

  // The ledger's chain becomes heights 0 to `height`: cut, or grown by blocks that link on.
  void set_height(std::string_view ledger, std::uint64_t height) {
    std::lock_guard lock(mutex_);
    // Creates the entry on first use. The other setters go through at(), which throws
    // std::out_of_range for a ledger that has had no height set.
    Chain& chain = chains_[std::string(ledger)];
    // Five blocks are heights 0 to 4, so height 4 lands here and resize(5) changes nothing.
    // Transactions and overrides of heights that are cut off stay in their maps.
    if (chain.blocks.size() > height) {
      chain.blocks.resize(height + 1);
      return;
    }
    // The first block links to 64 zeros. Growth links to the hash now stored at the tip, also when
    // replace_block put it there.
    const std::string prev = chain.blocks.empty() ? std::string(64, '0') : chain.blocks.back().hash;
    // With 3 blocks and height 5 this makes 5 + 1 - 3 = 3 blocks, starting at height 3.
    auto more = testkit::make_chain(ledger, chain.blocks.size(), height + 1 - chain.blocks.size(),
                                    prev, signer_);
    chain.blocks.insert(chain.blocks.end(), std::make_move_iterator(more.begin()),
                        std::make_move_iterator(more.end()));
  }

  // Served in place of the chain's block at its height wherever that block goes out.
  void replace_block(std::string_view ledger, std::uint64_t height, Block block) {
    std::lock_guard lock(mutex_);
    // Neighbouring blocks are not adjusted, so a test can break the links of the chain this way.
    // The inner at() throws for a height above the tip.
    chains_.at(std::string(ledger)).blocks.at(height) = std::move(block);
  }
  [[nodiscard]] Block block(std::string_view ledger, std::uint64_t height) const {
    std::lock_guard lock(mutex_);
    return chains_.at(std::string(ledger)).blocks.at(height);
  }
  // Heights `from` to `to`, both included.
  [[nodiscard]] std::vector<Block> blocks(std::string_view ledger, std::uint64_t from,
                                          std::uint64_t to) const {
    std::lock_guard lock(mutex_);
    // The range is not checked here: `to` must not be above the tip, and `from` must not be above
    // `to` + 1.
    const auto& all = chains_.at(std::string(ledger)).blocks;
    return {all.begin() + static_cast<std::ptrdiff_t>(from),
            all.begin() + static_cast<std::ptrdiff_t>(to + 1)};
  }
  // The single-block reply's "transactions" for the height (an empty array otherwise).
  void set_transactions(std::string_view ledger, std::uint64_t height, Json transactions) {
    std::lock_guard lock(mutex_);
    // The block's own txCount and merkleRoot stay as they are; a test that needs them to match the
    // transactions has to replace the block as well.
    chains_.at(std::string(ledger)).transactions[height] = std::move(transactions);
  }

  // Whole replies in place of the generated ones, until cleared. The ledger must have a chain.
  void override_stats(std::string_view ledger, FixtureReply reply) {
    std::lock_guard lock(mutex_);
    chains_.at(std::string(ledger)).stats = std::move(reply);
  }
  void override_page(std::string_view ledger, std::uint64_t from, FixtureReply reply) {
    std::lock_guard lock(mutex_);
    chains_.at(std::string(ledger)).pages[from] = std::move(reply);
  }
  void override_chunk(std::string_view ledger, std::uint64_t file, FixtureReply reply) {
    std::lock_guard lock(mutex_);
    chains_.at(std::string(ledger)).chunks[file] = std::move(reply);
  }
  // Blocks from replace_block and transactions from set_transactions are kept, as they are part of
  // the chain.
  void clear_overrides() {
    std::lock_guard lock(mutex_);
    for (auto& [ledger, chain] : chains_) {
      chain.stats.reset();
      chain.pages.clear();
      chain.chunks.clear();
    }
  }

  // Path and query of every request since the last `forget_requests`, in arrival order.
  [[nodiscard]] std::vector<std::string> targets() const {
    // The list is fetched once, so its size and its elements belong together. forgotten_ needs no
    // mutex_, because no handler touches it.
    const auto received = server_.received();
    std::vector<std::string> targets;
    for (std::size_t i = forgotten_; i < received.size(); ++i)
      targets.push_back(received[i].target);
    return targets;
  }
  void forget_requests() { forgotten_ = server_.received().size(); }

  // ---- the register's reply forms, for overrides and expectations -------------------------

  [[nodiscard]] static std::string pem_of(const OperatorKey& key) {
    static constexpr std::uint8_t kPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                               0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    std::vector<std::uint8_t> der(std::begin(kPrefix), std::end(kPrefix));
    der.insert(der.end(), key.bytes().begin(), key.bytes().end());
    // sodium_base64_ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes. The
    // string is cut at that NUL afterwards, or it would stand in the middle of the PEM text.
    std::string base64(sodium_base64_ENCODED_LEN(der.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(base64.data(), base64.size(), der.data(), der.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    base64.resize(base64.find('\0'));
    return "-----BEGIN PUBLIC KEY-----\n" + base64 + "\n-----END PUBLIC KEY-----\n";
  }

  // Members given as none are left out.
  [[nodiscard]] static std::string stats_body(std::optional<std::uint64_t> hoehe,
                                              std::optional<std::string> key,
                                              std::optional<std::string> kopf) {
    Json body = Json::object();
    if (hoehe) body["hoehe"] = *hoehe;
    if (key) body["operatorPublicKey"] = *key;
    if (kopf) body["kopf"] = *kopf;
    return body.dump();
  }
  [[nodiscard]] static std::string page_body(std::span<const Block> blocks) {
    // The explicit array makes an empty page `{"blocks":[]}`; a default Json would be written as
    // null.
    Json list = Json::array();
    for (const Block& block : blocks)
      list.push_back(block_to_value(block));
    return Json{{"blocks", std::move(list)}}.dump();
  }
  // The order is that of the column names in chunk_text. Fields go out unquoted, so a comma inside
  // one would shift the columns after it.
  [[nodiscard]] static std::string chunk_row(const Block& block) {
    const Header& h = block.header;
    return fmt::format("{},{},{},{},{},{},{},{}", h.height, h.v, h.prev, h.merkleRoot, h.txCount,
                       h.ts, block.hash, block.signature);
  }
  [[nodiscard]] static std::string chunk_text(std::span<const Block> blocks,
                                              bool column_names = true) {
    std::string text = column_names ? "height,v,prev,merkleRoot,txCount,ts,hash,signature\n" : "";
    for (const Block& block : blocks)
      text += chunk_row(block) + "\n";
    return text;
  }
  // The chunk folder of a ledger: every ":" becomes "-".
  [[nodiscard]] static std::string folder(std::string_view ledger) {
    std::string name(ledger);
    std::replace(name.begin(), name.end(), ':', '-');
    return name;
  }

 private:
  // blocks[h] is the block of height h, and the index arithmetic in the handlers relies on that.
  // `stats`, `pages` and `chunks` hold overrides, and a reply found there wins over the generated
  // one.
  struct Chain {
    std::vector<Block> blocks;
    std::map<std::uint64_t, Json> transactions;
    std::optional<FixtureReply> stats;
    std::map<std::uint64_t, FixtureReply> pages;
    std::map<std::uint64_t, FixtureReply> chunks;
  };

  // A ledger without blocks counts as unknown, so a caller that checks for null can use tip(). The
  // pointer may be used only while mutex_ is held.
  const Chain* find(const std::string& ledger) const {
    auto chain = chains_.find(ledger);
    return chain == chains_.end() || chain->second.blocks.empty() ? nullptr : &chain->second;
  }
  // Needs at least one block: for an empty chain 0 - 1 would wrap to the largest value.
  static std::uint64_t tip(const Chain& chain) { return chain.blocks.size() - 1; }
  static void send(httplib::Response& res, const FixtureReply& reply, const char* type) {
    res.status = reply.status;
    res.set_content(reply.body, type);
  }

  testkit::OperatorSigner signer_;
  mutable std::mutex mutex_;
  std::map<std::string, Chain, std::less<>> chains_;
  std::size_t forgotten_ = 0;
  TestServer server_;  // last, so it stops before the state its handlers use goes
};

}  // namespace brennic::testing
