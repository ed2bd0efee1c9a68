// Writes the seed corpus under core/fuzz/corpus/: signed blocks the block reader can verify all
// the way through, and transaction lists whose ids and root match. Run it again after a change
// to the header or transaction encoding:
//   brennic_fuzz_seeds core/fuzz/corpus
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "brennic/verify.h"
#include "chain.h"
#include "fuzz_key.h"

namespace {

using brennic::Json;
namespace testkit = brennic::testkit;

// Used for transaction ids and also to turn plain words such as "prev" into well-formed digests of
// 64 hex characters.
std::string digest_hex(std::string_view text) {
  return brennic::lower_hex(brennic::sha256_parts(text));
}

// The folder must already exist, since ofstream creates none. An existing file is truncated, so a
// rerun leaves no old tail, and binary mode keeps each "\n" a single byte.
bool write(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

// Array elements carry no names, so their order alone tells the header fields apart.
Json header_array(const brennic::Header& h) {
  return Json::array({h.v, h.ledger, h.height, h.prev, h.merkleRoot, h.txCount, h.ts});
}

// The two vectors run in parallel: leaves[i] is the leaf hash of list[i], and the root depends on
// that order.
struct Transactions {
  std::vector<Json> list;
  std::vector<brennic::Digest> leaves;
};

// Adds a transaction in list order, with its id when `with_id` is set.
void add_transaction(Transactions& txs, std::string_view v, std::uint64_t nonce, bool with_id) {
  const std::string nonce_text = std::to_string(nonce);
  const std::string ts = std::to_string(1'760'000'000'000ULL + nonce);
  // The views point into `nonce_text` and `ts`, so both strings must outlive the encoding. The
  // values must equal those in `tx` below, or the id and leaf no longer match the JSON.
  std::vector<std::string_view> fields = {v,    "transfer", "cold:orv", "alice", "bob",
                                          "25", nonce_text, ts,         "rent"};
  if (v == "2") fields.push_back("ed25519:4f2a");
  Json tx = {{"v", v},        {"type", "transfer"}, {"ledger", "cold:orv"}, {"from", "alice"},
             {"to", "bob"},   {"amount", "25"},     {"nonce", nonce_text},  {"ts", ts},
             {"memo", "rent"}};
  if (v == "2") tx["signer"] = "ed25519:4f2a";
  const std::string encoded = brennic::encode_field_list(fields);
  // The id hashes the encoded fields alone, while the leaf below puts a 0x00 byte in front, so the
  // two digests differ. The leaf is added even when the id is left out.
  if (with_id) tx["id"] = digest_hex(encoded);
  txs.list.push_back(std::move(tx));
  txs.leaves.push_back(brennic::sha256_parts(std::uint8_t{0x00}, std::string_view(encoded)));
}

// The list behind the "#<txCount> <merkleRoot>" line the content target reads.
std::string with_commitment(Transactions txs) {
  const std::size_t count = txs.list.size();
  const std::string root = brennic::lower_hex(brennic::merkle_root(txs.leaves));
  return "#" + std::to_string(count) + " " + root + "\n" + Json(txs.list).dump() + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const std::filesystem::path blocks = root / "fuzz_block_reader";
  const std::filesystem::path content = root / "fuzz_verify_content";
  std::filesystem::create_directories(blocks);
  std::filesystem::create_directories(content);

  const testkit::OperatorSigner signer{brennic::fuzz::kSignerSeed};
  const brennic::Block block = testkit::make_block("cold:orv", 1'234'567, digest_hex("prev"),
                                                   signer, digest_hex("root"), "3");
  const Json object = brennic::block_to_value(block);
  Json page = Json::array();
  for (const brennic::Block& b :
       testkit::make_chain("cold:orv", 40, 3, digest_hex("genesis"), signer)) {
    page.push_back(brennic::block_to_value(b));
  }

  // `&=` does not short-circuit, so after one failed write the remaining seeds are still
  // attempted.
  bool ok = true;
  ok &= write(blocks / "block_object.json", object.dump() + "\n");
  ok &= write(blocks / "block_array_form.json",
              Json::array({header_array(block.header), block.hash, block.signature}).dump() + "\n");
  Json mixed = object;
  mixed["header"] = header_array(block.header);
  ok &= write(blocks / "block_header_as_array.json", mixed.dump() + "\n");
  ok &= write(blocks / "page_of_blocks.json", page.dump(2) + "\n");
  ok &= write(blocks / "header_object.json", object["header"].dump() + "\n");
  // A repeated key is refused: the seed points the fuzzer at that path.
  std::string twice = object.dump();
  // Done on the text because a Json object holds a key only once. Index 1 is just after the
  // opening brace, so the added `hash` comes before the original one.
  twice.insert(1, "\"hash\":\"" + block.hash + "\",");
  ok &= write(blocks / "block_repeated_key.json", twice + "\n");

  Transactions v1;
  for (std::uint64_t nonce = 1; nonce <= 3; ++nonce)
    add_transaction(v1, "1", nonce, true);
  // Positions given and the reply in reverse: the list must still match.
  Json v1_positions = Json::array();
  // The test runs before the decrement takes effect in the body: with three entries `i` is 2, 1,
  // 0, and an empty list is never entered.
  for (std::size_t i = v1.list.size(); i-- > 0;) {
    Json tx = v1.list[i];
    tx["position"] = i;
    v1_positions.push_back(std::move(tx));
  }
  // The root comes from `v1.leaves`, still in ascending order, as are the positions. The literal 3
  // must follow the loop count above.
  ok &= write(content / "v1_positions.txt",
              "#3 " + brennic::lower_hex(brennic::merkle_root(v1.leaves)) + "\n" +
                  v1_positions.dump() + "\n");
  Transactions v2;
  for (std::uint64_t nonce = 10; nonce <= 11; ++nonce)
    add_transaction(v2, "2", nonce, true);
  ok &= write(content / "v2_ids.txt", with_commitment(v2));
  // Covers both versions with and without an id in one list; only nonces 21 and 24 carry one.
  Transactions mixed_versions;
  add_transaction(mixed_versions, "1", 20, false);
  add_transaction(mixed_versions, "2", 21, true);
  add_transaction(mixed_versions, "1", 22, false);
  add_transaction(mixed_versions, "2", 23, false);
  add_transaction(mixed_versions, "1", 24, true);
  ok &= write(content / "mixed_versions.txt", with_commitment(mixed_versions));
  // Gives a count of 0, the root of no leaves and the list "[]".
  ok &= write(content / "empty.txt", with_commitment({}));
  // Without a commitment line the content target takes the count from the list itself, here 2, and
  // uses the empty root.
  ok &= write(content / "list_only.json", Json(v2.list).dump(2) + "\n");

  if (!ok) {
    std::fprintf(stderr, "cannot write the corpus under %s\n", root.c_str());
    return 1;
  }
  return 0;
}
