// The process's one HTTP client, the failures of an HTTP exchange, and the register client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "brennic/json_reader.h"
#include "brennic/verify.h"

namespace brennic {

// ---- BackendError ------------------------------------------------------------------------

struct NetError {
  std::string text;  // the HTTP client's own description
};
struct HttpError {
  std::uint16_t status = 0;
};
struct DecodeError {
  std::string text;  // the reader's message, or "zu groß", "hoehe fehlt", "Zeile {}"
};
using BackendError = std::variant<NetError, HttpError, DecodeError>;

// "Netz: {}", "HTTP {}" or "Antwort unlesbar: {}".
[[nodiscard]] std::string format_backend_error(const BackendError& error);
// An HTTP status in decimal, as every error text writes it.
[[nodiscard]] std::string format_status(std::uint16_t status);

// ---- the HTTP client ---------------------------------------------------------------------

inline constexpr std::string_view kUserAgent = "Brennic/0.1.1 (+https://www.kalvex.example/knoten)";
inline constexpr std::size_t kJsonReplyLimit = 4'194'304;  // bytes of a JSON reply's text
// Header chunk files have no limit of their own; this bound only keeps an endless body from a
// broken or hostile server from exhausting memory. A file of 1000 rows is far below it.
inline constexpr std::size_t kChunkReplyLimit = 64 * 1024 * 1024;
// The rows of a usable header chunk file.
inline constexpr std::size_t kChunkFileRows = 1000;

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  // Extra headers in the order they go out; an "accept" header replaces the default "*/*".
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as is; the caller sets its content type
  // When false, a reply outside 200..299 ends the exchange once its headers are in: the status
  // is the result and the body is neither waited for nor read.
  bool read_error_body = true;
  // When set, sees each piece of the body as it arrives; false ends the exchange there, as if
  // the body had gone beyond the limit.
  std::function<bool(std::string_view piece)> keep_reading;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;         // the raw bytes, at most the limit asked for
  bool over_limit = false;  // the body went on beyond the limit; reading stopped there
};

struct HttpClientOptions {
  std::string user_agent = std::string(kUserAgent);
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{20'000};  // connect to last body byte
};

// One client for the whole process, safe for concurrent use: each request runs on a handle of
// its own, handles are reused with their open connections, and DNS answers and TLS sessions
// are shared. TLS peer and host verification stay on; redirects are never followed.
class HttpClient {
 public:
  // The failure text when the client cannot be built.
  [[nodiscard]] static std::expected<std::shared_ptr<HttpClient>, std::string> create(
      HttpClientOptions options = {});

  // Sends the request and reads the reply body up to `body_limit` bytes. Any failure to send,
  // connect or read (a header value with a line break in it included, which is refused before
  // anything is sent) is the client's description of it.
  [[nodiscard]] std::expected<HttpResponse, std::string> send(const HttpRequest& request,
                                                              std::size_t body_limit) const;

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  struct Shared;

 private:
  explicit HttpClient(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> shared_;
};

// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// ---- register replies --------------------------------------------------------------------

struct RawStats {
  std::optional<std::uint64_t> hoehe;
  std::optional<std::string> operatorPublicKey;
  std::optional<std::string> kopf;
};

struct RawBlocks {
  std::vector<Block> blocks;
};

// Readers of the two records (a key given twice fails; the message names "struct RawStats"
// or "struct RawBlocks").
[[nodiscard]] std::expected<RawStats, std::string> raw_stats_from_json(std::string_view text);
[[nodiscard]] std::expected<RawBlocks, std::string> raw_blocks_from_json(std::string_view text);

struct Stats {
  std::uint64_t height = 0;
  std::string operator_key;  // PEM text as received, empty when absent
  std::string head;          // `kopf` in lower case, empty when absent
};

// The register's one-block reply. Its transactions are summarised as they are read, so that a
// reply of a million tiny elements costs no more than its text.
struct FetchedBlock {
  Block block;
  TransactionSummary transactions;
};

// Reader of the one-block reply: the block, and its `transactions` when they are a list (none
// otherwise; of a key given twice the last value counts).
[[nodiscard]] std::expected<FetchedBlock, std::string> block_reply_from_json(std::string_view text);

// ---- RegisterClient ----------------------------------------------------------------------

class RegisterClient {
 public:
  // The base addresses lose every trailing "/".
  RegisterClient(std::string register_url, std::string chunks_url,
                 std::shared_ptr<const HttpClient> http);

  [[nodiscard]] const std::string& register_url() const { return register_url_; }
  [[nodiscard]] const std::string& chunks_url() const { return chunks_url_; }
  [[nodiscard]] const std::shared_ptr<const HttpClient>& http() const { return http_; }

  [[nodiscard]] std::expected<Stats, BackendError> fetch_stats(std::string_view ledger) const;
  // Blocks of the ledger from `from` upwards, stably sorted by height; asks for at most 100.
  [[nodiscard]] std::expected<std::vector<Block>, BackendError> fetch_blocks(
      std::string_view ledger, std::uint64_t from, std::uint64_t limit) const;
  [[nodiscard]] std::expected<FetchedBlock, BackendError> fetch_block(std::string_view ledger,
                                                                      std::uint64_t height) const;
  // The whole header chunk file as text; "zu groß" once more than a title line and
  // `kChunkFileRows` rows have come, as such a file is of no use.
  [[nodiscard]] std::expected<std::string, BackendError> fetch_chunk(std::string_view ledger,
                                                                     std::uint64_t file) const;

 private:
  std::string register_url_;
  std::string chunks_url_;
  std::shared_ptr<const HttpClient> http_;
};

// Removes every trailing "/".
[[nodiscard]] std::string trim_trailing_slashes(std::string_view url);

}  // namespace brennic
