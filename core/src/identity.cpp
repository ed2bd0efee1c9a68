#include "brennic/identity.h"

#include "utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "brennic/json_reader.h"
#include "brennic/verify.h"

namespace brennic {

void wipe_secret(std::string& text) noexcept {
  // Growing within the capacity never reallocates, so no copy is left behind.
  text.resize(text.capacity());
  sodium_memzero(text.data(), text.size());
  text.clear();
}

namespace {

constexpr std::array<std::string_view, 4> kIdentityKeys = {"device_id", "node_token", "secret_key",
                                                           "username"};

// Wipes a string with secret bytes when the scope ends, whichever way it ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  ~WipeOnExit() { wipe_secret(text_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& text_;
};

// Appends `text` as a JSON string. A byte that is not part of well-formed UTF-8 becomes U+FFFD,
// so the file stays readable whatever the identity holds. At most 6 bytes per input byte.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.push_back('"');
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    std::size_t length = 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kDigits[c >> 4]);
          out.push_back(kDigits[c & 0x0f]);
        } else {
          length = utf8_sequence(text);
          if (length == 0) {
            out.append("\xEF\xBF\xBD");
            length = 1;
          } else {
            out.append(text.substr(0, length));
          }
        }
    }
    text.remove_prefix(length);
  }
  out.push_back('"');
}

std::unexpected<IoError> io_error(int error) {
  const std::error_code code(error, std::system_category());
  return std::unexpected(IoError{code, code.message()});
}

std::unexpected<IoError> last_io_error() {
  return io_error(errno);
}

// Writes every byte, continuing after interruptions and partial writes.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Appends to a buffer that holds secret bytes; a buffer outgrown is wiped, not just released.
void append_secret(std::string& buffer, std::string_view bytes) {
  if (buffer.size() + bytes.size() > buffer.capacity()) {
    std::string larger;
    larger.reserve(2 * (buffer.size() + bytes.size()));
    larger.append(buffer);
    wipe_secret(buffer);
    buffer.swap(larger);
  }
  buffer.append(bytes);
}

// An identity is well under a kilobyte; anything much larger is no identity file.
constexpr std::size_t kMaxIdentityFile = 64 * 1024;

// Reads the whole content of a regular file of at most kMaxIdentityFile bytes into `content`;
// false on any failure. The open never waits: a FIFO or a device put in the file's place is
// refused after the open instead of blocking the caller for good. A symbolic link is followed
// (someone may keep the file elsewhere); what it names must be a regular file as well.
bool read_file(const std::filesystem::path& path, std::string& content) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
            static_cast<std::uintmax_t>(info.st_size) <= kMaxIdentityFile;
  if (ok) {
    content.reserve(static_cast<std::size_t>(info.st_size) + 1);
    std::array<char, 4096> chunk{};
    // One byte more than allowed is enough to tell that the file grew beyond the bound.
    while (content.size() <= kMaxIdentityFile) {
      const std::size_t wanted = std::min(chunk.size(), kMaxIdentityFile + 1 - content.size());
      const ssize_t got = ::read(fd, chunk.data(), wanted);
      if (got < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (got == 0) break;
      append_secret(content, std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    }
    sodium_memzero(chunk.data(), chunk.size());
    if (content.size() > kMaxIdentityFile) ok = false;
  }
  ::close(fd);
  return ok;
}

}  // namespace

// ---- Identity ----------------------------------------------------------------------------

Identity::Identity(std::string device_id, std::string node_token, std::string secret_key,
                   std::optional<std::string> username)
    : device_id(std::move(device_id)),
      node_token(std::move(node_token)),
      secret_key(std::move(secret_key)),
      username(std::move(username)) {}

Identity::~Identity() {
  wipe_secret(secret_key);
}

std::string identity_to_json(const Identity& identity) {
  // Reserved up front so that the text with the secret in it is never reallocated and copied.
  std::size_t worst = 64 + 6 * (identity.device_id.size() + identity.node_token.size() +
                                identity.secret_key.size());
  if (identity.username) worst += 6 * identity.username->size();
  std::string out;
  out.reserve(worst);
  out.append("{\"device_id\":");
  append_json_string(out, identity.device_id);
  out.append(",\"node_token\":");
  append_json_string(out, identity.node_token);
  out.append(",\"secret_key\":");
  append_json_string(out, identity.secret_key);
  out.append(",\"username\":");
  if (identity.username) {
    append_json_string(out, *identity.username);
  } else {
    out.append("null");
  }
  out.push_back('}');
  return out;
}

