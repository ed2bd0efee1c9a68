#include "keychain_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "glib_owner.h"

namespace brennic_app {

struct KeychainIdentityStore::State {
  // The user dismissed the unlock dialog: loads ask no more until a save succeeds.
  std::atomic<bool> dismissed{false};
  std::mutex mutex;
  std::function<void(std::string)> sink;

  void notice(std::string text) {
    std::function<void(std::string)> to;
    {
      const std::lock_guard lock(mutex);
      to = sink;
    }
    if (to) to(std::move(text));
  }
};

namespace {

using State = KeychainIdentityStore::State;

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kService = "Brennic";
constexpr const char* kAccount = "identity";
// libsecret wants a label for a new item; the product name is all we give.
constexpr const char* kLabel = "Brennic";

const SecretSchema kSchema = {"example.kalvex.brennic.Identity",
                              SECRET_SCHEMA_NONE,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// A stuck service never answers. A call that has not opened a dialog is given up after this,
// counted from its caller's call where the caller's patience is capped (also when it waited for
// its turn), otherwise from when it starts running; once the keyring shows a dialog, the call
// runs until the user answers it, and what follows the answer gets this again.
constexpr std::chrono::milliseconds kDeadline{10'000};
constexpr const char* kDeadlineText = "The Secret Service did not answer within 10 seconds";
constexpr const char* kNoMessageText = "The Secret Service failed without a message";
constexpr const char* kLockedText = "The keyring that holds the identity is locked";
constexpr const char* kPromptOpenText = "The keyring is waiting for an answer in its dialog";
constexpr const char* kGivenUpText = "The call was given up before the keyring asked the user";
constexpr const char* kStayedLockedText =
    "Schlüsselbund blieb gesperrt – die gespeicherte Identität ist nicht lesbar";

struct ValueUnref {
  // libsecret keeps secrets in its secure memory and wipes them when the value is released.
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

AttributesPtr our_attributes() {
  return AttributesPtr(
      secret_attributes_build(&kSchema, "service", kService, "account", kAccount, nullptr));
}

// Every libsecret call of the process runs on one thread of ours, on its own main context, one
// call after the other: so at most one dialog of the keyring is open at a time, and a dialog
// belongs to exactly one call. libsecret's proxies, made on this context, also get their
// signals delivered here instead of piling up on a context that nobody runs.
gpointer run_secret_thread(gpointer data) {
  auto* context = static_cast<GMainContext*>(data);
  g_main_context_push_thread_default(context);
  while (true)
    g_main_context_iteration(context, TRUE);
  return nullptr;
}

// The secret thread's context, or null when the thread cannot be started.
GMainContext* secret_context() {
  static GMainContext* const context = []() -> GMainContext* {
    GMainContext* made = g_main_context_new();
    GError* raw_error = nullptr;
    GThread* thread = g_thread_try_new("brennic-secret", &run_secret_thread, made, &raw_error);
    const ErrorPtr error(raw_error);
    if (thread == nullptr) {
      g_main_context_unref(made);
      return nullptr;
    }
    g_thread_unref(thread);  // runs as long as the process
    return made;
  }();
  return context;
}

// Runs `function` on the context's own thread, never on the caller's.
void post(GMainContext* context, GSourceFunc function, gpointer data, GDestroyNotify destroy) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, function, data, destroy);
  g_source_attach(source, context);
  g_source_unref(source);
}

enum class Kind { load, store, clear };
enum class Stage { queued, running, finished };

// One call, shared by its caller and the secret thread.
struct Operation {
  Operation(Kind kind, std::shared_ptr<State> store) : kind(kind), store(std::move(store)) {}

  const Kind kind;
  const std::shared_ptr<State> store;
  const GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  ValuePtr to_store;
  // The moment a caller whose patience is capped gives the call up, set before the call is
  // queued and then read on the secret thread only: the call's deadline, counted from the
  // caller's call. Unset, the deadline counts from when the call starts running.
  std::optional<std::chrono::steady_clock::time_point> answer_due;
  // Under the lane's mutex:
  Stage stage = Stage::queued;
  bool given_up = false;  // by its caller, before it ran
  bool prompt_open = false;
  ValuePtr found;
  std::optional<std::string> failure;
  // Only on the secret thread:
  GSource* deadline = nullptr;
  bool unlock_asked = false;
};
using OperationRef = std::shared_ptr<Operation>;

struct Lane {
  std::mutex mutex;
  std::condition_variable changed;
  int prompts_open = 0;  // under the mutex
  // Only on the secret thread:
  std::deque<OperationRef> queue;
  OperationRef running;
  SecretService* service = nullptr;
};

Lane& lane() {
  // Used by the secret thread for the life of the process: never destroyed.
  static Lane* const the_lane = new Lane;
  return *the_lane;
}

constexpr const char* kOperationKey = "brennic-operation";

OperationRef make_operation(Kind kind, std::shared_ptr<State> store) {
  auto operation = std::make_shared<Operation>(kind, std::move(store));
  // libsecret hands the call's cancellable to the dialog: it tells whose dialog it is.
  g_object_set_data_full(G_OBJECT(operation->cancellable.get()), kOperationKey,
                         new std::weak_ptr<Operation>(operation), [](gpointer data) {
                           delete static_cast<std::weak_ptr<Operation>*>(data);
                         });
  return operation;
}

// The reference that travels with an asynchronous call as its user data.
OperationRef take(gpointer data) {
  const std::unique_ptr<OperationRef> holder(static_cast<OperationRef*>(data));
  return std::move(*holder);
}

gpointer give(const OperationRef& operation) {
  return new OperationRef(operation);
}

void drop_ref(gpointer data) {
  delete static_cast<OperationRef*>(data);
}

bool finished(const OperationRef& operation) {
  const std::lock_guard lock(lane().mutex);
  return operation->stage == Stage::finished;
}

std::string text_of(GError* raw_error) {
  const ErrorPtr error(raw_error);
  if (!error || error->message == nullptr || error->message[0] == '\0') return kNoMessageText;
  return error->message;
}

void start_next();
void run_step(const OperationRef& operation);

void disarm(const OperationRef& operation) {
  if (operation->deadline == nullptr) return;
  g_source_destroy(operation->deadline);
  g_source_unref(operation->deadline);
  operation->deadline = nullptr;
}

// Ends the call for its caller and lets the next one run. A call ended by its deadline may
// still answer later; that answer is dropped.
void complete(const OperationRef& operation, std::optional<std::string> failure,
              ValuePtr found = {}) {
  disarm(operation);
  Lane& l = lane();
  {
    const std::lock_guard lock(l.mutex);
    if (operation->stage == Stage::finished) return;
    operation->stage = Stage::finished;
    operation->failure = std::move(failure);
    operation->found = std::move(found);
    if (operation->prompt_open) {
      operation->prompt_open = false;
      --l.prompts_open;
    }
    // A failed call may have met a service that went away: the next call opens it anew. A
    // locked keyring is no fault of the connection.
    if (operation->failure && *operation->failure != kLockedText && l.service != nullptr) {
      g_object_unref(l.service);
      l.service = nullptr;
    }
  }
  l.changed.notify_all();
  if (l.running == operation) {
    l.running.reset();
    start_next();
  }
}

gboolean on_deadline(gpointer data) {
  const OperationRef& operation = *static_cast<OperationRef*>(data);
  // The source ends with this dispatch; the context holds it until then.
  g_source_unref(operation->deadline);
  operation->deadline = nullptr;
  // No dialog is open (opening one disarms the deadline): cancelling withdraws nothing.
  g_cancellable_cancel(operation->cancellable.get());
  complete(operation, std::string(kDeadlineText));
  return G_SOURCE_REMOVE;
}

// The deadline fires at `due`, at once when that has passed.
void arm(const OperationRef& operation, std::chrono::steady_clock::time_point due) {
  disarm(operation);
  using std::chrono::milliseconds;
  const auto left = std::chrono::ceil<milliseconds>(due - std::chrono::steady_clock::now());
  GSource* source =
      g_timeout_source_new(static_cast<guint>(std::max(left, milliseconds::zero()).count()));
  g_source_set_callback(source, &on_deadline, give(operation), &drop_ref);
  g_source_attach(source, secret_context());
  operation->deadline = source;
}

// ---- dialogs ------------------------------------------------------------------------------
//
// libsecret shows a dialog of the keyring through its service's prompt functions, handing
// them the call's cancellable: cancelling would withdraw the dialog. Our service type hands
// the dialog no cancellable, so nothing but the user ends it, and it tells the lane that the
// call now waits for the user (no deadline, and callers that must not wait stop waiting).

struct PromptService {
  SecretService parent;
};
struct PromptServiceClass {
  SecretServiceClass parent_class;
};

SecretServiceClass* parent_service_class = nullptr;
char own_task_tag = 0;

OperationRef operation_of(GCancellable* cancellable) {
  if (cancellable != nullptr) {
    auto* owner = static_cast<std::weak_ptr<Operation>*>(
        g_object_get_data(G_OBJECT(cancellable), kOperationKey));
    if (owner != nullptr) return owner->lock();
  }
  return lane().running;
}

// False when the call has already ended for its caller: then the dialog is not shown.
bool open_prompt(const OperationRef& operation) {
  Lane& l = lane();
  {
    const std::lock_guard lock(l.mutex);
    if (operation->stage != Stage::running || operation->prompt_open) return false;
    operation->prompt_open = true;
    ++l.prompts_open;
  }
  disarm(operation);
  l.changed.notify_all();
  return true;
}

void close_prompt(const OperationRef& operation) {
  Lane& l = lane();
  bool running = false;
  {
    const std::lock_guard lock(l.mutex);
    if (operation->prompt_open) {
      operation->prompt_open = false;
      --l.prompts_open;
    }
    running = operation->stage == Stage::running;
  }
  l.changed.notify_all();
  // What follows the answer asks the service only: a fresh deadline.
  if (running) arm(operation, std::chrono::steady_clock::now() + kDeadline);
}

struct OpenPrompt {
  GAsyncReadyCallback callback;
  gpointer user_data;
  OperationRef owner;
};

void on_prompt_answered(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<OpenPrompt> prompt(static_cast<OpenPrompt*>(data));
  close_prompt(prompt->owner);
  prompt->callback(source, result, prompt->user_data);
}

void prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                  GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  const OperationRef owner = operation_of(cancellable);
  const bool cancelled = cancellable != nullptr && g_cancellable_is_cancelled(cancellable);
  if (!owner || cancelled || !open_prompt(owner)) {
    GTask* task = g_task_new(self, nullptr, callback, user_data);
    g_task_set_source_tag(task, &own_task_tag);
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "%s", kGivenUpText);
    g_object_unref(task);
    return;
  }
  parent_service_class->prompt_async(self, prompt, return_type, nullptr, &on_prompt_answered,
                                     new OpenPrompt{callback, user_data, owner});
}

GVariant* prompt_finish(SecretService* self, GAsyncResult* result, GError** error) {
  if (G_IS_TASK(result) && g_task_get_source_tag(G_TASK(result)) == &own_task_tag) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
  }
  return parent_service_class->prompt_finish(self, result, error);
}

