/*
 * Checks the embedded asset table against the source files in BRENNIC_UI_DIR, then the lookup that
 * decompresses an entry, and lastly the policy and configuration values. Tests of the real table
 * build a context from asset_table(). The DamagedTable fixture builds a small table of its own
 * around the compressed bytes of one real entry, so that decoding can be made to fail in chosen
 * ways while the shipped table stays as it is.
 */
#include "app_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace brennic_app {
namespace {

// A file that cannot be opened adds a failure naming it, but the function still returns, with an
// empty vector. Binary mode and stream-buffer iterators keep every byte, white space included.
std::vector<std::uint8_t> read_source(const std::string& relative) {
  std::ifstream in(std::filesystem::path(BRENNIC_UI_DIR) / relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every request path the page and its licences need, with the type it is served as.
const std::map<std::string, std::string> kExpectedAssets = {
    {"/index.html", "text/html; charset=utf-8"},
    {"/app.js", "text/javascript; charset=utf-8"},
    {"/style.css", "text/css; charset=utf-8"},
    {"/fonts/Onest-Regular.woff2", "font/woff2"},
    {"/fonts/Onest-Medium.woff2", "font/woff2"},
    {"/fonts/Onest-Bold.woff2", "font/woff2"},
    {"/fonts/Unbounded-ExtraBold.woff2", "font/woff2"},
    {"/fonts/JetBrainsMono-Medium.woff2", "font/woff2"},
    {"/fonts/OFL-Onest.txt", "text/plain; charset=utf-8"},
    {"/fonts/OFL-Unbounded.txt", "text/plain; charset=utf-8"},
    {"/fonts/OFL-JetBrainsMono.txt", "text/plain; charset=utf-8"},
};

TEST(AssetTable, HoldsExactlyTheWebInterfaceSortedByPath) {
  const auto table = asset_table();
  std::map<std::string, std::string> found;
  for (const auto& e : table)
    found.emplace(std::string(e.path), std::string(e.mime_type));
  EXPECT_EQ(found, kExpectedAssets);
  // The map keeps only the first entry of a repeated path, so it cannot show a duplicate by
  // itself. With one of the 11 paths listed twice, `found` would still match, but the table would
  // have 12 entries.
  EXPECT_EQ(table.size(), kExpectedAssets.size()) << "a path is listed twice";
  EXPECT_TRUE(std::ranges::is_sorted(table, {}, &AssetEntry::path));
}

TEST(AssetTable, EveryEntryIsStoredCompressedAndDecompressesToItsSourceFile) {
  const AppContext context = build_app_context(asset_table());
  for (const auto& e : asset_table()) {
    SCOPED_TRACE(std::string(e.path));
    // Drops the leading slash, so "/app.js" becomes "app.js". With the slash kept, joining the
    // paths would discard the UI folder and yield the absolute path "/app.js".
    const auto source = read_source(std::string(e.path.substr(1)));
    EXPECT_EQ(e.plain_size, source.size());
    EXPECT_FALSE(e.brotli.empty());
    EXPECT_FALSE(std::ranges::equal(e.brotli, source)) << "stored as it is";

    const auto file = context.asset(e.path);
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(file->bytes == source);
    EXPECT_EQ(file->mime_type, e.mime_type);
  }
}

TEST(AssetLookup, LicenceTextIsServedAlthoughNoPageAsksForIt) {
  const AppContext context = build_app_context(asset_table());
  const auto file = context.asset("/fonts/OFL-Onest.txt");
  ASSERT_TRUE(file.has_value());
  const std::string text(file->bytes.begin(), file->bytes.end());
  EXPECT_NE(text.find("SIL OPEN FONT LICENSE"), std::string::npos);
  EXPECT_EQ(file->mime_type, "text/plain; charset=utf-8");
}

TEST(AssetLookup, OnlyTheExactPathMatches) {
  const AppContext context = build_app_context(asset_table());
  ASSERT_TRUE(context.asset("/index.html").has_value());
  // The lookup does not normalise anything: no case folding, no query or fragment stripping, no
  // resolving of "..", no default page for "/". The last case is the 7 characters of a real path
  // plus a NUL, which a comparison that stops at the NUL would accept.
  const std::string_view misses[] = {"/index.html/",
                                     "index.html",
                                     "/INDEX.HTML",
                                     "/index.html?x",
                                     "",
                                     "/",
                                     "/fonts/../index.html",
                                     "/index.htm",
                                     "/index.html ",
                                     "//index.html",
                                     "/fonts/",
                                     "fonts/OFL-Onest.txt",
                                     "/app.js#top",
                                     std::string_view("/app.js\0", 8)};
  for (const std::string_view miss : misses) {
    EXPECT_FALSE(context.asset(miss).has_value()) << '"' << miss << '"';
  }
}

// A table made from a real entry, so that damaged or mislabelled entries can be looked up.
class DamagedTable : public ::testing::Test {
 protected:
  // The reference is used after the local `table` is gone, so asset_table() has to return a view
  // of storage that lives on, not a container of its own.
  static const AssetEntry& licence() {
    const auto table = asset_table();
    const auto it = std::ranges::find(table, "/fonts/OFL-Onest.txt", &AssetEntry::path);
    EXPECT_NE(it, table.end());
    return *it;
  }

  // The order of the members matters. `table_` refers to the bytes of `real_`, `empty_stream_` and
  // `garbage_`, and `context_` is built from `table_`, so each must be declared after what it
  // uses.
  const AssetEntry& real_ = licence();
  const std::vector<std::uint8_t> empty_stream_ = {0x06};  // Brotli's stream for no bytes
  const std::vector<std::uint8_t> garbage_ = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};
  // Two sound entries and four that must fail: a stated size one byte too small, one byte too
  // large, a stream cut in half, and bytes that are no stream. A size that is wrong in either
  // direction counts as a failure, so no shortened file is handed out.
  const AssetEntry table_[6] = {
      {"/good.txt", real_.brotli, real_.plain_size, "text/plain; charset=utf-8"},
      {"/empty.txt", empty_stream_, 0, "text/plain; charset=utf-8"},
      {"/short.txt", real_.brotli, real_.plain_size - 1, "text/plain; charset=utf-8"},
      {"/long.txt", real_.brotli, real_.plain_size + 1, "text/plain; charset=utf-8"},
      {"/cut.txt", real_.brotli.first(real_.brotli.size() / 2), real_.plain_size,
       "text/plain; charset=utf-8"},
      {"/garbage.txt", garbage_, real_.plain_size, "text/plain; charset=utf-8"},
  };
  const AppContext context_{table_};
};

TEST_F(DamagedTable, SoundEntriesDecodeWhole) {
  const auto good = context_.asset("/good.txt");
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(good->bytes == read_source("fonts/OFL-Onest.txt"));
  const auto empty = context_.asset("/empty.txt");
  // An empty file is a value with no bytes, which differs from the missing value that a failed
  // decode gives.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->bytes.empty());
}

TEST_F(DamagedTable, AFailedDecodeGivesNothing) {
  for (const std::string_view path : {"/short.txt", "/long.txt", "/cut.txt", "/garbage.txt"}) {
    EXPECT_FALSE(context_.asset(path).has_value()) << path;
  }
}

TEST(AppContext, ContentSecurityPolicyIsOneLineOfSixDirectives) {
  const AppContext context = build_app_context(asset_table());
  EXPECT_EQ(context.content_security_policy(),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; font-src 'self'; connect-src 'none'");
}

TEST(AppContext, ConfigurationValues) {
  const AppContext context = build_app_context(asset_table());
  const AppConfig& c = context.config();
  EXPECT_EQ(c.product_name, "Brennic");
  // Written out by hand, so a new version number has to be entered here and in the expected
  // `settings` answers of the command tests.
  EXPECT_EQ(c.version, "0.1.1");
  EXPECT_EQ(c.identifier, "example.kalvex.brennic");
  EXPECT_EQ(c.description, "Brennic – prüft das Pelmora-Register auf deinem PC");
  EXPECT_EQ(c.package_name, "brennic-app");

  const WindowConfig& w = c.window;
  EXPECT_EQ(w.label, "main");
  // Kept without a leading slash, unlike the paths in the table, so the lookup at the end of this
  // test adds one.
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Brennic");
  EXPECT_EQ(w.width, 880);
  EXPECT_EQ(w.height, 660);
  EXPECT_EQ(w.min_width, 720);
  EXPECT_EQ(w.min_height, 560);
  EXPECT_TRUE(w.centred);
  EXPECT_TRUE(w.visible);
  // The page named by the window is in the table.
  EXPECT_TRUE(context.asset("/" + std::string(w.page)).has_value());
}

}  // namespace
}  // namespace brennic_app
