// Transaction lists as the register sends them, checked against a block header.
//
// Input: JSON text, optionally after one line "#<txCount> <merkleRoot>" that gives the header's
// commitment. Without that line the header commits to as many transactions as the list holds
// and to the empty root, so the count check passes and the run goes on to the encoding.
//
// The same text is also read as the `transactions` of a one-block reply, summarised element by
// element as the register client reads it; that verdict must equal the one on the whole list.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brennic/json_reader.h"
#include "brennic/register.h"
#include "brennic/verify.h"

namespace {

using brennic::Json;

void require(bool condition) {
  if (!condition) std::abort();
}

// Whether every element carries its own plain unsigned `position`, none shared; the list order
// then does not matter.
bool positions_decide_order(std::span<const Json> transactions) {
  std::vector<std::uint64_t> positions;
  positions.reserve(transactions.size());
  for (const Json& element : transactions) {
    if (!element.is_object()) return false;
    auto position = element.find("position");
    if (position == element.end() || !position->is_number_unsigned()) return false;
    positions.push_back(position->get<std::uint64_t>());
  }
  std::sort(positions.begin(), positions.end());
  return std::adjacent_find(positions.begin(), positions.end()) == positions.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  brennic::Block block;
  block.header = {"1", "cold:orv", "1234567", std::string(64, 'a'), "", "", "1760000000000"};
  bool header_given = false;
  if (text.starts_with('#')) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return 0;
    const std::string_view line = text.substr(1, end - 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    block.header.txCount = std::string(line.substr(0, space));
    block.header.merkleRoot = std::string(line.substr(space + 1));
    text.remove_prefix(end + 1);
    header_given = true;
  }

  auto doc = brennic::JsonDocument::parse(text);
  if (!doc) return 0;
  const Json& root = doc->root();
  std::span<const Json> transactions(&root, 1);
  if (root.is_array()) transactions = root.get_ref<const Json::array_t&>();

  if (!header_given) {
    block.header.txCount = std::to_string(transactions.size());
    block.header.merkleRoot = brennic::lower_hex(brennic::sha256_parts(std::string_view()));
  }

  const auto result = brennic::verify_content(block, transactions);

  // As the reply's last member, so that the text may also close it and give more members.
  const std::string reply =
      R"({"header":["","","","","","",""],"hash":"","signature":"","transactions":)" +
      std::string(text) + "}";
  auto whole_reply = brennic::JsonDocument::parse(reply);
  auto fetched = brennic::block_reply_from_json(reply);
  require(fetched.has_value() ==
          (whole_reply && brennic::block_from_value(whole_reply->root(), &*whole_reply)));
  if (fetched) {
    // Of a key given twice the last value counts; anything but a list is no transactions.
    const Json& reply_root = whole_reply->root();
    std::span<const Json> listed;
    auto found = reply_root.find("transactions");
    if (found != reply_root.end() && found->is_array()) {
      listed = found->get_ref<const Json::array_t&>();
    }
    require(fetched->transactions == brennic::TransactionSummary::of(listed));
    const auto streamed = brennic::verify_content(block, fetched->transactions);
    const auto expected = brennic::verify_content(block, listed);
    require(streamed.has_value() == expected.has_value());
    if (!streamed) require(streamed.error() == expected.error());
  }

  if (positions_decide_order(transactions)) {
    const std::vector<Json> reversed(transactions.rbegin(), transactions.rend());
    const auto again = brennic::verify_content(block, reversed);
    require(result.has_value() == again.has_value());
    if (!result) require(result.error() == again.error());
  }
  return 0;
}
