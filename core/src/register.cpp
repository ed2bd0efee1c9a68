#include "brennic/register.h"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <new>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

namespace brennic {

// ---- BackendError ------------------------------------------------------------------------

std::string format_status(std::uint16_t status) {
  return fmt::format("{}", status);
}

std::string format_backend_error(const BackendError& error) {
  struct Writer {
    std::string operator()(const NetError& e) const { return fmt::format("Netz: {}", e.text); }
    std::string operator()(const HttpError& e) const { return "HTTP " + format_status(e.status); }
    std::string operator()(const DecodeError& e) const {
      return fmt::format("Antwort unlesbar: {}", e.text);
    }
  };
  return std::visit(Writer{}, error);
}

// ---- the HTTP client ---------------------------------------------------------------------

namespace {

// Idle handles kept for reuse; each keeps its own live connections.
constexpr std::size_t kMaxIdleHandles = 16;

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

// A field value of HTTP (RFC 9110): visible characters and bytes from 0x80 up, with blanks and
// tabs only between them. Any other control character (NUL, CR, LF, 0x01, DEL, ...) could end
// the header or reach the other side altered, and white space at either end would be dropped
// by the receiver, so such a value is refused rather than sent.
bool is_field_value(std::string_view text) {
  const auto is_control = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  };
  const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  if (std::any_of(text.begin(), text.end(), is_control)) return false;
  return text.empty() || (!is_blank(text.front()) && !is_blank(text.back()));
}

// A request line is built from the address as given, so nothing that could end or split it
// may pass: no white space and no control characters.
bool is_sendable_url(std::string_view url) {
  return !url.empty() && std::none_of(url.begin(), url.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  [[nodiscard]] bool add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list_, line.c_str());
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
  }
  [[nodiscard]] curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The state of one exchange, seen by the callbacks.
struct Transfer {
  std::size_t limit = 0;
  const std::function<bool(std::string_view)>* keep_reading = nullptr;
  bool read_error_body = true;
  std::string body;
  bool over_limit = false;
  bool stopped_at_headers = false;
  bool headers_complete = false;
  bool out_of_memory = false;
  std::uint16_t status = 0;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::size_t room = t.limit - t.body.size();
  try {
    if (n > room) {
      t.body.append(data, room);
      t.over_limit = true;
      return 0;  // ends the transfer; reported as success with `over_limit`
    }
    t.body.append(data, n);
    if (t.keep_reading != nullptr && !(*t.keep_reading)(std::string_view(data, n))) {
      t.over_limit = true;
      return 0;
    }
  } catch (const std::bad_alloc&) {
    t.out_of_memory = true;
    return 0;
  }
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": a later status line (after 1xx, or a proxy's) replaces it.
    const auto space = line.find(' ');
    std::uint16_t status = 0;
    for (std::size_t i = space + 1; space != std::string_view::npos && i < line.size() &&
                                    i < space + 4 && line[i] >= '0' && line[i] <= '9';
         ++i) {
      status = static_cast<std::uint16_t>(status * 10 + (line[i] - '0'));
    }
    t.status = status;
  } else if (line == "\r\n" || line == "\n") {
    if (t.status < 200) return n;  // the end of an interim reply
    t.headers_complete = true;
    if (!t.read_error_body && t.status > 299) {
      t.stopped_at_headers = true;
      return 0;
    }
  }
  return n;
}

std::string describe_failure(CURLcode code, const char* error_buffer) {
  std::string text = curl_easy_strerror(code);
  std::string_view detail(error_buffer);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
    detail.remove_suffix(1);
  if (!detail.empty() && detail != text) text += fmt::format(": {}", detail);
  return text;
}

}  // namespace

