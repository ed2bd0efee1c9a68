/*
 * Tests the reading, hashing and checking of ledger blocks from the bottom up: first heights,
 * field lists, digests and hex, then the JSON readers, then verify_header and verify_content. The
 * later tests build their expected hashes with the primitives that the earlier ones compare with
 * fixed values, so a fault in a primitive shows up first near the top. Header tests share one
 * signed block in a fixture and must seal it again after a header change, unless a wrong hash is
 * what they want. Content tests build transactions by hand, combine their leaf hashes into a root,
 * and send each list through two reading paths that must give the same verdict.
 */
#include "brennic/verify.h"

#include "brennic/register.h"

#include <fstream>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "chain.h"

namespace brennic {
namespace {

using testkit::OperatorSigner;

std::string hex_of(std::string_view bytes) {
  return lower_hex(as_bytes(bytes));
}

// ---- parse_height ------------------------------------------------------------------------

TEST(ParseHeight, ReadsUnsignedDecimalOnly) {
  // The largest value is 2^64-1, with or without a plus sign; one more must give nullopt and not
  // wrap round to 0. 99999999999999999999 has the same 20 digits as the maximum, so counting
  // digits is not enough to refuse it. One leading plus and leading zeros are accepted, while
  // blanks, separators, exponents and digits outside ASCII are not.
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"007", 7},
      {"+0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"+18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1_000", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_height(c.text), c.value) << "text: \"" << c.text << "\"";
  }
}

// ---- field lists, digests, hex -----------------------------------------------------------

TEST(FieldList, WritesBigEndianLengthsBeforeTheBytes) {
  // An empty field still writes its four length bytes: 0,0,0,0 for "", then 0,0,0,1 and the
  // letter, nine bytes in all. The size is passed to std::string because the literal begins with a
  // NUL, where the constructor without a size would stop.
  const std::array<std::string_view, 2> empty_and_a = {"", "a"};
  EXPECT_EQ(encode_field_list(empty_and_a), std::string("\0\0\0\0\0\0\0\1a", 9));

  // The length counts UTF-8 bytes, not characters: this single letter has length 2.
  const std::array<std::string_view, 1> e_acute = {"\xc3\xa9"};
  EXPECT_EQ(encode_field_list(e_acute), std::string("\0\0\0\2\xc3\xa9", 6));

  // The length is 16909060 % 70000 = 39060, or 0x9894, so the prefix must be 00 98 94 with one
  // more zero byte in front. Its two low bytes differ and are not zero, so a swapped byte order or
  // a length cut to one byte would be noticed.
  const std::string long_text(0x01020304 % 70000, 'x');
  const std::array<std::string_view, 1> long_field = {long_text};
  const std::string encoded = encode_field_list(long_field);
  const auto n = long_text.size();
  EXPECT_EQ(encoded.substr(0, 4),
            std::string({static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                         static_cast<char>(n >> 8), static_cast<char>(n)}));
  EXPECT_EQ(encoded.size(), 4 + n);

  // The number of fields is not written, so an empty list encodes to no bytes at all.
  EXPECT_EQ(encode_field_list({}), "");
}

// The parts are hashed as if they had been joined, with nothing marking where one ends: the byte
// 1, "abc" and "def" give the digest of the seven joined bytes. Where boundaries matter, the input
// has to carry them itself, as the length prefixes of encode_field_list do.
TEST(Sha256Parts, EqualsTheDigestOfTheJoinedParts) {
  // The literal is split because a hex escape takes in every hex digit that follows it, and the
  // letters a to f are all hex digits.
  const Digest joined =
      sha256_parts(std::string_view("\x01"
                                    "abcdef"));
  EXPECT_EQ(sha256_parts(std::uint8_t{1}, std::string_view("abc"), std::string_view("def")),
            joined);
  // These are the well-known SHA-256 values of the empty input and of "abc". They tie sha256_parts
  // to the standard, while the comparison above only shows that it agrees with itself.
  EXPECT_EQ(lower_hex(sha256_parts(std::string_view())),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(lower_hex(sha256_parts(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hex, WritesLowerCaseAndReadsEitherCase) {
  const std::string bytes("\x00\x0f\xa5\xff", 4);
  EXPECT_EQ(hex_of(bytes), "000fa5ff");

  // The output array sets the length that is needed: four bytes take exactly eight digits. Seven
  // digits, ten digits and the empty text must all fail, and so must a letter past f or a blank in
  // the last place.
  const struct {
    std::string_view text;
    bool ok;
  } cases[] = {{"000fa5ff", true},    {"000FA5FF", true},  {"000fA5Ff", true},  {"000fa5f", false},
               {"000fa5ff00", false}, {"000fa5fg", false}, {"000fa5f ", false}, {"", false}};
  for (const auto& c : cases) {
    std::array<std::uint8_t, 4> out{};
    EXPECT_EQ(decode_hex(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(lower_hex(out), "000fa5ff");
    }
  }
}

// ---- readers -----------------------------------------------------------------------------

constexpr std::string_view kHeaderObject =
    R"({"v":"1","ledger":"cold:orv","height":"5","prev":"p","merkleRoot":"m","txCount":"0","ts":"t"})";
// The array form gives the same seven members by place alone, in the order v, ledger, height,
// prev, merkleRoot, txCount, ts.
constexpr std::string_view kHeaderArray = R"(["1","cold:orv","5","p","m","0","t"])";

// Both arguments are pasted in as raw JSON, neither quoted nor checked, so callers can also build
// broken blocks. A comma is written before rest in every case, so rest must not be empty if the
// text is to parse.
std::string block_text(std::string_view header,
                       std::string_view rest = R"("hash":"h","signature":"s")") {
  return std::string(R"({"header":)") + std::string(header) + "," + std::string(rest) + "}";
}

// The values follow the declaration order of the members of Block and its header, so reordering
// those members would break this constant.
const Block kExpected{{"1", "cold:orv", "5", "p", "m", "0", "t"}, "h", "s"};

TEST(BlockReader, AcceptsBothFormsAndSkipsUnknownMembers) {
  // The two forms may be mixed: an object may hold an array header and an array may hold an object
  // header. Member order is free in the object form, an unknown header member such as "extra" is
  // ignored, and JSON whitespace may surround the text.
  const std::string accepted[] = {
      block_text(kHeaderObject),
      R"({"hash":"h","signature":"s","header":)" + std::string(kHeaderObject) +
          R"(,"transactions":[{"a":1}]})",
      "[" + std::string(kHeaderArray) + R"(,"h","s"])",
      "[" + std::string(kHeaderObject) + R"(,"h","s"])",
      block_text(kHeaderArray),
      // Members of no interest may repeat and hold anything.
      block_text(kHeaderObject, R"("x":1,"x":{"y":[null]},"hash":"h","signature":"s")"),
      block_text(
          R"({"ts":"t","txCount":"0","merkleRoot":"m","prev":"p","height":"5","ledger":"cold:orv","v":"1","extra":5})"),
      " \n" + block_text(kHeaderObject) + "\t\r\n ",
  };
  for (const std::string& text : accepted) {
    auto block = block_from_json(text);
    // The text after the condition is evaluated only when the assertion fails, so error() is not
    // called on a block that was read successfully.
    ASSERT_TRUE(block.has_value()) << text << ": " << block.error().message;
    EXPECT_EQ(*block, kExpected) << text;
  }
}

TEST(BlockReader, RefusesEveryOtherShape) {
  // Known members must appear exactly once, under the exact key and with a string value; null is
  // refused just like a missing member. The array forms leave no room for extras, unlike the
  // objects: a block has exactly three elements and a header exactly seven.
  const std::string refused[] = {
      // a header member that is no string
      block_text(
          R"({"v":"1","ledger":"cold:orv","height":5,"prev":"p","merkleRoot":"m","txCount":"0","ts":"t"})"),
      block_text(
          R"({"v":"1","ledger":"cold:orv","height":null,"prev":"p","merkleRoot":"m","txCount":"0","ts":"t"})"),
      // six members, a key in the wrong case, a key given twice
      block_text(
          R"({"v":"1","ledger":"cold:orv","height":"5","prev":"p","merkleRoot":"m","txCount":"0"})"),
      block_text(
          R"({"v":"1","ledger":"cold:orv","height":"5","prev":"p","MerkleRoot":"m","txCount":"0","ts":"t"})"),
      block_text(
          R"({"v":"1","v":"1","ledger":"cold:orv","height":"5","prev":"p","merkleRoot":"m","txCount":"0","ts":"t"})"),
      // hash twice, missing, or no string
      block_text(kHeaderObject, R"("hash":"h","signature":"s","hash":"h")"),
      block_text(kHeaderObject, R"("signature":"s")"),
      block_text(kHeaderObject, R"("hash":7,"signature":"s")"),
      block_text(kHeaderObject, R"("hash":"h","signature":["s"])"),
      block_text(kHeaderObject, R"("hash":"h","signature":null)"),
      block_text(R"("header")"),
      // array forms of the wrong length
      "[" + std::string(kHeaderArray) + R"(,"h"])",
      "[" + std::string(kHeaderArray) + R"(,"h","s","x"])",
      block_text(R"(["1","cold:orv","5","p","m","0"])"),
      block_text(R"(["1","cold:orv","5","p","m","0","t","x"])"),
      // other JSON types, broken text, trailing characters
      "null",
      "\"block\"",
      "17",
      "true",
      "",
      "{",
      block_text(kHeaderObject) + "x",
      block_text(kHeaderObject) + "{}",
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(block_from_json(text).has_value()) << text;
  }
}

TEST(BlockReader, ReadsEscapedTextAsItsUtf8Bytes) {
  // The surrogate pair is a single code point, 0x10000 + (0x3d << 10) + 0x200 = U+1F600, and must
  // come out as one four-byte UTF-8 sequence, not as two of three bytes each. The empty prev is
  // accepted because the reader checks only the shape of a block; whether prev is right is left to
  // verify_header.
  auto block = block_from_json(block_text(
      R"({"v":"\u00e9","ledger":"a\"b","height":"5","prev":"","merkleRoot":"\ud83d\ude00","txCount":"0","ts":"t"})"));
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->header.v, "\xc3\xa9");
  EXPECT_EQ(block->header.ledger, "a\"b");
  EXPECT_EQ(block->header.merkleRoot, "\xf0\x9f\x98\x80");
  EXPECT_EQ(block->header.prev, "");
}

TEST(BlockReader, ReadsListsWholeOrNotAtAll) {
  const std::string good = block_text(kHeaderObject);
  auto list = blocks_from_json("[" + good + "," + good + "]");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 2u);

  auto empty = blocks_from_json("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // One bad element makes the whole list fail, with no partial result. A single block is not taken
  // as a list of one either.
  EXPECT_FALSE(blocks_from_json("[" + good + ",{}]").has_value());
  EXPECT_FALSE(blocks_from_json(good).has_value());
}

TEST(BlockReader, ReadsParsedValuesByTheSameRules) {
  auto doc = JsonDocument::parse(R"({"blocks":[)" + block_text(kHeaderObject) + "]}");
  ASSERT_TRUE(doc.has_value());
  // The document is handed over together with the value taken from it, so that repeated keys can
  // be found; the value built in code further down has no document and is read without one.
  auto list = blocks_from_value(doc->root()["blocks"], &*doc);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->front(), kExpected);

  // A value built in code, not parsed from text.
  Json built = Json::parse(block_text(kHeaderArray));
  auto block = block_from_value(built);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(*block, kExpected);
  // The type rules hold without a document too: a number in place of the hash text is refused.
  built["hash"] = 1;
  EXPECT_FALSE(block_from_value(built).has_value());

  // Duplicates are seen inside a parsed document as well.
  auto twice =
      JsonDocument::parse(block_text(kHeaderObject, R"("hash":"h","hash":"h","signature":"s")"));
  ASSERT_TRUE(twice.has_value());
  // A parsed JSON object keeps one value per key, so root() alone could not show the second
  // "hash"; that is what the document passed as second argument is for.
  EXPECT_FALSE(block_from_value(twice->root(), &*twice).has_value());
}

// Empty members are written as empty strings and not left out. The reader refuses a block in which
// one is missing, so the round trip below depends on this.
TEST(BlockToValue, WritesEveryTextUnchangedWithSortedKeys) {
  EXPECT_EQ(
      block_to_value(Block{}).dump(),
      R"({"hash":"","header":{"height":"","ledger":"","merkleRoot":"","prev":"","ts":"","txCount":"","v":""},"signature":""})");
  const Json value = block_to_value(kExpected);
  auto back = block_from_value(value);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, kExpected);
}

// ---- verify_header -----------------------------------------------------------------------

class VerifyHeader : public ::testing::Test {
 public:
  // The signer must be declared before the block: members are initialised in declaration order,
  // and the block is signed with this key while it is being made. Another number gives another
  // key, which the case with OperatorSigner(8) relies on.
  OperatorSigner signer{7};
  Block block =
      testkit::make_block("cold:orv", 5, std::string(64, 'a'), signer, std::string(64, 'b'), "3");
  // The hash expected of the preceding block. It equals block.header.prev until a test changes
  // that member.
  std::string prev = std::string(64, 'a');

  // Re-signs after a change so that only the intended check fails.
  void reseal() { testkit::seal(block, signer); }
};

TEST_F(VerifyHeader, AcceptsASignedLinkedBlock) {
  EXPECT_TRUE(verify_header(block, prev, signer.key()).has_value());
  EXPECT_TRUE(verify_header(block, std::nullopt, signer.key()).has_value());
}

TEST_F(VerifyHeader, GivesTheFirstFailingCheck) {
  using Change = std::function<void(Block&, VerifyHeader&)>;
  // An empty result means that the block must pass. Changes that call reseal() bring hash and
  // signature back in line with the header, so that only the check under test can fail. The others
  // alter the hash or signature themselves or leave the hash out of date on purpose.
  const struct {
    const char* what;
    Change change;
    std::optional<VerifyError> result;
  } cases[] = {
      {"height with plus sign",
       [](Block& b, VerifyHeader& t) {
         // verify_header is given no height to compare with, so the text only has to be one that
         // parse_height accepts. The block is sealed over the text as written, plus sign included.
         b.header.height = "+5";
         t.reseal();
       },
       std::nullopt},
      {"height 2^64-1",
       [](Block& b, VerifyHeader& t) {
         b.header.height = "18446744073709551615";
         t.reseal();
       },
       std::nullopt},
      {"height 2^64",
       [](Block& b, VerifyHeader& t) {
         // One above the largest 64-bit value. A height that cannot be read has no error code of
         // its own and is reported as height_gap.
         b.header.height = "18446744073709551616";
         t.reseal();
       },
       VerifyError::height_gap},
      {"empty height",
       [](Block& b, VerifyHeader& t) {
         b.header.height = "";
         t.reseal();
       },
       VerifyError::height_gap},
      {"negative height",
       [](Block& b, VerifyHeader& t) {
         b.header.height = "-1";
         t.reseal();
       },
       VerifyError::height_gap},
      {"height with blank",
       [](Block& b, VerifyHeader& t) {
         b.header.height = "5 ";
         t.reseal();
       },
       VerifyError::height_gap},
      {"hash in upper case",
       [](Block& b, VerifyHeader&) {
         // The hash is compared as lower-case text, so the same digest in capitals fails, whereas
         // the signature in capitals passes further down. The cast to unsigned char is needed
         // because toupper is undefined for negative values other than EOF.
         for (char& c : b.hash)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       VerifyError::hash_mismatch},
      {"header changed after signing", [](Block& b, VerifyHeader&) { b.header.ts += "1"; },
       VerifyError::hash_mismatch},
      {"hash wrong and signature bad",
       [](Block& b, VerifyHeader&) {
         // Hash and signature are both wrong here, so the result shows which of the two is checked
         // first.
         b.header.v = "2";
         b.signature = "zz";
       },
       VerifyError::hash_mismatch},
      {"prev differs in case only",
       [](Block& b, VerifyHeader& t) {
         // prev is compared as exact text too: capitals that stand for the same bytes are a
         // mismatch.
         b.header.prev = std::string(64, 'A');
         t.reseal();
       },
       VerifyError::prev_mismatch},
      {"prev one character short",
       [](Block& b, VerifyHeader& t) {
         b.header.prev = std::string(63, 'a');
         t.reseal();
       },
       VerifyError::prev_mismatch},
      {"signature in upper case",
       [](Block& b, VerifyHeader&) {
         // Case does not matter here because the digits stand for bytes. The length does: a
         // signature is 64 bytes or 128 digits, so 127 characters leave half a byte and 130 give
         // 65 bytes.
         for (char& c : b.signature)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       std::nullopt},
      {"signature of 127 characters", [](Block& b, VerifyHeader&) { b.signature.pop_back(); },
       VerifyError::signature_invalid},
      {"signature of 130 characters", [](Block& b, VerifyHeader&) { b.signature += "00"; },
       VerifyError::signature_invalid},
      {"signature not hex", [](Block& b, VerifyHeader&) { b.signature[10] = 'g'; },
       VerifyError::signature_invalid},
      {"signature over the hex text of the hash",
       [](Block& b, VerifyHeader& t) { b.signature = t.signer.sign_digest_hex(as_bytes(b.hash)); },
       VerifyError::signature_invalid},
      {"signature of another key",
       [](Block& b, VerifyHeader&) { testkit::seal(b, OperatorSigner(8)); },
       VerifyError::signature_invalid},
      {"one bit of the signature flipped", [](Block& b, VerifyHeader&) { b.signature[0] ^= 1; },
       VerifyError::signature_invalid},
  };
  for (const auto& c : cases) {
    // Each case starts from a new block, because the changes act on the fixture's own block and
    // would otherwise add up from row to row.
    block = testkit::make_block("cold:orv", 5, prev, signer, std::string(64, 'b'), "3");
    c.change(block, *this);
    auto result = verify_header(block, prev, signer.key());
    if (c.result) {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(verify_error_code(result.error()), verify_error_code(*c.result)) << c.what;
    } else {
      EXPECT_TRUE(result.has_value()) << c.what << ": " << verify_error_code(result.error());
    }
  }
}

// Without an expected hash the comparison is skipped altogether, so even an empty prev passes; the
// same block fails as soon as a hash is expected.
TEST_F(VerifyHeader, LooksAtPrevOnlyWhenOneIsExpected) {
  block.header.prev = "";
  reseal();
  EXPECT_TRUE(verify_header(block, std::nullopt, signer.key()).has_value());
  EXPECT_EQ(verify_header(block, prev, signer.key()).error(), VerifyError::prev_mismatch);
}

// An Ed25519 signature is 32 bytes of R followed by 32 bytes of S. The base point has order L, so
// S + L satisfies the same equation as S, and only a range check on S tells the two apart. The
// signature built here is otherwise correct and must still be refused.
TEST_F(VerifyHeader, RefusesSWithTheGroupOrderAdded) {
  // L, the order of the base point, little-endian.
  constexpr std::array<std::uint8_t, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                                   0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                                   0,    0,    0,    0,    0,    0,    0,    0,
                                                   0,    0,    0,    0,    0,    0,    0,    0x10};
  std::array<std::uint8_t, 64> sig{};
  ASSERT_TRUE(decode_hex(block.signature, sig));
  unsigned carry = 0;
  // Adds L to S in place, lowest byte first because both numbers are little-endian. For example,
  // 0x20 + 0xed = 0x10d stores 0x0d and carries 1 into the next byte.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + kOrder[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // S is below L and 2L is below 2^254, so the sum has to fit into 32 bytes. With a carry left
  // over, the stored number would not be S + L and the test would prove nothing.
  ASSERT_EQ(carry, 0u);
  block.signature = lower_hex(sig);
  EXPECT_EQ(verify_header(block, prev, signer.key()).error(), VerifyError::signature_invalid);
}

TEST(VerifyErrorCodes, StandInTheirFixedOrder) {
  const char* codes[] = {"hash_mismatch",  "prev_mismatch",    "signature_invalid",
                         "height_gap",     "merkle_mismatch",  "tx_count_mismatch",
                         "tx_id_mismatch", "history_rewritten"};
  // The cast ties each enumerator to its number as well as to its text, so inserting or moving one
  // in the enum fails here. New codes belong at the end, with the table and this bound extended.
  for (std::uint8_t i = 0; i < 8; ++i) {
    EXPECT_EQ(verify_error_code(static_cast<VerifyError>(i)), codes[i]);
  }
}

// ---- merkle root and verify_content ------------------------------------------------------

Json read_data(const std::string& name) {
  // BRENNIC_TEST_DATA must name the folder with the vectors. If the file cannot be opened,
  // Json::parse throws on the empty input, so the test fails instead of passing without having
  // compared anything.
  std::ifstream in(std::string(BRENNIC_TEST_DATA) + "/" + name);
  return Json::parse(in);
}

TEST(MerkleRoot, EqualsTheRfc6962TreeHash) {
  const Json vectors = read_data("rfc6962-merkle.json");
  std::vector<Digest> leaves;
  for (std::size_t i = 0; i < vectors["leaves_hex"].size(); ++i) {
    // Two digits make one byte, and decode_hex wants an output of exactly the right size, so the
    // buffer is sized before decoding.
    std::string input(vectors["leaves_hex"][i].get<std::string>().size() / 2, '\0');
    ASSERT_TRUE(decode_hex(vectors["leaves_hex"][i].get<std::string>(),
                           {reinterpret_cast<std::uint8_t*>(input.data()), input.size()}));
    // Leaves are hashed with the byte 0 in front and inner nodes with the byte 1. Without these
    // prefixes, a leaf whose content is two joined digests would have the same hash as the node
    // above those digests.
    leaves.push_back(sha256_parts(std::uint8_t{0}, std::string_view(input)));
    EXPECT_EQ(lower_hex(leaves.back()), vectors["leaf_hashes_hex"][i].get<std::string>());
  }
  for (const Json& root : vectors["roots"]) {
    // Each root covers the first "size" leaves. merkle_root gets a fresh copy, so whatever it does
    // to its argument cannot affect the next root.
    std::vector<Digest> working(
        leaves.begin(),
        leaves.begin() + static_cast<std::ptrdiff_t>(root["size"].get<std::size_t>()));
    EXPECT_EQ(lower_hex(merkle_root(working)), root["root_hex"].get<std::string>())
        << "size " << root["size"];
  }
}

// The encoded field list of a well-formed transaction, built by hand from its members.
std::string encoded_fields(const Json& tx) {
  // The order of the keys is part of the hash: nine fields for version 1, and signer as the tenth
  // for version 2. Members outside this list, such as id and position, do not enter the encoding.
  std::vector<std::string> texts;
  for (const char* key : {"v", "type", "ledger", "from", "to", "amount", "nonce", "ts", "memo"}) {
    texts.push_back(tx[key].get<std::string>());
  }
  if (tx["v"] == "2") texts.push_back(tx["signer"].get<std::string>());
  // The views point into texts, so they are made only once texts is complete; a later push_back
  // could move the strings and leave the views dangling.
  std::vector<std::string_view> fields(texts.begin(), texts.end());
  return encode_field_list(fields);
}

// A well-formed transaction with its id; `position` is left to the caller.
Json transaction(std::string_view v, std::string_view memo) {
  Json tx = {{"v", v},          {"type", "transfer"},    {"ledger", "cold:orv"},
             {"from", "alice"}, {"to", "bob"},           {"amount", "12.50"},
             {"nonce", "1"},    {"ts", "1760000000000"}, {"memo", memo}};
  if (v == "2") tx["signer"] = "ed25519:abc";
  // The id is the digest of the bare field list. leaf_of hashes the same bytes with a 0 in front,
  // so a transaction's id and its leaf hash are different values.
  tx["id"] = lower_hex(sha256_parts(std::string_view(encoded_fields(tx))));
  return tx;
}

Digest leaf_of(const Json& tx) {
  return sha256_parts(std::uint8_t{0}, std::string_view(encoded_fields(tx)));
}

// Parses the list as the register would send it, so that positions are read as JSON numbers.
std::vector<Json> parsed(const std::vector<Json>& list) {
  auto doc = JsonDocument::parse(Json(list).dump());
  // The elements are copied out, so the result stays valid after doc is destroyed.
  return doc->root().get<std::vector<Json>>();
}

// Hash, signature and the other header members stay empty. verify_content accepts such blocks in
// the tests below, so it does not check them; that is the task of verify_header.
Block content_block(std::string_view root, std::string_view count) {
  Block b;
  b.header.merkleRoot = std::string(root);
  b.header.txCount = std::string(count);
  return b;
}

// The verdict on a list given as the register's text, reached both ways: the list read whole,
// and the one-block reply whose transactions are summarised as they are read. They must agree.
std::expected<void, VerifyError> verify_text(const Block& block, std::string_view list) {
  auto doc = JsonDocument::parse(list);
  EXPECT_TRUE(doc.has_value()) << list;
  // The empty result counts as success, but the EXPECT above has already marked the test as
  // failed; returning here only keeps doc from being dereferenced.
  if (!doc) return {};
  // The list must be a JSON array, since get_ref throws for any other type.
  const auto whole = verify_content(block, doc->root().get_ref<const Json::array_t&>());
  // The reply's own header is only filler in the array form. Both verdicts are taken against the
  // block passed in, so nothing but the transactions comes from the reply.
  const std::string reply =
      R"({"header":["","","","","","",""],"hash":"","signature":"","transactions":)" +
      std::string(list) + "}";
  auto fetched = block_reply_from_json(reply);
  EXPECT_TRUE(fetched.has_value()) << list;
  if (fetched) {
    const auto streamed = verify_content(block, fetched->transactions);
    EXPECT_EQ(streamed.has_value(), whole.has_value()) << list;
    if (!streamed && !whole) {
      EXPECT_EQ(verify_error_code(streamed.error()), verify_error_code(whole.error())) << list;
    }
  }
  return whole;
}

std::expected<void, VerifyError> verify_listed(const Block& block, const std::vector<Json>& list) {
  return verify_text(block, Json(list).dump());
}

TEST(VerifyContent, AcceptsTheCommittedContent) {
  Json a = transaction("1", "a"), b = transaction("2", "b \xc3\xa9"), c = transaction("1", "c");
  a["position"] = 0u;
  b["position"] = 1u;
  c["position"] = 2u;
  // With three leaves, a and b form a node, and c joins it one level up without being hashed
  // again. The leaves follow positions 0, 1, 2, although the list is sent as c, a, b.
  const Digest ab = sha256_parts(std::uint8_t{1}, leaf_of(a), leaf_of(b));
  const std::string root = lower_hex(sha256_parts(std::uint8_t{1}, ab, leaf_of(c)));

  // Reply order does not matter when positions are given.
  const auto txs = parsed({c, a, b});
  EXPECT_TRUE(verify_listed(content_block(root, "3"), txs).has_value());
  // The count is compared as a number, so "+3" matches three transactions.
  EXPECT_TRUE(verify_listed(content_block(root, "+3"), txs).has_value());

  // The root of an empty block is the digest of no input at all, with neither prefix byte.
  EXPECT_TRUE(verify_text(content_block(lower_hex(sha256_parts(std::string_view())), "0"), "[]")
                  .has_value());
  // With a single transaction the root is the leaf hash itself; no node is built above it.
  EXPECT_TRUE(verify_listed(content_block(lower_hex(leaf_of(a)), "1"), {a}).has_value());

  // Without an id a well-formed transaction still counts.
  Json no_id = a;
  no_id.erase("id");
  EXPECT_TRUE(verify_listed(content_block(lower_hex(leaf_of(a)), "1"), {no_id}).has_value());

  // A signer on a version 1 transaction is not part of its fields.
  Json extra_signer = a;
  extra_signer["signer"] = "x";
  EXPECT_TRUE(verify_listed(content_block(lower_hex(leaf_of(a)), "1"), {extra_signer}).has_value());
}

TEST(VerifyContent, OrdersByPositionAndKeepsReplyOrderOtherwise) {
  Json a = transaction("1", "a"), b = transaction("1", "b");
  // The two roots differ only in the order of the leaves, so the one that matches shows which
  // order verify_content used.
  const std::string ab = lower_hex(sha256_parts(std::uint8_t{1}, leaf_of(a), leaf_of(b)));
  const std::string ba = lower_hex(sha256_parts(std::uint8_t{1}, leaf_of(b), leaf_of(a)));
  const auto check = [](const std::string& root, std::vector<Json> list) {
    return verify_listed(content_block(root, "2"), list).has_value();
  };

  // Equal positions, or none at all: reply order.
  a["position"] = 4u;
  b["position"] = 4u;
  EXPECT_TRUE(check(ab, {a, b}));
  EXPECT_TRUE(check(ba, {b, a}));

  // Anything but a plain non-negative integer sorts after every integer position.
  const std::string unusable[] = {"1.0", "1e2", "-1", "-0", "\"0\"", "null", "18446744073709551616",
                                  "[]"};
  for (const std::string& position : unusable) {
    // This transaction stands first in the reply, so the root ba matches only if its unusable
    // position moves it behind b, which has position 7.
    Json late = a;
    late.erase("position");
    b["position"] = 7u;
    std::string text = "[" + late.dump();
    // The text ends with the closing brace of the object at this point, so inserting before the
    // last character puts the member inside it. It is written as raw text because dump() would
    // change the spelling under test: 1e2 would come out as 100.0.
    text.insert(text.size() - 1, ",\"position\":" + position);
    text += "," + b.dump() + "]";
    EXPECT_TRUE(verify_text(content_block(ba, "2"), text).has_value()) << position;
  }
  Json missing = a;
  missing.erase("position");
  EXPECT_TRUE(check(ba, {missing, b}));
}

TEST(VerifyContent, GivesTheFirstFailingCheck) {
  const Json a = transaction("1", "a");
  const std::string root_a = lower_hex(leaf_of(a));
  // Works on a copy that keeps the id of the original. A change to a field therefore fails on the
  // id, unless the change removes the id as well.
  const auto modified = [&](const std::function<void(Json&)>& change) {
    Json tx = a;
    change(tx);
    return tx;
  };
  // Two rows fix the order of the checks: a wrong count is reported before a malformed
  // transaction, and a malformed transaction before a wrong root.
  const struct {
    const char* what;
    std::string root;
    std::string count;
    std::vector<Json> txs;
    VerifyError result;
  } cases[] = {
      {"one counted, none sent",
       lower_hex(sha256_parts(std::string_view())),
       "1",
       {},
       VerifyError::tx_count_mismatch},
      {"empty count", root_a, "", {a}, VerifyError::tx_count_mismatch},
      {"count with blank", root_a, "1 ", {a}, VerifyError::tx_count_mismatch},
      {"wrong count before malformed transaction",
       root_a,
       "2",
       {Json(5)},
       VerifyError::tx_count_mismatch},
      {"element is no object", root_a, "1", {Json("tx")}, VerifyError::tx_id_mismatch},
      {"v as number",
       root_a,
       "1",
       {modified([](Json& t) { t["v"] = 1; })},
       VerifyError::tx_id_mismatch},
      {"v 3", root_a, "1", {modified([](Json& t) { t["v"] = "3"; })}, VerifyError::tx_id_mismatch},
      {"v 01",
       root_a,
       "1",
       {modified([](Json& t) { t["v"] = "01"; })},
       VerifyError::tx_id_mismatch},
      {"version 2 without signer, no id",
       root_a,
       "1",
       {modified([](Json& t) {
         t["v"] = "2";
         // The id is removed so that the missing signer is the only thing left to cause
         // tx_id_mismatch.
         t.erase("id");
       })},
       VerifyError::tx_id_mismatch},
      {"missing memo",
       root_a,
       "1",
       {modified([](Json& t) { t.erase("memo"); })},
       VerifyError::tx_id_mismatch},
      {"amount as number",
       root_a,
       "1",
       {modified([](Json& t) { t["amount"] = 12.5; })},
       VerifyError::tx_id_mismatch},
      {"id in upper case",
       root_a,
       "1",
       {modified([](Json& t) {
         std::string id = t["id"];
         for (char& c : id)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         t["id"] = id;
       })},
       VerifyError::tx_id_mismatch},
      {"id of other content",
       root_a,
       "1",
       {modified([](Json& t) { t["memo"] = "changed"; })},
       VerifyError::tx_id_mismatch},
      {"malformed before wrong root",
       std::string(64, '0'),
       "1",
       {modified([](Json& t) { t.erase("to"); })},
       VerifyError::tx_id_mismatch},
      {"root in upper case", "", "1", {a}, VerifyError::merkle_mismatch},
      {"content changed, no id",
       root_a,
       "1",
       {modified([](Json& t) {
         // Without an id there is nothing to compare the transaction with, so the changed memo is
         // noticed only in the root.
         t.erase("id");
         t["memo"] = "changed";
       })},
       VerifyError::merkle_mismatch},
  };
  for (const auto& c : cases) {
    std::string root = c.root;
    // An empty root in the table stands for root_a in capitals; the root is compared as exact
    // text, like the hash of a header.
    if (root.empty()) {
      root = root_a;
      for (char& ch : root)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    auto result = verify_listed(content_block(root, c.count), c.txs);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(verify_error_code(result.error()), verify_error_code(c.result)) << c.what;
  }
}

TEST(VerifyContent, AfterAFailedTransactionTheRestAreOnlyCounted) {
  Json a = transaction("1", "a");
  Json bad = a;
  bad.erase("memo");
  const std::string root_a = lower_hex(leaf_of(a));
  const auto code = [](const std::expected<void, VerifyError>& result) {
    return result ? std::string("ok") : std::string(verify_error_code(result.error()));
  };

  // A failure first in the reply, then many more elements of every kind.
  std::vector<Json> list = {bad};
  // Appends good transactions, empty objects and bare numbers in turn. Together with the failure
  // in front that makes 1001 elements, the count needed to get past the first check.
  for (int i = 0; i < 1000; ++i)
    list.push_back(i % 3 == 0 ? a : i % 3 == 1 ? Json::object() : Json(i));
  EXPECT_EQ(code(verify_listed(content_block(root_a, "1001"), list)), "tx_id_mismatch");
  // The count is still checked first.
  EXPECT_EQ(code(verify_listed(content_block(root_a, "1000"), list)), "tx_count_mismatch");

  // A failure listed first that sorts after a good transaction, and one listed last.
  a["position"] = 0u;
  bad["position"] = 9u;
  EXPECT_EQ(code(verify_listed(content_block(root_a, "2"), {bad, a})), "tx_id_mismatch");
  EXPECT_EQ(code(verify_listed(content_block(root_a, "2"), {a, bad})), "tx_id_mismatch");

  // Nothing of what follows a failure is kept: only the number of elements tells them apart.
  EXPECT_EQ(TransactionSummary::of(parsed({bad, a})),
            TransactionSummary::of(parsed({bad, Json::object()})));
  EXPECT_NE(TransactionSummary::of(parsed({bad, a})), TransactionSummary::of(parsed({bad})));
}

TEST(VerifyContent, CarriesTheOddNodeUpUnhashed) {
  std::vector<Json> txs;
  std::vector<Digest> leaves;
  for (int i = 0; i < 7; ++i) {
    // No positions are set, so the leaves keep the order of the list. The versions alternate, so
    // encodings of nine and of ten fields both take part.
    txs.push_back(transaction(i % 2 ? "2" : "1", "memo " + std::to_string(i)));
    leaves.push_back(leaf_of(txs.back()));
  }
  // Seven leaves: ((01)(23))((45)6).
  const auto node = [](const Digest& l, const Digest& r) {
    return sha256_parts(std::uint8_t{1}, l, r);
  };
  // The levels hold 7, 4, 2 and 1 digests. Leaf 6 has no partner at first, goes up as it is and is
  // paired with the node of leaves 4 and 5. Pairing it with itself or hashing it again on the way
  // would give another root.
  const Digest root = node(node(node(leaves[0], leaves[1]), node(leaves[2], leaves[3])),
                           node(node(leaves[4], leaves[5]), leaves[6]));
  EXPECT_TRUE(verify_listed(content_block(lower_hex(root), "7"), txs).has_value());
}

}  // namespace
}  // namespace brennic
