/*
 * Turns the two written forms of a fault, flag text and JSON, into a Fault, and writes faults back
 * as JSON and the list of kinds as help text. One table drives all of this, giving a kind's name,
 * its parameters in order and whether it may cover every ledger. Both readers take the same path:
 * find the kind, settle the ledger, start from defaults, overwrite the parameters given, then
 * check ranges. The first problem found ends the reading and comes back as text in the
 * std::expected.
 */
#include "faults.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace brennic::standin {
namespace {

enum class Param : std::uint8_t { none, height, file, row, ms, size, path, form };

struct KindInfo {
  FaultKind kind;
  std::string_view name;
  // Slot order is the parameter order in the flag. A kind with one parameter must put it in
  // `first`: the flag reader counts the used slots and fills them from the front, so none followed
  // by a parameter would make it write through a null pointer.
  Param first;
  Param second;
  bool any_ledger;  // may apply to every ledger at once
  std::string_view help;
};

// A new kind needs a row here, because info() relies on finding one. The array size must equal the
// number of rows; a larger one adds a blank row, and find_kind would return it for an empty name.
constexpr std::array<KindInfo, 15> kKinds = {{
    {FaultKind::rewrite, "rewrite", Param::height, Param::none, false,
     "block HEIGHT replaced by another, validly signed block (ts changed)"},
    {FaultKind::rewrite_badsig, "rewrite_badsig", Param::height, Param::none, false,
     "as rewrite, but the signature does not verify"},
    {FaultKind::shorten, "shorten", Param::height, Param::none, false,
     "the ledger reports HEIGHT and serves nothing above it"},
    {FaultKind::key_change, "key_change", Param::none, Param::none, false,
     "statistics name another valid Ed25519 key; blocks stay signed by the old one"},
    {FaultKind::key_unreadable, "key_unreadable", Param::form, Param::none, false,
     "statistics name a key the node cannot read; FORM garbage (default), rsa or empty"},
    {FaultKind::content_mismatch, "content_mismatch", Param::height, Param::none, false,
     "a memo of block HEIGHT changed (ids kept right): only the merkle root fails"},
    {FaultKind::chunk_short, "chunk_short", Param::file, Param::none, false,
     "chunk file FILE has 999 rows"},
    {FaultKind::chunk_badrow, "chunk_badrow", Param::file, Param::row, false,
     "row ROW (0..999, default 0) of chunk file FILE ends with a comma (9 fields)"},
    {FaultKind::chunk_badsig, "chunk_badsig", Param::file, Param::row, false,
     "row ROW (default 0) of chunk file FILE has a signature that does not verify"},
    {FaultKind::bad_hash, "bad_hash", Param::height, Param::none, false,
     "block HEIGHT served with one hex digit of its hash changed"},
    {FaultKind::bad_link, "bad_link", Param::height, Param::none, false,
     "block HEIGHT links to a wrong prev (hash recomputed and signed)"},
    {FaultKind::http500, "http500", Param::path, Param::none, true,
     "register requests answer 500; with PATH only those whose path contains it"},
    {FaultKind::slow, "slow", Param::ms, Param::none, true,
     "register requests wait MS milliseconds before answering"},
    {FaultKind::oversize, "oversize", Param::size, Param::none, true,
     "JSON replies padded to SIZE bytes (default 4 MiB + 1 KiB) by an unknown member"},
    {FaultKind::stats_nul, "stats_nul", Param::none, Param::none, false,
     "statistics followed by a NUL byte and a second object, {\"hoehe\":1}"},
}};

const KindInfo& info(FaultKind kind) {
  return *std::find_if(kKinds.begin(), kKinds.end(),
                       [kind](const KindInfo& k) { return k.kind == kind; });
}

const KindInfo* find_kind(std::string_view name) {
  auto it = std::find_if(kKinds.begin(), kKinds.end(),
                         [name](const KindInfo& k) { return k.name == name; });
  return it == kKinds.end() ? nullptr : &*it;
}

std::string_view param_name(Param p) {
  switch (p) {
    case Param::height:
      return "height";
    case Param::file:
      return "file";
    case Param::row:
      return "row";
    case Param::ms:
      return "ms";
    case Param::size:
      return "size";
    case Param::path:
      return "path";
    case Param::form:
      return "form";
    case Param::none:
      break;
  }
  return "";
}

bool is_text(Param p) {
  return p == Param::path || p == Param::form;
}
// An optional parameter that is not given keeps the value from with_defaults: row 0, an empty
// path, size kDefaultOversize or form garbage.
bool is_required(Param p) {
  return p == Param::height || p == Param::file || p == Param::ms;
}

// Pairs a numeric parameter with its field, for both readers and the JSON writer. Text parameters
// and none give null, so callers test is_text and rule out none before dereferencing.
std::uint64_t* number_slot(Fault& f, Param p) {
  switch (p) {
    case Param::height:
      return &f.height;
    case Param::file:
      return &f.file;
    case Param::row:
      return &f.row;
    case Param::ms:
      return &f.ms;
    case Param::size:
      return &f.size;
    default:
      return nullptr;
  }
}
std::string* text_slot(Fault& f, Param p) {
  return p == Param::path ? &f.path : p == Param::form ? &f.form : nullptr;
}

std::string known_ledgers(std::span<const std::string> ledgers) {
  std::string out;
  for (const auto& l : ledgers)
    out += l + ", ";
  return out + "*";
}

// A new fault of the kind with its optional parameters at their defaults.
Fault with_defaults(const KindInfo& kind, std::string ledger) {
  Fault f;
  f.kind = kind.kind;
  f.ledger = std::move(ledger);
  if (kind.kind == FaultKind::oversize) f.size = kDefaultOversize;
  if (kind.kind == FaultKind::key_unreadable) f.form = "garbage";
  return f;
}

// Last step of both readers. The row and ms tests can ignore the kind, because kinds that do not
// use these fields leave them at 0, which passes. The size and form tests must name their kind,
// since the unused values, 0 and an empty string, would be refused. Row 999 passes and 1000 does
// not; ms 120000 still passes. Heights and file numbers are not checked here.
std::expected<Fault, std::string> checked(Fault f) {
  if (f.row >= kChunkRows) return std::unexpected(fmt::format("row {} is not 0..999", f.row));
  if (f.ms > kMaxSlowMs) {
    return std::unexpected(fmt::format("ms {} is above {}", f.ms, kMaxSlowMs));
  }
  if (f.kind == FaultKind::oversize && (f.size == 0 || f.size > kMaxOversize)) {
    return std::unexpected(fmt::format("size {} is not 1..{}", f.size, kMaxOversize));
  }
  if (f.kind == FaultKind::key_unreadable && f.form != "garbage" && f.form != "rsa" &&
      f.form != "empty") {
    return std::unexpected(fmt::format("form `{}` is not garbage, rsa or empty", f.form));
  }
  return f;
}

// Gives the value for Fault::ledger: the star becomes the empty string, which means every ledger
// there. It is handled before the lookup, so it needs no entry in `ledgers`.
std::expected<std::string, std::string> ledger_of(std::string_view name, const KindInfo& kind,
                                                  std::span<const std::string> ledgers) {
  if (name == "*") {
    if (!kind.any_ledger) {
      return std::unexpected(fmt::format("{} needs one ledger, not *", kind.name));
    }
    return std::string();
  }
  if (std::find(ledgers.begin(), ledgers.end(), name) == ledgers.end()) {
    return std::unexpected(
        fmt::format("unknown ledger `{}` (known: {})", name, known_ledgers(ledgers)));
  }
  return std::string(name);
}

}  // namespace