struct HttpClient::Shared {
  HttpClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_mutex;
  std::vector<CURL*> idle;

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    // The share can only go once no handle uses it.
    for (CURL* handle : idle)
      curl_easy_cleanup(handle);
    if (share != nullptr) curl_share_cleanup(share);
  }

  // A handle of its own for one exchange: an idle one, or a new one on the share.
  CURL* take() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    CURL* handle = curl_easy_init();
    if (handle != nullptr && curl_easy_setopt(handle, CURLOPT_SHARE, share) != CURLE_OK) {
      curl_easy_cleanup(handle);
      return nullptr;
    }
    return handle;
  }

  void give_back(CURL* handle) {
    {
      std::lock_guard lock(idle_mutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
}

class Lease {
 public:
  explicit Lease(HttpClient::Shared& shared) : shared_(shared), handle_(shared.take()) {}
  ~Lease() {
    if (handle_ != nullptr) shared_.give_back(handle_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  [[nodiscard]] CURL* get() const { return handle_; }

 private:
  HttpClient::Shared& shared_;
  CURL* handle_;
};

}  // namespace

HttpClient::HttpClient(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(
    HttpClientOptions options) {
  // Initialised once for the process, before the first handle; never cleaned up.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(global)));

  if (!is_field_value(options.user_agent))
    return std::unexpected(std::string("invalid user agent"));
  if (options.connect_timeout.count() <= 0 || options.request_timeout.count() <= 0) {
    return std::unexpected(std::string("invalid timeout"));
  }

  auto shared = std::make_unique<Shared>();
  shared->options = std::move(options);
  shared->share = curl_share_init();
  if (shared->share == nullptr) return std::unexpected(std::string("curl_share_init failed"));

  // Connections stay with the handle that made them: libcurl does not support one connection
  // cache used by several threads at once. DNS answers and TLS sessions are shared.
  CURLSHcode rc = curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, lock_share);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  if (rc == CURLSHE_OK) rc = curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (rc == CURLSHE_OK) {
    rc = curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  if (rc != CURLSHE_OK) return std::unexpected(std::string(curl_share_strerror(rc)));

  return std::shared_ptr<HttpClient>(new HttpClient(std::move(shared)));
}

std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request,
                                                          std::size_t body_limit) const {
  const bool post = request.method == "POST";
  if (!post && request.method != "GET") {
    return std::unexpected(fmt::format("unsupported HTTP method"));
  }
  if (!post && request.body) return std::unexpected(std::string("a GET request carries no body"));
  if (!is_sendable_url(request.url)) return std::unexpected(std::string("invalid URL"));

  HeaderList headers;
  bool has_accept = false;
  bool has_content_type = false;
  bool listed = true;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return std::unexpected(std::string("invalid HTTP header name"));
    if (!is_field_value(value)) return std::unexpected(std::string("invalid HTTP header value"));
    has_accept = has_accept || equals_ignoring_case(name, "accept");
    has_content_type = has_content_type || equals_ignoring_case(name, "content-type");
    // libcurl drops a header written "name:" with nothing after it; "name;" sends it empty.
    listed = listed && headers.add(value.empty() ? name + ";" : fmt::format("{}: {}", name, value));
  }
  if (!has_accept) listed = listed && headers.add("Accept: */*");
  if (post) {
    // No form content type guessed for the caller, and no waiting for "100 Continue".
    if (!has_content_type) listed = listed && headers.add("Content-Type:");
    listed = listed && headers.add("Expect:");
  }
  if (!listed) return std::unexpected(std::string("out of memory"));

  Lease lease(*shared_);
  CURL* handle = lease.get();
  if (handle == nullptr) return std::unexpected(std::string("curl_easy_init failed"));
  // Back to the defaults; the handle keeps its connections and its share.
  curl_easy_reset(handle);

  const HttpClientOptions& options = shared_->options;
  Transfer transfer;
  transfer.limit = body_limit;
  transfer.read_error_body = request.read_error_body;
  if (request.keep_reading) transfer.keep_reading = &request.keep_reading;
  char error_buffer[CURL_ERROR_SIZE] = {};

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_USERAGENT, options.user_agent.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &transfer);
  if (post) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    set(CURLOPT_POSTFIELDS, request.body->data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (rc != CURLE_OK) return std::unexpected(describe_failure(rc, error_buffer));

  rc = curl_easy_perform(handle);
  if (transfer.out_of_memory) return std::unexpected(std::string("out of memory"));
  const bool stopped_on_purpose =
      rc == CURLE_WRITE_ERROR && (transfer.over_limit || transfer.stopped_at_headers);
  if (rc != CURLE_OK && !stopped_on_purpose) {
    return std::unexpected(describe_failure(rc, error_buffer));
  }
  // libcurl takes a connection closed inside the headers of an HTTP/1 reply for the end of
  // the headers; such a reply is a broken exchange. HTTP/2 and 3 carry headers in frames.
  long version = 0;
  if (curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
      (version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1) &&
      !transfer.headers_complete) {
    return std::unexpected(std::string("the reply ended inside its headers"));
  }

  HttpResponse response;
  long status = transfer.status;
  if (!transfer.stopped_at_headers) {
    long reported = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reported) == CURLE_OK && reported > 0)
      status = reported;
  }
  response.status = static_cast<std::uint16_t>(status);
  if (!transfer.stopped_at_headers) response.body = std::move(transfer.body);
  response.over_limit = transfer.over_limit;
  return response;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      std::size_t end = i + 1;
      while (end < n && static_cast<unsigned char>(bytes[end]) < 0x80)
        ++end;
      out.append(bytes.substr(i, end - i));
      i = end;
      continue;
    }
    // The continuation bytes a lead byte needs, and the range of the first one (which rules
    // out overlong forms, surrogates and values beyond U+10FFFF).
    std::size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead == 0xE0) {
      need = 2;
      low = 0xA0;
    } else if (lead == 0xED) {
      need = 2;
      high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      need = 2;
    } else if (lead == 0xF0) {
      need = 3;
      low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      need = 3;
    } else if (lead == 0xF4) {
      need = 3;
      high = 0x8F;
    }
    std::size_t end = i + 1;
    std::size_t got = 0;
    while (got < need && end < n) {
      const auto c = static_cast<unsigned char>(bytes[end]);
      if (c < low || c > high) break;
      low = 0x80;
      high = 0xBF;
      ++end;
      ++got;
    }
    // A broken sequence is replaced once for its longest valid start (at least one byte).
    if (need > 0 && got == need) {
      out.append(bytes.substr(i, end - i));
    } else {
      out.append(kReplacement);
    }
    i = end;
  }
  return out;
}

