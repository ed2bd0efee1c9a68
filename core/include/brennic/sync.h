// Ledger synchronisation: bringing the local copy of one ledger closer to the register.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brennic/engine.h"

namespace brennic {

// One round for the ledger. False only when the round ran to its end and the copy is still
// below the register height or holds no block; true in every other case.
[[nodiscard]] bool sync_ledger(Engine& engine, std::string_view ledger);

// Verifies a run that must begin at `start` and follow the block whose hash is `prev` (none:
// the first block's prev is not checked), then stores it in one transaction. The hash of the
// run's last block, or none when an alarm was raised or the database refused the run.
[[nodiscard]] std::optional<std::string> verify_and_store_batch(
    Engine& engine, std::string_view ledger, std::span<const Block> blocks, const OperatorKey& key,
    std::uint64_t start, std::optional<std::string_view> prev);

// Re-reads a stored height from the register and raises history_rewritten when the register
// now shows a different block there that is validly signed with `key`.
void recheck_history(Engine& engine, std::string_view ledger, std::uint64_t height,
                     const OperatorKey& key);

// The rows of a header chunk file as blocks of `ledger`, or Decode "Zeile {n}"; Decode
// "zu groß" as soon as a row beyond `max_rows` comes, without reading further.
[[nodiscard]] std::expected<std::vector<Block>, BackendError> parse_header_chunk(
    std::string_view text, std::string_view ledger,
    std::size_t max_rows = std::numeric_limits<std::size_t>::max());

// An Ed25519 public key from one PEM "PUBLIC KEY" document (SubjectPublicKeyInfo, OID
// 1.3.101.112 without parameters, 32 bytes that decode as a curve point); none otherwise.
[[nodiscard]] std::optional<OperatorKey> parse_operator_key(std::string_view pem);

}  // namespace brennic
