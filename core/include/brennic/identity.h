// The node's identity: what pairing handed out, and the node's own Ed25519 key.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <sodium.h>

namespace brennic {

struct Identity {
  std::string device_id;
  std::string node_token;
  std::string secret_key;  // 32 bytes as 64 lower-case hex characters
  std::optional<std::string> username;

  // The secret text is wiped when the identity is released.
  Identity() = default;
  Identity(std::string device_id, std::string node_token, std::string secret_key,
           std::optional<std::string> username);
  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  Identity(Identity&&) noexcept = default;
  Identity& operator=(Identity&&) noexcept = default;
  ~Identity();

  friend bool operator==(const Identity&, const Identity&) = default;
};

// Compact JSON, keys `device_id`, `node_token`, `secret_key`, `username` in this order.
[[nodiscard]] std::string identity_to_json(const Identity& identity);
// The failure is the reader's description; no caller shows it.
[[nodiscard]] std::expected<Identity, std::string> identity_from_json(std::string_view text);
// What a store read back: an identity when the bytes are well-formed UTF-8 text holding its
// JSON form, none otherwise.
[[nodiscard]] std::optional<Identity> identity_from_stored(std::string_view bytes);

// An I/O failure of a store: the operating system's (or keychain's) error and its text.
struct IoError {
  std::error_code code;
  std::string text;
};

// Keeps the one identity. Called from several threads at once, without any engine lock.
class IdentityStore {
 public:
  virtual ~IdentityStore() = default;
  // Never fails: every fault reads as no identity.
  [[nodiscard]] virtual std::optional<Identity> load() const = 0;
  [[nodiscard]] virtual std::expected<void, IoError> save(const Identity& identity) const = 0;
  // Removing what is not there succeeds.
  [[nodiscard]] virtual std::expected<void, IoError> remove() const = 0;
};

// The identity in one file, replaced atomically through a sibling ".tmp" file of mode 0600.
class FileIdentityStore final : public IdentityStore {
 public:
  explicit FileIdentityStore(std::filesystem::path path) : path_(std::move(path)) {}
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path temporary_path() const;

  [[nodiscard]] std::optional<Identity> load() const override;
  // An identity whose text is larger than load reads (64 KiB) is refused.
  [[nodiscard]] std::expected<void, IoError> save(const Identity& identity) const override;
  [[nodiscard]] std::expected<void, IoError> remove() const override;

 private:
  std::filesystem::path path_;
};

// The store as the engine uses it. The node gives its identity up when the pairing is lost or
// it logs out; one that then cannot be removed (an immutable file, a read-only folder, a
// keyring that refuses) stays in the store but is not handed out again by this process, so
// that nothing more is signed with a token the service has revoked, until another identity is
// stored (a pairing here, or one that another process saved).
class RetiringIdentityStore final : public IdentityStore {
 public:
  explicit RetiringIdentityStore(std::shared_ptr<const IdentityStore> inner);

  // None for the identity given up.
  [[nodiscard]] std::optional<Identity> load() const override;
  // Once it is stored, no identity is given up any more.
  [[nodiscard]] std::expected<void, IoError> save(const Identity& identity) const override;
  // When the removal fails, the identity this store handed out last is given up.
  [[nodiscard]] std::expected<void, IoError> remove() const override;

 private:
  using Fingerprint = std::array<std::uint8_t, 32>;
  [[nodiscard]] static Fingerprint fingerprint(const Identity& identity);

  std::shared_ptr<const IdentityStore> inner_;
  mutable std::mutex mutex_;
  mutable std::optional<Fingerprint> handed_out_;
  mutable std::optional<Fingerprint> given_up_;
  mutable std::uint64_t saves_ = 0;
};

// An Ed25519 signing key that owns its secret bytes and wipes them when released.
class SigningKey {
 public:
  // The key whose RFC 8032 private key is `seed`.
  [[nodiscard]] static SigningKey from_seed(std::span<const std::uint8_t, 32> seed);
  // A new key from the operating system's secure random source.
  [[nodiscard]] static SigningKey generate();

  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  ~SigningKey();

  [[nodiscard]] const std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES>& public_key() const {
    return public_;
  }
  // The 32 secret bytes as lower-case hex (for the identity that a pairing saves).
  [[nodiscard]] std::string secret_hex() const;
  // A second owner of the same key (it wipes its own bytes).
  [[nodiscard]] SigningKey clone() const;
  // Ed25519 signature of the message bytes.
  [[nodiscard]] std::array<std::uint8_t, crypto_sign_BYTES> sign(std::string_view message) const;

 private:
  SigningKey() = default;
  void wipe();
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_{};  // seed, then public key
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_{};
};

// Overwrites every byte a string with secret bytes owns, including what lies beyond its size
// from earlier, longer contents, and leaves it empty.
void wipe_secret(std::string& text) noexcept;

// Hex of even length in either case, exactly 32 bytes; otherwise none.
[[nodiscard]] std::optional<SigningKey> signing_key_from_hex(std::string_view secret_hex);

struct IdentityWithKey {
  Identity identity;
  SigningKey key;
};
[[nodiscard]] std::optional<IdentityWithKey> load_identity_with_key(const IdentityStore& store);

}  // namespace brennic
