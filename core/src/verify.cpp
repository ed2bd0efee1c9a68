/*
 * Reads blocks from JSON text and checks them, the header by itself and the transactions it
 * commits to. The readers turn JSON objects into structs of strings and give back the first error
 * they meet. verify_header recomputes the digest from those strings and uses it for both the hash
 * comparison and the signature. verify_content takes a TransactionSummary, filled one transaction
 * at a time, and compares its count and merkle root with the header. Neither check runs the other,
 * so a caller who needs both must call both.
 */
#include "brennic/verify.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace brennic {
namespace {

// libsodium picks its implementations at initialisation; every user of this library links this
// file, so doing it here covers them all.
[[maybe_unused]] const int sodium_ready = sodium_init();

// The order is a contract: header_from_value fetches texts by index into this list and passes them
// on by position. All are strings, so swapping two keys would still compile and fill the wrong
// members.
constexpr std::array<std::string_view, 7> kHeaderKeys = {"v",          "ledger",  "height", "prev",
                                                         "merkleRoot", "txCount", "ts"};
constexpr std::array<std::string_view, 3> kBlockKeys = {"header", "hash", "signature"};

constexpr JsonShape kHeaderShape{.kind = JsonShape::Kind::record, .fields = kHeaderKeys};
constexpr JsonShape kScalar{.kind = JsonShape::Kind::scalar};
constexpr std::array<JsonShape, 3> kBlockFieldShapes = {kHeaderShape, kScalar, kScalar};
constexpr JsonShape kBlockShape{
    .kind = JsonShape::Kind::record, .fields = kBlockKeys, .children = kBlockFieldShapes};
constexpr JsonShape kBlockListShape{.kind = JsonShape::Kind::list, .element = &kBlockShape};

std::unexpected<ReadError> read_failure(std::string message) {
  return std::unexpected(ReadError{std::move(message)});
}

}  // namespace

// ---- readers -----------------------------------------------------------------------------

std::expected<Header, ReadError> header_from_value(const Json& value, const JsonDocument* doc) {
  auto record = RecordReader::open(value, "struct Header", kHeaderKeys, doc);
  if (!record) return read_failure(std::move(record.error()));
  std::array<std::string, kHeaderKeys.size()> texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto text = record->required_string(i);
    if (!text) return read_failure(std::move(text.error()));
    texts[i] = std::move(*text);
  }
  return Header{std::move(texts[0]), std::move(texts[1]), std::move(texts[2]), std::move(texts[3]),
                std::move(texts[4]), std::move(texts[5]), std::move(texts[6])};
}

std::expected<Block, ReadError> block_from_value(const Json& value, const JsonDocument* doc) {
  auto record = RecordReader::open(value, "struct Block", kBlockKeys, doc);
  if (!record) return read_failure(std::move(record.error()));
  auto header_value = record->required(0);
  if (!header_value) return read_failure(std::move(header_value.error()));
  auto header = header_from_value(**header_value, doc);
  if (!header) return std::unexpected(header.error());
  auto hash = record->required_string(1);
  if (!hash) return read_failure(std::move(hash.error()));
  auto signature = record->required_string(2);
  if (!signature) return read_failure(std::move(signature.error()));
  return Block{std::move(*header), std::move(*hash), std::move(*signature)};
}