// from_chars stops at the first character that does not fit, so `12a` reads 12 and is refused
// because ptr is short of the end. For an unsigned target it takes no sign or leading space, and
// 2^64 or more sets ec. Leading zeros pass: `007` gives 7.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string_view fault_kind_name(FaultKind kind) {
  return info(kind).name;
}

// With a ledger `main`, `main:chunk_badrow:3:17` splits into the ledger, the kind and the tail
// `3:17`, which fills file = 3 and row = 17. Without `:17` the row stays 0.
std::expected<Fault, std::string> fault_from_flag(std::string_view text,
                                                  std::span<const std::string> ledgers) {
  std::string_view ledger;
  if (text.starts_with("*:")) ledger = "*";
  // Asking for the colon right behind the name keeps ledger `a` from matching `ab:slow:5`. The
  // length test comes first so that text[l.size()] stays inside the text.
  for (const auto& l : ledgers) {
    if (text.size() > l.size() && text.starts_with(l) && text[l.size()] == ':') ledger = l;
  }
  if (ledger.empty()) {
    return std::unexpected(fmt::format("`{}` does not start with a ledger ({}) and a colon", text,
                                       known_ledgers(ledgers)));
  }
  std::string_view rest = text.substr(ledger.size() + 1);
  const auto colon = rest.find(':');
  const KindInfo* kind = find_kind(rest.substr(0, colon));
  if (kind == nullptr) {
    return std::unexpected(fmt::format("unknown fault kind `{}`", rest.substr(0, colon)));
  }
  auto owner = ledger_of(ledger, *kind, ledgers);
  if (!owner) return std::unexpected(owner.error());
  Fault f = with_defaults(*kind, std::move(*owner));

  std::vector<std::string_view> params;
  if (colon != std::string_view::npos) {
    std::string_view tail = rest.substr(colon + 1);
    if (kind->first == Param::path) {
      params.push_back(tail);  // a path may hold colons of its own
    } else {
      // Empty pieces are kept: `shorten:` yields one empty parameter, which fails as a number and
      // does not count as missing. In the last round next is npos, and substr cuts the huge length
      // down to the end of the tail.
      for (std::size_t at = 0;;) {
        const auto next = tail.find(':', at);
        params.push_back(tail.substr(at, next - at));
        if (next == std::string_view::npos) break;
        at = next + 1;
      }
    }
  }
  const std::array<Param, 2> slots = {kind->first, kind->second};
  // Each comparison adds 0 or 1: key_change has room for 0 parameters, shorten for 1, chunk_badrow
  // for 2. Even a bare colon after key_change is one too many.
  const std::size_t room = (slots[0] != Param::none) + (slots[1] != Param::none);
  if (params.size() > room) {
    return std::unexpected(fmt::format("too many parameters for {}", kind->name));
  }
  for (std::size_t i = 0; i < room; ++i) {
    const Param p = slots[i];
    if (i >= params.size()) {
      if (is_required(p)) {
        return std::unexpected(fmt::format("{} needs {}", kind->name, param_name(p)));
      }
      continue;
    }
    if (is_text(p)) {
      *text_slot(f, p) = std::string(params[i]);
    } else if (auto n = parse_decimal(params[i])) {
      *number_slot(f, p) = *n;
    } else {
      return std::unexpected(
          fmt::format("{} `{}` is not an unsigned number", param_name(p), params[i]));
    }
  }
  return checked(std::move(f));
}

