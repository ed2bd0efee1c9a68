// Register replies and stored files as hostile text: the block and header readers, then
// everything a read block goes through (header verification, the evidence form).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "brennic/verify.h"
#include "chain.h"
#include "fuzz_key.h"

namespace {

using brennic::Block;

const brennic::OperatorKey& key() {
  static const brennic::testkit::OperatorSigner signer{brennic::fuzz::kSignerSeed};
  return signer.key();
}

// libFuzzer reports the abort together with the input.
void require(bool condition) {
  if (!condition) std::abort();
}

void exercise(const Block& block) {
  const auto unlinked = brennic::verify_header(block, std::nullopt, key());
  // Expecting the block's own prev must not change the verdict.
  const auto linked = brennic::verify_header(block, block.header.prev, key());
  require(unlinked.has_value() == linked.has_value());
  if (!unlinked) {
    require(unlinked.error() == linked.error());
  } else {
    require(block.hash == brennic::header_hash_hex(block.header));
  }

  // The evidence form must read back as the very same block.
  const std::string evidence = brennic::block_to_value(block).dump();
  const auto again = brennic::block_from_json(evidence);
  require(again.has_value() && *again == block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto block = brennic::block_from_json(text)) exercise(*block);

  if (auto blocks = brennic::blocks_from_json(text)) {
    std::optional<std::string_view> prev;
    for (const Block& block : *blocks) {
      exercise(block);
      (void)brennic::verify_header(block, prev, key());
      prev = block.hash;
    }
  }

  if (auto header = brennic::header_from_json(text)) {
    (void)brennic::header_hash_hex(*header);
    (void)brennic::parse_height(header->height);
  }
  return 0;
}
