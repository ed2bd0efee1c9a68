// The shell with a page of the test's own: what the page can reach through the command
// channel, how answers come back (also from other threads), and what the policy and the
// navigation guard refuse. Runs under an X server and a session bus (with_display.sh).
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_context.h"
#include "shell/shell.h"
#include "tray.h"

namespace brennic_app {
namespace {

// The inline script sets the flag window.inlineRan, which test.js reports back, so the page itself
// tells whether the policy let inline code run. test.js comes after the style sheet and after #p:
// the element exists when the script looks it up, and the parser holds the script back until the
// sheet has loaded, so the computed colour is final.
constexpr std::string_view kPage = R"(<!doctype html>
<html><head><meta charset="utf-8">
<script>window.inlineRan = true;</script>
<link rel="stylesheet" href="style.css">
</head><body><p id="p">x</p><script src="test.js"></script></body></html>)";

constexpr std::string_view kStyle = "#p { color: rgb(1, 2, 3); }";

// The call helper turns both outcomes into a value, {ok: ...} or {err: ...}, so that a refused
// command becomes part of the report instead of ending the script. The report goes out before
// location.href is set, because a navigation that succeeded would destroy the script. The
// still-here command 700 ms later can then come only from a page that stayed where it was.
constexpr std::string_view kScript = R"js((async () => {
  const call = async (name, args) => {
    try { return { ok: await window.brennic.invoke(name, args) }; }
    catch (e) { return { err: e }; }
  };
  const loads = (tag, attr, src) => new Promise((resolve) => {
    const el = document.createElement(tag);
    el.onload = () => resolve(true);
    el.onerror = () => resolve(false);
    if (tag === 'link') el.rel = 'stylesheet';
    el[attr] = src;
    document.head.appendChild(el);
  });
  const r = {};
  r.inline = window.inlineRan === true;
  r.style = getComputedStyle(document.getElementById('p')).color;
  r.echo = await call('echo', { a: [1, 'ü'] });
  r.noArgs = await call('echo');
  r.later = await call('later', {});
  r.refuse = await call('refuse', {});
  r.unknown = await call('plugin:autostart|enable', { on: true });
  r.parallel = await Promise.all([call('later', {}), call('echo', { n: 2 }), call('later', {})]);
  try { window.brennic.invoke = null; } catch (e) {}
  try { window.brennic = null; } catch (e) {}
  r.frozen = typeof window.brennic.invoke;
  r.missingScript = await loads('script', 'src', 'missing.js');
  r.dataImage = await loads('img', 'src',
    'data:image/gif;base64,R0lGODlhAQABAAAAACwAAAAAAQABAAA=');
  try { await fetch('style.css'); r.fetch = 'allowed'; } catch (e) { r.fetch = 'refused'; }
  r.lang = navigator.language;
  await call('report', r);
  location.href = 'https://outside.example/';
  setTimeout(() => { call('still-here', { href: location.href }); }, 700);
})();
)js";

std::vector<std::uint8_t> brotli(std::string_view text) {
  // The variable size goes in as the capacity of the buffer and comes back as the compressed
  // length, to which the buffer is then cut.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                    text.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                                    &size, out.data()));
  out.resize(size);
  return out;
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs an X display (with_display.sh)";
    // The table is complete before the loop below makes its entries: adding to files_ afterwards
    // could move its elements, which matters to an entry that merely refers to them. The plain
    // size is kept next to the compressed bytes because it cannot be read off them.
    files_ = {{"/index.html", brotli(kPage), kPage.size(), "text/html; charset=utf-8"},
              {"/style.css", brotli(kStyle), kStyle.size(), "text/css; charset=utf-8"},
              {"/test.js", brotli(kScript), kScript.size(), "text/javascript; charset=utf-8"}};
    for (const auto& f : files_) {
      entries_.push_back(AssetEntry{f.path, f.bytes, f.plain, f.mime});
    }
  }

  // A set-up that ends the loop with 2 after a minute, so that a page that never reports ends
  // the test instead of hanging it; the window refuses to close.
  static ShellHooks bounded_hooks(AppHandle& app) {
    ShellHooks hooks;
    hooks.setup = [&app](AppHandle&) -> std::expected<void, std::string> {
      // The inner lambda captures nothing, so that it converts to the C callback type; the handle
      // travels as the user data. Exit code 2 differs from the 0 that the command hooks ask for,
      // so the result of run() tells a timeout from a finished page.
      g_timeout_add_seconds(
          60,
          [](gpointer a) -> gboolean {
            static_cast<AppHandle*>(a)->exit(2);
            return G_SOURCE_REMOVE;
          },
          &app);
      return {};
    };
    hooks.window_event = [](Window&, WindowEvent) { return true; };
    return hooks;
  }

  struct File {
    std::string path;
    std::vector<std::uint8_t> bytes;
    std::size_t plain;
    std::string mime;
  };
  std::vector<File> files_;
  std::vector<AssetEntry> entries_;
};

