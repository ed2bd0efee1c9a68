// The identity as one item of the user's Secret Service keyring (service "Brennic", account
// "identity"), its secret the identity's JSON text.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "brennic/identity.h"

namespace brennic_app {

// A dialog of the keyring (unlock, a new keyring's password) belongs to the user: it stays
// until answered, and no call withdraws it. Callers that must not wait for the user (the
// engine, the main thread) get no identity while such a dialog is open; a call that opened
// none and gets no answer is given up after a deadline.
class KeychainIdentityStore final : public brennic::IdentityStore {
 public:
  KeychainIdentityStore();

  // Gives no identity at once while a dialog of the keyring is open, and opens the unlock
  // dialog only while the user has not dismissed it.
  [[nodiscard]] std::optional<brennic::Identity> load() const override;
  // Waits for a dialog that the keyring opens for it (or one already open) to be answered.
  [[nodiscard]] std::expected<void, brennic::IoError> save(
      const brennic::Identity& identity) const override;
  [[nodiscard]] std::expected<void, brennic::IoError> remove() const override;

  // The read at start: like load, but waits for the user to answer the unlock dialog.
  [[nodiscard]] std::optional<brennic::Identity> load_at_start() const;

  // Receives what the journal should say about the keyring (it stayed locked). Called on the
  // keyring's own thread.
  void set_notice_sink(std::function<void(std::string)> sink);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Whether a Secret Service provider is on the session bus: org.freedesktop.secrets owned, or
// activatable. No session bus counts as none; a bus that cannot be asked counts as one.
[[nodiscard]] bool secret_service_on_bus();

}  // namespace brennic_app
