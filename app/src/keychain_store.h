// The identity as one item of the user's Secret Service keyring (service "Brennic", account
// "identity"), its secret the identity's JSON text.
#pragma once

#include "brennic/identity.h"

namespace brennic_app {

class KeychainIdentityStore final : public brennic::IdentityStore {
 public:
  [[nodiscard]] std::optional<brennic::Identity> load() const override;
  [[nodiscard]] std::expected<void, brennic::IoError> save(
      const brennic::Identity& identity) const override;
  [[nodiscard]] std::expected<void, brennic::IoError> remove() const override;
};

}  // namespace brennic_app
