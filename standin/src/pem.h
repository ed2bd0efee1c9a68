// The PEM texts the register publishes for an operator key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "brennic/verify.h"

namespace brennic::standin {

// A "PUBLIC KEY" document: SubjectPublicKeyInfo of an Ed25519 key, base64 in 64-character lines.
[[nodiscard]] std::string ed25519_public_pem(const OperatorKey& key);

// Reads back exactly the shape written above (one document, the 12 fixed DER bytes, 32 key
// bytes); anything else gives none. Enough for checking what this program serves.
[[nodiscard]] std::optional<OperatorKey> ed25519_key_from_pem(std::string_view pem);

// PEM texts the node cannot use as an operator key.
[[nodiscard]] std::string garbage_public_pem();
[[nodiscard]] std::string rsa_public_pem();

}  // namespace brennic::standin
