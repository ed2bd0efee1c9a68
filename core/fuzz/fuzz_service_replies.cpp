// Node-service replies and a stored identity as hostile text. Each reply record is read from
// the value its shape keeps and from the whole value, and the two must agree; so must the
// compact text of a presence reply and the written form of the whole parsed value. The stored
// identity reader must read back what it writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "brennic/backend.h"
#include "brennic/identity.h"
#include "brennic/json_reader.h"
#include "brennic/verify.h"

namespace {

using brennic::Json;
using brennic::JsonDocument;
using brennic::Reply;

// libFuzzer reports the abort together with the input.
void require(bool condition) {
  if (!condition) std::abort();
}

std::optional<Json> parse(std::string_view text, const brennic::JsonShape* shape) {
  auto doc = JsonDocument::parse(text, shape);
  if (!doc) return std::nullopt;
  return std::move(*doc).take_root();
}

// The reader gives the same verdict, and on success the same record, on both values.
template <typename Read, typename Same>
void agree(const Json& whole, const Json& shaped, Read read, Same same) {
  const auto a = read(whole);
  const auto b = read(shaped);
  require(a.has_value() == b.has_value());
  if (a) require(same(*a, *b));
}

void check_replies(std::string_view text) {
  const auto whole = parse(text, nullptr);
  for (Reply reply : {Reply::pairing_started, Reply::poll_answer, Reply::check_answer,
                      Reply::challenge_answer, Reply::unread}) {
    const auto shaped = parse(text, &brennic::reply_shape(reply));
    // A shape drops parts of a value; it never makes a text readable or unreadable.
    require(whole.has_value() == shaped.has_value());
  }
  if (!whole) return;

  agree(*whole, *parse(text, &brennic::reply_shape(Reply::pairing_started)),
        brennic::read_pairing_started, [](const auto& a, const auto& b) {
          return a.pairingId == b.pairingId && a.userCode == b.userCode &&
                 a.pollToken == b.pollToken && a.verifyUrl == b.verifyUrl &&
                 a.expiresAt == b.expiresAt && a.pollSeconds == b.pollSeconds;
        });
  agree(*whole, *parse(text, &brennic::reply_shape(Reply::poll_answer)), brennic::read_poll_answer,
        [](const auto& a, const auto& b) {
          return a.state == b.state && a.deviceId == b.deviceId && a.nodeToken == b.nodeToken &&
                 a.username == b.username;
        });
  agree(*whole, *parse(text, &brennic::reply_shape(Reply::check_answer)),
        brennic::read_check_answer, [](const auto& a, const auto& b) {
          const bool same_challenge =
              a.challenge.has_value() == b.challenge.has_value() &&
              (!a.challenge ||
               (a.challenge->id == b.challenge->id && a.challenge->ledger == b.challenge->ledger &&
                a.challenge->from == b.challenge->from && a.challenge->to == b.challenge->to &&
                a.challenge->nonce == b.challenge->nonce));
          return a.accepted == b.accepted && a.reason == b.reason && a.serverTip == b.serverTip &&
                 a.nextInSeconds == b.nextInSeconds && same_challenge;
        });

  // The presence reply kept as text is the whole value written out.
  const auto compact = brennic::compact_json(text);
  require(compact.has_value());
  require(*compact == brennic::JsonText(*whole).text());
}

void check_blocks(std::string_view text) {
  auto doc = JsonDocument::parse(text);
  const auto block = brennic::block_from_json(text);
  const auto blocks = brennic::blocks_from_json(text);
  if (!doc) {
    require(!block && !blocks);
    return;
  }
  const auto whole_block = brennic::block_from_value(doc->root(), &*doc);
  require(block.has_value() == whole_block.has_value());
  if (block) require(*block == *whole_block);
  const auto whole_blocks = brennic::blocks_from_value(doc->root(), &*doc);
  require(blocks.has_value() == whole_blocks.has_value());
  if (blocks) require(*blocks == *whole_blocks);
}

void check_identity(std::string_view text) {
  const auto identity = brennic::identity_from_stored(text);
  if (!identity) return;
  const auto again = brennic::identity_from_stored(brennic::identity_to_json(*identity));
  require(again.has_value() && *again == *identity);
}

// JSON allows a NUL byte nowhere: no reader may take the text before one as the whole reply.
void check_nul(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return;
  require(!JsonDocument::parse(text).has_value());
  require(!brennic::compact_json(text).has_value());
  require(!brennic::identity_from_stored(text).has_value());
  require(!brennic::raw_stats_from_json(text).has_value());
  require(!brennic::raw_blocks_from_json(text).has_value());
  require(!brennic::block_from_json(text).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_nul(text);
  check_replies(text);
  check_blocks(text);
  check_identity(text);
  (void)brennic::raw_stats_from_json(text);
  (void)brennic::raw_blocks_from_json(text);
  return 0;
}
