// Cost of taking blocks into the node, measured against the one Ed25519 check each block needs:
// everything beyond that check (hashing, hex, the link, the insert) is the node's overhead.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>
#include <sodium.h>

#include "brennic/engine.h"
#include "brennic/identity.h"
#include "brennic/store.h"
#include "brennic/sync.h"
#include "brennic/verify.h"
#include "chain.h"
#include "register_service.h"

namespace {

using brennic::Block;
using brennic::testkit::OperatorSigner;

constexpr std::string_view kLedger = "cold:orv";
constexpr std::uint64_t kHeight = 1'234'567;
constexpr std::size_t kPageLength = 1000;
constexpr std::uint64_t kSignerSeed = 42;

const OperatorSigner& signer() {
  static const OperatorSigner instance{kSignerSeed};
  return instance;
}

std::string digest_hex(std::string_view text) {
  return brennic::lower_hex(brennic::sha256_parts(text));
}

// Linked blocks as the register serves them mid-chain: full-length prev and root, a varying
// number of transactions.
std::vector<Block> realistic_page(std::uint64_t first, std::string_view prev) {
  std::vector<Block> page;
  page.reserve(kPageLength);
  std::string link(prev);
  for (std::uint64_t height = first; height < first + kPageLength; ++height) {
    page.push_back(brennic::testkit::make_block(kLedger, height, link, signer(),
                                                digest_hex(fmt::format("transactions {}", height)),
                                                std::to_string(height % 97)));
    link = page.back().hash;
  }
  return page;
}

// Ed25519 verification time depends on the signature, so every benchmark walks the same page
// of distinct blocks rather than repeating one.
const std::vector<Block>& shared_page() {
  static const std::vector<Block> page = realistic_page(kHeight, digest_hex("previous block"));
  return page;
}

void BM_RawSignatureCheck(benchmark::State& state) {
  struct Signed {
    brennic::Digest digest;
    std::array<std::uint8_t, crypto_sign_BYTES> signature;
  };
  std::vector<Signed> items;
  for (const Block& block : shared_page()) {
    Signed item{};
    if (!brennic::decode_hex(block.hash, item.digest) ||
        !brennic::decode_hex(block.signature, item.signature)) {
      state.SkipWithError("test block does not decode");
      return;
    }
    items.push_back(item);
  }
  const auto& key = signer().key().bytes();
  std::size_t next = 0;
  for (auto _ : state) {
    const Signed& item = items[next];
    next = next + 1 == items.size() ? 0 : next + 1;
    int rc = crypto_sign_verify_detached(item.signature.data(), item.digest.data(),
                                         item.digest.size(), key.data());
    benchmark::DoNotOptimize(rc);
    if (rc != 0) {
      state.SkipWithError("signature does not verify");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RawSignatureCheck);

void BM_VerifyHeader(benchmark::State& state) {
  const std::vector<Block>& page = shared_page();
  std::size_t next = 0;
  for (auto _ : state) {
    const Block& block = page[next];
    next = next + 1 == page.size() ? 0 : next + 1;
    auto result = brennic::verify_header(block, block.header.prev, signer().key());
    benchmark::DoNotOptimize(result);
    if (!result) {
      state.SkipWithError("header does not verify");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_VerifyHeader);

// A temporary folder that is removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "brennic-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A register in a temporary folder that is fed the chain page by page, as a node catching up
// is: the file grows and every insert is new. Signing a page is the register's work, not ours,
// and happens with the timer stopped.
class PagedRegister {
 public:
  explicit PagedRegister(benchmark::State& state) : state_(state) {
    if (dir_.path().empty()) {
      state.SkipWithError("cannot make a temporary folder");
      return;
    }
    auto db = brennic::open_register(dir_.path() / "register.db");
    if (!db) {
      state.SkipWithError(brennic::format_db_error(db.error()).c_str());
      return;
    }
    db_.emplace(std::move(*db));
  }

  [[nodiscard]] bool ready() const { return db_.has_value(); }
  [[nodiscard]] brennic::Database& db() { return *db_; }
  [[nodiscard]] const std::string& tip() const { return tip_; }

  [[nodiscard]] std::vector<Block> next_page() {
    state_.PauseTiming();
    std::vector<Block> page = realistic_page(next_height_, tip_);
    state_.ResumeTiming();
    return page;
  }

  void advance(const std::vector<Block>& page) {
    state_.PauseTiming();
    tip_ = page.back().hash;
    next_height_ += page.size();
    state_.ResumeTiming();
  }

 private:
  benchmark::State& state_;
  TempDir dir_;
  std::optional<brennic::Database> db_;
  std::uint64_t next_height_ = kHeight;
  std::string tip_ = digest_hex("previous block");
};

void report_per_block(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPageLength));
  state.counters["per_block"] = benchmark::Counter(
      static_cast<double>(kPageLength),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_VerifyAndStore1000(benchmark::State& state) {
  PagedRegister reg(state);
  if (!reg.ready()) return;
  for (auto _ : state) {
    const std::vector<Block> page = reg.next_page();
    std::string_view expected_prev = reg.tip();
    bool verified = true;
    for (const Block& block : page) {
      if (!brennic::verify_header(block, expected_prev, signer().key())) {
        verified = false;
        break;
      }
      expected_prev = block.hash;
    }
    if (!verified) {
      state.SkipWithError("page does not verify");
      break;
    }
    if (auto stored = brennic::store_blocks(reg.db(), page); !stored) {
      state.SkipWithError(brennic::format_db_error(stored.error()).c_str());
      break;
    }
    reg.advance(page);
  }
  report_per_block(state);
}
BENCHMARK(BM_VerifyAndStore1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The insert alone, to show how the combined figure splits.
void BM_Store1000(benchmark::State& state) {
  PagedRegister reg(state);
  if (!reg.ready()) return;
  for (auto _ : state) {
    const std::vector<Block> page = reg.next_page();
    if (auto stored = brennic::store_blocks(reg.db(), page); !stored) {
      state.SkipWithError(brennic::format_db_error(stored.error()).c_str());
      break;
    }
    reg.advance(page);
  }
  report_per_block(state);
}
BENCHMARK(BM_Store1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One round of a node that starts empty against the stand-in register on loopback: four header
// chunk files (0..3999), then ten pages of 100 (4000..4999), into a fresh register.db. Height
// 5000 leaves a fifth chunk file on the register, so the round stops at its own limits.
constexpr std::uint64_t kSyncRegisterHeight = 5000;
constexpr std::uint64_t kSyncBlocks = 5000;

// The stand-in register served by threads of this process on a free loopback port. Its work
// is the register's, so the round is timed on the node's thread alone.
class LoopbackRegister {
 public:
  LoopbackRegister() : service_(options()) {
    service_.install(server_);
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return;
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      stopped_ = true;
    });
    while (!server_.is_running() && !stopped_)
      std::this_thread::yield();
  }
  ~LoopbackRegister() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  LoopbackRegister(const LoopbackRegister&) = delete;
  LoopbackRegister& operator=(const LoopbackRegister&) = delete;

  [[nodiscard]] bool ready() const { return thread_.joinable() && !stopped_; }
  [[nodiscard]] std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

 private:
  static brennic::standin::RegisterOptions options() {
    brennic::standin::RegisterOptions options;
    options.heights = {{std::string(kLedger), kSyncRegisterHeight}};
    return options;
  }

  brennic::standin::RegisterService service_;
  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  int port_ = 0;
};

// A node as the program builds one: its own HTTP client, register.db and identity file in
// `dir`, nobody paired.
std::expected<std::shared_ptr<brennic::Engine>, std::string> make_engine(
    const std::filesystem::path& dir, const LoopbackRegister& reg) {
  brennic::EngineConfig config;
  config.register_url = reg.url("/ledger");
  config.chunks_url = reg.url("/headers");
  config.api_url = reg.url("/api");
  config.ledgers = {std::string(kLedger)};
  config.chunks_per_round = 4;
  config.pages_per_round = 10;
  auto http = brennic::HttpClient::create();
  if (!http) return std::unexpected("HTTP client: " + http.error());
  auto db = brennic::open_register(dir / "register.db");
  if (!db) return std::unexpected("register.db: " + brennic::format_db_error(db.error()));
  auto store = std::make_shared<brennic::FileIdentityStore>(dir / "identity.json");
  brennic::Status status = brennic::initial_status(config, store->load());
  brennic::RegisterClient register_client(config.register_url, config.chunks_url, *http);
  brennic::Backend backend(config.api_url, *http);
  return std::make_shared<brennic::Engine>(config, std::move(register_client), std::move(backend),
                                           std::move(store), std::move(*db), std::move(status));
}

// Why the round did not end as planned: 5000 blocks stored, tip 4999, no error, no alarm.
std::optional<std::string> round_fault(brennic::Engine& engine) {
  const brennic::Status status = brennic::snapshot_status(engine);
  if (status.last_error) return "round failed: " + *status.last_error;
  if (!status.events.empty()) return "round raised: " + status.events.front().text;
  std::lock_guard lock(engine.db_mutex);
  const auto blocks = brennic::count_blocks(engine.db, kLedger);
  const auto tip = brennic::load_tip(engine.db, kLedger);
  if (!blocks || !tip || !*tip) return std::string("cannot read what the round stored");
  if (*blocks != kSyncBlocks || (*tip)->height != kSyncBlocks - 1) {
    return fmt::format("round stored {} blocks up to {}, not {}", *blocks, (*tip)->height,
                       kSyncBlocks);
  }
  return std::nullopt;
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The kernel's share of this thread's time so far (sockets, file writes, syncs), in seconds.
double thread_system_seconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_stime.tv_usec) * 1e-6;
}

// The iteration time is the CPU time of the round's thread: fetching, parsing, verifying and
// storing all run on it, while the register's threads and the set-up stay out.
void BM_SyncRound5000(benchmark::State& state) {
  LoopbackRegister reg;
  if (!reg.ready()) {
    state.SkipWithError("cannot serve the stand-in register");
    return;
  }
  std::optional<TempDir> dir;
  std::shared_ptr<brennic::Engine> engine;
  double system_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dir.emplace();
    if (dir->path().empty()) {
      state.SkipWithError("cannot make a temporary folder");
      break;
    }
    auto made = make_engine(dir->path(), reg);
    if (!made) {
      state.SkipWithError(made.error().c_str());
      break;
    }
    engine = std::move(*made);
    state.ResumeTiming();

    const double started = thread_cpu_seconds();
    const double system_started = thread_system_seconds();
    const bool caught_up = brennic::sync_ledger(*engine, kLedger);
    state.SetIterationTime(thread_cpu_seconds() - started);
    system_seconds += thread_system_seconds() - system_started;

    state.PauseTiming();
    if (caught_up) {
      state.SkipWithError("one round caught up with a register it cannot reach in one");
      break;
    }
    if (auto fault = round_fault(*engine)) {
      state.SkipWithError(fault->c_str());
      break;
    }
    engine.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSyncBlocks));
  state.counters["kernel_ms"] =
      benchmark::Counter(system_seconds * 1e3, benchmark::Counter::kAvgIterations);
}
// A round lasts a quarter second; a longer run keeps one slow round from deciding the figure.
BENCHMARK(BM_SyncRound5000)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// Shows the runs as usual and keeps, per benchmark, the wall and CPU time of one block.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      // With repetitions the median stands for the benchmark; without, the one run does.
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "median") continue;
      const std::string& name = run.run_name.function_name;
      if (!aggregate && from_median_.contains(name)) continue;
      const double blocks = static_cast<double>(blocks_per_iteration(name));
      const double multiplier = benchmark::GetTimeUnitMultiplier(run.time_unit);
      per_block_[name] = run.GetAdjustedRealTime() / multiplier / blocks;
      cpu_per_block_[name] = run.GetAdjustedCPUTime() / multiplier / blocks;
      if (aggregate) from_median_[name] = true;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    auto raw = per_block_.find("BM_RawSignatureCheck");
    if (raw == per_block_.end() || raw->second <= 0) {
      std::puts("no raw signature check measured, so no ratios");
      return;
    }
    std::puts("");
    print("verify_header", "BM_VerifyHeader", raw->second, nullptr);
    print("verify+store per block", "BM_VerifyAndStore1000", raw->second, "1.15");
    print("store alone per block", "BM_Store1000", raw->second, nullptr);
    print_sync_round();
  }

 private:
  static std::size_t blocks_per_iteration(const std::string& name) {
    if (name.ends_with("5000")) return kSyncBlocks;
    return name.ends_with("1000") ? kPageLength : 1;
  }

  // CPU against CPU: the round's time is already its thread's CPU time (manual time), and the
  // raw check's CPU column is the same clock.
  void print_sync_round() const {
    auto raw = cpu_per_block_.find("BM_RawSignatureCheck");
    auto round = per_block_.find("BM_SyncRound5000");
    if (raw == cpu_per_block_.end() || raw->second <= 0 || round == per_block_.end()) return;
    std::puts(fmt::format("sync round per 1000 blocks: {:.2f} x raw signature check ({:.2f} ms "
                          "vs {:.2f} ms CPU for 1000) (target <= 1.3)",
                          round->second / raw->second, round->second * 1e6, raw->second * 1e6)
                  .c_str());
  }

  void print(std::string_view label, const std::string& name, double raw,
             const char* target) const {
    auto found = per_block_.find(name);
    if (found == per_block_.end()) return;
    std::string line = fmt::format("{}: {:.2f} x raw signature check ({:.2f} us vs {:.2f} us)",
                                   label, found->second / raw, found->second * 1e6, raw * 1e6);
    if (target != nullptr) line += fmt::format(" (target <= {})", target);
    std::puts(line.c_str());
  }

  std::map<std::string, double> per_block_;
  std::map<std::string, double> cpu_per_block_;
  std::map<std::string, bool> from_median_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const auto options = isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_ColorTabular
                                                  : benchmark::ConsoleReporter::OO_Tabular;
  RatioReporter reporter(options);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