// ---- register replies --------------------------------------------------------------------

namespace {
constexpr std::array<std::string_view, 3> kStatsKeys = {"hoehe", "operatorPublicKey", "kopf"};
constexpr std::array<std::string_view, 1> kBlocksKeys = {"blocks"};
constexpr JsonShape kStatsShape{.kind = JsonShape::Kind::record, .fields = kStatsKeys};

// Reads a page, handing each block to `keep` as soon as it is read: only the blocks kept are
// ever held, never the page as a whole.
template <typename Keep>
std::expected<std::vector<Block>, std::string> read_page(std::string_view text, Keep keep) {
  static const JsonShape streamed_blocks{
      .kind = JsonShape::Kind::list, .element = &block_shape(), .stream = true};
  static const std::array<JsonShape, 1> fields = {streamed_blocks};
  static const JsonShape page{
      .kind = JsonShape::Kind::record, .fields = kBlocksKeys, .children = fields};

  std::vector<Block> blocks;
  const JsonElementSink sink{
      [&](const Json& element, const JsonDocument& doc) -> std::optional<std::string> {
        auto block = block_from_value(element, &doc);
        if (!block) return std::move(block.error().message);
        if (keep(*block)) blocks.push_back(std::move(*block));
        return std::nullopt;
      }};
  auto doc = JsonDocument::parse(text, &page, &sink);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto record = RecordReader::open(doc->root(), "struct RawBlocks", kBlocksKeys, &*doc);
  if (!record) return std::unexpected(std::move(record.error()));
  auto value = record->required(0);
  if (!value) return std::unexpected(std::move(value.error()));
  // Its elements went to the sink; what is left of the list must still be one.
  if (!(*value)->is_array()) return std::unexpected(invalid_type(**value, "a sequence"));
  return blocks;
}
}  // namespace

std::expected<RawStats, std::string> raw_stats_from_json(std::string_view text) {
  auto doc = JsonDocument::parse(text, &kStatsShape);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto record = RecordReader::open(doc->root(), "struct RawStats", kStatsKeys, &*doc);
  if (!record) return std::unexpected(std::move(record.error()));
  auto hoehe = record->optional_u64(0);
  if (!hoehe) return std::unexpected(std::move(hoehe.error()));
  auto key = record->optional_string(1);
  if (!key) return std::unexpected(std::move(key.error()));
  auto kopf = record->optional_string(2);
  if (!kopf) return std::unexpected(std::move(kopf.error()));
  return RawStats{*hoehe, std::move(*key), std::move(*kopf)};
}

