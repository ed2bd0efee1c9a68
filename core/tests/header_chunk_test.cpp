// Header chunk files as the register publishes them, and the ways a file can be malformed.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "brennic/sync.h"
#include "chain.h"

namespace brennic {
namespace {

constexpr std::string_view kColumns = "height,v,prev,merkleRoot,txCount,ts,hash,signature";

using ChunkResult = std::expected<std::vector<Block>, BackendError>;

// One key for all tests here: it signs the blocks of chain(), and its public half is later given
// to verify_header.
const testkit::OperatorSigner& signer() {
  static const testkit::OperatorSigner s{11};
  return s;
}

// 1001 signed, linked blocks of cold:orv from height 2000, made once.
const std::vector<Block>& chain() {
  static const std::vector<Block> blocks =
      testkit::make_chain("cold:orv", 2000, 1001, std::string(64, 'a'), signer());
  return blocks;
}

// `count` may be at most 1001, the length of chain(); the iterator arithmetic does not check it.
std::vector<Block> first(std::size_t count) {
  return {chain().begin(), chain().begin() + static_cast<std::ptrdiff_t>(count)};
}

// The row has no line end, so a test can add its own line ends, extra commas or white space.
std::string row_of(const Block& b) {
  const Header& h = b.header;
  return h.height + "," + h.v + "," + h.prev + "," + h.merkleRoot + "," + h.txCount + "," + h.ts +
         "," + b.hash + "," + b.signature;
}

// The file as the register writes it: the column names, then one row per block.
std::string chunk_of(const std::vector<Block>& blocks, std::string_view eol = "\n") {
  std::string text(kColumns);
  text += eol;
  for (const Block& b : blocks) {
    text += row_of(b);
    text += eol;
  }
  return text;
}

// The Decode text of a failed parse.
std::string failure_of(const ChunkResult& result) {
  // A success becomes text too, so a bad file that parses after all shows up as a mismatch that
  // gives its row count.
  if (result) return "parsed " + std::to_string(result->size()) + " rows";
  const auto* decode = std::get_if<DecodeError>(&result.error());
  return decode != nullptr ? decode->text : "not a Decode error";
}

TEST(HeaderChunk, PublishedFileGivesItsBlocksInFileOrder) {
  const std::vector<Block> blocks = first(1000);
  const auto parsed = parse_header_chunk(chunk_of(blocks), "cold:orv");
  ASSERT_TRUE(parsed.has_value()) << failure_of(parsed);
  EXPECT_EQ(*parsed, blocks);

  // The rows carry no ledger: every block is of the ledger being synchronised.
  const auto other = parse_header_chunk(chunk_of(first(3)), "cold:olc");
  ASSERT_TRUE(other.has_value()) << failure_of(other);
  ASSERT_EQ(other->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Just the ledger differs; hash and signature stay those made for cold:orv. The parser passes
    // them on without checking them against the ledger.
    Block expected = chain()[i];
    expected.header.ledger = "cold:olc";
    EXPECT_EQ((*other)[i], expected);
  }
}

TEST(HeaderChunk, RowCountIsLeftToTheCaller) {
  // 1000 rows are a full file, yet neither a shorter nor a longer one is an error for the parser.
  for (std::size_t count : {0, 1, 999, 1000, 1001}) {
    const auto parsed = parse_header_chunk(chunk_of(first(count)), "cold:orv");
    ASSERT_TRUE(parsed.has_value()) << count << ": " << failure_of(parsed);
    EXPECT_EQ(parsed->size(), count);
  }
  // Text without a row is a success with no blocks, whether it is empty, blank or has just a
  // column name.
  for (std::string_view text : {"", "\n", "\n\r\n \t\n", "height\n"}) {
    const auto parsed = parse_header_chunk(text, "cold:orv");
    ASSERT_TRUE(parsed.has_value()) << failure_of(parsed);
    EXPECT_TRUE(parsed->empty());
  }
}

TEST(HeaderChunk, LineEndsBlankLinesAndSurroundingWhiteSpace) {
  const std::string r0 = row_of(chain()[0]);
  const std::string r1 = row_of(chain()[1]);
  const std::string r2 = row_of(chain()[2]);
  const std::string cols(kColumns);
  // Each text must give the same three blocks, so a CR or blank left in an outer field, or a blank
  // line taken for a row, shows as a difference.
  const struct {
    std::string_view name;
    std::string text;
  } cases[] = {
      {"line feeds", cols + "\n" + r0 + "\n" + r1 + "\n" + r2 + "\n"},
      {"no final line feed", cols + "\n" + r0 + "\n" + r1 + "\n" + r2},
      {"CRLF", cols + "\r\n" + r0 + "\r\n" + r1 + "\r\n" + r2 + "\r\n"},
      {"CRLF, no final line end", cols + "\r\n" + r0 + "\r\n" + r1 + "\r\n" + r2},
      {"mixed line ends", cols + "\n" + r0 + "\r\n" + r1 + "\n" + r2 + "\r\n"},
      {"no column names", r0 + "\n" + r1 + "\n" + r2 + "\n"},
      {"blank lines", cols + "\n\n" + r0 + "\n \t\n\r\n" + r1 + "\n\n\n" + r2 + "\n\n"},
      {"ASCII white space around lines", " " + cols + "\t\n\t" + r0 + "  \n\v" + r1 + "\f\n" + r2},
      {"Unicode white space around lines", "\u3000" + cols + "\u00a0\n\u2028" + r0 +
                                               "\u0085\n\u202f" + r1 + "\u2029\u205f\n" + r2 +
                                               "\u1680"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_header_chunk(c.text, "cold:orv");
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << failure_of(parsed);
    EXPECT_EQ(*parsed, first(3)) << c.name;
  }
}

TEST(HeaderChunk, TrimsExactlyUnicodeWhiteSpace) {
  const std::string row = row_of(chain()[0]);
  for (std::string_view ws :
       {"\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00a0", "\u1680",
        "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
        "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"}) {
    const std::string text = std::string(ws) + row + std::string(ws);
    const auto parsed = parse_header_chunk(text, "cold:orv");
    ASSERT_TRUE(parsed.has_value()) << failure_of(parsed);
    ASSERT_EQ(parsed->size(), 1u);
    // A failure shows the white space as hex, since it could not be seen in print.
    EXPECT_EQ(parsed->front(), chain()[0]) << lower_hex(as_bytes(ws));
  }

  // Look-alikes outside White_Space stay in the outer fields: zero width space, byte order mark,
  // Mongolian vowel separator, the ASCII separators, NUL.
  const std::string_view look_alikes[] = {"\u200b", "\ufeff", "\u180e",
                                          "\x1c",   "\x1f",   std::string_view("\0", 1)};
  // The character in front ends up in the first field, height, and the one behind in the last
  // field, signature. The NUL entry needs its explicit length, because a plain literal would give
  // an empty view.
  for (std::string_view other : look_alikes) {
    const std::string text = std::string(other) + row + std::string(other) + "\n";
    const auto parsed = parse_header_chunk(text, "cold:orv");
    ASSERT_TRUE(parsed.has_value()) << failure_of(parsed);
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ(parsed->front().header.height, std::string(other) + chain()[0].header.height);
    EXPECT_EQ(parsed->front().signature, chain()[0].signature + std::string(other));
  }
}

TEST(HeaderChunk, FieldsAreTakenAsTheyStand) {
  // White space next to inner commas, quotation marks and a CR inside a line are kept as field
  // content. A Block starts with v and the ledger, while a row starts with the height: in `5,
  // 1,p,m,0,t,h,s` the 5 becomes the height and " 1" becomes v. Seven commas alone make eight
  // empty fields, which is a valid row.
  const struct {
    std::string_view line;
    Block expected;
  } cases[] = {
      {"5, 1,p,m,0,t,h,s", {{" 1", "cold:orv", "5", "p", "m", "0", "t"}, "h", "s"}},
      {"5 ,1 ,p\t,m,0,t,h,s", {{"1 ", "cold:orv", "5 ", "p\t", "m", "0", "t"}, "h", "s"}},
      {"5,1,\"p\",m\u00a0,0,t\rx,h,s",
       {{"1", "cold:orv", "5", "\"p\"", "m\u00a0", "0", "t\rx"}, "h", "s"}},
      {",,,,,,,", {{"", "cold:orv", "", "", "", "", ""}, "", ""}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_header_chunk(c.line, "cold:orv");
    ASSERT_TRUE(parsed.has_value()) << c.line << ": " << failure_of(parsed);
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ(parsed->front(), c.expected) << c.line;
  }

  // A blank after a comma makes a real row fail its check, rather than being mended.
  std::string row = row_of(chain()[0]);
  // The blank lands in front of v, the second field. The row still parses, and it is verify_header
  // that refuses it.
  row.insert(row.find(',') + 1, " ");
  const auto parsed = parse_header_chunk(row, "cold:orv");
  ASSERT_TRUE(parsed.has_value()) << failure_of(parsed);
  EXPECT_EQ(parsed->front().header.v, " " + chain()[0].header.v);
  EXPECT_FALSE(verify_header(parsed->front(), std::nullopt, signer().key()).has_value());
}

TEST(HeaderChunk, ColumnNamesCountOnlyOnTheFirstLine) {
  // After an empty first line the column names are a row of eight fields: 1001 rows.
  for (std::string_view before : {"\n", " \r\n", "\u00a0\n"}) {
    const auto parsed = parse_header_chunk(std::string(before) + chunk_of(first(1000)), "cold:orv");
    ASSERT_TRUE(parsed.has_value()) << failure_of(parsed);
    ASSERT_EQ(parsed->size(), 1001u);
    // The names land in the fields of their own columns, which also pins the column order.
    EXPECT_EQ(parsed->front(),
              (Block{{"v", "cold:orv", "height", "prev", "merkleRoot", "txCount", "ts"},
                     "hash",
                     "signature"}));
    EXPECT_EQ(parsed->back(), chain()[999]);
  }

  // Whatever follows "height" on the first line, the line is skipped.
  for (std::string_view line : {"height", "heights of file 2", "height,v", "  height;x;y"}) {
    const auto parsed = parse_header_chunk(std::string(line) + "\n" + row_of(chain()[0]), "x");
    ASSERT_TRUE(parsed.has_value()) << line << ": " << failure_of(parsed);
    EXPECT_EQ(parsed->size(), 1u) << line;
  }
}

TEST(HeaderChunk, BadRowFailsTheFileWithItsLineNumber) {
  const std::string r0 = row_of(chain()[0]);
  const std::string r1 = row_of(chain()[1]);
  const std::string cols(kColumns);
  // r1 without its last comma and signature, which leaves seven fields.
  const std::string seven = r1.substr(0, r1.rfind(','));
  const struct {
    std::string_view name;
    std::string text;
    std::string_view error;
  } cases[] = {
      {"row ending with a comma", cols + "\n" + r0 + "\n" + r1 + ",\n", "Zeile 3"},
      {"empty lines count", "\n \n" + cols + "\n" + r0 + ",\n", "Zeile 4"},
      {"CRLF and empty lines count", cols + "\r\n\r\n" + r0 + "\r\n\r\n" + r1 + ",x\r\n",
       "Zeile 5"},
      {"seven fields", cols + "\n" + seven + "\n", "Zeile 2"},
      {"no final line feed", cols + "\n" + r0 + "\n" + seven, "Zeile 3"},
      {"one field on line 1", "garbage\n" + r0, "Zeile 1"},
      {"column names on line 2", r0 + "\nheight\n", "Zeile 2"},
      {"nine empty fields", ",,,,,,,,", "Zeile 1"},
      {"the first bad line is named", cols + "\nbad\n" + r0 + ",\n", "Zeile 2"},
      {"a lone CR ends no line", r0 + "\r" + r1 + "\n", "Zeile 1"},
      {"bad row after 1000 good ones", chunk_of(first(1000)) + r0 + ",", "Zeile 1002"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(parse_header_chunk(c.text, "cold:orv")), c.error) << c.name;
  }

  // The parser's error holds just the line; format_backend_error adds the words in front of it.
  const auto result = parse_header_chunk("a,b\n", "cold:orv");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(format_backend_error(result.error()), "Antwort unlesbar: Zeile 1");
}

}  // namespace
}  // namespace brennic
