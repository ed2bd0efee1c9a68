// Readers for what a synchronisation round downloads as text: header chunk files and the
// operator's PEM key.
#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "brennic/sync.h"
#include "white_space.h"

namespace brennic {

namespace {

constexpr std::size_t kChunkFields = 8;

// ---- OpenSSL handles ---------------------------------------------------------------------

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PubkeyFree {
  void operator()(X509_PUBKEY* key) const { X509_PUBKEY_free(key); }
};
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PubkeyPtr = std::unique_ptr<X509_PUBKEY, PubkeyFree>;
template <typename T>
using OpensslPtr = std::unique_ptr<T, OpensslFree>;

// Removes what the readers below leave in the thread's error queue, and only that: entries
// queued before belong to someone else (libcurl's TLS shares the queue).
class ErrorQueueScope {
 public:
  ErrorQueueScope() { ERR_set_mark(); }
  ~ErrorQueueScope() { ERR_pop_to_mark(); }
  ErrorQueueScope(const ErrorQueueScope&) = delete;
  ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
};

constexpr std::string_view kBeginLine = "-----BEGIN PUBLIC KEY-----";

// The first line without its line end and trailing blanks, as OpenSSL reads a boundary line.
std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  return line;
}

// Everything the BIO still holds.
std::string rest_of(BIO* bio) {
  std::string rest;
  std::array<char, 256> buffer;
  int n = 0;
  while ((n = BIO_read(bio, buffer.data(), static_cast<int>(buffer.size()))) > 0)
    rest.append(buffer.data(), static_cast<std::size_t>(n));
  return rest;
}

// The key bytes of a DER SubjectPublicKeyInfo for Ed25519 without parameters, or none.
std::optional<OperatorKey> key_from_der(const unsigned char* der, long size) {
  const unsigned char* p = der;
  const PubkeyPtr pub(d2i_X509_PUBKEY(nullptr, &p, size));
  if (!pub || p != der + size) return std::nullopt;

  ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* key = nullptr;
  int key_size = 0;
  X509_ALGOR* algor = nullptr;
  if (X509_PUBKEY_get0_param(&algorithm, &key, &key_size, &algor, pub.get()) != 1 ||
      algorithm == nullptr || algor == nullptr || key == nullptr) {
    return std::nullopt;
  }
  if (OBJ_obj2nid(algorithm) != NID_ED25519) return std::nullopt;
  int parameter_type = 0;
  X509_ALGOR_get0(nullptr, &parameter_type, nullptr, algor);
  if (parameter_type != V_ASN1_UNDEF) return std::nullopt;
  if (key_size != crypto_sign_PUBLICKEYBYTES) return std::nullopt;

  // The reader also takes BER (long-form lengths) and unused bits in the key's bit string. Only
  // the one DER form that OpenSSL itself writes for this key is taken, so that DER and key
  // correspond one to one.
  EVP_PKEY* decoded = X509_PUBKEY_get0(pub.get());
  if (decoded == nullptr) return std::nullopt;
  unsigned char* encoded = nullptr;
  const int encoded_size = i2d_PUBKEY(decoded, &encoded);
  const OpensslPtr<unsigned char> encoded_owner(encoded);
  if (encoded == nullptr || encoded_size != size || !std::equal(encoded, encoded + size, der)) {
    return std::nullopt;
  }
  return OperatorKey::from_bytes(Bytes(key, static_cast<std::size_t>(key_size)));
}

std::expected<std::vector<Block>, BackendError> read_header_rows(std::string_view text,
                                                                 std::string_view ledger,
                                                                 std::size_t max_rows);

}  // namespace

std::expected<std::vector<Block>, BackendError> parse_header_chunk(std::string_view text,
                                                                   std::string_view ledger,
                                                                   std::size_t max_rows) {
  try {
    return read_header_rows(text, ledger, max_rows);
  } catch (const std::bad_alloc&) {
    return std::unexpected(DecodeError{"out of memory"});
  }
}

namespace {

std::expected<std::vector<Block>, BackendError> read_header_rows(std::string_view text,
                                                                 std::string_view ledger,
                                                                 std::size_t max_rows) {
  std::vector<Block> blocks;
  blocks.reserve(std::min(max_rows, kChunkFileRows));
  std::size_t line_number = 0;
  std::size_t pos = 0;
  // A text that ends with a line feed has no empty line after it.
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    ++line_number;
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    line = trim_white_space(line);
    if (line.empty()) continue;
    if (line_number == 1 && line.starts_with("height")) continue;

    std::array<std::string_view, kChunkFields> fields;
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = line.find(',', start);
      if (count == kChunkFields) {
        count = kChunkFields + 1;  // one field too many is enough to refuse the line
        break;
      }
      fields[count++] = line.substr(start, comma == std::string_view::npos ? comma : comma - start);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (count != kChunkFields) {
      return std::unexpected(DecodeError{fmt::format("Zeile {}", line_number)});
    }
    // One row more than the caller can use: nothing beyond it is read.
    if (blocks.size() == max_rows) return std::unexpected(DecodeError{"zu groß"});

    Block& block = blocks.emplace_back();
    block.header.height = fields[0];
    block.header.v = fields[1];
    block.header.prev = fields[2];
    block.header.merkleRoot = fields[3];
    block.header.txCount = fields[4];
    block.header.ts = fields[5];
    block.hash = fields[6];
    block.signature = fields[7];
    block.header.ledger = ledger;
  }
  return blocks;
}

}  // namespace

std::optional<OperatorKey> parse_operator_key(std::string_view pem) {
  const ErrorQueueScope errors;

  // One document and nothing else: only white space may stand before the begin line or after
  // the end line. A NUL would hide the rest of its line from OpenSSL's line reader.
  const std::string_view text = trim_white_space(pem);
  if (text.empty() || text.size() > INT_MAX || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  if (first_line(text) != kBeginLine) return std::nullopt;

  const BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  const int read = PEM_read_bio(bio.get(), &name, &header, &data, &size);
  const OpensslPtr<char> name_owner(name);
  const OpensslPtr<char> header_owner(header);
  const OpensslPtr<unsigned char> data_owner(data);
  if (read != 1 || name == nullptr || header == nullptr || data == nullptr) return std::nullopt;
  // Checked again rather than trusting that the reader took the first line.
  if (std::string_view(name) != "PUBLIC KEY" || *header != '\0') return std::nullopt;
  if (!trim_white_space(rest_of(bio.get())).empty()) return std::nullopt;

  return key_from_der(data, size);
}

}  // namespace brennic
