/*
 * Puts a GTK window with a WebKit view on screen, feeds it pages from the assets of AppContext and
 * carries the page's calls to the command hook. Shell::run() wires the callbacks to one shared
 * ShellState before it loads the page. A call enters as a script message, becomes a CommandCall
 * with a ScriptReply, and its answer returns through the main context to the page's promise. The
 * loop then runs until AppHandle::exit() quits it, and run() gives back the recorded code.
 */
#include "shell/shell.h"

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "icons.h"

namespace brennic_app {
namespace {

// The global interface injected before the page's script: window.brennic.invoke.
constexpr std::string_view kInvokeScript = R"js((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.brennic;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  // An answer arrives as its JSON text and is read here: built as objects in the program's
  // own script heap it would be garbage there at every tick. A refusal arrives as an Error;
  // the page receives its plain text.
  const invoke = (command, args) =>
    post({ cmd: String(command), args: args === undefined ? null : args }).then(
      (text) => parse(text),
      (e) => {
        throw e instanceof Error ? e.message : String(e);
      },
    );
  Object.defineProperty(window, 'brennic', {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)js";

// One answer to one page call. Answers may come from any thread; the web view's objects are
// only touched on the main thread.
class ScriptReply final : public ReplyChannel {
 public:
  // Takes its own reference to both objects, because a command may answer after the signal handler
  // that lent them has returned.
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ScriptReply(const ScriptReply&) = delete;
  ScriptReply& operator=(const ScriptReply&) = delete;
  // Runs when the last holder drops the channel, on whatever thread that is, so it too goes
  // through post(), which also passes on the two references.
  ~ScriptReply() override {
    // A call that was never answered still settles the page's promise.
    if (!answered_.exchange(true)) post(false, "keine Antwort");
  }

  // The first answer wins: exchange() gives the old flag in one atomic step, so of two threads
  // answering at once just one sees false and posts. The JSON travels as a string, which the
  // injected script parses.
  void resolve(std::string json) override {
    if (!answered_.exchange(true)) post(true, std::move(json));
  }
  void reject(std::string text) override {
    if (!answered_.exchange(true)) post(false, std::move(text));
  }

 private:
  struct Answer {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    bool ok;
    std::string text;
  };

  // May run just once per object, which the flag checked by its callers ensures: it moves both
  // references out and leaves null behind.
  void post(bool ok, std::string text) {
    auto* answer = new Answer{std::exchange(reply_, nullptr), std::exchange(context_, nullptr), ok,
                              std::move(text)};
    // On the thread that owns the default context the callback runs inside this call; from another
    // thread it is queued for the loop. The Answer therefore owns all it needs, as this
    // ScriptReply may be gone by then.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* a = static_cast<Answer*>(data);
          if (a->ok) {
            JSCValue* value = jsc_value_new_string(a->context, a->text.c_str());
            webkit_script_message_reply_return_value(a->reply, value);
            g_object_unref(value);
          } else {
            webkit_script_message_reply_return_error_message(a->reply, a->text.c_str());
          }
          return G_SOURCE_REMOVE;
        },
        answer,
        [](gpointer data) {
          auto* a = static_cast<Answer*>(data);
          webkit_script_message_reply_unref(a->reply);
          g_object_unref(a->context);
          delete a;
        });
  }

  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Shared by the callbacks as user data. The pointers are borrowed, so what they point to must
// outlive the event loop. `window` stays null until run() has made the Window; on_delete() reads
// it only for an event the loop delivers.
struct ShellState {
  AppHandle* app;
  const AppContext* context;
  ShellHooks* hooks;
  Window* window = nullptr;
};

// A foreign host, a null path and an unknown path all leave `file` empty and end as 404.
void serve_asset(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* state = static_cast<const ShellState*>(user_data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<AssetFile> file;
  // Only the one host exists; its paths are looked up exactly as they come.
  if (uri.starts_with(kAssetRoot)) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path != nullptr) file = state->context->asset(path);
  }
  int status = 200;
  std::string_view mime = "text/plain; charset=utf-8";
  // On the heap because WebKit reads the body after this function has returned; the GBytes below
  // takes it over without copying and deletes it with its last reference.
  auto* body = new std::vector<std::uint8_t>();
  if (file) {
    *body = std::move(file->bytes);
    mime = file->mime_type;
  } else {
    status = 404;
    static constexpr std::string_view kNotFound = "nicht gefunden";
    body->assign(kNotFound.begin(), kNotFound.end());
  }
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(),
      [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  // With our own headers WebKit ignores set_content_type, so the type goes in here too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(mime).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(state->context->content_security_policy()).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // Takes over `headers`, which is why they are not among the releases below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Turns one message of window.brennic.invoke into a CommandCall: {cmd: "x", args: null} gives the
// name "x" and null args. TRUE tells WebKit that the reply is taken care of, now or later.
gboolean on_command(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer user_data) {
  auto* state = static_cast<ShellState*>(user_data);
  // Shared, so that a command can keep call.reply and answer later while this function keeps its
  // own hold for the refusals.
  auto channel = std::make_shared<ScriptReply>(reply, jsc_value_get_context(message));
  char* text = jsc_value_to_json(message, 0);
  // Parses without exceptions: broken text gives a discarded value and a missing text gives JSON
  // null. Neither is an object, so the next check refuses both.
  nlohmann::json call_value =
      text == nullptr ? nlohmann::json() : nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (!call_value.is_object() || !call_value.contains("cmd") || !call_value["cmd"].is_string()) {
    channel->reject("Befehlsaufruf unlesbar");
    return TRUE;
  }
  CommandCall call;
  call.name = call_value["cmd"].get<std::string>();
  if (auto args = call_value.find("args"); args != call_value.end()) call.args = std::move(*args);
  call.reply = channel;
  // If the hook has answered and still gives false, the first answer stands and this refusal is
  // dropped by ScriptReply.
  if (!state->hooks->command(*state->app, call)) channel->reject(command_not_found(call.name));
  return TRUE;
}

// The page never leaves its own origin, and opens no other window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // FALSE leaves the decision to WebKit, which goes on with the navigation; a null URI counts as
  // foreign.
  if (uri != nullptr && std::string_view(uri).starts_with(kAssetRoot)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A refused close gives TRUE, which stops GTK's default handler; that handler would destroy the
// window and the view in it.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer user_data) {
  auto* state = static_cast<ShellState*>(user_data);
  return state->hooks->window_event(*state->window, WindowEvent::close_requested) ? TRUE : FALSE;
}

void set_window_icon(GtkWindow* window) {
  const auto png = window_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
      gtk_window_set_icon(window, pixbuf);
  } else {
    // A loader has to be closed before its last reference goes, also after a failed write.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

}  // namespace

// Cuts at the first dot or at sign before comparing, so "C.UTF-8" becomes "C" and gives "en-US",
// while "ca_ES@valencia" becomes "ca_ES" and then "ca-ES".
std::string page_language(std::string_view first_language) {
  std::string tag(first_language.substr(0, first_language.find_first_of(".@")));
  if (tag.empty() || tag == "C" || tag == "POSIX") return "en-US";
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

Shell::Shell(AppHandle& app, const AppContext& context, ShellHooks hooks)
    : app_(app), context_(context), hooks_(std::move(hooks)) {}

// Builds from the inside out: web context and content manager first, since the view accepts them
// only at construction, then the window around it, then the load. Blocks until the loop ends.
int Shell::run() {
  // Lives as long as the window, which is never destroyed while the process runs.
  auto* state = new ShellState{&app_, &context_, &hooks_};
  const WindowConfig& wc = context_.config().window;

  WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
  // The page's process runs confined (bubblewrap), as WebKitGTK offers it; nothing the page
  // does may reach the user's files.
  webkit_web_context_set_sandbox_enabled(web_context, TRUE);
  const std::string language = page_language(first_preferred_language());
  const char* languages[] = {language.c_str(), nullptr};
  webkit_web_context_set_preferred_languages(web_context, languages);
  webkit_web_context_register_uri_scheme(web_context, std::string(kAssetScheme).c_str(),
                                         serve_asset, state, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The name has to agree in three places: here, in the signal detail below and in
  // messageHandlers.brennic of the script.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "brennic",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::brennic", G_CALLBACK(on_command),
                   state);
  // Goes into the top frame only, so a nested frame gets no window.brennic. data() is
  // null-terminated here because the view covers a whole string literal.
  WebKitUserScript* script =
      webkit_user_script_new(kInvokeScript.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page is one small 2D document whose only motion is an 8 px pulsing dot and a 14 px
  // spinner. In compositing mode WebKit composites the whole view for every frame of them,
  // which without a GPU (virtual machines, remote desktops, Xvfb) is Mesa's software GL:
  // about a core while shown, and a GL context with its tiles in the web process. Painted
  // directly, only the dot's few pixels are redrawn. With a GPU that costs little CPU too,
  // and the page needs nothing compositing gives: no WebGL, video, 3D transforms or canvas.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                              "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web_context);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), state);

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, std::string(wc.title).c_str());
  gtk_window_set_default_size(window, wc.width, wc.height);
  GdkGeometry geometry{};
  geometry.min_width = wc.min_width;
  geometry.min_height = wc.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (wc.centred) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  set_window_icon(window);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), state);

  auto owned = std::make_unique<Window>(std::string(wc.label), window);
  state->window = owned.get();
  app_.add_window(std::move(owned));

  const std::string page = std::string(kAssetRoot) + std::string(wc.page);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page.c_str());
  if (wc.visible) gtk_widget_show_all(widget);

  // Set-up waits for the loop so that an exit() from it finds a running gtk_main to quit. High
  // priority puts it before waiting sources of default priority. Success does not release the
  // tasks held by post_after_setup(); that takes mark_set_up(), which is not called here.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<ShellState*>(data);
        auto done = s->hooks->setup(*s->app);
        if (!done) {
          std::fprintf(stderr, "Brennic: Einrichtung fehlgeschlagen: %s\n", done.error().c_str());
          s->app->exit(101);
        }
        return G_SOURCE_REMOVE;
      },
      state, nullptr);

  gtk_main();
  // Zero stands for a loop that ended without an exit code being recorded.
  return app_.exit_code().value_or(0);
}

}  // namespace brennic_app