std::expected<RawBlocks, std::string> raw_blocks_from_json(std::string_view text) {
  auto blocks = read_page(text, [](const Block&) { return true; });
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  return RawBlocks{std::move(*blocks)};
}

std::expected<FetchedBlock, std::string> block_reply_from_json(std::string_view text) {
  static const std::array<std::string_view, 4> fields = {"header", "hash", "signature",
                                                         "transactions"};
  static constexpr std::array<std::string_view, 12> kTransactionFields = {
      "position", "v",     "type", "ledger", "from",   "to",
      "amount",   "nonce", "ts",   "memo",   "signer", "id"};
  static const JsonShape transaction{.kind = JsonShape::Kind::record, .fields = kTransactionFields};
  static const JsonShape transactions{
      .kind = JsonShape::Kind::list, .element = &transaction, .stream = true};
  static const std::array<JsonShape, 4> children = {block_shape().children[0],
                                                    block_shape().children[1],
                                                    block_shape().children[2], transactions};
  static const JsonShape reply{
      .kind = JsonShape::Kind::record, .fields = fields, .children = children};

  TransactionSummary summary;
  const JsonElementSink sink{
      [&summary](const Json& element, const JsonDocument&) -> std::optional<std::string> {
        summary.add(element);
        return std::nullopt;
      },
      [&summary] { summary.clear(); }};
  auto doc = JsonDocument::parse(text, &reply, &sink);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto block = block_from_value(doc->root(), &*doc);
  if (!block) return std::unexpected(std::move(block.error().message));
  // The elements went to the summary; a last `transactions` that is no list means none.
  const Json& root = doc->root();
  const auto found = root.find("transactions");  // none in what is no object
  if (found == root.end() || !found->is_array()) summary.clear();
  return FetchedBlock{std::move(*block), std::move(summary)};
}

// ---- RegisterClient ----------------------------------------------------------------------

std::string trim_trailing_slashes(std::string_view url) {
  const auto last = url.find_last_not_of('/');
  return last == std::string_view::npos ? std::string() : std::string(url.substr(0, last + 1));
}

RegisterClient::RegisterClient(std::string register_url, std::string chunks_url,
                               std::shared_ptr<const HttpClient> http)
    : register_url_(trim_trailing_slashes(register_url)),
      chunks_url_(trim_trailing_slashes(chunks_url)),
      http_(std::move(http)) {}

namespace {

constexpr std::string_view kTooLarge = "zu groß";
constexpr std::uint64_t kMaxPage = 100;

std::unexpected<BackendError> decode_failure(std::string text) {
  return std::unexpected(BackendError(DecodeError{std::move(text)}));
}

constexpr std::string_view kOutOfMemory = "out of memory";

// A reply too big for the memory at hand is one more unreadable reply, never the end of the
// task that asked for it.
template <typename Read>
auto guard_memory(Read read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::bad_alloc&) {
    return decode_failure(std::string(kOutOfMemory));
  }
}

NetError net_error(std::string text) {
  return NetError{std::move(text)};
}

// One GET whose reply must be 2xx, its body as lossy UTF-8 text. `json` asks for JSON and
// applies the JSON reply limit to the text.
std::expected<std::string, BackendError> get_text(
    const HttpClient& http, std::string url, bool json,
    std::function<bool(std::string_view)> keep_reading = {}) {
  HttpRequest request;
  request.keep_reading = std::move(keep_reading);
  request.url = std::move(url);
  request.read_error_body = false;
  if (json) request.headers.emplace_back("Accept", "application/json");

  auto reply = http.send(request, json ? kJsonReplyLimit : kChunkReplyLimit);
  if (!reply) return std::unexpected(BackendError(net_error(std::move(reply.error()))));
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(BackendError(HttpError{reply->status}));
  }
  if (reply->over_limit) return decode_failure(std::string(kTooLarge));
  return guard_memory([&]() -> std::expected<std::string, BackendError> {
    std::string text = utf8_lossy(reply->body);
    // Replacements make the text longer than the bytes, so the limit is checked once more.
    if (json && text.size() > kJsonReplyLimit) return decode_failure(std::string(kTooLarge));
    return text;
  });
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::expected<Stats, BackendError> RegisterClient::fetch_stats(std::string_view ledger) const {
  auto text = get_text(*http_, fmt::format("{}?ledger={}", register_url_, ledger), true);
  if (!text) return std::unexpected(std::move(text.error()));
  return guard_memory([&]() -> std::expected<Stats, BackendError> {
    auto raw = raw_stats_from_json(*text);
    if (!raw) return decode_failure(std::move(raw.error()));
    if (!raw->hoehe) return decode_failure("hoehe fehlt");
    // Only ASCII letters are lowered: a head hash is hex, and no other letter lowers to a hex
    // digit, so the comparisons that follow come out the same.
    return Stats{*raw->hoehe, std::move(raw->operatorPublicKey).value_or(""),
                 ascii_lower(std::move(raw->kopf).value_or(""))};
  });
}

