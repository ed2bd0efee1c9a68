// What the node service needs of the register's chain, so it judges reports against the very
// blocks the register serves instead of keeping a copy of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brennic::standin {

class ChainSource {
 public:
  virtual ~ChainSource() = default;
  // The height the register serves; none for a ledger it does not keep.
  [[nodiscard]] virtual std::optional<std::uint64_t> chain_height(
      std::string_view ledger) const = 0;
  // The hash of the block at `height` as the register serves it; none above the height.
  [[nodiscard]] virtual std::optional<std::string> chain_hash(std::string_view ledger,
                                                              std::uint64_t height) const = 0;
};

}  // namespace brennic::standin
