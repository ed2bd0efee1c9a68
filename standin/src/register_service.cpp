/*
 * Serves the generated ledgers over HTTP and bends the answers according to a list of active
 * faults. The chains themselves stay intact: heights, blocks, keys and chunk files are worked out
 * per request from the chain plus the faults, by helpers whose names end in `_locked` and whose
 * callers hold `mutex_`. Read requests first pass a wrapper that applies delays and injected
 * failures, then take the lock shared. Admin requests change the fault list or grow a chain under
 * the exclusive lock. An optional timer thread grows every ledger through the same path and is
 * joined on destruction.
 */
#include "register_service.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "pem.h"

namespace brennic::standin {
namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kCsv = "text/csv; charset=utf-8";
// The column order must match the row format in chunk_locked().
constexpr std::string_view kChunkColumns = "height,v,prev,merkleRoot,txCount,ts,hash,signature\n";
// What stats_nul puts behind the statistics: a reader that stops at the NUL byte, as at the end
// of a C string, takes the statistics before it and never sees this other height.
constexpr std::string_view kAfterStats = std::string_view("\0{\"hoehe\":1}", 12);

// The next hex digit in place of the one at `at`: a text that still looks right but is not.
void change_hex_digit(std::string& text, std::size_t at) {
  // Covers an empty text and an index just past the end: something is still changed, by adding a
  // digit.
  if (at >= text.size()) {
    text.push_back('0');
    return;
  }
  static constexpr std::string_view kDigits = "0123456789abcdef";
  // Digits move up by one and wrap, so `9` becomes `a` and `f` becomes `0`. A character that is
  // not lower-case hex becomes `0`, so the result differs from the original in every case.
  const auto i = kDigits.find(text[at]);
  text[at] = kDigits[i == std::string_view::npos ? 0 : (i + 1) % 16];
}

std::string dump(const Json& value, bool ascii = false) {
  // Compact output on one line. Invalid UTF-8 is replaced instead of making the JSON writer throw.
  return value.dump(-1, ' ', ascii, Json::error_handler_t::replace);
}

// `after` goes behind the JSON text as it stands.
void send_json(httplib::Response& res, Json body, std::uint64_t pad_to = 0, bool ascii = false,
               std::string_view after = {}) {
  std::string text = dump(body, ascii);
  // Example: a 100-byte object with `pad_to` 1000 grows to 113 bytes with the empty member and
  // then gets 887 filler characters. Values other than objects cannot take a member and go out
  // unpadded.
  if (pad_to > text.size() && body.is_object()) {
    // A member the node does not know, sized so that the whole reply has `pad_to` bytes. The
    // filler goes into the written text: dumping megabytes through the JSON writer is slow.
    body["padding"] = "";
    text = dump(body, ascii);
    constexpr std::string_view kMember = R"("padding":"")";
    // The search cannot hit text inside a string value, because quotes there are written with a
    // backslash.
    const auto at = text.find(kMember);
    // Checked again because the empty member may already have reached the size: 95 bytes with
    // `pad_to` 100 become 108 and get no filler.
    if (pad_to > text.size() && at != std::string::npos) {
      text.insert(at + kMember.size() - 1, pad_to - text.size(), 'x');
    }
  }
  // Added last, so these bytes are not counted in `pad_to`.
  text += after;
  res.set_content(text, std::string(kJson));
}

void send_error(httplib::Response& res, int status, std::string message) {
  res.status = status;
  res.set_content(dump(Json{{"ok", false}, {"error", std::move(message)}}), std::string(kJson));
}

void send_ok(httplib::Response& res, Json body) {
  // Needs an object, since the member is added in place.
  body["ok"] = true;
  res.set_content(dump(body), std::string(kJson));
}

// A numeric query parameter: its value, the fallback when absent, or none when unreadable.
std::optional<std::uint64_t> number_param(const httplib::Request& req, const char* name,
                                          std::uint64_t fallback) {
  if (!req.has_param(name)) return fallback;
  return parse_decimal(req.get_param_value(name));
}

// Ledger ids hold a colon, folder names a dash: `cold:orv` is served under `cold-orv`. Requests
// are matched by converting each known id, not by turning the folder name back.
std::string folder_of(std::string_view ledger) {
  std::string out(ledger);
  std::replace(out.begin(), out.end(), ':', '-');
  return out;
}

// An admin body: empty means {}; otherwise it must be a JSON object.
std::expected<Json, std::string> admin_body(const httplib::Request& req) {
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  // With exceptions switched off, a syntax error yields a discarded value, which the next line
  // tests.
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return std::unexpected("the body is not JSON");
  if (!body.is_object()) return std::unexpected("the body must be a JSON object");
  return body;
}

}  // namespace