std::expected<std::vector<Block>, BackendError> RegisterClient::fetch_blocks(
    std::string_view ledger, std::uint64_t from, std::uint64_t limit) const {
  auto text = get_text(*http_,
                       fmt::format("{}/blocks?ledger={}&from={}&limit={}", register_url_, ledger,
                                   from, std::min(limit, kMaxPage)),
                       true);
  if (!text) return std::unexpected(std::move(text.error()));
  return guard_memory([&]() -> std::expected<std::vector<Block>, BackendError> {
    // The filter runs as the page is read, so blocks that are dropped are never held.
    std::vector<std::uint64_t> heights;
    auto blocks = read_page(*text, [&](const Block& block) {
      if (block.header.ledger != ledger) return false;
      const auto height = parse_height(block.header.height);
      if (!height || *height < from) return false;
      heights.push_back(*height);
      return true;
    });
    if (!blocks) return decode_failure(std::move(blocks.error()));
    // Every block that passed is returned, even beyond the limit asked for, stably sorted by
    // height. A page normally comes in order; otherwise the blocks are moved in place.
    if (!std::is_sorted(heights.begin(), heights.end())) {
      std::vector<std::size_t> order(heights.size());
      for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return heights[a] < heights[b]; });
      // Position j takes the block from order[j]; each cycle of the permutation is walked once.
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i] == i) continue;
        Block moving = std::move((*blocks)[i]);
        std::size_t j = i;
        while (order[j] != i) {
          const std::size_t k = order[j];
          (*blocks)[j] = std::move((*blocks)[k]);
          order[j] = j;
          j = k;
        }
        (*blocks)[j] = std::move(moving);
        order[j] = j;
      }
    }
    return std::move(*blocks);
  });
}

std::expected<FetchedBlock, BackendError> RegisterClient::fetch_block(std::string_view ledger,
                                                                      std::uint64_t height) const {
  auto text =
      get_text(*http_, fmt::format("{}/block/{}?ledger={}", register_url_, height, ledger), true);
  if (!text) return std::unexpected(std::move(text.error()));
  return guard_memory([&]() -> std::expected<FetchedBlock, BackendError> {
    auto fetched = block_reply_from_json(*text);
    if (!fetched) return decode_failure(std::move(fetched.error()));
    return std::move(*fetched);
  });
}

std::expected<std::string, BackendError> RegisterClient::fetch_chunk(std::string_view ledger,
                                                                     std::uint64_t file) const {
  std::string folder(ledger);
  std::replace(folder.begin(), folder.end(), ':', '-');
  // A usable file has 1000 rows and perhaps a title line. Once more lines than that certainly
  // hold a row, the file is unusable and the rest is not read. Only ASCII decides here: a line
  // of other white space may still be blank, and is not counted.
  std::size_t rows = 0;
  bool row_open = false;
  auto keep_reading = [rows, row_open](std::string_view piece) mutable {
    for (const char c : piece) {
      if (c == '\n') {
        row_open = false;
      } else if (!row_open && c != ' ' && (c < '\t' || c > '\r') &&
                 static_cast<unsigned char>(c) < 0x80) {
        row_open = true;
        ++rows;
      }
    }
    return rows <= kChunkFileRows + 1;
  };
  return get_text(*http_, fmt::format("{}/{}/{}.csv", chunks_url_, folder, file), false,
                  std::move(keep_reading));
}

}  // namespace brennic