std::expected<Identity, std::string> identity_from_json(std::string_view text) {
  // The JSON parser skips a byte order mark; only white space may come before the value.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("byte order mark"));
  // Every copy of the secret the document holds, one that a second `secret_key` replaced
  // included, is wiped before it is released, also when the text is refused.
  auto doc = JsonDocument::parse_secret(text, wipe_secret);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto record = RecordReader::open(doc->root(), "struct Identity", kIdentityKeys, &*doc,
                                   RecordReader::Repeats::refuse);
  if (!record) return std::unexpected(std::move(record.error()));

  auto device_id = record->required_string(0);
  if (!device_id) return std::unexpected(std::move(device_id.error()));
  auto node_token = record->required_string(1);
  if (!node_token) return std::unexpected(std::move(node_token.error()));
  auto secret_key = record->required_string(2);
  if (!secret_key) return std::unexpected(std::move(secret_key.error()));
  WipeOnExit wipe_read(*secret_key);
  auto username = record->optional_string(3);
  if (!username) return std::unexpected(std::move(username.error()));
  return Identity(std::move(*device_id), std::move(*node_token), std::move(*secret_key),
                  std::move(*username));
}

// ---- FileIdentityStore -------------------------------------------------------------------

std::filesystem::path FileIdentityStore::temporary_path() const {
  std::filesystem::path temporary = path_;
  // A path that already ends in ".tmp" keeps it and gets another, so a save never truncates
  // the live file itself.
  if (temporary.extension() == ".tmp") {
    temporary += ".tmp";
  } else {
    temporary.replace_extension("tmp");
  }
  return temporary;
}

std::optional<Identity> identity_from_stored(std::string_view bytes) {
  if (!is_utf8(bytes)) return std::nullopt;
  auto identity = identity_from_json(bytes);
  if (!identity) return std::nullopt;
  return std::move(*identity);
}