RegisterService::RegisterService(const RegisterOptions& options) : seed_(options.seed) {
  for (const auto& [id, height] : options.heights) {
    ledger_ids_.push_back(id);
    auto ledger = std::unique_ptr<Ledger>(new Ledger{LedgerChain(id, seed_, height), {}, {}});
    // Both key texts are made once here, so a request only has to copy one of them.
    ledger->pem = ed25519_public_pem(ledger->chain.signer().key());
    // A second key per ledger, derived from the same seed under its own label, which key_change
    // publishes in place of the real one.
    const testkit::OperatorSigner other(derive_seed(seed_, "changed operator", id));
    ledger->changed_pem = ed25519_public_pem(other.key());
    ledgers_.push_back(std::move(ledger));
  }
}

RegisterService::~RegisterService() {
  // Rate 0 stops and joins the timer thread. It uses this object, and destroying a std::thread
  // that is still joinable would terminate the program.
  grow_continuously(0);
}

// The list of ledgers is filled only in the constructor and holds them by pointer, so a result
// stays valid for the life of the service. An unknown name gives null.
const RegisterService::Ledger* RegisterService::find(std::string_view ledger) const {
  for (const auto& l : ledgers_) {
    if (l->chain.ledger() == ledger) return l.get();
  }
  return nullptr;
}

RegisterService::Ledger* RegisterService::find(std::string_view ledger) {
  // Casting away const is allowed because this overload runs on a non-const object.
  return const_cast<Ledger*>(std::as_const(*this).find(ledger));
}

// ---- faults ------------------------------------------------------------------------------

std::expected<std::uint64_t, std::string> RegisterService::add_fault(Fault fault) {
  // One exclusive lock spans the check and the insertion, so the chain cannot grow between them.
  std::unique_lock lock(mutex_);
  if (!fault.ledger.empty()) {
    const Ledger* ledger = find(fault.ledger);
    if (ledger == nullptr) return std::unexpected(fmt::format("unknown ledger `{}`", fault.ledger));
    // Such a fault would have nothing to alter in a block without transactions. A height above the
    // tip is let through, since that block does not exist yet and cannot be looked at.
    if (fault.kind == FaultKind::content_mismatch && fault.height <= ledger->chain.height() &&
        ledger->chain.sealed(fault.height).tx_count == 0) {
      return std::unexpected(
          fmt::format("block {} has no transactions whose memo could change", fault.height));
    }
  }
  // Ids only count up, so clearing faults does not free one for reuse, and the list stays in the
  // order of adding.
  const std::uint64_t id = next_fault_id_++;
  faults_.push_back({id, std::move(fault)});
  return id;
}

// Without a ledger every fault goes. An empty name removes just the faults meant for all ledgers,
// and a real name leaves those in place. The result is the number removed.
std::size_t RegisterService::clear_faults(std::optional<std::string_view> ledger) {
  std::unique_lock lock(mutex_);
  return std::erase_if(faults_,
                       [&](const ActiveFault& f) { return !ledger || f.fault.ledger == *ledger; });
}

// Gathers what applies to a request as a whole and returns it by value, so the lock is released
// before the caller starts to wait. Delays and sizes do not add up, the largest wins: slow faults
// of 200 and 500 ms give 500. A failure applies when its path occurs anywhere in the request path,
// so an empty one hits all paths.
RegisterService::RequestFaults RegisterService::request_faults(std::string_view ledger,
                                                               std::string_view path) const {
  RequestFaults out;
  std::shared_lock lock(mutex_);
  for (const auto& [id, f] : faults_) {
    if (!f.ledger.empty() && f.ledger != ledger) continue;
    switch (f.kind) {
      case FaultKind::http500:
        if (path.find(f.path) != std::string_view::npos) out.fail = true;
        break;
      case FaultKind::slow:
        out.delay_ms = std::max(out.delay_ms, f.ms);
        break;
      case FaultKind::oversize:
        out.pad_to = std::max(out.pad_to, f.size);
        break;
      default:
        break;
    }
  }
  return out;
}

