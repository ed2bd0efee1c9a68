// Reading JSON text that comes from outside: the register, the node service, stored files.
//
// A plain DOM parse merges a key given twice into one member, but several records must refuse
// such objects. `JsonDocument` keeps the parsed value together with a note of every object key
// that stood in the text more than once, so readers can decide per record.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace brennic {

using Json = nlohmann::json;

class JsonDocument {
 public:
  // Objects and arrays nested deeper than this are refused, so a hostile reply of nothing but
  // brackets cannot make the reader build a huge tree.
  static constexpr std::size_t kMaxDepth = 128;

  // Parses the whole text; only white space may follow the value. A key given twice keeps its
  // last value and is noted. The failure is the reader's message.
  [[nodiscard]] static std::expected<JsonDocument, std::string> parse(std::string_view text);

  [[nodiscard]] const Json& root() const { return root_; }

  // Whether `object` (an object inside this document) held `key` more than once in the text.
  // Values that were not parsed from text never hold a key twice.
  [[nodiscard]] bool repeated(const Json& object, std::string_view key) const;

  JsonDocument(JsonDocument&&) noexcept = default;
  JsonDocument& operator=(JsonDocument&&) noexcept = default;

 private:
  JsonDocument() = default;
  friend class DocumentBuilder;

  Json root_;
  // Values that a later duplicate replaced are kept alive here: the object addresses noted in
  // `repeats_` must not be reused by objects parsed after them.
  std::vector<Json> replaced_;
  std::unordered_map<const Json::object_t*, std::vector<std::string>> repeats_;
};

// Names the JSON type of a value in the reader's messages ("a string", "integer `5`", ...).
[[nodiscard]] std::string describe_json_type(const Json& value);

}  // namespace brennic