TEST_F(ShellTest, PageReachesOnlyTheDispatcherAndGetsEachAnswerOnce) {
  const AppContext context = build_app_context(entries_);
  AppHandle app(Autostart("/nonexistent/autostart.desktop", "/bin/true", {}));

  std::mutex mutex;
  std::vector<std::string> names;
  nlohmann::json report;
  nlohmann::json still_here;
  bool setup_ran = false;

  ShellHooks hooks = bounded_hooks(app);
  // The init-capture copies the bounded set-up before the assignment replaces it. Calling
  // hooks.setup by reference from in here would call this lambda itself, without end.
  hooks.setup = [&, bounded = hooks.setup](AppHandle& a) {
    setup_ran = true;
    return bounded(a);
  };
  hooks.command = [&](AppHandle& handle, CommandCall& call) {
    {
      std::lock_guard lock(mutex);
      names.push_back(call.name);
    }
    if (call.name == "echo") {
      // What resolve is given is JSON text, hence dump() here and the literal "null" further down.
      // A call without arguments is echoed as null, which the page sees as {"ok":null}.
      call.reply->resolve(call.args.dump());
    } else if (call.name == "later") {
      // The thread takes its own copy of the reply, since the hook has long returned when the 50
      // ms are over and its reference to the call may no longer be usable.
      std::thread([reply = call.reply] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply->resolve(R"({"from":"worker"})");
      }).detach();
    } else if (call.name == "refuse") {
      // Unlike resolve, reject takes plain text: the page catches exactly this string, without
      // JSON quotes around it.
      call.reply->reject("nein – abgelehnt");
    } else if (call.name == "report") {
      report = call.args;
      call.reply->resolve("null");
    } else if (call.name == "still-here") {
      still_here = call.args;
      call.reply->resolve("null");
      // The loop ends here and not at "report", because the navigation attempt comes after the
      // report.
      handle.exit(0);
    } else {
      // False means that the command is unknown here; the page then gets the "command ... not
      // found" text that is checked below.
      return false;
    }
    return true;
  };

  Shell shell(app, context, hooks);
  EXPECT_EQ(shell.run(), 0) << "the page did not finish; report: " << report.dump();
  EXPECT_TRUE(setup_ran);

  // The report is not const, so operator[] on a missing key yields null. After a timeout the
  // comparisons below therefore fail one by one instead of throwing.
  EXPECT_EQ(report["inline"], false) << "an inline script ran despite the policy";
  EXPECT_EQ(report["style"], "rgb(1, 2, 3)");
  EXPECT_EQ(report["echo"], nlohmann::json::parse(R"({"ok":{"a":[1,"ü"]}})"));
  EXPECT_EQ(report["noArgs"], nlohmann::json::parse(R"({"ok":null})"));
  EXPECT_EQ(report["later"], nlohmann::json::parse(R"({"ok":{"from":"worker"}})"));
  EXPECT_EQ(report["refuse"], nlohmann::json::parse(R"({"err":"nein – abgelehnt"})"));
  EXPECT_EQ(report["unknown"]["err"], "command plugin:autostart|enable not found");
  // The echo is answered while both workers still sleep, yet the results stand in call order:
  // answers are matched to their calls, not to the order in which they arrive.
  EXPECT_EQ(report["parallel"],
            nlohmann::json::parse(
                R"([{"ok":{"from":"worker"}},{"ok":{"n":2}},{"ok":{"from":"worker"}}])"));
  // Had either assignment taken effect, typeof would give "object" for a null invoke, or throw for
  // a null brennic and lose the report.
  EXPECT_EQ(report["frozen"], "function");
  EXPECT_EQ(report["missingScript"], false);
  EXPECT_EQ(report["dataImage"], true);
  // The same style.css loads through the link element, so what is refused is the fetch and not the
  // file.
  EXPECT_EQ(report["fetch"], "refused");
  EXPECT_EQ(report["lang"], page_language(first_preferred_language()));
  EXPECT_EQ(still_here["href"], "brennic://localhost/index.html")
      << "the page navigated away from its origin";
}

// The program's own style sheet and fonts, from its asset table, in WebKit under the policy:
// every face the page uses is loaded, none falls back.
constexpr std::string_view kFontPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="style.css"></head>
<body><header class="kopf"><div class="marke"><i class="b1"></i><i class="b2"></i>
<span id="brand">Brennic</span></div></header>
<main><section class="karte"><h1 id="title">Mit deinem Kalvex-Konto verbinden</h1>
<p class="matt">Dein PC rechnet dann das Pelmora-Register mit.</p>
<div class="code" id="code">AB12-CD34</div>
<button class="knopf leise" id="quiet">Pausieren</button></section></main>
<script src="fonts.js"></script></body></html>)";