// The lowest shorten fault wins: a chain at 2500 with faults at 2000 and 1800 is served up to
// 1800. One above the real tip has no effect.
std::uint64_t RegisterService::served_height_locked(const Ledger& ledger) const {
  std::uint64_t height = ledger.chain.height();
  for (const auto& [id, f] : faults_) {
    if (f.kind == FaultKind::shorten && f.ledger == ledger.chain.ledger()) {
      height = std::min(height, f.height);
    }
  }
  return height;
}

// The height must exist in the chain; callers compare it with the served height first. The faults
// work on a copy, so clearing them brings the original block back.
Block RegisterService::served_block_locked(const Ledger& ledger, std::uint64_t height) const {
  Block block = ledger.chain.block(height);
  // In the order the faults were added, so that faults on one block compose.
  for (const auto& [id, f] : faults_) {
    if (f.ledger != ledger.chain.ledger() || f.height != height) continue;
    switch (f.kind) {
      case FaultKind::rewrite:
      case FaultKind::rewrite_badsig: {
        const auto ts = parse_decimal(block.header.ts);
        // Two rewrites of one block move the time by 2. A time that does not parse gets a digit
        // appended, so the header changes either way.
        block.header.ts = ts ? std::to_string(*ts + 1) : block.header.ts + "1";
        testkit::seal(block, ledger.chain.signer());
        // The order counts: the header changes first, the ledger's own signer seals it, and only
        // then is the signature damaged.
        if (f.kind == FaultKind::rewrite_badsig) change_hex_digit(block.signature, 0);
        break;
      }
      case FaultKind::bad_hash:
        // Not sealed again, so the hash no longer fits a header that is itself unchanged.
        change_hex_digit(block.hash, 0);
        break;
      case FaultKind::bad_link:
        change_hex_digit(block.header.prev, 0);
        // Sealed after the change, so the fault lies in the link to the block before and not in a
        // stale seal.
        testkit::seal(block, ledger.chain.signer());
        break;
      default:
        break;
    }
  }
  return block;
}

Json RegisterService::served_transactions_locked(const Ledger& ledger, std::uint64_t height) const {
  // Changes only this list; the block's header is fetched separately and keeps the root of the
  // original transactions.
  auto transactions = ledger.chain.transactions(height);
  for (const auto& [id, f] : faults_) {
    if (f.kind != FaultKind::content_mismatch || f.ledger != ledger.chain.ledger() ||
        f.height != height) {
      continue;
    }
    // The ids are made from the changed fields, so only the merkle root gives it away.
    auto first =
        std::min_element(transactions.begin(), transactions.end(),
                         [](const auto& a, const auto& b) { return a.position < b.position; });
    // The list can be empty, because faults above the tip are accepted without a look at the
    // block.
    if (first != transactions.end()) first->memo += " (geändert)";
  }
  Json out = Json::array();
  for (const auto& tx : transactions)
    out.push_back(transaction_to_json(tx));
  return out;
}

std::string RegisterService::served_key_locked(const Ledger& ledger) const {
  // A later fault replaces what an earlier one chose, so the last one added decides.
  std::string pem = ledger.pem;
  for (const auto& [id, f] : faults_) {
    if (f.ledger != ledger.chain.ledger()) continue;
    if (f.kind == FaultKind::key_change) pem = ledger.changed_pem;
    if (f.kind == FaultKind::key_unreadable) {
      pem = f.form == "rsa" ? rsa_public_pem() : f.form == "empty" ? "" : garbage_public_pem();
    }
  }
  return pem;
}

