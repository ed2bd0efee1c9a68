/*
 * Turns JSON text into a value tree or into compact, key-sorted text, and reads typed fields out
 * of such a tree. Both conversions run on read_events, which walks the tokens and calls a handler:
 * DocumentBuilder fills a JsonDocument, guided by a shape and able to pass list elements to a
 * sink, while CompactWriter produces text. The document keeps notes on repeated keys and shortened
 * arrays, keyed by the address of the container, and RecordReader consults them for its error
 * messages. Failures in the text come back as strings in std::expected.
 */
#include "brennic/json_reader.h"

#include <algorithm>
#include <new>
#include <utility>

#include <fmt/format.h>

namespace brennic {

// A field without a shape of its own counts as a scalar, so a record of plain fields needs no
// `children`. With three fields and one child, child(0) is that child and child(1) and child(2)
// are kScalar. The fallback is static because a reference to it is returned.
const JsonShape& JsonShape::child(std::size_t i) const {
  static constexpr JsonShape kScalar{.kind = Kind::scalar};
  return i < children.size() ? children[i] : kScalar;
}

namespace {

using InputAdapter = nlohmann::detail::iterator_input_adapter<const char*>;
using Lexer = nlohmann::detail::lexer<Json, InputAdapter>;
using Token = Lexer::token_type;

// Feeds the events of one JSON text to `handler`, whose calls return false to stop (with the
// reason in its `error`). The tokens come from nlohmann's lexer; the structure is walked here so
// that a number out of the range of a double is handed on (as infinity) instead of failing
// the whole text, and so that nesting is bounded for every handler alike.
template <typename Handler>
std::expected<void, std::string> read_events(std::string_view text, Handler& handler) {
  // The lexer takes a NUL byte for the end of the text, as in a C string, so that whatever
  // follows one would go unread. JSON allows the byte nowhere, not even inside a string.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(fmt::format("syntax error at byte {}: invalid character NUL", nul + 1));
  }
  // The lexer reads straight from the caller's bytes, so `text` has to stay alive for the whole
  // walk.
  Lexer lexer(InputAdapter(text.data(), text.data() + text.size()), /*ignore_comments=*/false);
  // Holds one flag per open container, true for an array and false for an object. It takes the
  // place of recursion, so nesting in the text does not use up the call stack.
  std::vector<bool> in_array;  // the open containers, innermost last
  auto fail = [&](std::string_view what) {
    return std::unexpected(fmt::format("syntax error at byte {}: {}; last read: '{}'",
                                       lexer.get_position().chars_read_total, what,
                                       lexer.get_token_string()));
  };
  auto stopped = [&] { return std::unexpected(handler.error); };
  auto unexpected_token = [&](Token token) {
    return fail(token == Token::parse_error ? std::string_view(lexer.get_error_message())
                                            : std::string_view("unexpected token"));
  };