std::optional<Identity> FileIdentityStore::load() const {
  // Even running out of memory on an absurd file reads as no identity.
  try {
    std::string content;
    WipeOnExit wipe_content(content);
    if (!read_file(path_, content)) return std::nullopt;
    return identity_from_stored(content);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::expected<void, IoError> FileIdentityStore::save(const Identity& identity) const {
  // What load would refuse to read back is not written: the pairing fails where it can be
  // seen, instead of leaving a file that reads as no identity.
  std::string text = identity_to_json(identity);
  WipeOnExit wipe_text(text);
  if (text.size() > kMaxIdentityFile) {
    return std::unexpected(
        IoError{std::make_error_code(std::errc::file_too_large),
                fmt::format("zu groß ({} Bytes, höchstens {})", text.size(), kMaxIdentityFile)});
  }

  if (path_.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path_.parent_path(), error);
    if (error) return std::unexpected(IoError{error, error.message()});
  }

  // The temporary file is always made anew: whatever stands at its path from earlier (a
  // leftover, or a link planted to have the secret written elsewhere) is removed first, and
  // the exclusive create neither follows a link nor opens anything that exists.
  const std::filesystem::path temporary = temporary_path();
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return last_io_error();
  int fd = -1;
  do {
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_io_error();

  // After a failure the half-written file with the secret in it is not left lying around.
  const auto fail = [&](int error) {
    ::unlink(temporary.c_str());
    return io_error(error);
  };

  if (!write_all(fd, text)) {
    const int error = errno;
    ::close(fd);
    return fail(error);
  }
  // The mode given to open is narrowed by the umask; the file is the owner's to read either way.
  int changed = -1;
  do {
    changed = ::fchmod(fd, 0600);
  } while (changed != 0 && errno == EINTR);
  if (changed != 0) {
    const int error = errno;
    ::close(fd);
    return fail(error);
  }
  // On the disk before it replaces the old identity, so that a power loss cannot leave an
  // empty identity.json behind.
  int synced = -1;
  do {
    synced = ::fsync(fd);
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) {
    const int error = errno;
    ::close(fd);
    return fail(error);
  }
  if (::close(fd) != 0) return fail(errno);
  if (::rename(temporary.c_str(), path_.c_str()) != 0) return fail(errno);
  return {};
}

std::expected<void, IoError> FileIdentityStore::remove() const {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return last_io_error();
  return {};
}

// ---- RetiringIdentityStore ---------------------------------------------------------------

RetiringIdentityStore::RetiringIdentityStore(std::shared_ptr<const IdentityStore> inner)
    : inner_(std::move(inner)) {}

RetiringIdentityStore::Fingerprint RetiringIdentityStore::fingerprint(const Identity& identity) {
  // The fields as a field list, so that no two identities share the text; reserved whole, so
  // that the text with the secret in it is never reallocated, and wiped once hashed.
  const std::string_view fields[] = {identity.device_id, identity.node_token, identity.secret_key};
  std::string encoded;
  encoded.reserve(4 * std::size(fields) + identity.device_id.size() + identity.node_token.size() +
                  identity.secret_key.size());
  append_field_list(encoded, fields);
  const Fingerprint print = sha256_parts(std::string_view(encoded));
  wipe_secret(encoded);
  return print;
}

std::optional<Identity> RetiringIdentityStore::load() const {
  std::optional<Identity> identity = inner_->load();
  if (!identity) return identity;
  const Fingerprint print = fingerprint(*identity);
  const std::lock_guard lock(mutex_);
  if (given_up_ == print) return std::nullopt;
  handed_out_ = print;
  return identity;
}

std::expected<void, IoError> RetiringIdentityStore::save(const Identity& identity) const {
  auto saved = inner_->save(identity);
  if (saved) {
    const std::lock_guard lock(mutex_);
    ++saves_;
    given_up_.reset();
    handed_out_ = fingerprint(identity);
  }
  return saved;
}

std::expected<void, IoError> RetiringIdentityStore::remove() const {
  std::optional<Fingerprint> leaving;
  std::uint64_t saves = 0;
  {
    const std::lock_guard lock(mutex_);
    leaving = handed_out_;
    saves = saves_;
  }
  auto removed = inner_->remove();
  if (!removed) {
    const std::lock_guard lock(mutex_);
    // A pairing saved meanwhile brought the identity that is now in use.
    if (saves_ == saves && leaving) given_up_ = leaving;
  }
  return removed;
}

// ---- SigningKey --------------------------------------------------------------------------

SigningKey SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  SigningKey key;
  // Cannot fail for a seed of the right size.
  crypto_sign_seed_keypair(key.public_.data(), key.secret_.data(), seed.data());
  return key;
}

SigningKey SigningKey::generate() {
  // Idempotent; libsodium stops the process itself when the random source fails.
  if (sodium_init() < 0) std::abort();
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
  randombytes_buf(seed.data(), seed.size());
  SigningKey key = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SigningKey::SigningKey(SigningKey&& other) noexcept
    : secret_(other.secret_), public_(other.public_) {
  other.wipe();
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  if (this != &other) {
    secret_ = other.secret_;
    public_ = other.public_;
    other.wipe();
  }
  return *this;
}

SigningKey::~SigningKey() {
  wipe();
}

void SigningKey::wipe() {
  sodium_memzero(secret_.data(), secret_.size());
  sodium_memzero(public_.data(), public_.size());
}

SigningKey SigningKey::clone() const {
  SigningKey copy;
  copy.secret_ = secret_;
  copy.public_ = public_;
  return copy;
}

std::string SigningKey::secret_hex() const {
  return lower_hex(Bytes(secret_.data(), crypto_sign_SEEDBYTES));
}

std::array<std::uint8_t, crypto_sign_BYTES> SigningKey::sign(std::string_view message) const {
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_.data());
  return signature;
}

std::optional<SigningKey> signing_key_from_hex(std::string_view secret_hex) {
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
  std::optional<SigningKey> key;
  if (decode_hex(secret_hex, seed)) key = SigningKey::from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

std::optional<IdentityWithKey> load_identity_with_key(const IdentityStore& store) {
  std::optional<Identity> identity = store.load();
  if (!identity) return std::nullopt;
  std::optional<SigningKey> key = signing_key_from_hex(identity->secret_key);
  if (!key) return std::nullopt;
  return IdentityWithKey{std::move(*identity), std::move(*key)};
}

}  // namespace brennic