// Browsers load a web font when some text needs it, which is why the page has an element for each
// face, and fonts.ready waits for those loads. Quotes are stripped and the list is sorted so that
// it compares as plain text: the family "JetBrains Mono" with weight 500 becomes JetBrains Mono
// 500.
constexpr std::string_view kFontScript = R"js((async () => {
  await document.fonts.ready;
  const loaded = [...document.fonts].filter((f) => f.status === 'loaded')
    .map((f) => f.family.replace(/["']/g, '') + ' ' + f.weight).sort();
  const family = (id) => getComputedStyle(document.getElementById(id)).fontFamily;
  await window.brennic.invoke('fonts', {
    loaded,
    title: family('title'),
    brand: family('brand'),
    code: family('code'),
    checks: ['400 15px Onest', '500 13.5px Onest', '700 21px Onest', '800 17px Unbounded',
             '500 40px "JetBrains Mono"'].map((f) => document.fonts.check(f)),
  });
})();
)js";

TEST_F(ShellTest, TheProgramsFontsLoadUnderThePolicy) {
  files_ = {
      {"/index.html", brotli(kFontPage), kFontPage.size(), "text/html; charset=utf-8"},
      {"/fonts.js", brotli(kFontScript), kFontScript.size(), "text/javascript; charset=utf-8"}};
  // SetUp has already filled entries_ from the files just replaced, so these must go before the
  // new ones are added.
  entries_.clear();
  for (const auto& f : files_)
    entries_.push_back(AssetEntry{f.path, f.bytes, f.plain, f.mime});
  // Page and script are the test's own; the sheet and the fonts are the ones the program ships, so
  // a wrong path or font name in them shows up here.
  for (const AssetEntry& entry : asset_table()) {
    if (entry.path == "/style.css" || entry.path.starts_with("/fonts/")) {
      entries_.push_back(entry);
    }
  }
  const AppContext context = build_app_context(entries_);
  AppHandle app(Autostart("/nonexistent/autostart.desktop", "/bin/true", {}));
  nlohmann::json fonts;
  ShellHooks hooks = bounded_hooks(app);
  hooks.command = [&](AppHandle& handle, CommandCall& call) {
    if (call.name != "fonts") return false;
    fonts = call.args;
    call.reply->resolve("null");
    handle.exit(0);
    return true;
  };
  Shell shell(app, context, hooks);
  ASSERT_EQ(shell.run(), 0) << "the page did not report its fonts";

  EXPECT_EQ(fonts["loaded"], nlohmann::json::parse(R"(["JetBrains Mono 500","Onest 400",
      "Onest 500","Onest 700","Unbounded 800"])"));
  EXPECT_EQ(fonts["checks"], nlohmann::json::parse("[true,true,true,true,true]"));
  EXPECT_TRUE(fonts["title"].get<std::string>().starts_with("Onest")) << fonts["title"];
  EXPECT_TRUE(fonts["brand"].get<std::string>().starts_with("Unbounded")) << fonts["brand"];
  // A family name with a space may be serialised with or without its quotes; both forms count.
  EXPECT_TRUE(fonts["code"].get<std::string>().starts_with("\"JetBrains Mono\"") ||
              fonts["code"].get<std::string>().starts_with("JetBrains Mono"))
      << fonts["code"];
}

TEST(PageLanguage, FollowsTheFirstPreferredLanguage) {
  // The encoding after the dot and the modifier after the @ are dropped, and the underscore
  // becomes a hyphen: de_AT.UTF-8 gives de-AT. C, POSIX and an empty value name no language and
  // give en-US, also when an encoding follows, as in C.UTF-8.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"de_AT.UTF-8", "de-AT"}, {"de_DE", "de-DE"},      {"de", "de"},
      {"en_US.UTF-8", "en-US"}, {"fr_FR@euro", "fr-FR"}, {"C", "en-US"},
      {"POSIX", "en-US"},       {"C.UTF-8", "en-US"},    {"", "en-US"},
  };
  for (const auto& [system, tag] : cases)
    EXPECT_EQ(page_language(system), tag) << system;
}

}  // namespace
}  // namespace brennic_app

// Fontconfig's caches and JavaScriptCore's per-thread data live until the process ends; they
// are the libraries' own, never ours.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by its unmangled name, hence extern "C". Each line of the
  // string is one pattern for the leaks to leave out.
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}