  // The outer loop starts with the first token of a value already read, and the inner loop runs
  // after a value has ended. Every path that goes back to the outer loop must leave such a token
  // in `token`.
  Token token = lexer.scan();
  while (true) {
    // `token` begins a value.
    bool ended = true;
    switch (token) {
      case Token::begin_object:
      case Token::begin_array: {
        const bool array = token == Token::begin_array;
        // Checked before the container is announced, so kMaxDepth levels may be open at once and
        // one more is refused, even if it is empty.
        if (in_array.size() >= JsonDocument::kMaxDepth) {
          return std::unexpected(
              fmt::format("nesting deeper than {} levels", JsonDocument::kMaxDepth));
        }
        if (!(array ? handler.start_array() : handler.start_object())) return stopped();
        // One token is read ahead to tell an empty container from a filled one. An empty one is
        // closed right here, never enters `in_array` and counts as an ended value. For a filled
        // array the token read is already the start of its first element.
        token = lexer.scan();
        if (token == (array ? Token::end_array : Token::end_object)) {
          if (!(array ? handler.end_array() : handler.end_object())) return stopped();
          break;
        }
        in_array.push_back(array);
        ended = false;
        if (!array) {
          if (token != Token::value_string) return fail("expected an object key");
          if (!handler.key(lexer.get_string())) return stopped();
          if (lexer.scan() != Token::name_separator) return fail("expected ':'");
          token = lexer.scan();
        }
        break;
      }
      case Token::literal_null:
        if (!handler.null()) return stopped();
        break;
      case Token::literal_true:
      case Token::literal_false:
        if (!handler.boolean(token == Token::literal_true)) return stopped();
        break;
      case Token::value_unsigned:
        if (!handler.unsigned_number(lexer.get_number_unsigned())) return stopped();
        break;
      case Token::value_integer:
        if (!handler.integer(lexer.get_number_integer())) return stopped();
        break;
      case Token::value_float:
        if (!handler.floating(lexer.get_number_float())) return stopped();
        break;
      case Token::value_string:
        if (!handler.string(lexer.get_string())) return stopped();
        break;
      // Also catches a closer or separator where a value should begin. In `[1,]` the token after
      // the comma is `]`, which lands here as an unexpected token.
      default:
        return unexpected_token(token);
    }
    if (!ended) continue;

    // A value has ended: close what ends with it and find where the next one begins.
    while (true) {
      token = lexer.scan();
      // With nothing open, the value that ended was the root, so anything but the end of the input
      // is an error, such as the second number in `1 2`.
      if (in_array.empty()) {
        if (token != Token::end_of_input) return fail("expected the end of the text");
        return {};
      }
      if (token == Token::value_separator) {
        token = lexer.scan();
        if (!in_array.back()) {
          if (token != Token::value_string) return fail("expected an object key");
          if (!handler.key(lexer.get_string())) return stopped();
          if (lexer.scan() != Token::name_separator) return fail("expected ':'");
          token = lexer.scan();
        }
        break;
      }
      if (token == (in_array.back() ? Token::end_array : Token::end_object)) {
        // The handler is told before the pop, because `in_array.back()` still decides which of the
        // two calls is due. A closed container is itself an ended value, hence the `continue`: in
        // `[[1]]` the loop closes both arrays in turn and then checks for the end of the text.
        if (!(in_array.back() ? handler.end_array() : handler.end_object())) return stopped();
        in_array.pop_back();
        continue;
      }
      return in_array.back() ? fail("expected ',' or ']'") : fail("expected ',' or '}'");
    }
  }
}

// Appends the compact JSON of a value; texts that are not valid UTF-8 get U+FFFD.
void append_json(std::string& out, const Json& value) {
  // The serializer appends, so text already in `out` stays. nlohmann writes a number that is not
  // finite as `null`, which is what a literal like 1e999 becomes here.
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            Json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

}  // namespace

// Builds the value of a `JsonDocument` from the parse's events, noting repeated keys and
// dropping what the shape does not name.
class DocumentBuilder {
 public:
  // A null `shape` keeps the whole text, and a null `sink` keeps streamed lists in the document
  // like other lists. The builder writes into `doc` through a reference, so `doc` has to outlive
  // it.
  DocumentBuilder(JsonDocument& doc, const JsonShape* shape, const JsonElementSink* sink)
      : doc_(doc), shape_(shape != nullptr ? shape : &kWhole), sink_(sink) {}

  std::string error;

  bool null() {
    return scalar([] { return Json(nullptr); });
  }
  bool boolean(bool v) {
    return scalar([v] { return Json(v); });
  }
  bool integer(std::int64_t v) {
    return scalar([v] { return Json(v); });
  }
  bool unsigned_number(std::uint64_t v) {
    return scalar([v] { return Json(v); });
  }
  bool floating(double v) {
    return scalar([v] { return Json(v); });
  }
  // The string is the lexer's own buffer and is moved out rather than copied. The move sits in the
  // lambda, so it happens only if scalar() finds a place for the value.
  bool string(std::string& v) {
    return scalar([&v] { return Json(std::move(v)); });
  }

  bool start_object() { return open(false); }
  bool start_array() { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    if (skip_ > 0) return true;
    Open& top = stack_.back();
    // Cleared first, so that each early return below leaves no slot and the value after this key
    // is dropped.
    next_ = Target{};
    if (top.empty_only) return true;
    const JsonShape* shape = &kWhole;
    if (top.shape->kind == JsonShape::Kind::record) {
      const auto& fields = top.shape->fields;
      const auto found = std::find(fields.begin(), fields.end(), k);
      if (found == fields.end()) return true;  // a member nobody reads
      shape = &top.shape->child(static_cast<std::size_t>(found - fields.begin()));
    } else if (top.shape->kind != JsonShape::Kind::whole) {
      return true;
    }
    Json::object_t& members = *top.value->get_ptr<Json::object_t*>();
    auto [member, inserted] = members.try_emplace(k);
    // For `{"a":1,"a":2}` the 1 moves to `replaced_` and the 2 goes into the emptied slot. Keeping
    // the old value alive has two uses: wipe_texts still reaches its strings, and the address of a
    // container in it, which may be a key in `repeats_`, cannot be taken over by a later
    // container.
    if (!inserted) {
      auto& keys = doc_.repeats_[&members];
      // An empty set means this is the object's first repeat, so the object is listed once for
      // deliver() to clean up.
      if (keys.empty() && streaming_) stream_repeats_.push_back(&members);
      keys.insert(k);
      doc_.replaced_.push_back(std::move(member->second));
      member->second = Json();
    }
    next_ = Target{&member->second, shape};
    return true;
  }

