/*
 * Starts a fresh Standin with two ledgers for each test and checks what it serves through
 * RegisterClient, through raw HTTP and in places directly on its service. The fixture reads both
 * operator keys before a test body runs, so they stay the reference once faults are set. The tests
 * of block faults record the original reply, set a fault through the admin path and compare the
 * views of a block: page, single block, chunk row. Faults add up until they are cleared, so loops
 * that set one per round also clear it in that round.
 */
#include "register_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brennic/register.h"
#include "brennic/verify.h"
#include "pem.h"
#include "standin_fixture.h"

namespace brennic::standin {
namespace {

using namespace std::chrono_literals;
using testing::chunk_rows;
using testing::row_block;
using testing::Standin;

// Heights start at 0, so the tip 2100 means 2101 blocks: chunk files 0 and 1 are complete, and
// heights 2000 to 2100 are in no chunk file.
constexpr std::uint64_t kOrvTip = 2100;
// A tip of 120 gives 121 blocks, more than one page of 100 but far below the 1000 that a chunk
// file needs.
constexpr std::uint64_t kOlcTip = 120;

std::string verdict(const std::expected<void, VerifyError>& result) {
  return result ? "ok" : std::string(verify_error_code(result.error()));
}

// Gives nullopt for an error that is not an HTTP status, so a comparison with 404 or 500 also
// fails when the request broke down in some other way.
std::optional<std::uint16_t> http_status(const BackendError& error) {
  if (const auto* http = std::get_if<HttpError>(&error)) return http->status;
  return std::nullopt;
}

class StandinRegister : public ::testing::Test {
 protected:
  static RegisterOptions options() {
    RegisterOptions o;
    o.seed = 5;
    o.heights = {{"cold:orv", kOrvTip}, {"cold:olc", kOlcTip}};
    return o;
  }

  // The helpers use EXPECT and return an empty value on failure, since the ASSERT macros of
  // GoogleTest contain a bare return and compile only in functions that return void.
  OperatorKey served_key(std::string_view ledger) const {
    auto stats = client_.fetch_stats(ledger);
    EXPECT_TRUE(stats);
    auto key = ed25519_key_from_pem(stats ? stats->operator_key : "");
    EXPECT_TRUE(key) << (stats ? stats->operator_key : "");
    return key.value_or(OperatorKey());
  }
  // Reads one block through the page route by asking for a single row. A height above the served
  // tip gives an empty page, which fails the expectation and returns a default Block.
  Block page_block(std::string_view ledger, std::uint64_t height) const {
    auto page = client_.fetch_blocks(ledger, height, 1);
    EXPECT_TRUE(page && page->size() == 1) << ledger << " " << height;
    return page && !page->empty() ? page->front() : Block();
  }
  FetchedBlock single_block(std::string_view ledger, std::uint64_t height) const {
    auto fetched = client_.fetch_block(ledger, height);
    EXPECT_TRUE(fetched) << ledger << " " << height;
    return fetched ? *fetched : FetchedBlock();
  }
  std::vector<std::vector<std::string>> chunk(std::string_view ledger, std::uint64_t file) const {
    auto text = client_.fetch_chunk(ledger, file);
    EXPECT_TRUE(text) << ledger << " " << file;
    return text ? chunk_rows(*text) : std::vector<std::vector<std::string>>();
  }
  // Finds the row by division: height 1999 is row 999 of file 1. The file must have all its rows,
  // or the helper fails and returns a default Block, so it cannot be used while chunk_short is set
  // on that file.
  Block chunk_block(std::string_view ledger, std::uint64_t height) const {
    auto rows = chunk(ledger, height / kChunkRows);
    EXPECT_EQ(rows.size(), kChunkRows);
    return rows.size() == kChunkRows ? row_block(rows[height % kChunkRows], ledger) : Block();
  }
  void fault(const Json& body) const { standin_.admin("/admin/fault", body); }
  void clear() const { standin_.admin("/admin/clear", Json::object()); }

