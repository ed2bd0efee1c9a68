// Reading JSON text that comes from outside: the register, the node service, stored files.
//
// A plain DOM parse merges a key given twice into one member, but several records must refuse
// such objects. `JsonDocument` keeps the parsed value together with a note of every object key
// that stood in the text more than once, so readers can decide per record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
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

// Names the JSON type of a value in the reader's messages ("null", "integer `5`", ...).
[[nodiscard]] std::string describe_json_type(const Json& value);

// Reads one record of a wire format: an object whose known keys are looked up by name (unknown
// keys skipped), or an array of exactly the record's values in field order. Failures carry the
// reader's usual texts: "missing field `x`", "invalid type: null, expected struct X", ...
class RecordReader {
 public:
  enum class Repeats { refuse, last_wins };

  // `fields` names the record's fields in order; it must outlive the reader. With `doc`, a key
  // of the record given twice in the text fails unless `repeats` is `last_wins`.
  [[nodiscard]] static std::expected<RecordReader, std::string> open(
      const Json& value, std::string_view record, std::span<const std::string_view> fields,
      const JsonDocument* doc = nullptr, Repeats repeats = Repeats::refuse);

  // The value of field `i`, or nullptr when the object form lacks it.
  [[nodiscard]] const Json* get(std::size_t i) const { return values_[i]; }

  // Typed reads of field `i`. A required field must be present; an optional one that is absent
  // or null gives none.
  [[nodiscard]] std::expected<std::string, std::string> required_string(std::size_t i) const;
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_string(
      std::size_t i) const;
  [[nodiscard]] std::expected<std::uint64_t, std::string> required_u64(std::size_t i) const;
  [[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> optional_u64(
      std::size_t i) const;
  [[nodiscard]] std::expected<bool, std::string> required_bool(std::size_t i) const;
  // The value of field `i` when present, or the missing-field failure.
  [[nodiscard]] std::expected<const Json*, std::string> required(std::size_t i) const;

 private:
  RecordReader(std::span<const std::string_view> fields) : fields_(fields) {}
  std::span<const std::string_view> fields_;
  std::vector<const Json*> values_;
};

// The texts of the reader's two common failures, for readers that check by hand.
[[nodiscard]] std::string invalid_type(const Json& value, std::string_view expected);
[[nodiscard]] std::string missing_field(std::string_view name);

}  // namespace brennic