 private:
  static constexpr JsonShape kWhole{};

  // Where a value is to be stored and which shape governs its content.
  struct Target {
    Json* slot = nullptr;  // none: the value is dropped
    const JsonShape* shape = &kWhole;
  };
  struct Open {
    Json* value;
    const JsonShape* shape;
    bool empty_only;  // a container where a scalar is read: kept, but without content
    bool streamed;    // an element of a streamed list
  };

  // Where the value that begins now goes.
  Target target() {
    if (stack_.empty()) return Target{&doc_.root_, shape_};
    Open& top = stack_.back();
    if (top.empty_only) return Target{};
    if (!top.value->is_array()) {
      // A key's target serves exactly one value, so it is taken and reset.
      Target t = next_;
      next_ = Target{};
      return t;
    }
    auto& elements = *top.value->get_ptr<Json::array_t*>();
    switch (top.shape->kind) {
      case JsonShape::Kind::whole:
        return Target{&elements.emplace_back(), &kWhole};
      case JsonShape::Kind::record: {
        const std::size_t i = elements.size();
        const std::size_t fields = top.shape->fields.size();
        // One element beyond the record's fields is enough to refuse the array; the rest is
        // only counted, for the reader's message.
        if (i > fields) {
          const auto* array = top.value->get_ptr<const Json::array_t*>();
          // With three fields and six elements, elements 0 to 2 are stored and element 3 leaves a
          // null placeholder, giving a stored size of 4. The fifth element enters the note with 4
          // and raises it to 5, and the sixth makes it 6, which JsonDocument::length() then
          // reports.
          auto [length, added] = doc_.lengths_.try_emplace(array, i);
          if (added && streaming_) stream_lengths_.push_back(array);
          ++length->second;
          return Target{};
        }
        Json& slot = elements.emplace_back();
        if (i == fields) return Target{};
        return Target{&slot, &top.shape->child(i)};
      }
      case JsonShape::Kind::list: {
        const JsonShape* element = top.shape->element != nullptr ? top.shape->element : &kWhole;
        // Lists inside a streamed element are kept in it.
        if (top.shape->stream && sink_ != nullptr && !streaming_) {
          streaming_ = true;
          stream_mark_ = doc_.replaced_.size();
          return Target{&streamed_, element};
        }
        return Target{&elements.emplace_back(), element};
      }
      case JsonShape::Kind::scalar:
        break;
    }
    return Target{};
  }

  template <typename Make>
  bool scalar(Make make) {
    if (skip_ > 0) return true;
    const Target t = target();
    if (t.slot == nullptr) return true;
    *t.slot = make();
    // A scalar element of a streamed list is complete at once, whereas a container element is
    // delivered from close().
    return t.slot == &streamed_ ? deliver() : true;
  }

  bool open(bool array) {
    // Inside a dropped container only the depth is counted. Dropping `{"x":[1]}` takes `skip_`
    // through 1, 2, 1 and 0, and building resumes once it is back at 0.
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    const Target t = target();
    if (t.slot == nullptr) {
      skip_ = 1;
      return true;
    }
    *t.slot = array ? Json::array() : Json::object();
    const JsonShape::Kind kind = t.shape->kind;
    // Runs once for each array opened for a streamed list, before its first element. If the member
    // is repeated it runs again, which lets the receiver discard what the earlier list delivered.
    if (array && kind == JsonShape::Kind::list && t.shape->stream && sink_ != nullptr &&
        !streaming_ && sink_->list_opens) {
      sink_->list_opens();
    }
    // The container is still stored, but empty, so a reader can report that it found a map or a
    // sequence without the content having been held. An array in place of a record is not cut this
    // way, since records may be given by position.
    const bool empty_only =
        kind == JsonShape::Kind::scalar || (kind == JsonShape::Kind::list && !array);
    // Only the innermost open container ever grows, so the pointers to the ones around it, which
    // are the last elements of their parents, stay valid until they are closed.
    stack_.push_back(Open{t.slot, t.shape, empty_only, t.slot == &streamed_});
    return true;
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    // The flag is read before the pop removes it.
    const bool streamed = stack_.back().streamed;
    stack_.pop_back();
    return streamed ? deliver() : true;
  }