  // Declaration order matters here: members are initialised from top to bottom, the client is made
  // from the server object, and served_key reads through the client.
  Standin standin_{options()};
  RegisterClient client_ = standin_.client();
  const OperatorKey orv_key_ = served_key("cold:orv");
  const OperatorKey olc_key_ = served_key("cold:olc");
};

// ---- what is served without faults -------------------------------------------------------

TEST_F(StandinRegister, StatisticsNameTheTipAndTheOperatorKey) {
  for (const auto& [ledger, tip] :
       {std::pair{"cold:orv", kOrvTip}, std::pair{"cold:olc", kOlcTip}}) {
    auto stats = client_.fetch_stats(ledger);
    ASSERT_TRUE(stats) << format_backend_error(stats.error());
    EXPECT_EQ(stats->height, tip);
    EXPECT_TRUE(stats->operator_key.starts_with("-----BEGIN PUBLIC KEY-----\n"));
    EXPECT_EQ(stats->head, page_block(ledger, tip).hash);
  }
  EXPECT_NE(orv_key_, olc_key_);
  auto res = standin_.raw().Get("/ledger?ledger=cold:orv");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
}

TEST_F(StandinRegister, PagesRunFromTheAskedHeightAndHoldAtMostAHundred) {
  struct Case {
    std::uint64_t from, limit, count;
  };
  // From 2050 the page runs to the tip at 2100, which is 51 blocks; one past the tip is an empty
  // page with success, not an error.
  for (const Case& c : std::vector<Case>{{0, 250, 100},
                                         {0, 1, 1},
                                         {7, 100, 100},
                                         {2050, 100, 51},
                                         {kOrvTip, 100, 1},
                                         {kOrvTip + 1, 100, 0}}) {
    auto page = client_.fetch_blocks("cold:orv", c.from, c.limit);
    ASSERT_TRUE(page) << format_backend_error(page.error());
    ASSERT_EQ(page->size(), c.count) << c.from << " " << c.limit;
    // Without a previous hash verify_header does not check the link. Only a page that starts at 0
    // knows it in advance, as 64 zeros; on the others the first block goes without the link check,
    // and each later one is checked against its neighbour.
    std::optional<std::string> prev;
    if (c.from == 0) prev = std::string(64, '0');
    for (std::size_t i = 0; i < page->size(); ++i) {
      const Block& b = (*page)[i];
      EXPECT_EQ(b.header.height, std::to_string(c.from + i));
      EXPECT_EQ(verdict(verify_header(b, prev, orv_key_)), "ok") << b.header.height;
      prev = b.hash;
    }
  }
  // Asked directly: more than 100, none, and the defaults.
  auto raw = standin_.raw();
  // A limit of 0 is taken literally and not like a missing one, which gives 100. From 100 there
  // are 21 blocks left, 100 to 120.
  const std::vector<std::pair<std::string, std::size_t>> direct = {
      {"/ledger/blocks?ledger=cold:olc&from=0&limit=1000", 100},
      {"/ledger/blocks?ledger=cold:olc&from=0&limit=0", 0},
      {"/ledger/blocks?ledger=cold:olc", 100},
      {"/ledger/blocks?ledger=cold:olc&from=100", 21},
  };
  for (const auto& [path, count] : direct) {
    auto res = raw.Get(path);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << path;
    EXPECT_EQ(Json::parse(res->body).at("blocks").size(), count) << path;
  }
  for (const char* path :
       {"/ledger/blocks?ledger=cold:olc&from=-1", "/ledger/blocks?ledger=cold:olc&limit=x"}) {
    auto res = raw.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << path;
  }
}

TEST_F(StandinRegister, EveryBlockOfALedgerVerifiesInHeaderAndContent) {
  // Walks the whole chain from block 0, so each header is checked against the hash of the one
  // before. The flags below collect over all blocks what no single block has to show.
  std::optional<std::string> prev = std::string(64, '0');
  bool escaped = false, raw_utf8 = false;
  for (std::uint64_t h = 0; h <= kOlcTip; ++h) {
    const FetchedBlock fetched = single_block("cold:olc", h);
    EXPECT_EQ(fetched.block, page_block("cold:olc", h)) << h;
    EXPECT_EQ(verdict(verify_header(fetched.block, prev, olc_key_)), "ok") << h;
    EXPECT_EQ(verdict(verify_content(fetched.block, fetched.transactions)), "ok") << h;
    prev = fetched.block.hash;
    // Fetched again as raw text, because the order on the wire and the way characters are written
    // have to be read from the body itself.
    auto res = standin_.raw().Get("/ledger/block/" + std::to_string(h) + "?ledger=cold:olc");
    ASSERT_TRUE(res);
    const Json reply = Json::parse(res->body);
    std::vector<std::uint64_t> positions;
    for (const Json& tx : reply.at("transactions"))
      positions.push_back(tx.at("position").get<std::uint64_t>());
    // Blocks with two or more transactions must send them out of position order; with none or one
    // there is no order to break, hence the size test.
    EXPECT_FALSE(positions.size() > 1 && std::is_sorted(positions.begin(), positions.end())) << h;
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // pass as below 0x80.
    const bool ascii = std::all_of(res->body.begin(), res->body.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    escaped |= ascii && res->body.find("\\u") != std::string::npos;
    raw_utf8 |= !ascii;
  }
  // Both ways of writing non-ASCII text reach the node.
  EXPECT_TRUE(escaped);
  EXPECT_TRUE(raw_utf8);
}

TEST_F(StandinRegister, MissingBlocksAndUnknownLedgersAre404) {
  EXPECT_EQ(http_status(client_.fetch_block("cold:orv", kOrvTip + 1).error()), 404);
  EXPECT_EQ(http_status(client_.fetch_stats("cold:xyz").error()), 404);
  EXPECT_EQ(http_status(client_.fetch_blocks("cold:xyz", 0, 10).error()), 404);
  EXPECT_EQ(http_status(client_.fetch_block("cold:xyz", 0).error()), 404);
  EXPECT_EQ(http_status(client_.fetch_chunk("cold:xyz", 0).error()), 404);
  auto res = standin_.raw().Get("/ledger/block/abc?ledger=cold:orv");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

TEST_F(StandinRegister, ChunkFilesHoldTheWholeThousandsBelowTheTip) {
  // Declared outside the loop so that the chain is followed across files: row 0 of file 1, height
  // 1000, must link to row 999 of file 0.
  std::optional<std::string> prev = std::string(64, '0');
  for (std::uint64_t file : {0, 1}) {
    const auto rows = chunk("cold:orv", file);
    ASSERT_EQ(rows.size(), kChunkRows);
    for (std::uint64_t i = 0; i < kChunkRows; ++i) {
      ASSERT_EQ(rows[i].size(), 8U) << i;
      const Block b = row_block(rows[i], "cold:orv");
      ASSERT_EQ(b.header.height, std::to_string(file * kChunkRows + i));
      ASSERT_EQ(verdict(verify_header(b, prev, orv_key_)), "ok") << i;
      prev = b.hash;
    }
    EXPECT_EQ(row_block(rows[500], "cold:orv"), page_block("cold:orv", file * kChunkRows + 500));
  }
  // File 2 would end at 2999, above the tip; cold:olc has no whole thousand.
  EXPECT_EQ(http_status(client_.fetch_chunk("cold:orv", 2).error()), 404);
  EXPECT_EQ(http_status(client_.fetch_chunk("cold:olc", 0).error()), 404);
  auto res = standin_.raw().Get("/headers/cold-orv/0.csv");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_TRUE(res->body.ends_with("\n"));
  for (const char* path :
       {"/headers/cold:orv/0.csv", "/headers/cold-orv/x.csv", "/headers/cold-orv/0"}) {
    res = standin_.raw().Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
  }
}

// ---- faults ------------------------------------------------------------------------------

TEST_F(StandinRegister, RewriteReplacesTheBlockWhereverItIsServed) {
  for (const std::string kind : {"rewrite", "rewrite_badsig"}) {
    // 1500 has a successor and lies in chunk file 1. The tip has neither, but it is the head in
    // the statistics, so the two heights together cover the places where a block shows up.
    for (std::uint64_t h : {std::uint64_t{1500}, kOrvTip}) {
      SCOPED_TRACE(kind + " at " + std::to_string(h));
      const Block original = page_block("cold:orv", h);
      const std::optional<Block> next =
          h < kOrvTip ? std::optional(page_block("cold:orv", h + 1)) : std::nullopt;
      fault({{"ledger", "cold:orv"}, {"kind", kind}, {"height", h}});

      const Block served = page_block("cold:orv", h);
      EXPECT_NE(served.hash, original.hash);
      EXPECT_NE(served.header.ts, original.header.ts);
      EXPECT_EQ(served.header.prev, original.header.prev);
      EXPECT_EQ(served.header.merkleRoot, original.header.merkleRoot);
      // Checked with the original link, which the rewrite keeps. With rewrite the new header
      // carries a valid signature of the operator; with rewrite_badsig the signature check fails.
      EXPECT_EQ(verdict(verify_header(served, original.header.prev, orv_key_)),
                kind == "rewrite" ? "ok" : "signature_invalid");
      EXPECT_EQ(single_block("cold:orv", h).block, served);
      if (h < 2000) {
        EXPECT_EQ(chunk_block("cold:orv", h), served);
      }
      if (next) {
        // Later blocks stay as they were, so they no longer link to the new block.
        EXPECT_EQ(page_block("cold:orv", h + 1), *next);
        EXPECT_EQ(verdict(verify_header(*next, served.hash, orv_key_)), "prev_mismatch");
      } else {
        EXPECT_EQ(client_.fetch_stats("cold:orv")->head, served.hash);
      }
      clear();
      EXPECT_EQ(page_block("cold:orv", h), original);
    }
  }
}

TEST_F(StandinRegister, ShortenEndsTheLedgerAtTheHeight) {
  const Block at_1999 = page_block("cold:orv", 1999);
  fault({{"ledger", "cold:orv"}, {"kind", "shorten"}, {"height", 1999}});
  auto stats = client_.fetch_stats("cold:orv");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->height, 1999U);
  EXPECT_EQ(stats->head, at_1999.hash);
  EXPECT_EQ(client_.fetch_blocks("cold:orv", 1998, 100)->size(), 2U);
  EXPECT_EQ(http_status(client_.fetch_block("cold:orv", 2000).error()), 404);
  EXPECT_EQ(chunk("cold:orv", 1).size(), kChunkRows);  // 1999 is its last row
  EXPECT_EQ(client_.fetch_stats("cold:olc")->height, kOlcTip);

  // The lower of two takes effect; one row short of the file's end hides the file.
  fault({{"ledger", "cold:orv"}, {"kind", "shorten"}, {"height", 1998}});
  EXPECT_EQ(client_.fetch_stats("cold:orv")->height, 1998U);
  EXPECT_EQ(http_status(client_.fetch_chunk("cold:orv", 1).error()), 404);
  EXPECT_EQ(chunk("cold:orv", 0).size(), kChunkRows);
}

TEST_F(StandinRegister, KeyChangeNamesAnotherValidKeyWhileBlocksKeepTheOldOne) {
  fault({{"ledger", "cold:orv"}, {"kind", "key_change"}});
  const OperatorKey shown = served_key("cold:orv");
  EXPECT_NE(shown, orv_key_);
  const Block b = page_block("cold:orv", 10);
  EXPECT_EQ(verdict(verify_header(b, std::nullopt, orv_key_)), "ok");
  EXPECT_EQ(verdict(verify_header(b, std::nullopt, shown)), "signature_invalid");
  EXPECT_EQ(served_key("cold:olc"), olc_key_);
}

TEST_F(StandinRegister, KeyUnreadableNamesNoEd25519Key) {
  for (const std::string form : {"garbage", "rsa", "empty"}) {
    fault({{"ledger", "cold:olc"}, {"kind", "key_unreadable"}, {"form", form}});
    auto stats = client_.fetch_stats("cold:olc");
    ASSERT_TRUE(stats);
    // Only the form `empty` leaves the field blank; the other two send text that yields no key.
    // The rest of the statistics stays readable, which the height shows.
    EXPECT_FALSE(ed25519_key_from_pem(stats->operator_key)) << form;
    EXPECT_EQ(stats->operator_key.empty(), form == "empty") << form;
    EXPECT_EQ(stats->height, kOlcTip);
    clear();
  }
}

TEST_F(StandinRegister, ContentMismatchBreaksOnlyTheMerkleRoot) {
  std::optional<std::uint64_t> empty_block;
  std::optional<std::uint64_t> full_block;
  const auto page = client_.fetch_blocks("cold:olc", 0, 100);
  ASSERT_TRUE(page);
  for (const Block& b : *page) {
    if (b.header.txCount == "0" && !empty_block) empty_block = std::stoull(b.header.height);
    // The count is text, so this compares character by character: "3" to "9" match and "10" does
    // not. A match still stands for at least three transactions, which is all the test needs.
    if (b.header.txCount >= "3" && !full_block) full_block = std::stoull(b.header.height);
  }
  ASSERT_TRUE(empty_block && full_block);
  const FetchedBlock before = single_block("cold:olc", *full_block);
  fault({{"ledger", "cold:olc"}, {"kind", "content_mismatch"}, {"height", *full_block}});
  const FetchedBlock after = single_block("cold:olc", *full_block);
  EXPECT_EQ(after.block, before.block);
  ASSERT_EQ(after.transactions.size(), before.transactions.size());
  EXPECT_NE(after.transactions, before.transactions);
  // The count and every id still match: the root is the only thing that fails.
  EXPECT_EQ(verdict(verify_content(after.block, after.transactions)), "merkle_mismatch");
  // The block after it stays intact. It is sure to exist: the page covers heights 0 to 99, so the
  // next is at most 100, below the tip at 120.
  EXPECT_EQ(verdict(verify_content(single_block("cold:olc", *full_block + 1).block,
                                   single_block("cold:olc", *full_block + 1).transactions)),
            "ok");

  // A block without transactions has no memo to change.
  auto res = standin_.raw().Post(
      "/admin/fault",
      Json{{"ledger", "cold:olc"}, {"kind", "content_mismatch"}, {"height", *empty_block}}.dump(),
      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("no transactions"), std::string::npos) << res->body;
}

TEST_F(StandinRegister, ChunkFaultsChangeOnlyTheChunkFile) {
  fault({{"ledger", "cold:orv"}, {"kind", "chunk_short"}, {"file", 1}});
  auto rows = chunk("cold:orv", 1);
  ASSERT_EQ(rows.size(), kChunkRows - 1);
  EXPECT_EQ(rows.back().at(0), "1998");
  EXPECT_EQ(chunk("cold:orv", 0).size(), kChunkRows);

  // Set while chunk_short still holds for file 1, which does not matter because the two faults
  // name different files. Row 17 gains a ninth, empty field.
  fault({{"ledger", "cold:orv"}, {"kind", "chunk_badrow"}, {"file", 0}, {"row", 17}});
  rows = chunk("cold:orv", 0);
  ASSERT_EQ(rows.size(), kChunkRows);
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(rows[i].size(), i == 17 ? 9U : 8U) << i;
  EXPECT_EQ(rows[17].back(), "");

  clear();
  // Row 999 of file 1 is height 1999. Its hash equals that of the page, so a comparison of hashes
  // would not notice the fault; the signature check does.
  fault({{"ledger", "cold:orv"}, {"kind", "chunk_badsig"}, {"file", 1}, {"row", 999}});
  const Block row = chunk_block("cold:orv", 1999);
  const Block page = page_block("cold:orv", 1999);
  EXPECT_EQ(row.hash, page.hash);
  EXPECT_EQ(verdict(verify_header(row, page.header.prev, orv_key_)), "signature_invalid");
  EXPECT_EQ(verdict(verify_header(page, page.header.prev, orv_key_)), "ok");
}

TEST_F(StandinRegister, BadHashAndBadLinkFailTheirOwnCheck) {
  struct Case {
    std::string kind;
    std::uint64_t height;
    std::string with_prev;     // verdict with the true previous hash
    std::string without_prev;  // verdict when the link is not looked at
  };
  // bad_hash fails whether or not a link is given, as the hash does not fit the header. With
  // bad_link the changed header has a hash and signature that fit it, so it passes until the true
  // previous hash is supplied.
  for (const Case& c : std::vector<Case>{{"bad_hash", 1200, "hash_mismatch", "hash_mismatch"},
                                         {"bad_hash", kOrvTip, "hash_mismatch", "hash_mismatch"},
                                         {"bad_link", 1300, "prev_mismatch", "ok"},
                                         {"bad_link", kOrvTip, "prev_mismatch", "ok"}}) {
    SCOPED_TRACE(c.kind + " at " + std::to_string(c.height));
    const Block original = page_block("cold:orv", c.height);
    fault({{"ledger", "cold:orv"}, {"kind", c.kind}, {"height", c.height}});
    const Block served = page_block("cold:orv", c.height);
    EXPECT_NE(served.hash, original.hash);
    EXPECT_EQ(verdict(verify_header(served, original.header.prev, orv_key_)), c.with_prev);
    EXPECT_EQ(verdict(verify_header(served, std::nullopt, orv_key_)), c.without_prev);
    EXPECT_EQ(single_block("cold:orv", c.height).block, served);
    if (c.height < 2000) {
      EXPECT_EQ(chunk_block("cold:orv", c.height), served);
    } else {
      EXPECT_EQ(client_.fetch_stats("cold:orv")->head, served.hash);
    }
    clear();
  }
}

TEST_F(StandinRegister, Http500FailsTheMatchingRequestsButNeverTheAdminOnes) {
  struct Case {
    Json fault;
    bool orv_stats, olc_stats, orv_chunk;  // whether each still answers
  };
  // The first fault names neither path nor ledger and hits all three requests; the second matches
  // by path and so leaves the statistics of both ledgers alone; the third matches by ledger across
  // routes.
  for (const Case& c :
       std::vector<Case>{{{{"kind", "http500"}}, false, false, false},
                         {{{"kind", "http500"}, {"path", "/headers/"}}, true, true, false},
                         {{{"kind", "http500"}, {"ledger", "cold:olc"}}, true, false, true}}) {
    SCOPED_TRACE(c.fault.dump());
    fault(c.fault);
    const auto orv = client_.fetch_stats("cold:orv");
    const auto olc = client_.fetch_stats("cold:olc");
    const auto file = client_.fetch_chunk("cold:orv", 0);
    EXPECT_EQ(orv.has_value(), c.orv_stats);
    EXPECT_EQ(olc.has_value(), c.olc_stats);
    EXPECT_EQ(file.has_value(), c.orv_chunk);
    if (!orv) {
      EXPECT_EQ(http_status(orv.error()), 500);
    }
    if (!file) {
      EXPECT_EQ(http_status(file.error()), 500);
    }
    if (!c.olc_stats) {
      EXPECT_EQ(http_status(client_.fetch_block("cold:olc", 1).error()), 500);
    }
    // The admin route has to keep answering, otherwise clear() below could not end a fault that
    // matches without regard to path or ledger.
    auto res = standin_.raw().Get("/admin/state");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    clear();
  }
}

TEST_F(StandinRegister, SlowDelaysTheRegisterReplies) {
  fault({{"kind", "slow"}, {"ms", 150}});
  // steady_clock does not jump with the system time. Only the lower bound is checked; an upper one
  // would depend on the load of the machine.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client_.fetch_stats("cold:orv"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST_F(StandinRegister, OversizePadsJsonRepliesToTheGivenLength) {
  fault({{"kind", "oversize"}});
  for (const auto& error :
       {client_.fetch_stats("cold:orv").error(), client_.fetch_blocks("cold:orv", 0, 5).error(),
        client_.fetch_block("cold:orv", 3).error()}) {
    EXPECT_EQ(format_backend_error(error), "Antwort unlesbar: zu groß");
  }
  EXPECT_TRUE(client_.fetch_chunk("cold:orv", 0));  // not JSON, not padded

  clear();
  // A reply of exactly kJsonReplyLimit bytes is still accepted, so the limit is inclusive, and the
  // padding leaves the JSON and its content valid.
  fault({{"kind", "oversize"}, {"size", kJsonReplyLimit}});
  auto res = standin_.raw().Get("/ledger/block/3?ledger=cold:orv");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.size(), kJsonReplyLimit);
  auto fetched = client_.fetch_block("cold:orv", 3);
  ASSERT_TRUE(fetched) << format_backend_error(fetched.error());
  EXPECT_EQ(verdict(verify_content(fetched->block, fetched->transactions)), "ok");
  EXPECT_EQ(client_.fetch_stats("cold:orv")->height, kOrvTip);
}

TEST_F(StandinRegister, StatsNulPutsAnotherHeightBehindANulByte) {
  auto raw_stats = [this](const std::string& ledger) {
    auto res = standin_.raw().Get("/ledger?ledger=" + ledger);
    EXPECT_TRUE(res && res->status == 200) << ledger;
    return res ? res->body : std::string();
  };
  const std::string before = raw_stats("cold:orv");
  fault({{"ledger", "cold:orv"}, {"kind", "stats_nul"}});
  // The length is given because a plain C string would end at the leading NUL. The 12 counts that
  // byte and the 11 characters of {"hoehe":1}.
  EXPECT_EQ(raw_stats("cold:orv"), before + std::string("\0{\"hoehe\":1}", 12));
  // The node's reader takes the whole text, so it refuses it at the NUL byte.
  auto stats = client_.fetch_stats("cold:orv");
  ASSERT_FALSE(stats);
  // Bytes are counted from 1: after a valid reply of 200 bytes the NUL is byte 201.
  EXPECT_EQ(format_backend_error(stats.error()), "Antwort unlesbar: syntax error at byte " +
                                                     std::to_string(before.size() + 1) +
                                                     ": invalid character NUL");
  // Only the statistics of that ledger change.
  EXPECT_EQ(raw_stats("cold:olc").find('\0'), std::string::npos);
  EXPECT_EQ(client_.fetch_stats("cold:olc")->height, kOlcTip);
  EXPECT_EQ(page_block("cold:orv", kOrvTip).hash, Json::parse(before).at("kopf"));
  clear();
  EXPECT_EQ(raw_stats("cold:orv"), before);
}

TEST_F(StandinRegister, ClearRemovesTheFaultsOfOneLedgerOrAll) {
  fault({{"ledger", "cold:orv"}, {"kind", "shorten"}, {"height", 5}});
  fault({{"ledger", "cold:olc"}, {"kind", "shorten"}, {"height", 6}});
  fault({{"kind", "slow"}, {"ms", 1}});
  Json state = standin_.admin_state();
  ASSERT_EQ(state.at("faults").size(), 3U);
  EXPECT_EQ(state.at("faults")[1].at("id"), 2);
  EXPECT_EQ(state.at("ledgers")[1].at("served_height"), 6);
  EXPECT_EQ(state.at("ledgers")[1].at("height"), kOlcTip);

  EXPECT_EQ(standin_.admin("/admin/clear", {{"ledger", "cold:olc"}}).at("removed"), 1);
  EXPECT_EQ(client_.fetch_stats("cold:olc")->height, kOlcTip);
  EXPECT_EQ(client_.fetch_stats("cold:orv")->height, 5U);
  // `*` is no wildcard for all faults: it removes the one that was set without a ledger, here
  // slow, and leaves shorten on cold:orv. The empty object then removes what is left, so the
  // counts depend on this order.
  EXPECT_EQ(standin_.admin("/admin/clear", {{"ledger", "*"}}).at("removed"), 1);
  EXPECT_EQ(standin_.admin("/admin/clear", Json::object()).at("removed"), 1);
  EXPECT_EQ(client_.fetch_stats("cold:orv")->height, kOrvTip);
}

TEST_F(StandinRegister, GrowAppendsSignedBlocksThatLinkToTheOldTip) {
  const Block old_tip = page_block("cold:olc", kOlcTip);
  Json reply = standin_.admin("/admin/grow", {{"ledger", "cold:olc"}, {"blocks", 900}});
  EXPECT_EQ(reply.at("heights"), Json({{"cold:olc", kOlcTip + 900}}));
  EXPECT_EQ(client_.fetch_stats("cold:olc")->height, kOlcTip + 900);
  EXPECT_EQ(client_.fetch_stats("cold:orv")->height, kOrvTip);

  // Starts from the old tip, so block 121 must link to block 120. The page checks 121 to 220; the
  // content check below takes the last new block, 1020.
  std::optional<std::string> prev = old_tip.hash;
  auto page = client_.fetch_blocks("cold:olc", kOlcTip + 1, 100);
  ASSERT_TRUE(page);
  for (const Block& b : *page) {
    EXPECT_EQ(verdict(verify_header(b, prev, olc_key_)), "ok") << b.header.height;
    prev = b.hash;
  }
  const FetchedBlock fetched = single_block("cold:olc", kOlcTip + 900);
  EXPECT_EQ(verdict(verify_content(fetched.block, fetched.transactions)), "ok");
  // Blocks 0..1020 now hold a whole thousand.
  EXPECT_EQ(chunk("cold:olc", 0).size(), kChunkRows);

  reply = standin_.admin("/admin/grow", {{"blocks", 1}});
  EXPECT_EQ(reply.at("heights"), Json({{"cold:orv", kOrvTip + 1}, {"cold:olc", kOlcTip + 901}}));
}

TEST_F(StandinRegister, GrowsByItselfAtTheGivenRate) {
  standin_.service().grow_continuously(60'000);  // a block every millisecond
  EXPECT_EQ(standin_.service().state().at("grow_per_minute"), 60'000);
  // Polls with a deadline, so a service that does not grow fails the test after about 10 seconds
  // instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (client_.fetch_stats("cold:olc")->height < kOlcTip + 50 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  standin_.service().grow_continuously(0);
  const std::uint64_t height = client_.fetch_stats("cold:olc")->height;
  EXPECT_GE(height, kOlcTip + 50);
  // At the former rate about 50 blocks would be added in this time, so an unchanged height shows
  // that growth has stopped.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(client_.fetch_stats("cold:olc")->height, height);
  EXPECT_EQ(verdict(verify_header(page_block("cold:olc", height),
                                  page_block("cold:olc", height - 1).hash, olc_key_)),
            "ok");
}

TEST_F(StandinRegister, ReadersSeeAConsistentChainWhileItGrows) {
  std::atomic<bool> done{false};
  // Statistics and block come from two requests, and the ledger may grow between them. The check
  // still holds because growth only appends: the block at a given height keeps its hash.
  std::thread reader([&] {
    while (!done) {
      auto stats = client_.fetch_stats("cold:olc");
      ASSERT_TRUE(stats);
      // The head named by the statistics is the block served at that height.
      EXPECT_EQ(page_block("cold:olc", stats->height).hash, stats->head);
    }
  });
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(standin_.service().grow("cold:olc", 25));
  // Set before the join, as the reader loops until it sees the flag. By then 20 rounds of 25
  // blocks must have added exactly 500.
  done = true;
  reader.join();
  EXPECT_EQ(client_.fetch_stats("cold:olc")->height, kOlcTip + 500);
}

TEST_F(StandinRegister, AdminRefusesBadRequestsWithAMessage) {
  struct Case {
    std::string path, body, reason;
  };
  // Each reason is a fragment of the message. 0 and 100001 sit just outside the range 1..100000,
  // while -1 gets a different message, about not being unsigned.
  for (const Case& c : std::vector<Case>{
           {"/admin/fault", "not json", "not JSON"},
           {"/admin/fault", "[1]", "JSON object"},
           {"/admin/fault", R"({"kind":"rewrite"})", "needs `ledger`"},
           {"/admin/fault", R"({"kind":"rewrite","ledger":"cold:orv","height":"x"})", "unsigned"},
           {"/admin/clear", R"({"nope":1})", "unknown member"},
           {"/admin/clear", R"({"ledger":"cold:xyz"})", "unknown ledger"},
           {"/admin/grow", R"({})", "`blocks` is missing"},
           {"/admin/grow", R"({"blocks":0})", "1..100000"},
           {"/admin/grow", R"({"blocks":100001})", "1..100000"},
           {"/admin/grow", R"({"blocks":-1})", "unsigned"},
           {"/admin/grow", R"({"blocks":1,"ledger":"cold:xyz"})", "unknown ledger"},
           {"/admin/grow", R"({"blocks":1,"ledger":5})", "must be a string"},
       }) {
    auto res = standin_.raw().Post(c.path, c.body, "application/json");
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, 400) << c.path << " " << c.body;
    // Exceptions are off, so a body that is not JSON gives a discarded value, for which
    // is_object() is false, and the test reports the body instead of throwing.
    const Json reply = Json::parse(res->body, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << res->body;
    EXPECT_NE(reply.value("error", "").find(c.reason), std::string::npos) << res->body;
  }
  // Refused requests must leave no trace: no fault is stored and no block is added.
  EXPECT_EQ(standin_.service().state().at("faults").size(), 0U);
  EXPECT_EQ(client_.fetch_stats("cold:orv")->height, kOrvTip);
}

}  // namespace
}  // namespace brennic::standin
