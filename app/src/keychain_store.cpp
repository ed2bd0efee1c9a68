#include "keychain_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "glib_owner.h"

namespace brennic_app {
namespace {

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

// A locked collection makes the service prompt, and a stuck service never answers. No caller,
// the main thread included, waits longer than this.
constexpr std::chrono::seconds kDeadline{10};
constexpr const char* kDeadlineText = "The Secret Service did not answer within 10 seconds";

struct ValueUnref {
  // libsecret keeps secrets in its secure memory and wipes them when the value is released.
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Every libsecret call of the process runs on one thread of ours, on its own main context.
// Cancelling does not always end a call (libsecret still waits for a prompt that its service
// never completes), so a caller must be able to stop waiting and leave the call behind; the
// thread finishes it whenever it ends. libsecret's proxies, made on this context, also get
// their signals delivered here instead of piling up on a context that nobody runs.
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

enum class Kind { lookup, store, clear };

constexpr const char* kNoMessageText = "The Secret Service failed without a message";
constexpr const char* kLockedText = "The keyring that holds the identity is locked";

// One call, shared by its caller, who may stop waiting, and the secret thread, which ends it.
struct Operation {
  explicit Operation(Kind kind) : kind(kind) {}

  const Kind kind;
  const GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  ValuePtr secret;  // the one to store, or the one found
  // Set by the secret thread, under the mutex:
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  ErrorPtr error;                     // the service's failure
  const char* own_failure = nullptr;  // or one that the service gave no error for
};
using OperationRef = std::shared_ptr<Operation>;

// The callbacks take over the reference that travels with the call as its user data.
void finish(gpointer data, GError* error, const char* own_failure = nullptr,
            SecretValue* found = nullptr) {
  const std::unique_ptr<OperationRef> holder(static_cast<OperationRef*>(data));
  Operation& operation = **holder;
  {
    const std::lock_guard lock(operation.mutex);
    if (found != nullptr) operation.secret.reset(found);
    operation.error.reset(error);
    operation.own_failure = error == nullptr ? own_failure : nullptr;
    operation.finished = true;
  }
  operation.changed.notify_all();
}

void on_looked_up(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  SecretValue* found = secret_password_lookup_binary_finish(result, &error);
  finish(data, error, nullptr, found);
}

void on_stored(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  const bool stored = secret_password_store_finish(result, &error) != FALSE;
  finish(data, error, stored ? nullptr : kNoMessageText);
}

void on_searched_after_clear(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GList* items = secret_password_search_finish(result, &error);
  bool locked = false;
  for (GList* node = items; node != nullptr; node = node->next) {
    if (SECRET_IS_ITEM(node->data) && secret_item_get_locked(SECRET_ITEM(node->data))) {
      locked = true;
    }
  }
  g_list_free_full(items, g_object_unref);
  finish(data, error, locked ? kLockedText : nullptr);
}

void on_cleared(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  const bool removed = secret_password_clear_finish(result, &error) != FALSE;
  if (removed || error != nullptr) {
    finish(data, error);
    return;
  }
  // libsecret deletes only unlocked items and reports a locked one as not there; that item
  // would be back once the keyring is unlocked, so it must not pass for removed.
  const Operation& operation = **static_cast<OperationRef*>(data);
  secret_password_search(&kSchema, SECRET_SEARCH_ALL, operation.cancellable.get(),
                         &on_searched_after_clear, data, "service", kService, "account", kAccount,
                         nullptr);
}

// Runs on the secret thread.
gboolean start_operation(gpointer data) {
  const Operation& operation = **static_cast<OperationRef*>(data);
  GCancellable* cancellable = operation.cancellable.get();
  switch (operation.kind) {
    case Kind::lookup:
      // One start for every form of the result; the binary finish hands out the raw secret.
      secret_password_lookup(&kSchema, cancellable, &on_looked_up, data, "service", kService,
                             "account", kAccount, nullptr);
      break;
    case Kind::store:
      // Replaces the secret of an item with the same attributes, so that one item remains.
      secret_password_store_binary(&kSchema, SECRET_COLLECTION_DEFAULT, kLabel,
                                   operation.secret.get(), cancellable, &on_stored, data, "service",
                                   kService, "account", kAccount, nullptr);
      break;
    case Kind::clear:
      secret_password_clear(&kSchema, cancellable, &on_cleared, data, "service", kService,
                            "account", kAccount, nullptr);
      break;
  }
  return G_SOURCE_REMOVE;
}

// Runs the operation on the secret thread and waits for its end, at most until the deadline.
// The failure's text: the service's own, or ours when the service gave none in time.
std::expected<void, std::string> run(const OperationRef& operation) {
  GMainContext* context = secret_context();
  if (context == nullptr) return std::unexpected(std::string("Cannot reach the Secret Service"));
  g_main_context_invoke(context, &start_operation, new OperationRef(operation));

  std::unique_lock lock(operation->mutex);
  if (!operation->changed.wait_for(lock, kDeadline, [&] { return operation->finished; })) {
    lock.unlock();
    // Ends the call if libsecret can; if not, it goes on without us.
    g_cancellable_cancel(operation->cancellable.get());
    return std::unexpected(std::string(kDeadlineText));
  }
  if (operation->error) {
    const char* message = operation->error->message;
    return std::unexpected(
        std::string(message != nullptr && message[0] != '\0' ? message : kNoMessageText));
  }
  if (operation->own_failure != nullptr) {
    return std::unexpected(std::string(operation->own_failure));
  }
  return {};
}

std::unexpected<brennic::IoError> io_error(std::string text) {
  return std::unexpected(
      brennic::IoError{std::make_error_code(std::errc::io_error), std::move(text)});
}

std::optional<brennic::Identity> load_identity() {
  const auto operation = std::make_shared<Operation>(Kind::lookup);
  // No item, and every failure alike, is no identity; the failure is not reported.
  if (!run(operation)) return std::nullopt;
  ValuePtr secret;
  {
    const std::lock_guard lock(operation->mutex);
    secret = std::move(operation->secret);
  }
  if (!secret) return std::nullopt;

  // Read in place from the secure memory, so that no other copy of the whole text is made.
  gsize length = 0;
  const gchar* bytes = secret_value_get(secret.get(), &length);
  if (bytes == nullptr) return std::nullopt;
  return brennic::identity_from_stored(std::string_view(bytes, length));
}

}  // namespace

std::optional<brennic::Identity> KeychainIdentityStore::load() const {
  // Even running out of memory reads as no identity.
  try {
    return load_identity();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::expected<void, brennic::IoError> KeychainIdentityStore::save(
    const brennic::Identity& identity) const {
  const auto operation = std::make_shared<Operation>(Kind::store);
  {
    std::string text = brennic::identity_to_json(identity);
    // Copied into libsecret's secure memory; our copy is wiped at once.
    operation->secret.reset(
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    brennic::wipe_secret(text);
  }
  auto result = run(operation);
  if (!result) return io_error(std::move(result.error()));
  return {};
}

std::expected<void, brennic::IoError> KeychainIdentityStore::remove() const {
  auto result = run(std::make_shared<Operation>(Kind::clear));
  if (!result) return io_error(std::move(result.error()));
  return {};
}

}  // namespace brennic_app