// Takes the same steps as the flag reader, but finds parameters by name, in any order. Members the
// kind does not take are refused, so a misspelt optional one cannot silently leave the default in
// force.
std::expected<Fault, std::string> fault_from_json(const Json& value,
                                                  std::span<const std::string> ledgers) {
  if (!value.is_object()) return std::unexpected("the fault must be a JSON object");
  const auto kind_it = value.find("kind");
  if (kind_it == value.end() || !kind_it->is_string()) {
    return std::unexpected("`kind` (a string) is missing");
  }
  const KindInfo* kind = find_kind(kind_it->get_ref<const std::string&>());
  if (kind == nullptr) {
    return std::unexpected(
        fmt::format("unknown fault kind `{}`", kind_it->get_ref<const std::string&>()));
  }
  // Kinds that may cover every ledger can omit `ledger`. For the others the name stays empty and
  // fails below, as an explicit empty string does for any kind.
  std::string ledger_name = kind->any_ledger ? "*" : "";
  if (const auto it = value.find("ledger"); it != value.end()) {
    if (!it->is_string()) return std::unexpected("`ledger` must be a string");
    ledger_name = it->get<std::string>();
  }
  if (ledger_name.empty()) return std::unexpected(fmt::format("{} needs `ledger`", kind->name));
  auto owner = ledger_of(ledger_name, *kind, ledgers);
  if (!owner) return std::unexpected(owner.error());
  Fault f = with_defaults(*kind, std::move(*owner));

  for (const auto& [key, member] : value.items()) {
    if (key == "kind" || key == "ledger") continue;
    Param p = Param::none;
    for (Param candidate : {kind->first, kind->second}) {
      if (candidate != Param::none && param_name(candidate) == key) p = candidate;
    }
    if (p == Param::none) {
      return std::unexpected(fmt::format("{} takes no member `{}`", kind->name, key));
    }
    if (is_text(p)) {
      if (!member.is_string()) return std::unexpected(fmt::format("`{}` must be a string", key));
      *text_slot(f, p) = member.get<std::string>();
    } else {
      // The sign is looked at only when the number is not held as unsigned, because a large
      // unsigned value read as int64 could come out negative and be refused.
      if (!member.is_number_integer() ||
          (!member.is_number_unsigned() && member.get<std::int64_t>() < 0)) {
        return std::unexpected(fmt::format("`{}` must be an unsigned integer", key));
      }
      *number_slot(f, p) = member.get<std::uint64_t>();
    }
  }
  for (Param p : {kind->first, kind->second}) {
    if (is_required(p) && !value.contains(param_name(p))) {
      return std::unexpected(fmt::format("{} needs `{}`", kind->name, param_name(p)));
    }
  }
  return checked(std::move(f));
}

// The result can be read back by fault_from_json: an empty ledger becomes the star, and optional
// parameters are written out even at their defaults.
Json fault_to_json(const Fault& fault) {
  const KindInfo& kind = info(fault.kind);
  Json out = Json::object();
  out["kind"] = kind.name;
  out["ledger"] = fault.ledger.empty() ? "*" : fault.ledger;
  // The slot functions return pointers to mutable fields, so the const fault is read through a
  // copy.
  Fault copy = fault;
  for (Param p : {kind.first, kind.second}) {
    if (p == Param::none) continue;
    if (is_text(p)) {
      out[std::string(param_name(p))] = *text_slot(copy, p);
    } else {
      out[std::string(param_name(p))] = *number_slot(copy, p);
    }
  }
  return out;
}

std::string fault_help() {
  std::string out;
  for (const KindInfo& k : kKinds) {
    std::string usage(k.name);
    for (Param p : {k.first, k.second}) {
      if (p == Param::none) continue;
      std::string upper(param_name(p));
      // This arithmetic holds only for lower-case ASCII letters, so a new parameter name must not
      // contain a digit or an underscore.
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](char c) { return static_cast<char>(c - 'a' + 'A'); });
      usage += is_required(p) ? fmt::format(":{}", upper) : fmt::format("[:{}]", upper);
    }
    out +=
        fmt::format("  {}\n      {}{}\n", usage, k.help, k.any_ledger ? " (LEDGER may be *)" : "");
  }
  return out;
}

}  // namespace brennic::standin