void prompt_service_class_init(gpointer klass, gpointer /*data*/) {
  parent_service_class = static_cast<SecretServiceClass*>(g_type_class_peek_parent(klass));
  auto* service_class = static_cast<SecretServiceClass*>(klass);
  service_class->prompt_async = &prompt_async;
  service_class->prompt_finish = &prompt_finish;
}

GType prompt_service_type() {
  static const GType type = g_type_register_static_simple(
      SECRET_TYPE_SERVICE, "BrennicPromptService", sizeof(PromptServiceClass),
      &prompt_service_class_init, sizeof(PromptService), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

// ---- the steps of each call, on the secret thread ------------------------------------------

void search(const OperationRef& operation);

void on_unlocked(GObject* source, GAsyncResult* result, gpointer data) {
  const OperationRef operation = take(data);
  GError* error = nullptr;
  GList* unlocked = nullptr;
  const gint count =
      secret_service_unlock_finish(SECRET_SERVICE(source), result, &unlocked, &error);
  g_list_free_full(unlocked, g_object_unref);
  if (finished(operation)) {
    if (error != nullptr) g_error_free(error);
    return;
  }
  if (error != nullptr) return complete(operation, text_of(error));
  if (count <= 0) {
    // Dismissed. Not asked again on every pass of the engine: a pairing's save or a new
    // start asks again.
    if (!operation->store->dismissed.exchange(true)) operation->store->notice(kStayedLockedText);
    return complete(operation, std::string(kLockedText));
  }
  search(operation);
}

void on_searched(GObject* source, GAsyncResult* result, gpointer data) {
  const OperationRef operation = take(data);
  GError* error = nullptr;
  GList* items = secret_service_search_finish(SECRET_SERVICE(source), result, &error);
  const std::unique_ptr<GList, void (*)(GList*)> owner(
      items, [](GList* list) { g_list_free_full(list, g_object_unref); });
  if (finished(operation)) {
    if (error != nullptr) g_error_free(error);
    return;
  }
  if (error != nullptr) return complete(operation, text_of(error));

  GList* locked = nullptr;
  for (GList* node = items; node != nullptr; node = node->next) {
    if (!SECRET_IS_ITEM(node->data)) continue;
    SecretItem* item = SECRET_ITEM(node->data);
    if (secret_item_get_locked(item)) {
      locked = g_list_append(locked, item);
      continue;
    }
    if (SecretValue* value = secret_item_get_secret(item)) {
      g_list_free(locked);
      operation->store->dismissed.store(false);  // readable again, unlocked by someone
      return complete(operation, std::nullopt, ValuePtr(value));
    }
  }
  if (locked == nullptr) return complete(operation, std::nullopt);  // no item
  if (operation->unlock_asked || operation->store->dismissed.load()) {
    g_list_free(locked);
    return complete(operation, std::string(kLockedText));
  }
  operation->unlock_asked = true;
  secret_service_unlock(SECRET_SERVICE(source), locked, operation->cancellable.get(), &on_unlocked,
                        give(operation));
  g_list_free(locked);
}

void search(const OperationRef& operation) {
  const AttributesPtr attributes = our_attributes();
  secret_service_search(
      lane().service, &kSchema, attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
      operation->cancellable.get(), &on_searched, give(operation));
}

void on_stored(GObject* source, GAsyncResult* result, gpointer data) {
  const OperationRef operation = take(data);
  GError* error = nullptr;
  const bool stored = secret_service_store_finish(SECRET_SERVICE(source), result, &error) != FALSE;
  if (finished(operation)) {
    if (error != nullptr) g_error_free(error);
    return;
  }
  if (!stored) return complete(operation, text_of(error));
  if (error != nullptr) g_error_free(error);
  operation->store->dismissed.store(false);
  complete(operation, std::nullopt);
}

void on_searched_after_clear(GObject* source, GAsyncResult* result, gpointer data) {
  const OperationRef operation = take(data);
  GError* error = nullptr;
  GList* items = secret_service_search_finish(SECRET_SERVICE(source), result, &error);
  bool locked = false;
  for (GList* node = items; node != nullptr; node = node->next) {
    if (SECRET_IS_ITEM(node->data) && secret_item_get_locked(SECRET_ITEM(node->data))) {
      locked = true;
    }
  }
  g_list_free_full(items, g_object_unref);
  if (finished(operation)) {
    if (error != nullptr) g_error_free(error);
    return;
  }
  if (error != nullptr) return complete(operation, text_of(error));
  complete(operation, locked ? std::optional<std::string>(kLockedText) : std::nullopt);
}

void on_cleared(GObject* source, GAsyncResult* result, gpointer data) {
  const OperationRef operation = take(data);
  GError* error = nullptr;
  const bool removed = secret_service_clear_finish(SECRET_SERVICE(source), result, &error) != FALSE;
  if (finished(operation)) {
    if (error != nullptr) g_error_free(error);
    return;
  }
  if (error != nullptr) return complete(operation, text_of(error));
  if (removed) return complete(operation, std::nullopt);
  // libsecret deletes only unlocked items and reports a locked one as not there; that item
  // would be back once the keyring is unlocked, so it must not pass for removed.
  const AttributesPtr attributes = our_attributes();
  secret_service_search(SECRET_SERVICE(source), &kSchema, attributes.get(), SECRET_SEARCH_ALL,
                        operation->cancellable.get(), &on_searched_after_clear, give(operation));
}

void run_step(const OperationRef& operation) {
  SecretService* service = lane().service;
  GCancellable* cancellable = operation->cancellable.get();
  const AttributesPtr attributes = our_attributes();
  switch (operation->kind) {
    case Kind::load:
      search(operation);
      break;
    case Kind::store:
      // Replaces the secret of an item with the same attributes, so that one item remains.
      secret_service_store(service, &kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT, kLabel,
                           operation->to_store.get(), cancellable, &on_stored, give(operation));
      break;
    case Kind::clear:
      secret_service_clear(service, &kSchema, attributes.get(), cancellable, &on_cleared,
                           give(operation));
      break;
  }
}

void on_opened(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  const OperationRef operation = take(data);
  GError* error = nullptr;
  SecretService* service = secret_service_open_finish(result, &error);
  if (finished(operation)) {
    if (service != nullptr) g_object_unref(service);
    if (error != nullptr) g_error_free(error);
    return;
  }
  if (service == nullptr) return complete(operation, text_of(error));
  if (error != nullptr) g_error_free(error);
  Lane& l = lane();
  if (l.service != nullptr) g_object_unref(l.service);
  l.service = service;
  run_step(operation);
}

void start_next() {
  Lane& l = lane();
  while (!l.running && !l.queue.empty()) {
    OperationRef operation = std::move(l.queue.front());
    l.queue.pop_front();
    {
      const std::lock_guard lock(l.mutex);
      if (operation->given_up) continue;
      operation->stage = Stage::running;
    }
    l.running = operation;
    arm(operation, operation->answer_due.value_or(std::chrono::steady_clock::now() + kDeadline));
    if (l.service != nullptr) {
      run_step(operation);
    } else {
      secret_service_open(prompt_service_type(), nullptr, SECRET_SERVICE_OPEN_SESSION,
                          operation->cancellable.get(), &on_opened, give(operation));
    }
  }
}

gboolean on_enqueue(gpointer data) {
  lane().queue.push_back(*static_cast<OperationRef*>(data));
  start_next();
  return G_SOURCE_REMOVE;
}

// ---- callers -------------------------------------------------------------------------------

// How long a caller waits.
struct Patience {
  bool through_own_prompt;  // for a dialog that its call opened
  bool behind_open_prompt;  // for a dialog of another call that its call waits behind
  bool capped;              // gives up a call still waiting to run after the deadline
};
// The engine and the main thread: never for the user.
constexpr Patience kWithoutUser{false, false, true};
// A pairing's save and the read at start: the user's answer is what they wait for.
constexpr Patience kWithUser{true, true, false};
// Logout: for a dialog of its own, not behind another one.
constexpr Patience kRemoval{true, false, true};

struct Outcome {
  std::optional<std::string> failure;
  ValuePtr found;
};

Outcome failed(const char* text) {
  return Outcome{std::string(text), {}};
}

Outcome run(const OperationRef& operation, const Patience& patience) {
  GMainContext* context = secret_context();
  if (context == nullptr) return failed("Cannot reach the Secret Service");
  Lane& l = lane();
  {
    const std::lock_guard lock(l.mutex);
    if (!patience.behind_open_prompt && l.prompts_open > 0) return failed(kPromptOpenText);
  }
  // One bound from the call to its answer: queued or running, the call is given up then.
  const auto give_up_at = std::chrono::steady_clock::now() + kDeadline;
  if (patience.capped) operation->answer_due = give_up_at;
  post(context, &on_enqueue, give(operation), &drop_ref);

  std::unique_lock lock(l.mutex);
  while (true) {
    if (operation->stage == Stage::finished) {
      return Outcome{std::move(operation->failure), std::move(operation->found)};
    }
    // The call goes on; its answer serves the next caller.
    if (operation->prompt_open && !patience.through_own_prompt) return failed(kPromptOpenText);
    const bool queued = operation->stage == Stage::queued;
    const bool late = patience.capped && std::chrono::steady_clock::now() >= give_up_at;
    const bool behind_prompt = !patience.behind_open_prompt && l.prompts_open > 0;
    if (queued && (late || behind_prompt)) {
      operation->given_up = true;
      return failed(behind_prompt ? kPromptOpenText : kDeadlineText);
    }
    // A running call ends by itself: by its answer, its deadline (for a capped caller the same
    // moment as give_up_at) or the user's answer.
    if (queued && patience.capped) {
      l.changed.wait_until(lock, give_up_at);
    } else {
      l.changed.wait(lock);
    }
  }
}

std::unexpected<brennic::IoError> io_error(std::string text) {
  return std::unexpected(
      brennic::IoError{std::make_error_code(std::errc::io_error), std::move(text)});
}

std::optional<brennic::Identity> read_identity(const std::shared_ptr<State>& state,
                                               const Patience& patience) {
  // Even running out of memory reads as no identity.
  try {
    // No item, and every failure alike, is no identity; the failure is not reported.
    Outcome outcome = run(make_operation(Kind::load, state), patience);
    if (outcome.failure || !outcome.found) return std::nullopt;
    // Read in place from the secure memory, so that no other copy of the whole text is made.
    gsize length = 0;
    const gchar* bytes = secret_value_get(outcome.found.get(), &length);
    if (bytes == nullptr) return std::nullopt;
    return brennic::identity_from_stored(std::string_view(bytes, length));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

KeychainIdentityStore::KeychainIdentityStore() : state_(std::make_shared<State>()) {}

std::optional<brennic::Identity> KeychainIdentityStore::load() const {
  return read_identity(state_, kWithoutUser);
}

std::optional<brennic::Identity> KeychainIdentityStore::load_at_start() const {
  return read_identity(state_, kWithUser);
}

std::expected<void, brennic::IoError> KeychainIdentityStore::save(
    const brennic::Identity& identity) const {
  const OperationRef operation = make_operation(Kind::store, state_);
  {
    std::string text = brennic::identity_to_json(identity);
    // Copied into libsecret's secure memory; our copy is wiped at once.
    operation->to_store.reset(
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    brennic::wipe_secret(text);
  }
  Outcome outcome = run(operation, kWithUser);
  if (outcome.failure) return io_error(std::move(*outcome.failure));
  return {};
}

std::expected<void, brennic::IoError> KeychainIdentityStore::remove() const {
  Outcome outcome = run(make_operation(Kind::clear, state_), kRemoval);
  if (outcome.failure) return io_error(std::move(*outcome.failure));
  return {};
}

void KeychainIdentityStore::set_notice_sink(std::function<void(std::string)> sink) {
  const std::lock_guard lock(state_->mutex);
  state_->sink = std::move(sink);
}

bool secret_service_on_bus() {
  GError* raw_error = nullptr;
  GDBusConnection* raw_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error);
  const ErrorPtr error(raw_error);
  if (raw_bus == nullptr) return false;  // no bus, so no keyring on it
  const GObjectPtr<GDBusConnection> bus(raw_bus);
  const auto ask = [&](const char* method, GVariant* arguments, const char* type) {
    // The bus itself answers these at once.
    return VariantPtr(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        arguments, G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
  };
  const VariantPtr owned = ask("NameHasOwner", g_variant_new("(s)", kBusName), "(b)");
  if (!owned) return true;  // cannot tell: the keyring's own failures will say more
  gboolean has_owner = FALSE;
  g_variant_get(owned.get(), "(b)", &has_owner);
  if (has_owner) return true;
  const VariantPtr names = ask("ListActivatableNames", nullptr, "(as)");
  if (!names) return true;
  const VariantPtr list(g_variant_get_child_value(names.get(), 0));
  gsize count = 0;
  const gchar** strings = g_variant_get_strv(list.get(), &count);
  bool activatable = false;
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(strings[i], kBusName) == 0) activatable = true;
  }
  g_free(static_cast<gpointer>(strings));
  return activatable;
}

}  // namespace brennic_app
