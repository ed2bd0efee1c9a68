#include "brennic/json_reader.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

TEST(JsonDocument, ANulByteIsRefusedWhereverItStands) {
  using namespace std::string_literals;
  for (const std::string& text :
       {"{\"a\":1}\0{\"a\":2}"s, "{\"a\":1}\0"s, "\0{\"a\":1}"s, "{\"a\":1\0}"s,
        "{\"a\":\"x\0y\"}"s, "[1,\0 2]"s, "12\0"s, "\0"s}) {
    EXPECT_FALSE(JsonDocument::parse(text).has_value()) << testing::PrintToString(text);
    EXPECT_FALSE(compact_json(text).has_value()) << testing::PrintToString(text);
  }
  // Written as an escape it is an ordinary character of a string.
  auto doc = JsonDocument::parse(R"({"a":"x\u0000y"})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->root()["a"].get<std::string>(), std::string("x\0y", 3));
}

TEST(JsonDocument, RefusesNestingBeyondItsLimit) {
  const std::size_t limit = JsonDocument::kMaxDepth;
  EXPECT_TRUE(JsonDocument::parse(std::string(limit, '[') + std::string(limit, ']')).has_value());
  EXPECT_FALSE(
      JsonDocument::parse(std::string(limit + 1, '[') + std::string(limit + 1, ']')).has_value());
  EXPECT_FALSE(JsonDocument::parse(std::string(1 << 20, '[')).has_value());
}

TEST(JsonDocument, NumbersBeyondADoubleReadAsInfinity) {
  const std::string text =
      R"([1e400,-1e999,1)" + std::string(400, '0') + R"(,-1)" + std::string(400, '0') + "]";
  auto doc = JsonDocument::parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(doc->root(), Json::array({inf, -inf, inf, -inf}));
  EXPECT_EQ(describe_json_type(doc->root()[0]), "floating point `inf`");
  EXPECT_EQ(describe_json_type(doc->root()[1]), "floating point `-inf`");
}

TEST(JsonDocument, KeepsOnlyWhatItsShapeNames) {
  static constexpr std::array<std::string_view, 2> kInner = {"p", "q"};
  static constexpr JsonShape kInnerShape{.kind = JsonShape::Kind::record, .fields = kInner};
  static constexpr std::array<std::string_view, 3> kFields = {"a", "b", "c"};
  static constexpr std::array<JsonShape, 3> kChildren = {
      JsonShape{.kind = JsonShape::Kind::scalar},
      JsonShape{.kind = JsonShape::Kind::list, .element = &kInnerShape}, JsonShape{}};
  static constexpr JsonShape kShape{
      .kind = JsonShape::Kind::record, .fields = kFields, .children = kChildren};
  const struct {
    const char* text;
    const char* kept;
  } cases[] = {
      // Members nobody reads go, whatever they hold, repeats and numbers beyond a double too.
      {R"({"x":[1e400,{"k":1,"k":2}],"a":1,"y":{"z":[[]]}})", R"({"a":1})"},
      // A container where a scalar is read stays, empty, so that its type can be named.
      {R"({"a":[1,2,{"b":3}]})", R"({"a":[]})"},
      {R"({"a":{"k":"v"}})", R"({"a":{}})"},
      // Lists keep every element, each by its shape; an object in their place stays empty.
      {R"({"b":[{"p":1,"r":2},["p","q","r"],5]})", R"({"b":[{"p":1},["p","q",null],5]})"},
      {R"({"b":{"p":1}})", R"({"b":{}})"},
      // Without a shape of its own a field is kept whole.
      {R"({"c":{"k":[1,{"m":2}]}})", R"({"c":{"k":[1,{"m":2}]}})"},
      // The array form keeps its fields and one element more, enough to refuse it.
      {R"([1,[],{"k":1},4,5,6])", R"([1,[],{"k":1},null])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = JsonDocument::parse(c.text, &kShape);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(doc->root(), Json::parse(c.kept));
  }

  // The dropped members are still read as JSON, and the record's readers see the true length.
  EXPECT_FALSE(JsonDocument::parse(R"({"a":1,"x":[1,]})", &kShape).has_value());
  auto doc = JsonDocument::parse(R"([1,2,3,4,5,6,7])", &kShape);
  ASSERT_TRUE(doc.has_value());
  auto record = RecordReader::open(doc->root(), "struct R", kFields, &*doc);
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error(), "invalid length 7, expected struct R with 3 elements");
}

TEST(JsonDocument, HandsStreamedElementsOnOneByOne) {
  static constexpr std::array<std::string_view, 1> kFields = {"k"};
  static constexpr JsonShape kElement{.kind = JsonShape::Kind::record, .fields = kFields};
  static constexpr JsonShape kList{
      .kind = JsonShape::Kind::list, .element = &kElement, .stream = true};
  std::vector<std::string> seen;
  const JsonElementSink sink{
      [&](const Json& element, const JsonDocument& doc) -> std::optional<std::string> {
        if (element == Json("stop")) return std::string("stopped");
        seen.push_back(element.dump() + (doc.repeated(element, "k") ? " repeated" : ""));
        return std::nullopt;
      }};
  auto doc = JsonDocument::parse(R"([{"k":1,"k":2},{"k":3,"x":0},[5,6],7])", &kList, &sink);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  // Nothing of the list is kept; each element was seen with its repeats, and the notes of one
  // do not pass on to the next one built in its place.
  EXPECT_EQ(doc->root(), Json::array());
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"k":2} repeated)", R"({"k":3})", "[5,null]", "7"}));

  auto stopped = JsonDocument::parse(R"([1,"stop",2])", &kList, &sink);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "stopped");
}

