// The stand-in register: statistics, pages, single blocks and header chunk files of both
// ledgers, with faults switched on and off through the admin requests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "brennic/json_reader.h"
#include "brennic/verify.h"
#include "chain_source.h"
#include "faults.h"
#include "ledger_chain.h"

namespace brennic::standin {

inline constexpr std::uint64_t kPageMax = 100;
inline constexpr std::uint64_t kMaxGrowPerRequest = 100'000;
inline constexpr std::uint64_t kMaxGrowPerMinute = 60'000;

struct RegisterOptions {
  std::uint64_t seed = 1;
  // Heights in ledger order; every ledger of `ledgers` has one.
  std::vector<std::pair<std::string, std::uint64_t>> heights = {{"cold:orv", 2500},
                                                                {"cold:olc", 1200}};
};

class RegisterService final : public ChainSource {
 public:
  explicit RegisterService(const RegisterOptions& options);
  ~RegisterService() override;
  RegisterService(const RegisterService&) = delete;
  RegisterService& operator=(const RegisterService&) = delete;

  // Routes /ledger..., /headers/... and /admin/... on the server.
  void install(httplib::Server& server);

  [[nodiscard]] const std::vector<std::string>& ledgers() const { return ledger_ids_; }

  // The fault's id; fails when the fault cannot apply (a content mismatch in a block without
  // transactions).
  [[nodiscard]] std::expected<std::uint64_t, std::string> add_fault(Fault fault);
  // Removes the faults of `ledger` (every fault when none); the number removed.
  std::size_t clear_faults(std::optional<std::string_view> ledger = std::nullopt);
  // Appends `blocks` signed blocks; the new height.
  [[nodiscard]] std::expected<std::uint64_t, std::string> grow(std::string_view ledger,
                                                               std::uint64_t blocks);
  // Every ledger grows by `per_minute` blocks a minute from now on (0 stops it).
  void grow_continuously(std::uint64_t per_minute);

  [[nodiscard]] Json state() const;

  // What is served, with the active faults applied.
  [[nodiscard]] std::optional<std::uint64_t> served_height(std::string_view ledger) const;
  [[nodiscard]] std::optional<Block> served_block(std::string_view ledger,
                                                  std::uint64_t height) const;

  // The served chain (faults applied), as the node service sees it.
  [[nodiscard]] std::optional<std::uint64_t> chain_height(std::string_view ledger) const override {
    return served_height(ledger);
  }
  [[nodiscard]] std::optional<std::string> chain_hash(std::string_view ledger,
                                                      std::uint64_t height) const override;

 private:
  struct Ledger {
    LedgerChain chain;
    std::string pem;          // of the operator key that signs the blocks
    std::string changed_pem;  // of the key shown by key_change
  };
  struct ActiveFault {
    std::uint64_t id;
    Fault fault;
  };
  // Request faults that apply to one request of the register.
  struct RequestFaults {
    std::uint64_t delay_ms = 0;
    bool fail = false;
    std::uint64_t pad_to = 0;
  };

  [[nodiscard]] const Ledger* find(std::string_view ledger) const;
  [[nodiscard]] Ledger* find(std::string_view ledger);
  [[nodiscard]] RequestFaults request_faults(std::string_view ledger, std::string_view path) const;

  // Callers hold `mutex_` (shared at least).
  [[nodiscard]] std::uint64_t served_height_locked(const Ledger& ledger) const;
  [[nodiscard]] Block served_block_locked(const Ledger& ledger, std::uint64_t height) const;
  [[nodiscard]] Json served_transactions_locked(const Ledger& ledger, std::uint64_t height) const;
  [[nodiscard]] std::string served_key_locked(const Ledger& ledger) const;
  [[nodiscard]] std::optional<std::string> chunk_locked(const Ledger& ledger,
                                                        std::uint64_t file) const;

  // `pad_to`: the oversize fault's reply length, 0 when none.
  void get_stats(const httplib::Request& req, httplib::Response& res, std::uint64_t pad_to) const;
  void get_page(const httplib::Request& req, httplib::Response& res, std::uint64_t pad_to) const;
  void get_block(const httplib::Request& req, httplib::Response& res, std::uint64_t pad_to) const;
  void get_chunk(const httplib::Request& req, httplib::Response& res, std::uint64_t pad_to) const;
  void post_fault(const httplib::Request& req, httplib::Response& res);
  void post_clear(const httplib::Request& req, httplib::Response& res);
  void post_grow(const httplib::Request& req, httplib::Response& res);

  std::uint64_t seed_;
  std::vector<std::string> ledger_ids_;
  std::vector<std::unique_ptr<Ledger>> ledgers_;  // fixed after construction; chains grow

  // Guards the chains' blocks and the faults; the request handlers share it.
  mutable std::shared_mutex mutex_;
  std::vector<ActiveFault> faults_;
  std::uint64_t next_fault_id_ = 1;

  std::mutex grow_mutex_;  // one grower at a time, so new blocks are made outside `mutex_`

  mutable std::mutex timer_mutex_;
  std::condition_variable timer_cv_;
  std::uint64_t grow_per_minute_ = 0;
  std::uint64_t timer_generation_ = 0;
  std::thread timer_;
};

}  // namespace brennic::standin