  // Hands a finished element of a streamed list to the sink and forgets it.
  bool deliver() {
    // The document goes along so that the sink can ask repeated() and length() about containers in
    // the element, which is why the notes are erased only after this call. They must go before the
    // next element is built, because its containers may get the same addresses.
    auto failure = sink_->element(streamed_, doc_);
    streamed_ = Json();
    for (const Json::object_t* object : stream_repeats_)
      doc_.repeats_.erase(object);
    stream_repeats_.clear();
    for (const Json::array_t* array : stream_lengths_)
      doc_.lengths_.erase(array);
    stream_lengths_.clear();
    doc_.replaced_.resize(stream_mark_);
    streaming_ = false;
    // Looked at after the cleanup, so the builder's state is reset whether or not the sink refused
    // the element.
    if (failure) {
      error = std::move(*failure);
      return false;
    }
    return true;
  }

  JsonDocument& doc_;
  const JsonShape* shape_;
  const JsonElementSink* sink_;
  std::vector<Open> stack_;
  // Set by key() and used up by target() for the value that follows.
  Target next_;
  std::size_t skip_ = 0;  // depth inside a dropped container

  Json streamed_;
  bool streaming_ = false;
  // Size of `doc_.replaced_` when the current streamed element began.
  std::size_t stream_mark_ = 0;
  std::vector<const Json::object_t*> stream_repeats_;
  std::vector<const Json::array_t*> stream_lengths_;
};

std::expected<JsonDocument, std::string> JsonDocument::parse(std::string_view text,
                                                             const JsonShape* shape,
                                                             const JsonElementSink* sink) {
  return parse_text(text, shape, sink, nullptr);
}

// Passes neither shape nor sink, so every value ends up in `root_` or `replaced_`, the two places
// that wipe_texts walks.
std::expected<JsonDocument, std::string> JsonDocument::parse_secret(std::string_view text,
                                                                    TextWipe wipe) {
  return parse_text(text, nullptr, nullptr, wipe);
}

std::expected<JsonDocument, std::string> JsonDocument::parse_text(std::string_view text,
                                                                  const JsonShape* shape,
                                                                  const JsonElementSink* sink,
                                                                  TextWipe wipe) {
  // nlohmann skips a byte order mark, but before the value only white space may stand.
  if (text.starts_with("\xef\xbb\xbf")) {
    return std::unexpected(std::string("expected value at line 1 column 1"));
  }
  try {
    // A document that is given up on the way, when the text fails, wipes as it is freed.
    JsonDocument doc;
    doc.wipe_ = wipe;
    DocumentBuilder builder(doc, shape, sink);
    // The builder's `error`, as set by a refusing sink, arrives here as the error of read_events.
    if (auto read = read_events(text, builder); !read) return std::unexpected(read.error());
    return doc;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
}

namespace {
// Recurses through arrays and objects and calls `wipe` on each string value. For a parsed document
// the recursion is bounded by kMaxDepth. Being noexcept, it ends the program if `wipe` throws.
void wipe_value(Json& value, TextWipe wipe) noexcept {
  if (auto* text = value.get_ptr<std::string*>()) {
    wipe(*text);
  } else if (auto* elements = value.get_ptr<Json::array_t*>()) {
    for (Json& element : *elements)
      wipe_value(element, wipe);
  } else if (auto* members = value.get_ptr<Json::object_t*>()) {
    for (auto& member : *members)
      wipe_value(member.second, wipe);
  }
}
}  // namespace

void JsonDocument::wipe_texts() noexcept {
  // Only parse_secret sets a wipe function, so other documents skip the walk.
  if (wipe_ == nullptr) return;
  wipe_value(root_, wipe_);
  for (Json& value : replaced_)
    wipe_value(value, wipe_);
}

JsonDocument::~JsonDocument() {
  wipe_texts();
}

JsonDocument& JsonDocument::operator=(JsonDocument&& other) noexcept {
  // Without this test a self-assignment would wipe the document's own texts.
  if (this == &other) return *this;
  // Has to come before the moves, which release the old strings.
  wipe_texts();
  // Moving a Json hands over the pointer to its array or object, so the addresses used as keys in
  // `repeats_` and `lengths_` remain right for the moved tree.
  root_ = std::move(other.root_);
  replaced_ = std::move(other.replaced_);
  repeats_ = std::move(other.repeats_);
  lengths_ = std::move(other.lengths_);
  wipe_ = other.wipe_;
  return *this;
}

// Gives the number of elements in the text, which can exceed the number stored when target() cut
// an array short.
std::size_t JsonDocument::length(const Json& array) const {
  const auto* elements = array.get_ptr<const Json::array_t*>();
  if (elements == nullptr) return array.size();
  auto found = lengths_.find(elements);
  return found == lengths_.end() ? elements->size() : found->second;
}

// The notes refer to addresses in a tree that now leaves the document, so they are cleared. The
// returned texts are no longer reached by the destructor's wipe, while those in `replaced_` still
// are.
Json JsonDocument::take_root() && {
  repeats_.clear();
  lengths_.clear();
  return std::move(root_);
}

// Looks the object up by address, so it must be the one inside this document; for a copy the
// answer is false.
bool JsonDocument::repeated(const Json& object, std::string_view key) const {
  const auto* members = object.get_ptr<const Json::object_t*>();
  if (members == nullptr) return false;
  auto found = repeats_.find(members);
  if (found == repeats_.end()) return false;
  return found->second.contains(std::string(key));
}

namespace {

// Writes the compact, key-sorted form of a text from its events. Each open object gathers its
// members' texts in a buffer of its own and puts them in order when it closes; arrays and
// scalars are written straight into the buffer of the object around them (or the result).
class CompactWriter {
 public:
  std::string error;

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool integer(std::int64_t v) { return scalar(Json(v)); }
  bool unsigned_number(std::uint64_t v) { return scalar(Json(v)); }
  bool floating(double v) { return scalar(Json(v)); }
  bool string(std::string& v) { return scalar(Json(std::move(v))); }

  bool start_array() {
    begin_value();
    out().push_back('[');
    stack_.push_back(Open{true, true});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    out().push_back(']');
    return true;
  }
  bool start_object() {
    // Must run before the new buffer is added, because a comma belongs in the buffer of the
    // surrounding container.
    begin_value();
    stack_.push_back(Open{false, true});
    objects_.emplace_back();
    return true;
  }
  // The size of a value is unknown until the next key or the end of the object, so it starts as 0
  // and end_member fills it in. For `{"b":1,"aa":[2]}` the keys are gathered as `baa` and the
  // values as `1[2]`; the second member has its key at 1 with size 2 and its value at 1 with size
  // 3.
  bool key(std::string& k) {
    Object& object = objects_.back();
    end_member(object);
    object.members.push_back(Member{object.keys.size(), k.size(), object.text.size(), 0});
    object.keys += k;
    return true;
  }
  bool end_object() {
    Object& object = objects_.back();
    end_member(object);
    std::vector<std::uint32_t> order(object.members.size());
    for (std::size_t i = 0; i < order.size(); ++i)
      order[i] = static_cast<std::uint32_t>(i);
    auto key_of = [&object](std::uint32_t i) {
      const Member& m = object.members[i];
      return std::string_view(object.keys).substr(m.key_at, m.key_size);
    };
    // Sorts indexes rather than texts, comparing keys by their bytes. It has to be stable: equal
    // keys then stay in the order of the text, so the loop below can keep the last of each run,
    // and `{"a":1,"a":2}` becomes `{"a":2}`.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return key_of(a) < key_of(b); });
    std::string text;
    // An estimate: four bytes per member for two quotes, colon and comma, two for the braces, and
    // room for some escapes in the keys. The string still grows if that is too little.
    text.reserve(object.text.size() + object.keys.size() * 2 + order.size() * 4 + 2);
    text.push_back('{');
    bool first = true;
    for (std::size_t i = 0; i < order.size(); ++i) {
      // Of a key given more than once, the last one counts.
      if (i + 1 < order.size() && key_of(order[i]) == key_of(order[i + 1])) continue;
      const Member& m = object.members[order[i]];
      if (!first) text.push_back(',');
      first = false;
      // Keys were gathered unescaped, so they are quoted and escaped again here.
      append_json(text, Json(std::string(key_of(order[i]))));
      text.push_back(':');
      text.append(object.text, m.value_at, m.value_size);
    }
    text.push_back('}');
    // `object` and `key_of` refer to the popped entry and must not be used afterwards. Only after
    // the pop does out() mean the buffer around this object.
    objects_.pop_back();
    stack_.pop_back();
    out() += text;
    return true;
  }

  [[nodiscard]] std::string& result() { return result_; }

 private:
  struct Open {
    bool array;
    bool first;
  };
  struct Member {
    std::size_t key_at, key_size, value_at, value_size;
  };
  struct Object {
    std::string keys;  // the members' keys, one after the other
    std::string text;  // the members' values, one after the other
    std::vector<Member> members;
  };

  static void end_member(Object& object) {
    if (!object.members.empty()) {
      Member& last = object.members.back();
      last.value_size = object.text.size() - last.value_at;
    }
  }

  // The buffer the next text goes to.
  std::string& out() { return objects_.empty() ? result_ : objects_.back().text; }

  // Places commas between array elements only; end_object writes those between members, once their
  // order is known.
  void begin_value() {
    if (stack_.empty() || !stack_.back().array) return;
    if (!stack_.back().first) out().push_back(',');
    stack_.back().first = false;
  }

  bool scalar(const Json& value) {
    begin_value();
    append_json(out(), value);
    return true;
  }

  std::string result_;
  // Lists every open container, while `objects_` lists just the objects, so an array inside an
  // object writes to that object's buffer.
  std::vector<Open> stack_;
  std::vector<Object> objects_;
};

}  // namespace

std::expected<std::string, std::string> compact_json(std::string_view text) {
  if (text.starts_with("\xef\xbb\xbf")) {
    return std::unexpected(std::string("expected value at line 1 column 1"));
  }
  try {
    CompactWriter writer;
    if (auto read = read_events(text, writer); !read) return std::unexpected(read.error());
    return std::move(writer.result());
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
}

JsonText::JsonText(const Json& value) {
  auto text = std::make_shared<std::string>();
  append_json(*text, value);
  text_ = std::move(text);
}

// Takes the text as it is, without checking it. It should come from compact_json or an equal
// source, since the comparison below works on bytes and would call differently spaced or ordered
// text unequal.
JsonText JsonText::from_compact(std::string text) {
  return JsonText(std::make_shared<const std::string>(std::move(text)));
}

// Compares the written forms, so an integer 1 and a floating 1.0 are different.
bool operator==(const JsonText& a, const Json& b) {
  std::string text;
  append_json(text, b);
  return a.text() == text;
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
      // The `n` covers `inf` and `nan`, and the `e` covers forms like 1e+30, none of which may get
      // a `.0` added.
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

// Accepts a record either as an object, by name, or as an array, by position. The reader stores
// pointers into `value`, which must therefore outlive it. Members outside `fields` are ignored,
// and an absent one leaves a null pointer for the getters to judge.
std::expected<RecordReader, std::string> RecordReader::open(
    const Json& value, std::string_view record, std::span<const std::string_view> fields,
    const JsonDocument* doc, Repeats repeats) {
  RecordReader reader(fields);
  reader.values_.assign(fields.size(), nullptr);
  if (value.is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto found = value.find(fields[i]);
      if (found == value.end()) continue;
      // Only fields being read are checked for repeats, and without a document there are no notes
      // to check.
      if (repeats == Repeats::refuse && doc != nullptr && doc->repeated(value, fields[i])) {
        return std::unexpected(fmt::format("duplicate field `{}`", fields[i]));
      }
      reader.values_[i] = &*found;
    }
    return reader;
  }
  if (value.is_array()) {
    // An array needs exactly one element per field. The parser keeps one element too many to make
    // this test fail, and the message takes the full count from the document.
    if (value.size() != fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements",
                                         doc != nullptr ? doc->length(value) : value.size(), record,
                                         fields.size()));
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      reader.values_[i] = &value[i];
    return reader;
  }
  return std::unexpected(invalid_type(value, record));
}

// Only an absent field is missing. A JSON null counts as present, so required_string answers it
// with an invalid type error instead.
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
  // An absent field and an explicit null both give no value, whereas a value of another type is
  // still an error.
  if (values_[i] == nullptr || values_[i]->is_null()) return std::nullopt;
  if (!values_[i]->is_string()) return std::unexpected(invalid_type(*values_[i], "a string"));
  return values_[i]->get<std::string>();
}

namespace {
// Only numbers the parser kept as unsigned integers are u64: no sign, fraction or exponent.
std::expected<std::uint64_t, std::string> as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // nlohmann counts unsigned numbers as integers too, so the unsigned test has to come first. What
  // remains here is signed, such as -5, while 5.0 falls through to the type error.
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