std::optional<std::string> RegisterService::chunk_locked(const Ledger& ledger,
                                                         std::uint64_t file) const {
  // Built on the served height, so a shorten fault makes chunk files disappear as well.
  const std::uint64_t height = served_height_locked(ledger);
  // Only full files exist. If a file held 1000 rows, height 998 would give none, 999 would give
  // file 0, and 2500 would give files 0 and 1, as (2500 - 999) / 1000 is 1. The first test keeps
  // the unsigned subtraction from wrapping.
  if (height < kChunkRows - 1 || file > (height - (kChunkRows - 1)) / kChunkRows) {
    return std::nullopt;
  }
  std::vector<std::string> rows;
  rows.reserve(kChunkRows);
  for (std::uint64_t i = 0; i < kChunkRows; ++i) {
    // Takes the served block, so faults on single blocks show in the chunk files too.
    const Block b = served_block_locked(ledger, file * kChunkRows + i);
    const Header& h = b.header;
    rows.push_back(fmt::format("{},{},{},{},{},{},{},{}", h.height, h.v, h.prev, h.merkleRoot,
                               h.txCount, h.ts, b.hash, b.signature));
  }
  // Only noted in the loop and carried out after it: removing the row at once would leave a later
  // fault on the last row without its target, and two such faults would take two rows.
  bool shortened = false;
  for (const auto& [id, f] : faults_) {
    if (f.ledger != ledger.chain.ledger() || f.file != file) continue;
    switch (f.kind) {
      case FaultKind::chunk_short:
        shortened = true;
        break;
      case FaultKind::chunk_badrow:
        // Makes a ninth, empty field where a row has eight. The row number counts from 0 within
        // the file and must be below kChunkRows.
        rows[f.row] += ",";
        break;
      case FaultKind::chunk_badsig: {
        // The signature is the last field of the row.
        std::string& row = rows[f.row];
        // If chunk_badrow has already put a comma at the end of this row, the index equals the
        // row's length and a digit is appended instead.
        change_hex_digit(row, row.rfind(',') + 1);
        break;
      }
      default:
        break;
    }
  }
  if (shortened) rows.pop_back();
  std::string text(kChunkColumns);
  text.reserve(kChunkColumns.size() + rows.size() * 420);
  for (const auto& row : rows) {
    text += row;
    text += '\n';
  }
  return text;
}

std::optional<std::uint64_t> RegisterService::served_height(std::string_view ledger) const {
  // Takes the lock itself, as served_block() does, so neither may be called with `mutex_` held.
  std::shared_lock lock(mutex_);
  const Ledger* l = find(ledger);
  if (l == nullptr) return std::nullopt;
  return served_height_locked(*l);
}

std::optional<Block> RegisterService::served_block(std::string_view ledger,
                                                   std::uint64_t height) const {
  std::shared_lock lock(mutex_);
  const Ledger* l = find(ledger);
  // Height check and block come from one locked state, so a new shorten fault cannot slip in
  // between.
  if (l == nullptr || height > served_height_locked(*l)) return std::nullopt;
  return served_block_locked(*l, height);
}

// Gives the hash as served, faults included: under bad_hash it is the altered one. The lock is
// taken inside served_block().
std::optional<std::string> RegisterService::chain_hash(std::string_view ledger,
                                                       std::uint64_t height) const {
  auto block = served_block(ledger, height);
  if (!block) return std::nullopt;
  return std::move(block->hash);
}

// ---- growing -----------------------------------------------------------------------------

std::expected<std::uint64_t, std::string> RegisterService::grow(std::string_view ledger,
                                                                std::uint64_t blocks) {
  if (blocks == 0 || blocks > kMaxGrowPerRequest) {
    return std::unexpected(fmt::format("blocks must be 1..{}", kMaxGrowPerRequest));
  }
  Ledger* l = find(ledger);
  if (l == nullptr) return std::unexpected(fmt::format("unknown ledger `{}`", ledger));

  // Held from reading the tip until the append. Otherwise two growers could both build on the same
  // tip and append blocks for the same heights.
  std::lock_guard grower(grow_mutex_);
  std::uint64_t first = 0;
  Digest prev{};
  {
    std::shared_lock lock(mutex_);
    first = l->chain.height() + 1;
    prev = l->chain.sealed(first - 1).hash;
  }
  // Compares with the room left instead of adding, so the sum cannot overflow. With the tip at
  // 2500, `first` is 2501 and the room is kMaxHeight - 2500.
  if (blocks > kMaxHeight - (first - 1)) {
    return std::unexpected(fmt::format("{} would grow above height {}", ledger, kMaxHeight));
  }
  // Made without the lock: requests are served from the old tip meanwhile.
  auto made = l->chain.make(first, prev, blocks);
  // The exclusive lock is needed just for the append. The tip cannot have moved since it was read,
  // because `grow_mutex_` is still held.
  std::unique_lock lock(mutex_);
  l->chain.append(std::move(made));
  return l->chain.height();
}

