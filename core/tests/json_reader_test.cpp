#include "brennic/json_reader.h"

#include <string>

#include <gtest/gtest.h>

namespace brennic {
namespace {

TEST(JsonDocument, NotesRepeatedKeysPerObject) {
  auto doc = JsonDocument::parse(R"({"a":1,"b":{"c":1,"c":2,"d":0},"a":3,"e":[{"f":1,"f":1}]})");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  const Json& root = doc->root();
  EXPECT_TRUE(doc->repeated(root, "a"));
  EXPECT_FALSE(doc->repeated(root, "b"));
  EXPECT_TRUE(doc->repeated(root["b"], "c"));
  EXPECT_FALSE(doc->repeated(root["b"], "d"));
  EXPECT_TRUE(doc->repeated(root["e"][0], "f"));
  // The last value of a repeated key stands.
  EXPECT_EQ(root["a"], 3);
  EXPECT_EQ(root["b"]["c"], 2);
  // A value that was not parsed has no repeats, and a non-object none either.
  EXPECT_FALSE(doc->repeated(Json{{"a", 1}}, "a"));
  EXPECT_FALSE(doc->repeated(root["a"], "a"));
}

TEST(JsonDocument, KeepsNotesApartWhenAReplacedObjectIsFreed) {
  // The first "x" object is replaced; a later object must not inherit its notes.
  auto doc = JsonDocument::parse(R"({"x":{"k":1,"k":2},"x":{"k":3},"y":{"k":4}})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_FALSE(doc->repeated(doc->root()["x"], "k"));
  EXPECT_FALSE(doc->repeated(doc->root()["y"], "k"));
  EXPECT_TRUE(doc->repeated(doc->root(), "x"));
}

TEST(JsonDocument, BuildsTheSameValueAsAPlainParse) {
  const std::string text =
      R"([null,true,false,0,-0,18446744073709551615,18446744073709551616,-9223372036854775808,1.5,1e2,"\u00e9\ud83d\ude00",{},[],{"a":[1,{"b":[]}]}])";
  auto doc = JsonDocument::parse(text);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->root(), Json::parse(text));
  EXPECT_TRUE(doc->root()[5].is_number_unsigned());
  EXPECT_TRUE(doc->root()[4].is_number_integer() && !doc->root()[4].is_number_unsigned());
  EXPECT_TRUE(doc->root()[6].is_number_float());
}

TEST(JsonDocument, RefusesWhatIsNotOneJsonValue) {
  const std::string refused[] = {"",        " ",       "{",   "[1,]",     "{\"a\":1}x",
                                 "1 2",     "nul",     "'a'", "\"\xff\"", "{\"a\"}",
                                 "[1] [2]", "\"\\x\"", "01",  "NaN",      "\xef\xbb\xbf{}"};
  for (const std::string& text : refused) {
    auto doc = JsonDocument::parse(text);
    EXPECT_FALSE(doc.has_value()) << text;
    if (!doc) {
      EXPECT_FALSE(doc.error().empty());
    }
  }
  EXPECT_TRUE(JsonDocument::parse(" {\"a\":1} \n\t\r").has_value());
}

TEST(JsonDocument, RefusesNestingBeyondItsLimit) {
  const std::size_t limit = JsonDocument::kMaxDepth;
  EXPECT_TRUE(JsonDocument::parse(std::string(limit, '[') + std::string(limit, ']')).has_value());
  EXPECT_FALSE(
      JsonDocument::parse(std::string(limit + 1, '[') + std::string(limit + 1, ']')).has_value());
  EXPECT_FALSE(JsonDocument::parse(std::string(1 << 20, '[')).has_value());
}

TEST(JsonTypeNames, NameValuesTheWayReaderMessagesDo) {
  const struct {
    const char* text;
    const char* name;
  } cases[] = {{"null", "null"},
               {"true", "boolean `true`"},
               {"5", "integer `5`"},
               {"-5", "integer `-5`"},
               {"5.0", "floating point `5.0`"},
               {"1e3", "floating point `1000.0`"},
               {"2.5", "floating point `2.5`"},
               {"\"a\"", "string \"a\""},
               {"[]", "sequence"},
               {"{}", "map"}};
  for (const auto& c : cases) {
    EXPECT_EQ(describe_json_type(Json::parse(c.text)), c.name) << c.text;
  }
}

}  // namespace
}  // namespace brennic
