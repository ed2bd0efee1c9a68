// Reading JSON text that comes from outside: the register, the node service, stored files.
//
// A plain DOM parse merges a key given twice into one member, but several records must refuse
// such objects. `JsonDocument` keeps the parsed value together with a note of every object key
// that stood in the text more than once, so readers can decide per record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace brennic {

using Json = nlohmann::json;

// What a reader looks at in a value. The parser drops everything else while it reads (after
// checking that it is JSON), so members nobody reads cost no memory, whatever they hold.
struct JsonShape {
  enum class Kind : std::uint8_t {
    whole,   // the value is kept as it stands
    scalar,  // a text, number, boolean or null is read; a container is kept empty
    record,  // an object read by the names in `fields`, or an array of them in field order
    list,    // an array whose elements each have the shape `*element`
  };
  Kind kind = Kind::whole;
  // record: the members kept, and the fields of the array form in order.
  std::span<const std::string_view> fields = {};
  // record: the shape of each field, in the order of `fields`; empty: every field is a scalar.
  std::span<const JsonShape> children = {};
  // list: the shape of each element.
  const JsonShape* element = nullptr;
  // list: each element is handed to the parse's element sink once it is read, and then dropped
  // rather than kept in the array, so a long list is never held as a whole.
  bool stream = false;

  [[nodiscard]] const JsonShape& child(std::size_t i) const;
};

class JsonDocument;

// Receives the elements of streamed lists.
struct JsonElementSink {
  // Each element once it is read; a text stops the parse with that failure.
  std::function<std::optional<std::string>(const Json& element, const JsonDocument& doc)> element;
  // When set, called as a streamed list opens, before its elements. A key given twice opens a
  // second list in place of the first, whose elements a reader that gathers them then forgets.
  std::function<void()> list_opens = {};
};

// Overwrites the bytes a text owns, for texts that hold secrets.
using TextWipe = void (*)(std::string& text) noexcept;

class JsonDocument {
 public:
  // Objects and arrays nested deeper than this are refused, so a hostile reply of nothing but
  // brackets cannot make the reader build a huge tree.
  static constexpr std::size_t kMaxDepth = 128;

  // Parses the whole text; only white space may follow the value. A key given twice keeps its
  // last value and is noted. With `shape`, only what it names is kept (see JsonShape). A number
  // beyond the range of a double reads as an infinite floating point number, which every reader
  // of a number refuses. The failure is the reader's message; running out of memory is one too.
  [[nodiscard]] static std::expected<JsonDocument, std::string> parse(
      std::string_view text, const JsonShape* shape = nullptr,
      const JsonElementSink* sink = nullptr);

  // `parse` without a shape, for text that holds secrets: every text value the document holds,
  // values that a repeated key replaced included, goes through `wipe` before it is freed, also
  // when the parse fails. Keys are not wiped.
  [[nodiscard]] static std::expected<JsonDocument, std::string> parse_secret(std::string_view text,
                                                                             TextWipe wipe);

  [[nodiscard]] const Json& root() const { return root_; }
  // The parsed value, taken out of the document (which then notes no repeats any more).
  [[nodiscard]] Json take_root() &&;

  // Whether `object` (an object inside this document) held `key` more than once in the text.
  // Values that were not parsed from text never hold a key twice.
  [[nodiscard]] bool repeated(const Json& object, std::string_view key) const;

  // The number of elements `array` (an array inside this document) had in the text: a record's
  // array form beyond one element more than its fields keeps only that many.
  [[nodiscard]] std::size_t length(const Json& array) const;

  JsonDocument(JsonDocument&&) noexcept = default;
  JsonDocument& operator=(JsonDocument&& other) noexcept;
  ~JsonDocument();

 private:
  JsonDocument() = default;
  friend class DocumentBuilder;
  [[nodiscard]] static std::expected<JsonDocument, std::string> parse_text(
      std::string_view text, const JsonShape* shape, const JsonElementSink* sink, TextWipe wipe);
  void wipe_texts() noexcept;

  TextWipe wipe_ = nullptr;

  Json root_;
  // Values that a later duplicate replaced are kept alive here: the object addresses noted in
  // `repeats_` must not be reused by objects parsed after them.
  std::vector<Json> replaced_;
  std::unordered_map<const Json::object_t*, std::unordered_set<std::string>> repeats_;
  std::unordered_map<const Json::array_t*, std::size_t> lengths_;
};

// The JSON text as compact JSON with the keys of every object in ascending byte order, a key
// given twice keeping its last value: what writing the parsed value would give, made without
// building the value, so that it costs little more than the text itself.
[[nodiscard]] std::expected<std::string, std::string> compact_json(std::string_view text);

// A JSON value kept as its compact text (as `compact_json` writes it) and shared between
// copies: a copy costs a reference count, and writing it out costs an append.
class JsonText {
 public:
  // Writes the value once.
  JsonText(const Json& value);  // NOLINT(google-explicit-constructor): stands in for the value
  // `text` must already be what `compact_json` gives.
  [[nodiscard]] static JsonText from_compact(std::string text);

  [[nodiscard]] const std::string& text() const { return *text_; }

  friend bool operator==(const JsonText& a, const JsonText& b) {
    return a.text_ == b.text_ || a.text() == b.text();
  }
  friend bool operator==(const JsonText& a, const Json& b);

 private:
  explicit JsonText(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  std::shared_ptr<const std::string> text_;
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