std::expected<std::vector<Block>, ReadError> blocks_from_value(const Json& value,
                                                               const JsonDocument* doc) {
  if (!value.is_array()) return read_failure(invalid_type(value, "a sequence"));
  std::vector<Block> blocks;
  blocks.reserve(value.size());
  for (const Json& element : value) {
    auto block = block_from_value(element, doc);
    // One bad block fails the whole list, and the blocks already read are dropped.
    if (!block) return std::unexpected(block.error());
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

const JsonShape& block_shape() {
  return kBlockShape;
}

namespace {
template <typename Reader>
auto read_text(std::string_view text, const JsonShape& shape, Reader reader)
    -> decltype(reader(Json(), nullptr)) {
  auto doc = JsonDocument::parse(text, &shape);
  if (!doc) return read_failure(std::move(doc.error()));
  // The document lives only until this return, so a reader must give back values that own their
  // data, not references into the root.
  return reader(doc->root(), &*doc);
}
}  // namespace

std::expected<Header, ReadError> header_from_json(std::string_view text) {
  return read_text(text, kHeaderShape,
                   [](const Json& v, const JsonDocument* d) { return header_from_value(v, d); });
}

std::expected<Block, ReadError> block_from_json(std::string_view text) {
  return read_text(text, kBlockShape,
                   [](const Json& v, const JsonDocument* d) { return block_from_value(v, d); });
}

std::expected<std::vector<Block>, ReadError> blocks_from_json(std::string_view text) {
  return read_text(text, kBlockListShape,
                   [](const Json& v, const JsonDocument* d) { return blocks_from_value(v, d); });
}

Json block_to_value(const Block& block) {
  const Header& h = block.header;
  // nlohmann::json keeps object members in a sorted map, so the keys come out in byte order.
  return Json{{"header",
               {{"v", h.v},
                {"ledger", h.ledger},
                {"height", h.height},
                {"prev", h.prev},
                {"merkleRoot", h.merkleRoot},
                {"txCount", h.txCount},
                {"ts", h.ts}}},
              {"hash", block.hash},
              {"signature", block.signature}};
}

// ---- field-list hashing ------------------------------------------------------------------

void append_field_list(std::string& out, std::span<const std::string_view> fields) {
  // Appends without clearing, so a caller who reuses a buffer must empty it first. The length
  // before each field marks where it ends: without it {"ab", "c"} and {"a", "bc"} would give the
  // same bytes and the same hash.
  for (std::string_view field : fields) {
    const auto n = static_cast<std::uint32_t>(field.size());
    const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                            static_cast<char>(n >> 8), static_cast<char>(n)};
    out.append(length, sizeof length);
    out.append(field);
  }
}

std::string encode_field_list(std::span<const std::string_view> fields) {
  std::string out;
  out.reserve(256);
  append_field_list(out, fields);
  return out;
}

// Two digits per byte, high half first: 0x2f gives "2f". Hashes and roots are compared as text
// with this output, so an upper-case one in a block counts as a mismatch.
std::string lower_hex(Bytes bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// On false, `out` may already hold the bytes before the bad digit, so callers must not use it
// then.
bool decode_hex(std::string_view text, std::span<std::uint8_t> out) {
  // The odd check is needed because the division rounds down: 129 digits would otherwise pass for
  // 64 bytes.
  if (text.size() % 2 != 0 || text.size() / 2 != out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

namespace {
// The field order is part of the hash; changing it would give existing headers a different one.
Digest header_digest(const Header& h) {
  const std::array<std::string_view, 7> fields = {h.v,          h.ledger,  h.height, h.prev,
                                                  h.merkleRoot, h.txCount, h.ts};
  return sha256_parts(std::string_view(encode_field_list(fields)));
}
}  // namespace

std::string header_hash_hex(const Header& header) {
  return lower_hex(header_digest(header));
}

// ---- header verification -----------------------------------------------------------------

std::string_view verify_error_code(VerifyError error) {
  switch (error) {
    case VerifyError::hash_mismatch:
      return "hash_mismatch";
    case VerifyError::prev_mismatch:
      return "prev_mismatch";
    case VerifyError::signature_invalid:
      return "signature_invalid";
    case VerifyError::height_gap:
      return "height_gap";
    case VerifyError::merkle_mismatch:
      return "merkle_mismatch";
    case VerifyError::tx_count_mismatch:
      return "tx_count_mismatch";
    case VerifyError::tx_id_mismatch:
      return "tx_id_mismatch";
    case VerifyError::history_rewritten:
      return "history_rewritten";
  }
  return "unknown";
}

// At most one leading '+' is allowed, and leading zeros are too: "+12" and "0012" both give 12. A
// lone '+' gives nullopt. verify_content reads txCount by the same rules.
std::optional<std::uint64_t> parse_height(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
    // value 1844674407370955161, digit 5 passes and gives exactly 2^64-1, while for digit 6 the
    // quotient is one lower and the text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<OperatorKey> OperatorKey::from_bytes(Bytes bytes) {
  // libsodium reads a fixed number of bytes through the bare pointer below, so the length must be
  // checked first.
  if (bytes.size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  // Adding the neutral element succeeds exactly when the encoding decodes to a point on the
  // curve; unlike crypto_core_ed25519_is_valid_point it lets small- and mixed-order points
  // through, which verification then deals with.
  static constexpr std::array<std::uint8_t, 32> kNeutral = {1};
  std::array<std::uint8_t, 32> sum;
  if (crypto_core_ed25519_add(sum.data(), bytes.data(), kNeutral.data()) != 0) return std::nullopt;
  OperatorKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
  return key;
}

bool verify_signature_strict(Bytes signature, Bytes message, const OperatorKey& key) {
  if (signature.size() != crypto_sign_BYTES) return false;
  // libsodium's verifier refuses S >= L, a small-order R or A and any R that is not the
  // canonical encoding of [S]B - [k]A, and checks the equation without the cofactor.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.bytes().data()) == 0;
}

// The checks run in the order height, hash, link, signature, and the first failure is the result:
// height "12x" gives height_gap even if the hash is wrong too. The height only has to be a number
// here; it is not compared with a neighbour's.
std::expected<void, VerifyError> verify_header(const Block& block,
                                               std::optional<std::string_view> expected_prev,
                                               const OperatorKey& key) {
  if (!parse_height(block.header.height)) return std::unexpected(VerifyError::height_gap);
  const Digest digest = header_digest(block.header);
  if (lower_hex(digest) != block.hash) return std::unexpected(VerifyError::hash_mismatch);
  // Without an expected value the link to the previous block is not checked.
  if (expected_prev && block.header.prev != *expected_prev) {
    return std::unexpected(VerifyError::prev_mismatch);
  }
  // `hash` now equals the digest's hex, so the digest bytes are its decoding.
  std::array<std::uint8_t, crypto_sign_BYTES> signature;
  // The order matters: `signature` is uninitialised until decode_hex succeeds, and || stops before
  // the verifier would read it. What is signed is the digest bytes, not their hex text.
  if (!decode_hex(block.signature, signature) || !verify_signature_strict(signature, digest, key)) {
    return std::unexpected(VerifyError::signature_invalid);
  }
  return {};
}

// ---- content verification ----------------------------------------------------------------

Digest merkle_root(std::span<Digest> leaves) {
  // The span is overwritten while the tree is built, so callers must pass a list they no longer
  // need. A single leaf is its own root.
  if (leaves.empty()) return sha256_parts(std::string_view());
  // Pairs neighbours level by level, in place; an odd last node moves up unchanged.
  std::size_t n = leaves.size();
  // Five nodes a b c d e become H(ab) H(cd) e, then H(H(ab) H(cd)) e, then the root.
  while (n > 1) {
    const std::size_t pairs = n / 2;
    for (std::size_t i = 0; i < pairs; ++i) {
      // Slot i is written only after 2i and 2i+1 have been read, and later pairs start at 2i+2, so
      // no unread node is lost. The 0x01 prefix sets inner nodes apart from leaves, which are
      // hashed with 0x00.
      leaves[i] = sha256_parts(std::uint8_t{0x01}, leaves[2 * i], leaves[2 * i + 1]);
    }
    if (n % 2 != 0) leaves[pairs] = leaves[n - 1];
    n = pairs + n % 2;
  }
  return leaves[0];
}

namespace {

// Elements without a usable position get this key and sort to the end; a missing position alone
// fails nothing.
constexpr std::uint64_t kLastPosition = std::numeric_limits<std::uint64_t>::max();

// Only a non-negative integer written without sign, fraction or exponent orders a transaction;
// the parser keeps such numbers, and only those, as unsigned integers.
std::uint64_t order_key(const Json& element) {
  if (!element.is_object()) return kLastPosition;
  auto position = element.find("position");
  if (position == element.end() || !position->is_number_unsigned()) return kLastPosition;
  return position->get<std::uint64_t>();
}

// Fields are encoded in this order. `signer` stands last so that version 1 can take the first nine
// entries and version 2 all ten.
constexpr std::array<std::string_view, 10> kTransactionFields = {
    "v", "type", "ledger", "from", "to", "amount", "nonce", "ts", "memo", "signer"};

// Encodes the transaction's field list into `out`; false when the transaction is malformed.
bool encode_transaction(const Json& element, std::string& out) {
  if (!element.is_object()) return false;
  auto version = element.find("v");
  if (version == element.end() || !version->is_string()) return false;
  const auto& v = version->get_ref<const std::string&>();
  std::size_t count = 0;
  // A version 1 transaction is hashed without `signer`, even if it has one; version 2 requires it,
  // and other versions are malformed.
  if (v == "1") {
    count = 9;
  } else if (v == "2") {
    count = 10;
  } else {
    return false;
  }
  std::array<std::string_view, 10> fields;
  for (std::size_t i = 0; i < count; ++i) {
    auto field = element.find(kTransactionFields[i]);
    if (field == element.end() || !field->is_string()) return false;
    fields[i] = field->get_ref<const std::string&>();
  }
  out.clear();
  // The span stops at `count`; an unused tenth view would otherwise add four zero bytes to a
  // version 1 encoding.
  append_field_list(out, std::span(fields.data(), count));
  return true;
}

}  // namespace

TransactionSummary TransactionSummary::of(std::span<const Json> transactions) {
  TransactionSummary summary;
  for (const Json& element : transactions)
    summary.add(element);
  return summary;
}

void TransactionSummary::add(const Json& element) {
  // Failed transactions and those after them count too, because verify_content compares the count
  // before it looks at the failure mark.
  ++count_;
  // Every failure of a transaction gives the same verdict, so after the first one no leaf is
  // needed any more.
  if (failed_) return;
  if (encoded_.capacity() < 256) encoded_.reserve(256);
  // The same buffer serves the id check and the leaf.
  bool ok = encode_transaction(element, encoded_);
  if (ok) {
    auto id = element.find("id");
    // A missing or non-string id passes; a string one must be the lower-case hex of the encoding's
    // hash, without the leaf prefix.
    ok = id == element.end() || !id->is_string() ||
         lower_hex(sha256_parts(std::string_view(encoded_))) == id->get_ref<const std::string&>();
  }
  if (!ok) {
    failed_ = true;
    leaves_ = {};
    return;
  }
  // Only the key and the digest are kept, so the JSON element need not outlive the call. The 0x00
  // prefix makes the leaf differ from the id hash of the same bytes.
  leaves_.push_back(
      Leaf{order_key(element), sha256_parts(std::uint8_t{0x00}, std::string_view(encoded_))});
}

void TransactionSummary::clear() {
  // `encoded_` can stay as it is, because encode_transaction empties it before writing.
  count_ = 0;
  failed_ = false;
  leaves_.clear();
}

// The checks run in a fixed order, count, then each transaction, then the root, and the first
// failure gives the result. Whether a transaction fails does not depend on where it sorts, so the
// count, the mark of a failure and the leaves in key order decide it all.
std::expected<void, VerifyError> verify_content(const Block& block,
                                                const TransactionSummary& transactions) {
  const auto count = parse_height(block.header.txCount);
  if (!count || *count != transactions.count_) {
    return std::unexpected(VerifyError::tx_count_mismatch);
  }
  if (transactions.failed_) return std::unexpected(VerifyError::tx_id_mismatch);

  // Equal keys keep the order of the reply.
  const auto& leaves = transactions.leaves_;
  // The summary is const, so indices are sorted in place of the leaves. Keys 5, last, 5, 2 give
  // the order 3, 0, 2, 1.
  std::vector<std::size_t> order(leaves.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&leaves](std::size_t a, std::size_t b) {
    return leaves[a].key < leaves[b].key;
  });
  // merkle_root overwrites its input, so it gets a copy and the summary stays usable.
  std::vector<Digest> nodes;
  nodes.reserve(order.size());
  for (const std::size_t i : order)
    nodes.push_back(leaves[i].digest);

  const Digest root = merkle_root(nodes);
  if (lower_hex(root) != block.header.merkleRoot) {
    return std::unexpected(VerifyError::merkle_mismatch);
  }
  return {};
}

std::expected<void, VerifyError> verify_content(const Block& block,
                                                std::span<const Json> transactions) {
  return verify_content(block, TransactionSummary::of(transactions));
}

}  // namespace brennic