// The texts handed to `note_wipe`, which empties them as a wipe would.
std::vector<std::string> wiped;
void note_wipe(std::string& text) noexcept {
  wiped.push_back(text);
  text.clear();
}

TEST(JsonDocument, ASecretDocumentWipesEveryTextItHeld) {
  const struct {
    const char* text;
    bool parses;
    std::vector<std::string> wiped;
  } cases[] = {
      {R"({"s":"one","a":["two",{"b":"three"}],"n":5})", true, {"one", "three", "two"}},
      // The value a repeated key replaced is kept until the document is freed.
      {R"({"s":"one","s":"two"})", true, {"one", "two"}},
      // A text that fails after a secret was read.
      {R"({"s":"one","t":)", false, {"one"}},
      {R"({"s":"one","s":"two",})", false, {"one", "two"}},
  };
  for (const auto& c : cases) {
    wiped.clear();
    {
      auto doc = JsonDocument::parse_secret(c.text, note_wipe);
      ASSERT_EQ(doc.has_value(), c.parses) << c.text;
      if (doc) {
        EXPECT_TRUE(wiped.empty()) << c.text;
      }
    }
    std::sort(wiped.begin(), wiped.end());
    EXPECT_EQ(wiped, c.wiped) << c.text;
  }
}

TEST(CompactJson, WritesWhatWritingTheParsedValueGives) {
  const std::string texts[] = {
      "null",
      R"( {"b":1, "a":[true,false,null], "c":{"z":{},"y":[]}} )",
      R"({"k":1,"k":{"x":2},"j":0,"k":[3]})",
      R"({"\u00e9":1,"e":2,"\"q\"":3,"a\\b":4,"\u0001":5,"f":6})",
      R"([0,-0,18446744073709551615,18446744073709551616,-9223372036854775808,1.5,1e2,5.0,-2.5e-3])",
      R"(["\u00e9\ud83d\ude00","tab\tnew\nline","\/"])",
      R"([[[{"b":{"d":1,"c":2},"a":[{"y":1,"x":2}]}]]])",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto compact = compact_json(text);
    ASSERT_TRUE(compact.has_value()) << compact.error();
    EXPECT_EQ(*compact, Json::parse(text).dump());
    EXPECT_EQ(JsonText::from_compact(*compact), JsonText(Json::parse(text)));
  }
  // A number beyond a double is written as the value it reads as, which is written as null.
  EXPECT_EQ(compact_json(R"({"x":1e400,"y":[-1e999]})"), R"({"x":null,"y":[null]})");
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "\xef\xbb\xbf{}"}) {
    EXPECT_FALSE(compact_json(bad).has_value()) << bad;
  }
  EXPECT_FALSE(compact_json(std::string(JsonDocument::kMaxDepth + 1, '[') +
                            std::string(JsonDocument::kMaxDepth + 1, ']'))
                   .has_value());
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
