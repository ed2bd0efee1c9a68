#include "brennic/json_reader.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace brennic {

// Builds the value of a `JsonDocument` from nlohmann's SAX events, noting repeated keys.
class DocumentBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit DocumentBuilder(JsonDocument& doc) : doc_(doc) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Json::object_t& members = *stack_.back()->get_ptr<Json::object_t*>();
    auto found = members.find(k);
    if (found == members.end()) {
      slot_ = &members.emplace(k, Json()).first->second;
    } else {
      auto& keys = doc_.repeats_[&members];
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
      doc_.replaced_.push_back(std::move(found->second));
      found->second = Json();
      slot_ = &found->second;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  // Places a finished value where the parser stands: the root, the next array element, or the
  // member whose key came last.
  Json* place(Json&& value) {
    if (stack_.empty()) {
      doc_.root_ = std::move(value);
      return &doc_.root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      auto& elements = *top.get_ptr<Json::array_t*>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Json&& container) {
    if (stack_.size() >= JsonDocument::kMaxDepth) {
      error_ = fmt::format("nesting deeper than {} levels", JsonDocument::kMaxDepth);
      return false;
    }
    // Only the innermost open container ever grows, so the pointers to the ones around it, which
    // are the last elements of their parents, stay valid until they are closed.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonDocument& doc_;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
  std::string error_;
};

std::expected<JsonDocument, std::string> JsonDocument::parse(std::string_view text) {
  // nlohmann skips a byte order mark, but before the value only white space may stand.
  if (text.starts_with("\xef\xbb\xbf")) {
    return std::unexpected(std::string("expected value at line 1 column 1"));
  }
  JsonDocument doc;
  DocumentBuilder builder(doc);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
  if (!ok) {
    return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return doc;
}

bool JsonDocument::repeated(const Json& object, std::string_view key) const {
  const auto* members = object.get_ptr<const Json::object_t*>();
  if (members == nullptr) return false;
  auto found = repeats_.find(members);
  if (found == repeats_.end()) return false;
  return std::find(found->second.begin(), found->second.end(), key) != found->second.end();
}

std::string describe_json_type(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      // Written the way readers elsewhere write it: 5.0 rather than 5.
      std::string number = fmt::format("{}", value.get<double>());
      if (number.find_first_of(".eEn") == std::string::npos) number += ".0";
      return fmt::format("floating point `{}`", number);
    }
    case Json::value_t::string:
      return fmt::format("string {}", value.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unknown value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_type(value), expected);
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::expected<RecordReader, std::string> RecordReader::open(
    const Json& value, std::string_view record, std::span<const std::string_view> fields,
    const JsonDocument* doc, Repeats repeats) {
  RecordReader reader(fields);
  reader.values_.assign(fields.size(), nullptr);
  if (value.is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto found = value.find(fields[i]);
      if (found == value.end()) continue;
      if (repeats == Repeats::refuse && doc != nullptr && doc->repeated(value, fields[i])) {
        return std::unexpected(fmt::format("duplicate field `{}`", fields[i]));
      }
      reader.values_[i] = &*found;
    }
    return reader;
  }
  if (value.is_array()) {
    if (value.size() != fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements",
                                         value.size(), record, fields.size()));
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      reader.values_[i] = &value[i];
    return reader;
  }
  return std::unexpected(invalid_type(value, record));
}

std::expected<const Json*, std::string> RecordReader::required(std::size_t i) const {
  if (values_[i] == nullptr) return std::unexpected(missing_field(fields_[i]));
  return values_[i];
}

std::expected<std::string, std::string> RecordReader::required_string(std::size_t i) const {
  auto value = required(i);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return std::unexpected(invalid_type(**value, "a string"));
  return (*value)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> RecordReader::optional_string(
    std::size_t i) const {
  if (values_[i] == nullptr || values_[i]->is_null()) return std::nullopt;
  if (!values_[i]->is_string()) return std::unexpected(invalid_type(*values_[i], "a string"));
  return values_[i]->get<std::string>();
}

namespace {
// Only numbers the parser kept as unsigned integers are u64: no sign, fraction or exponent.
std::expected<std::uint64_t, std::string> as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    return std::unexpected(
        fmt::format("invalid value: integer `{}`, expected u64", value.get<std::int64_t>()));
  }
  return std::unexpected(invalid_type(value, "u64"));
}
}  // namespace

std::expected<std::uint64_t, std::string> RecordReader::required_u64(std::size_t i) const {
  auto value = required(i);
  if (!value) return std::unexpected(value.error());
  return as_u64(**value);
}

std::expected<std::optional<std::uint64_t>, std::string> RecordReader::optional_u64(
    std::size_t i) const {
  if (values_[i] == nullptr || values_[i]->is_null()) return std::nullopt;
  return as_u64(*values_[i]);
}

std::expected<bool, std::string> RecordReader::required_bool(std::size_t i) const {
  auto value = required(i);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_boolean()) return std::unexpected(invalid_type(**value, "a boolean"));
  return (*value)->get<bool>();
}

}  // namespace brennic
