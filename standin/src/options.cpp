/*
 * Turns the command-line arguments into one Options value and holds the help text that describes
 * them. The parser walks the arguments once from left to right: it splits off an inline value,
 * tells switches from flags that need a value, fetches that value and stores it in the matching
 * member. Numbers are range-checked by one helper, and faults are read by the same module that
 * lists their kinds in the help text. The first argument that does not fit ends parsing with a
 * message. A repeated flag overwrites its earlier value, except that faults add up.
 */
#include "options.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace brennic::standin {
namespace {

// Bounds the node service's numbers so that seconds never overflow as milliseconds.
constexpr std::uint64_t kMaxSeconds = 1'000'000'000;

// Reads a decimal with an inclusive upper bound. Unreadable text and a value that is too large
// give the same message, so `--port 70000` answers "--port takes a number 0..65535, not `70000`".
std::expected<std::uint64_t, std::string> number(std::string_view flag, std::string_view text,
                                                 std::uint64_t max) {
  const auto value = parse_decimal(text);
  if (!value || *value > max) {
    return std::unexpected(fmt::format("{} takes a number 0..{}, not `{}`", flag, max, text));
  }
  return *value;
}

}  // namespace

// Starts from the defaults in Options, so a flag that is not given leaves its member as it was. A
// help flag does not stop the loop: a bad argument after it still makes the whole call fail.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options options;
  std::vector<std::string> ledgers;
  // The ledgers with a default height are the known ones. `--fault` is read against this list and
  // `--height` against the same entries.
  for (const auto& [id, height] : options.register_options.heights)
    ledgers.push_back(id);

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    // Kept apart from an empty text: `--username=` gives an empty value, while a plain
    // `--username` takes the next argument.
    std::optional<std::string_view> inline_value;
    // Only the first `=` splits, so `--height=cold:orv=5` becomes the flag `--height` with the
    // value `cold:orv=5`. Arguments without two leading dashes stay whole.
    if (const auto eq = flag.find('='); flag.starts_with("--") && eq != std::string_view::npos) {
      inline_value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    // This list and the chain of branches below must agree. A value flag left out here is reported
    // as an unknown argument, and one listed here without its own branch ends up in the last
    // `else`, where its value is read as a fault.
    const bool takes_value = flag == "--port" || flag == "--seed" || flag == "--height" ||
                             flag == "--grow" || flag == "--fault" || flag == "--poll-seconds" ||
                             flag == "--username" || flag == "--code-prefix" ||
                             flag == "--confirm-after" || flag == "--next-check" ||
                             flag == "--challenge-every";
    if (!takes_value) {
      // Comes before the flag's name is looked at, so an unknown flag with an inline value also
      // gets this message.
      if (inline_value) return std::unexpected(fmt::format("{} takes no value", flag));
      if (flag == "--help" || flag == "-h") {
        options.help = true;
      } else if (flag == "--verbose") {
        options.verbose = true;
      } else {
        return std::unexpected(fmt::format("unknown argument `{}`", flag));
      }
      continue;
    }
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      // The following argument is consumed whatever it looks like, and the increment keeps the
      // loop from reading it again as a flag.
      value = args[++i];
    } else {
      return std::unexpected(fmt::format("{} needs a value", flag));
    }

    if (flag == "--port") {
      auto port = number(flag, value, 65535);
      if (!port) return std::unexpected(port.error());
      // The bound of 65535 keeps the value within `int`.
      options.port = static_cast<int>(*port);
    } else if (flag == "--seed") {
      auto seed = number(flag, value, UINT64_MAX);
      // The bound is the type's own maximum, so every value that parses is accepted.
      if (!seed) return std::unexpected(seed.error());
      options.register_options.seed = *seed;
    } else if (flag == "--grow") {
      auto rate = number(flag, value, kMaxGrowPerMinute);
      if (!rate) return std::unexpected(rate.error());
      options.grow_per_minute = *rate;
    } else if (flag == "--poll-seconds") {
      auto seconds = number(flag, value, kMaxSeconds);
      if (!seconds) return std::unexpected(seconds.error());
      options.node_options.poll_seconds = *seconds;
    } else if (flag == "--username") {
      options.node_options.username = std::string(value);
    } else if (flag == "--code-prefix") {
      options.node_options.code_prefix = std::string(value);
    } else if (flag == "--confirm-after") {
      auto seconds = number(flag, value, kMaxSeconds);
      if (!seconds) return std::unexpected(seconds.error());
      // Storing 0 differs from leaving the member empty: 0 confirms a pairing without delay, while
      // an empty member leaves that to the admin request.
      options.node_options.confirm_after = *seconds;
    } else if (flag == "--next-check") {
      auto seconds = number(flag, value, kMaxSeconds);
      if (!seconds) return std::unexpected(seconds.error());
      options.node_options.next_check = *seconds;
    } else if (flag == "--challenge-every") {
      // This is a count of checks, not a time; the seconds limit merely serves as its upper bound.
      auto every = number(flag, value, kMaxSeconds);
      if (!every) return std::unexpected(every.error());
      options.node_options.challenge_every = *every;
    } else if (flag == "--height") {
      // For `cold:orv=2500` the split is at index 8, giving the ledger `cold:orv` and the height
      // text `2500`.
      const auto eq = value.rfind('=');
      auto& heights = options.register_options.heights;
      // Looks only among the existing entries, so the flag can change a height but not add a
      // ledger. A value without `=` matches no entry and is refused below, which is why the later
      // `eq + 1` needs no check of its own.
      auto entry = std::find_if(heights.begin(), heights.end(), [&](const auto& h) {
        return eq != std::string_view::npos && h.first == value.substr(0, eq);
      });
      if (entry == heights.end()) {
        return std::unexpected(fmt::format(
            "--height takes LEDGER=HEIGHT with LEDGER cold:orv or cold:olc, not `{}`", value));
      }
      auto height = number(flag, value.substr(eq + 1), kMaxHeight);
      if (!height) return std::unexpected(height.error());
      entry->second = *height;
    } else {
      // Only `--fault` gets here, as the value flags with their own branches are handled above.
      // Faults are kept in the order given, which matters when several touch the same block.
      auto fault = fault_from_flag(value, ledgers);
      if (!fault) return std::unexpected(fmt::format("--fault: {}", fault.error()));
      options.faults.push_back(std::move(*fault));
    }
  }
  return options;
}