// Replaces any running timer, then starts a new one unless the rate is 0. Calls must not overlap,
// as `timer_` is used outside the mutex, and must not come from the timer thread, which would join
// itself.
void RegisterService::grow_continuously(std::uint64_t per_minute) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(timer_mutex_);
    // The running thread compares this number with the one it was started with and ends when they
    // differ.
    generation = ++timer_generation_;
    grow_per_minute_ = per_minute;
  }
  timer_cv_.notify_all();
  // Joined without holding `timer_mutex_`, which the old thread needs in order to wake up and see
  // the new generation.
  if (timer_.joinable()) timer_.join();
  if (per_minute == 0) return;

  timer_ = std::thread([this, per_minute, generation] {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    // Roughly one tick per block, kept between 10 ms and one second: 600 a minute give 100 ms,
    // while 6 a minute would give 10 seconds and are cut to one.
    const auto tick = std::clamp<milliseconds>(milliseconds(60'000 / per_minute), 10ms, 1000ms);
    std::uint64_t done = 0;
    std::unique_lock lock(timer_mutex_);
    // False means the tick ran out with the generation unchanged, so there is work to do; true
    // ends the thread.
    while (!timer_cv_.wait_for(lock, tick, [&] { return timer_generation_ != generation; })) {
      const auto elapsed = duration_cast<milliseconds>(steady_clock::now() - start).count();
      // Counted from the start and not per tick, so fractions are not lost: at 90 a minute, 1
      // block is due after one second and 3 after two.
      const std::uint64_t due = static_cast<std::uint64_t>(elapsed) * per_minute / 60'000;
      if (due <= done) continue;
      // Making blocks can take a while, and both state() and a request to stop need this mutex
      // meanwhile.
      lock.unlock();
      for (const auto& id : ledger_ids_)
        (void)grow(id, std::min(due - done, kMaxGrowPerRequest));  // at the limit it stops
      lock.lock();
      done = due;
    }
  });
}

// ---- state -------------------------------------------------------------------------------

Json RegisterService::state() const {
  // The two mutexes are taken one after the other, not nested, so no lock order between them has
  // to be kept. The real and the served height are both shown, as they differ under a shorten
  // fault.
  Json ledgers = Json::array();
  Json faults = Json::array();
  {
    std::shared_lock lock(mutex_);
    for (const auto& l : ledgers_) {
      ledgers.push_back({{"ledger", l->chain.ledger()},
                         {"height", l->chain.height()},
                         {"served_height", served_height_locked(*l)},
                         {"operator_key", l->chain.signer().public_hex()}});
    }
    for (const auto& [id, f] : faults_) {
      Json entry = fault_to_json(f);
      entry["id"] = id;
      faults.push_back(std::move(entry));
    }
  }
  std::uint64_t per_minute = 0;
  {
    std::lock_guard lock(timer_mutex_);
    per_minute = grow_per_minute_;
  }
  return Json{{"seed", seed_},
              {"grow_per_minute", per_minute},
              {"ledgers", std::move(ledgers)},
              {"faults", std::move(faults)}};
}

// ---- HTTP --------------------------------------------------------------------------------

void RegisterService::install(httplib::Server& server) {
  // Request faults first: they stand for a register that is broken as a whole.
  auto guarded = [this](auto handler, auto ledger_of) {
    return [this, handler, ledger_of](const httplib::Request& req, httplib::Response& res) {
      const RequestFaults faults = request_faults(ledger_of(req), req.path);
      // The delay comes before the failure, so a slow and failing register waits first and then
      // answers 500. No lock is held while sleeping.
      if (faults.delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(faults.delay_ms));
      if (faults.fail) return send_error(res, 500, "injected failure");
      (this->*handler)(req, res, faults.pad_to);
    };
  };
  // A missing parameter reads as an empty name: faults for every ledger still apply, and the
  // handler then answers 404.
  auto query_ledger = [](const httplib::Request& req) { return req.get_param_value("ledger"); };
  // Finds the ledger for a folder in the path. An unknown folder gives an empty name, which only
  // the faults for every ledger match.
  auto folder_ledger = [this](const httplib::Request& req) {
    for (const auto& id : ledger_ids_) {
      if (folder_of(id) == req.matches[1].str()) return id;
    }
    return std::string();
  };

  server.Get("/ledger", guarded(&RegisterService::get_stats, query_ledger));
  server.Get("/ledger/blocks", guarded(&RegisterService::get_page, query_ledger));
  server.Get(R"(/ledger/block/([^/]+))", guarded(&RegisterService::get_block, query_ledger));
  server.Get(R"(/headers/([^/]+)/([^/]+)\.csv)",
             guarded(&RegisterService::get_chunk, folder_ledger));

  // The admin routes bypass the wrapper, so a fault that fails or delays everything can still be
  // cleared.
  server.Post("/admin/fault", [this](const auto& req, auto& res) { post_fault(req, res); });
  server.Post("/admin/clear", [this](const auto& req, auto& res) { post_clear(req, res); });
  server.Post("/admin/grow", [this](const auto& req, auto& res) { post_grow(req, res); });
  server.Get("/admin/state", [this](const auto&, auto& res) { send_ok(res, state()); });
}

void RegisterService::get_stats(const httplib::Request& req, httplib::Response& res,
                                std::uint64_t pad_to) const {
  // One lock covers the whole answer, so height, key and head hash belong to the same state even
  // while the chain grows.
  std::shared_lock lock(mutex_);
  const Ledger* l = find(req.get_param_value("ledger"));
  if (l == nullptr) return send_error(res, 404, "unknown ledger");
  const std::uint64_t height = served_height_locked(*l);
  const bool nul = std::any_of(faults_.begin(), faults_.end(), [&](const ActiveFault& active) {
    return active.fault.kind == FaultKind::stats_nul && active.fault.ledger == l->chain.ledger();
  });
  // The head hash is that of the served height, so under a shorten fault the reply describes a
  // consistent shorter chain.
  send_json(res,
            Json{{"hoehe", height},
                 {"operatorPublicKey", served_key_locked(*l)},
                 {"kopf", served_block_locked(*l, height).hash}},
            pad_to, false, nul ? kAfterStats : std::string_view());
}

void RegisterService::get_page(const httplib::Request& req, httplib::Response& res,
                               std::uint64_t pad_to) const {
  const auto from = number_param(req, "from", 0);
  const auto limit = number_param(req, "limit", kPageMax);
  if (!from || !limit) return send_error(res, 400, "from and limit must be unsigned numbers");
  std::shared_lock lock(mutex_);
  const Ledger* l = find(req.get_param_value("ledger"));
  if (l == nullptr) return send_error(res, 404, "unknown ledger");
  const std::uint64_t height = served_height_locked(*l);
  Json blocks = Json::array();
  // Starting above the served height, or with limit 0, gives an empty list and not an error. At
  // height 2500, `from=2499` ends after block 2500, and a limit above kPageMax is cut to it.
  for (std::uint64_t h = *from, n = 0; h <= height && n < std::min(*limit, kPageMax); ++h, ++n)
    blocks.push_back(block_to_value(served_block_locked(*l, h)));
  send_json(res, Json{{"blocks", std::move(blocks)}}, pad_to);
}

void RegisterService::get_block(const httplib::Request& req, httplib::Response& res,
                                std::uint64_t pad_to) const {
  const auto height = parse_decimal(req.matches[1].str());
  if (!height) return send_error(res, 400, "the height must be an unsigned number");
  std::shared_lock lock(mutex_);
  const Ledger* l = find(req.get_param_value("ledger"));
  if (l == nullptr) return send_error(res, 404, "unknown ledger");
  // An unreadable height is a 400, a readable one beyond the served tip a 404.
  if (*height > served_height_locked(*l)) return send_error(res, 404, "no such block");
  Json body = block_to_value(served_block_locked(*l, *height));
  // Added under the same lock as the block, so both reflect the same set of faults.
  body["transactions"] = served_transactions_locked(*l, *height);
  // Every third block escapes non-ASCII text, as some JSON writers do.
  send_json(res, std::move(body), pad_to, *height % 3 == 0);
}

void RegisterService::get_chunk(const httplib::Request& req, httplib::Response& res,
                                std::uint64_t pad_to) const {
  (void)pad_to;  // not JSON
  const auto file = parse_decimal(req.matches[2].str());
  std::shared_lock lock(mutex_);
  const Ledger* l = nullptr;
  for (const auto& candidate : ledgers_) {
    if (folder_of(candidate->chain.ledger()) == req.matches[1].str()) l = candidate.get();
  }
  // A file name that is not a number is treated like a file that does not exist.
  if (l == nullptr || !file) return send_error(res, 404, "no such chunk file");
  auto text = chunk_locked(*l, *file);
  if (!text) return send_error(res, 404, "no such chunk file");
  res.set_content(std::move(*text), std::string(kCsv));
}

void RegisterService::post_fault(const httplib::Request& req, httplib::Response& res) {
  auto body = admin_body(req);
  if (!body) return send_error(res, 400, body.error());
  auto fault = fault_from_json(*body, ledger_ids_);
  if (!fault) return send_error(res, 400, fault.error());
  // Written out before the fault is moved into the list.
  Json shown = fault_to_json(*fault);
  auto id = add_fault(std::move(*fault));
  // Reached by a fault that reads well but does not fit the chain, such as a changed memo in a
  // block without transactions.
  if (!id) return send_error(res, 400, id.error());
  send_ok(res, Json{{"id", *id}, {"fault", std::move(shown)}});
}

void RegisterService::post_clear(const httplib::Request& req, httplib::Response& res) {
  auto body = admin_body(req);
  if (!body) return send_error(res, 400, body.error());
  // Stays empty for `{}`, which clears everything; that differs from the empty name set for `*`
  // below.
  std::optional<std::string> ledger;
  for (const auto& [key, value] : body->items()) {
    if (key != "ledger") return send_error(res, 400, fmt::format("unknown member `{}`", key));
    if (!value.is_string()) return send_error(res, 400, "`ledger` must be a string");
    ledger = value.get<std::string>();
    if (*ledger == "*") {
      ledger = "";  // the faults that apply to every ledger
    } else if (find(*ledger) == nullptr) {
      return send_error(res, 400, fmt::format("unknown ledger `{}`", *ledger));
    }
  }
  send_ok(res, Json{{"removed", clear_faults(ledger)}});
}

void RegisterService::post_grow(const httplib::Request& req, httplib::Response& res) {
  auto body = admin_body(req);
  if (!body) return send_error(res, 400, body.error());
  // All ledgers unless one is named; `*` leaves this list as it is.
  std::vector<std::string> targets = ledger_ids_;
  std::uint64_t blocks = 0;
  for (const auto& [key, value] : body->items()) {
    if (key == "ledger") {
      if (!value.is_string()) return send_error(res, 400, "`ledger` must be a string");
      if (value != "*") targets = {value.get<std::string>()};
    } else if (key == "blocks") {
      // The JSON library keeps signed and unsigned integers apart, so a signed one is accepted if
      // it is not negative. Fractions and texts are refused.
      if (!value.is_number_unsigned() &&
          !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
        return send_error(res, 400, "`blocks` must be an unsigned integer");
      }
      blocks = value.get<std::uint64_t>();
    } else {
      return send_error(res, 400, fmt::format("unknown member `{}`", key));
    }
  }
  // Tells a missing member from an explicit 0, which grow() refuses with its own message.
  if (!body->contains("blocks")) return send_error(res, 400, "`blocks` is missing");
  Json heights = Json::object();
  for (const auto& id : targets) {
    // Unknown ledger names and counts out of range are caught in here, so they are not checked
    // above.
    auto height = grow(id, blocks);
    if (!height) return send_error(res, 400, height.error());
    heights[id] = *height;
  }
  send_ok(res, Json{{"heights", std::move(heights)}});
}

}  // namespace brennic::standin