// The text is a format string: its three single placeholders take the arguments at the end in
// order, and literal braces in the JSON examples must be doubled. It is also a raw string, so a
// closing parenthesis directly followed by a double quote would end it early. The defaults it
// names are plain text and have to be changed by hand together with the members of Options and its
// nested options.
std::string usage() {
  return fmt::format(
      R"(Usage: brennic-standin [options]

Stands in for the coin register on 127.0.0.1, for development and tests: statistics, pages,
single blocks and header chunk files of the ledgers cold:orv and cold:olc, generated from a
seed and signed with an operator key made from it. On the same port it stands in for the node
service under /v1/node/ (pairing, presence, check-ins with challenges, alarms, logout), judging
check-ins and challenge answers by the register's own chain. Once listening it prints the
shell lines
  export BRENNIC_REGISTER=http://127.0.0.1:PORT/ledger
  export BRENNIC_CHUNKS=http://127.0.0.1:PORT/headers
  export BRENNIC_API=http://127.0.0.1:PORT
on stdout and serves until SIGINT or SIGTERM.

Options:
  --port N                listen on port N (default 0: any free port)
  --seed S                seed of chains and operator keys (default 1)
  --height LEDGER=H       blocks 0..H of LEDGER (defaults cold:orv=2500, cold:olc=1200;
                          at most {})
  --grow N                every ledger grows by N blocks a minute (default 0; at most {})
  --fault LEDGER:KIND[:PARAM[:PARAM]]
                          start with a fault (repeatable); LEDGER is cold:orv, cold:olc, or
                          * where marked
  --poll-seconds N        pollSeconds handed out with a pairing (default 2)
  --username NAME         user name of confirmed pairings and presence replies (default
                          anna; an empty NAME leaves it out)
  --code-prefix TEXT      TEXT put before every pairing code, as given (default none)
  --confirm-after N       pairings count as confirmed N seconds after they were made (0: at
                          the first poll; default: only by POST /admin/confirm/CODE)
  --next-check N          nextInSeconds of every check reply (default 60)
  --challenge-every N     a device's first check and every Nth after it carry a challenge
                          (default 3; 1: every check; 0: never)
  --verbose               log every request on stderr
  --help                  this text

Fault kinds:
{}
Admin requests on the same port (JSON bodies, answers 200 or 400 with a message):
  POST /admin/fault  {{"ledger":"cold:orv","kind":"rewrite","height":5}}
                     parameters by the names above in lower case (height, file, row, ms,
                     size, path, form); answers the fault's id
  POST /admin/clear  {{}} every fault, {{"ledger":"cold:orv"}} only that ledger's
                     ({{"ledger":"*"}} those for every ledger)
  POST /admin/grow   {{"ledger":"cold:orv","blocks":10}} appends blocks at once (ledger
                     left out or *: both ledgers)
  GET  /admin/state  heights, served heights, operator keys and the active faults

Faults on the same block apply in the order they were added. Admin requests are never
subject to faults.

Node service admin requests:
  POST /admin/confirm/CODE   confirms the pending pairing with user code CODE; its next poll
                             answers "connected" (404 unknown code, 409 no longer pending)
  POST /admin/expire/CODE    its polls answer "expired" from now on
  POST /admin/claim/CODE     its polls answer "claimed" from now on
  POST /admin/revoke         every node token becomes invalid (401 NODE_TOKEN_INVALID);
                             {{"deviceId":"dev-..."}} only that device's
  POST /admin/expire-token   every valid node token expires (401 NODE_TOKEN_EXPIRED);
                             {{"deviceId":"dev-..."}} only that device's
  POST /admin/fail   {{"path":"check","status":503,"count":2}} the next 2 check calls answer
                     503 {{"code":"INJECTED",...}}; path is pairing, poll, me, check,
                     challenge, alarm, logout or *; optional "code" and "message" for the
                     refusal, "reply" (any JSON) to send instead, "bare":true for no body;
                     "count":0 removes the path's pending failures (defaults: status
                     503, count 1)
  GET  /admin/received       every call received, in order: endpoint, path, body (null when
                             none or not JSON), canonical (compact, keys sorted), verified
                             (signature or poll token held), status, code, reply, time (ms)
  DELETE /admin/received     forgets them
  GET  /admin/pairings       pairings with their state, device, token state and counters

Pairings expire 10 minutes after they were made. Signed calls are refused in this order: node
token (401 NODE_TOKEN_INVALID or NODE_TOKEN_EXPIRED), body (400 BAD_REQUEST), signature (401
BAD_SIGNATURE), timestamp not above the device's last one (409 STALE_TS). A check is
accepted when headHash is the hash the register serves (faults applied) at that height; a
challenge names at most 10 heights at or below both the reported height and the register's,
and its answer must be the lower-case hex SHA-256 over the nonce and those blocks' hashes.
Every POST needs a body, also the admin ones (curl -d '{{}}'): one without Content-Length is
refused with 400 before it reaches the services.
)",
      kMaxHeight, kMaxGrowPerMinute, fault_help());
}

}  // namespace brennic::standin
