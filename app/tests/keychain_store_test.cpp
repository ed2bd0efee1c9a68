// KeychainIdentityStore against a real gnome-keyring-daemon on a private session bus (see
// with_keyring.sh). The item is read and planted through libsecret directly, not through the
// store, so that what the store leaves in the keyring is checked as another program sees it.
#include "keychain_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "glib_owner.h"

namespace {

using brennic::Identity;
using brennic_app::KeychainIdentityStore;

constexpr const char* kSchemaName = "example.kalvex.brennic.Identity";

const SecretSchema kSchema = {kSchemaName,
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

// The same two attributes under any schema name: counts every item another program could
// confuse with ours.
const SecretSchema kAnySchema = {kSchemaName,
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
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

using brennic_app::ErrorPtr;
using brennic_app::VariantPtr;

std::string message_of(const ErrorPtr& error) {
  return error ? error->message : "";
}

Identity first_identity() {
  return Identity("device-1", "token-1", std::string(64, 'a'), "Ana");
}

Identity second_identity() {
  return Identity("device-2", "token-2", std::string(64, 'b'), std::nullopt);
}

// ---- the keyring as libsecret shows it -----------------------------------------------------

struct FoundItem {
  std::string label;
  std::map<std::string, std::string> attributes;
  std::string object_path;
};

void keep_result(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(result));
}

std::vector<FoundItem> find_items() {
  // Not the blocking call: that runs on a throwaway main context, where GLib later queues the
  // release of the item proxies' signal data, never to be run (LeakSanitizer reports it). The
  // default context of this thread is run again by the next search.
  GAsyncResult* result = nullptr;
  secret_password_search(&kAnySchema, SECRET_SEARCH_ALL, nullptr, &keep_result, &result, "service",
                         "Brennic", "account", "identity", nullptr);
  while (result == nullptr)
    g_main_context_iteration(nullptr, TRUE);
  GError* raw_error = nullptr;
  GList* found = secret_password_search_finish(result, &raw_error);
  g_object_unref(result);
  const ErrorPtr error(raw_error);
  EXPECT_FALSE(error) << message_of(error);
  std::vector<FoundItem> items;
  for (GList* node = found; node != nullptr; node = node->next) {
    auto* retrievable = SECRET_RETRIEVABLE(node->data);
    FoundItem item;
    gchar* label = secret_retrievable_get_label(retrievable);
    item.label = label != nullptr ? label : "";
    g_free(label);
    GHashTable* attributes = secret_retrievable_get_attributes(retrievable);
    GHashTableIter iter;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iter, attributes);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
      item.attributes.emplace(static_cast<const char*>(key), static_cast<const char*>(value));
    }
    g_hash_table_unref(attributes);
    if (G_IS_DBUS_PROXY(node->data)) {
      item.object_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(node->data));
    }
    items.push_back(std::move(item));
  }
  g_list_free_full(found, g_object_unref);
  return items;
}

// The secret bytes of our item, or none when there is no item.
std::optional<std::string> stored_secret() {
  GError* raw_error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(
      &kSchema, nullptr, &raw_error, "service", "Brennic", "account", "identity", nullptr);
  const ErrorPtr error(raw_error);
  EXPECT_FALSE(error) << message_of(error);
  if (value == nullptr) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string secret(bytes, length);
  secret_value_unref(value);
  return secret;
}

// Writes our item with any bytes as its secret, as another program or an older version might.
void plant_secret(std::string_view bytes, const char* content_type) {
  SecretValue* value =
      secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), content_type);
  GError* raw_error = nullptr;
  const gboolean stored = secret_password_store_binary_sync(
      &kSchema, SECRET_COLLECTION_DEFAULT, "Brennic", value, nullptr, &raw_error, "service",
      "Brennic", "account", "identity", nullptr);
  secret_value_unref(value);
  const ErrorPtr error(raw_error);
  ASSERT_TRUE(stored) << message_of(error);
}

void clear_items() {
  GError* raw_error = nullptr;
  static_cast<void>(secret_password_clear_sync(&kAnySchema, nullptr, &raw_error, "service",
                                               "Brennic", "account", "identity", nullptr));
  const ErrorPtr error(raw_error);
  ASSERT_FALSE(error) << message_of(error);
}

VariantPtr call_keyring(const char* path, const char* interface, const char* method,
                        GVariant* arguments) {
  GError* raw_error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error);
  ErrorPtr error(raw_error);
  EXPECT_NE(bus, nullptr) << message_of(error);
  if (bus == nullptr) {
    if (arguments != nullptr) g_variant_unref(g_variant_ref_sink(arguments));
    return nullptr;
  }
  raw_error = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface,
                                               method, arguments, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                               -1, nullptr, &raw_error));
  error.reset(raw_error);
  EXPECT_NE(reply, nullptr) << interface << "." << method << ": " << message_of(error);
  g_object_unref(bus);
  return reply;
}

std::string default_collection_path() {
  VariantPtr reply = call_keyring("/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                  "ReadAlias", g_variant_new("(s)", "default"));
  if (!reply) return "";
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  return path;
}

// Locks the default collection for its lifetime, as after a screen lock or a login without
// the keyring password. No prompt can appear here (no display), so the keyring refuses.
class LockedDefaultCollection {
 public:
  LockedDefaultCollection() : path_(default_collection_path()) {
    EXPECT_FALSE(path_.empty());
    call_keyring("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                 g_variant_new_parsed("([%o],)", path_.c_str()));
  }
  // Unlocking needs the password, which no prompt can ask for here; gnome-keyring takes it
  // through its own interface. with_keyring.sh made the keyring from one empty line: that
  // newline is the password.
  ~LockedDefaultCollection() {
    VariantPtr session(call_keyring("/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                    "OpenSession",
                                    g_variant_new("(sv)", "plain", g_variant_new_string(""))));
    if (!session) return;
    GVariant* output = nullptr;
    const gchar* session_path = nullptr;
    g_variant_get(session.get(), "(v&o)", &output, &session_path);
    g_variant_unref(output);
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session_path, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "\n", 1, 1), "text/plain");
    call_keyring("/org/freedesktop/secrets",
                 "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                 "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", path_.c_str(), secret));
    call_keyring(session_path, "org.freedesktop.Secret.Session", "Close", nullptr);
  }
  LockedDefaultCollection(const LockedDefaultCollection&) = delete;
  LockedDefaultCollection& operator=(const LockedDefaultCollection&) = delete;

 private:
  std::string path_;
};

void expect_io_error(const std::expected<void, brennic::IoError>& result, const char* what) {
  ASSERT_FALSE(result.has_value()) << what << " reported success";
  EXPECT_EQ(result.error().code, std::make_error_code(std::errc::io_error)) << what;
  EXPECT_FALSE(result.error().text.empty()) << what;
}

// ---- against the running keyring -----------------------------------------------------------

class KeychainStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_items();
    ASSERT_TRUE(find_items().empty());
  }
  void TearDown() override { clear_items(); }

  KeychainIdentityStore store_;
};

TEST(SecretServiceOnBusTest, TheRunningKeyringCounts) {
  EXPECT_TRUE(brennic_app::secret_service_on_bus());
}

TEST_F(KeychainStoreTest, WithoutItemLoadIsNoneRemoveSucceedsAndSaveCreatesTheItem) {
  EXPECT_EQ(store_.load(), std::nullopt);
  EXPECT_TRUE(store_.remove().has_value());
  EXPECT_TRUE(find_items().empty());

  const Identity identity = first_identity();
  const auto saved = store_.save(identity);
  ASSERT_TRUE(saved.has_value()) << saved.error().text;

  const std::vector<FoundItem> items = find_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "Brennic");
  const std::map<std::string, std::string> attributes = {
      {"service", "Brennic"}, {"account", "identity"}, {"xdg:schema", kSchemaName}};
  EXPECT_EQ(items[0].attributes, attributes);
  const std::string collection = default_collection_path();
  ASSERT_FALSE(collection.empty());
  EXPECT_TRUE(items[0].object_path.starts_with(collection + "/")) << items[0].object_path;

  EXPECT_EQ(stored_secret(), identity_to_json(identity));
  EXPECT_EQ(store_.load(), identity);
}

TEST_F(KeychainStoreTest, SecondSaveLeavesOneItemHoldingTheSecondIdentity) {
  ASSERT_TRUE(store_.save(first_identity()).has_value());
  ASSERT_TRUE(store_.save(second_identity()).has_value());

  EXPECT_EQ(find_items().size(), 1u);
  EXPECT_EQ(stored_secret(), identity_to_json(second_identity()));
  EXPECT_EQ(store_.load(), second_identity());
}

TEST_F(KeychainStoreTest, RemoveDeletesTheItemAndSucceedsAgain) {
  ASSERT_TRUE(store_.save(first_identity()).has_value());
  ASSERT_TRUE(store_.remove().has_value());
  EXPECT_TRUE(find_items().empty());
  EXPECT_EQ(store_.load(), std::nullopt);
  EXPECT_TRUE(store_.remove().has_value());
}

// Another identity on the same item name, written as JSON text by someone else.
struct PlantedIdentity {
  const char* name;
  std::string json;
  std::optional<std::string> username;
};

void PrintTo(const PlantedIdentity& planted, std::ostream* out) {
  *out << planted.name;
}

class KeychainUsernameTest : public KeychainStoreTest,
                             public ::testing::WithParamInterface<PlantedIdentity> {};

TEST_P(KeychainUsernameTest, LoadsTheIdentityWithItsUsername) {
  const PlantedIdentity& planted = GetParam();
  ASSERT_NO_FATAL_FAILURE(plant_secret(planted.json, "text/plain"));
  const std::optional<Identity> loaded = store_.load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, Identity("d-7", "t-7", std::string(64, 'c'), planted.username));
}

const std::string kKeys =
    R"({"device_id":"d-7","node_token":"t-7","secret_key":")" + std::string(64, 'c') + "\"";

INSTANTIATE_TEST_SUITE_P(
    Forms, KeychainUsernameTest,
    ::testing::Values(PlantedIdentity{"null", kKeys + R"(,"username":null})", std::nullopt},
                      PlantedIdentity{"missing", kKeys + "}", std::nullopt},
                      PlantedIdentity{"non_ascii", kKeys + ",\"username\":\"J\xC3\xBCrgen\"}",
                                      "J\xC3\xBCrgen"}),
    [](const auto& info) { return std::string(info.param.name); });

// A secret that is no identity: load gives none, and the store can still replace and delete it.
struct UnreadableSecret {
  const char* name;
  std::string bytes;
  const char* content_type;
};

void PrintTo(const UnreadableSecret& secret, std::ostream* out) {
  *out << secret.name;
}

class KeychainUnreadableTest : public KeychainStoreTest,
                               public ::testing::WithParamInterface<UnreadableSecret> {};

TEST_P(KeychainUnreadableTest, LoadsAsNoneIsReplacedBySaveAndDeletedByRemove) {
  const UnreadableSecret& secret = GetParam();
  ASSERT_NO_FATAL_FAILURE(plant_secret(secret.bytes, secret.content_type));
  ASSERT_EQ(stored_secret(), secret.bytes);
  EXPECT_EQ(store_.load(), std::nullopt);

  const auto saved = store_.save(first_identity());
  ASSERT_TRUE(saved.has_value()) << saved.error().text;
  EXPECT_EQ(find_items().size(), 1u);
  EXPECT_EQ(stored_secret(), identity_to_json(first_identity()));
  EXPECT_EQ(store_.load(), first_identity());

  ASSERT_NO_FATAL_FAILURE(plant_secret(secret.bytes, secret.content_type));
  const auto removed = store_.remove();
  ASSERT_TRUE(removed.has_value()) << removed.error().text;
  EXPECT_TRUE(find_items().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Secrets, KeychainUnreadableTest,
    ::testing::Values(
        UnreadableSecret{"binary", std::string("\xFF\xFE\x00\x01", 4), "application/octet-stream"},
        // An identity whose user name holds a byte that is not UTF-8.
        UnreadableSecret{"not_utf8_text", kKeys + ",\"username\":\"\xC0\xAF\"}", "text/plain"},
        UnreadableSecret{"empty", "", "text/plain"},
        UnreadableSecret{"plain_password", "hunter2", "text/plain"},
        UnreadableSecret{"truncated_json", kKeys, "text/plain"},
        // A whole identity, then a NUL byte and more text: no JSON text ends at the NUL.
        UnreadableSecret{"nul_then_text", kKeys + "}" + std::string(1, '\0') + "{}", "text/plain"},
        UnreadableSecret{"json_array", R"(["d-7","t-7"])", "text/plain"},
        UnreadableSecret{"key_missing", R"({"device_id":"d-7","node_token":"t-7"})", "text/plain"},
        UnreadableSecret{"wrong_type",
                         R"({"device_id":7,"node_token":"t-7","secret_key":"00","username":null})",
                         "text/plain"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeychainStoreTest, ConcurrentSavesAndLoadsSeeWholeIdentities) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::vector<Identity> identities;
  for (int i = 0; i < kThreads; ++i) {
    identities.emplace_back("device-" + std::to_string(i), "token-" + std::to_string(i),
                            std::string(64, static_cast<char>('a' + i)),
                            i % 2 == 0 ? std::optional<std::string>("user") : std::nullopt);
  }
  const auto is_one_of_them = [&](const std::optional<Identity>& loaded) {
    if (!loaded) return false;
    for (const Identity& identity : identities) {
      if (*loaded == identity) return true;
    }
    return false;
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const KeychainIdentityStore store;
      for (int round = 0; round < kRounds; ++round) {
        const auto saved = store.save(identities[static_cast<std::size_t>(i)]);
        EXPECT_TRUE(saved.has_value()) << saved.error().text;
        // Every load follows a save of this thread and nothing removes: always an identity.
        EXPECT_TRUE(is_one_of_them(store.load()));
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();

  EXPECT_EQ(find_items().size(), 1u);
  EXPECT_TRUE(is_one_of_them(store_.load()));
}

TEST_F(KeychainStoreTest, LockedKeyringLoadsAsNoneAndRefusesSaveAndRemove) {
  ASSERT_TRUE(store_.save(first_identity()).has_value());
  {
    const LockedDefaultCollection locked;
    EXPECT_EQ(store_.load(), std::nullopt);
    expect_io_error(store_.save(second_identity()), "save");
    // The item cannot be deleted, and that is no success: it would be back after unlocking.
    expect_io_error(store_.remove(), "remove");
  }
  EXPECT_EQ(store_.load(), first_identity());
}

// ---- without a working Secret Service ------------------------------------------------------
//
// libsecret keeps one connection to the session bus per process, so these cases run in a child:
// this binary again, started with BRENNIC_KEYCHAIN_CHILD and another bus. It runs the three
// operations at once, prints one line for each, and ends before any test starts.

constexpr const char* kChildVariable = "BRENNIC_KEYCHAIN_CHILD";

// Drops every call to the name it owns: a service that has hung.
GDBusMessage* drop_calls(GDBusConnection* /*connection*/, GDBusMessage* message, gboolean incoming,
                         gpointer /*data*/) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

// What the fake keyring below was asked, counted on the bus's worker thread.
std::atomic<int> unlocks_asked{0};
std::atomic<int> prompts_shown{0};
std::atomic<int> prompts_withdrawn{0};

// A keyring whose one item sits in a locked collection: it answers everything, but every way to
// the item goes through a prompt. With `data` null nobody ever answers it (a user who walks
// away); otherwise the user dismisses it at once.
GDBusMessage* prompt_forever(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                             gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    return message;
  }
  const bool dismissing = data != nullptr;
  const std::string_view member =
      g_dbus_message_get_member(message) != nullptr ? g_dbus_message_get_member(message) : "";
  if (member == "Unlock") ++unlocks_asked;
  if (member == "Prompt") ++prompts_shown;
  if (member == "Dismiss") ++prompts_withdrawn;
  const char* prompt = "/org/freedesktop/secrets/prompt/p1";
  const char* collection = "/org/freedesktop/secrets/collection/login";
  const char* item = "/org/freedesktop/secrets/collection/login/1";
  GDBusMessage* reply = nullptr;
  GVariant* body = nullptr;
  if (member == "GetAll") {
    const bool is_item = std::string_view(g_dbus_message_get_path(message)) == item;
    body = is_item ? g_variant_new_parsed("(@a{sv} {'Locked': <true>},)")
                   : g_variant_new_parsed("(@a{sv} {},)");
  } else if (member == "OpenSession") {
    const gchar* algorithm = nullptr;
    g_variant_get_child(g_dbus_message_get_body(message), 0, "&s", &algorithm);
    if (std::string_view(algorithm) == "plain") {
      body = g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1");
    } else {
      reply = g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.NotSupported",
                                              "only plain");
    }
  } else if (member == "ReadAlias") {
    body = g_variant_new("(o)", collection);
  } else if (member == "SearchItems") {
    body = g_variant_new_parsed("(@ao [], [%o])", item);
  } else if (member == "Unlock") {
    body = g_variant_new_parsed("(@ao [], %o)", prompt);
  } else if (member == "CreateItem") {
    body = g_variant_new("(oo)", "/", prompt);
  } else if (member == "Delete") {
    body = g_variant_new("(o)", prompt);
  } else if (member == "Prompt" || member == "Dismiss") {
    body = g_variant_new("()");
  } else {
    reply = g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.UnknownMethod",
                                            "not in this fake");
  }
  if (reply == nullptr) {
    reply = g_dbus_message_new_method_reply(message);
    g_dbus_message_set_body(reply, body);
  }
  g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                 nullptr);
  if (member == "Prompt" && dismissing) {
    g_dbus_connection_emit_signal(
        connection, nullptr, prompt, "org.freedesktop.Secret.Prompt", "Completed",
        g_variant_new("(bv)", TRUE, g_variant_new_objv(nullptr, 0)), nullptr);
  }
  g_object_unref(reply);
  g_object_unref(message);
  return nullptr;
}

// Owns org.freedesktop.secrets on its own connection, answering through `filter`.
GDBusConnection* start_fake_service(GDBusMessageFilterFunction filter, gpointer data = nullptr) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      g_getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    std::printf("setup: %s\n", error->message);
    g_error_free(error);
    return nullptr;
  }
  g_dbus_connection_add_filter(connection, filter, data, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint32 outcome = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
  }
  if (outcome != 1 /* primary owner */) {
    std::printf("setup: could not own org.freedesktop.secrets %s\n",
                error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    g_object_unref(connection);
    return nullptr;
  }
  return connection;
}

std::string describe(const std::expected<void, brennic::IoError>& result) {
  if (result) return "ok";
  const bool general = result.error().code == std::make_error_code(std::errc::io_error);
  return std::string(general ? "io_error" : "other_error") + ": " + result.error().text;
}

// A dialog that the user leaves open, or dismisses: what the callers get, how long they wait,
// and what the keyring was asked. Ends with _Exit: a save that waits for the user never returns.
[[noreturn]] void run_prompt_child(std::string_view mode) {
  const bool dismissing = mode == "dismissed";
  static int dismiss_marker = 0;
  GDBusConnection* fake =
      start_fake_service(prompt_forever, dismissing ? &dismiss_marker : nullptr);
  if (fake == nullptr) std::_Exit(1);
  KeychainIdentityStore store;
  std::atomic<int> notices{0};
  store.set_notice_sink([&](const std::string& text) {
    ++notices;
    std::printf("notice %s\n", text.c_str());
  });
  const auto timed_load = [&] {
    const auto start = std::chrono::steady_clock::now();
    const bool found = store.load().has_value();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return std::string(found ? "identity" : "none") + (took.count() < 5000 ? " soon" : " late");
  };
  std::printf("load %s\n", timed_load().c_str());
  if (dismissing) {
    // The user's answer comes in after the load has given up waiting for it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (notices == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("load_again %s\n", timed_load().c_str());
  std::printf("remove %s\n", describe(store.remove()).c_str());
  if (!dismissing) {
    std::atomic<bool> saved{false};
    std::thread([&] {
      (void)store.save(first_identity());
      saved = true;
    }).detach();
    // Longer than the deadline of a call that shows no dialog.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    std::printf("save %s\n", saved ? "returned" : "waiting");
  }
  std::printf("asked unlocks=%d prompts=%d withdrawn=%d notices=%d\n", unlocks_asked.load(),
              prompts_shown.load(), prompts_withdrawn.load(), notices.load());
  std::fflush(stdout);
  std::_Exit(0);
}

// Calls queued behind a call to a keyring that has hung: a caller that must not wait for the
// user waits at most the deadline from its own call, also when its call starts running late.
// A first load hangs from 0 s to the deadline (10 s); a load made at 5 s waits behind it, and a
// remove made at 12 s waits behind that one. Each prints whether it answered within its bound.
void run_queued_behind_hung_child() {
  const KeychainIdentityStore store;
  // Under the deadline plus a clear margin; a call that is given its full deadline only once it
  // runs takes 15 s (the load) and 18 s (the remove).
  constexpr auto kBound = std::chrono::milliseconds(12'500);
  const auto within = [&](std::chrono::steady_clock::time_point called) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - called);
    return took <= kBound ? std::string("within") : "after " + std::to_string(took.count()) + "ms";
  };
  const auto start = std::chrono::steady_clock::now();
  std::string first;
  std::string behind_load;
  std::string behind_remove;
  {
    std::jthread hung([&] { first = store.load() ? "identity" : "none"; });
    std::this_thread::sleep_until(start + std::chrono::seconds(5));
    std::jthread remove([&] {
      std::this_thread::sleep_until(start + std::chrono::seconds(12));
      const auto called = std::chrono::steady_clock::now();
      const std::string outcome = describe(store.remove());
      behind_remove = within(called) + " " + outcome;
    });
    const auto called = std::chrono::steady_clock::now();
    const std::string outcome = store.load() ? "identity" : "none";
    behind_load = within(called) + " " + outcome;
  }
  std::printf("load_first %s\nload_behind %s\nremove_behind %s\n", first.c_str(),
              behind_load.c_str(), behind_remove.c_str());
  std::fflush(stdout);
}

int run_child(std::string_view mode) {
  GDBusConnection* fake = nullptr;
  if (mode == "prompting" || mode == "dismissed") run_prompt_child(mode);
  if (mode == "hung" || mode == "hung_queue") {
    fake = start_fake_service(drop_calls);
    if (fake == nullptr) return 1;
  } else if (mode != "none") {
    return 1;
  }
  std::printf("on_bus %s\n", brennic_app::secret_service_on_bus() ? "yes" : "no");
  if (mode == "hung_queue") {
    run_queued_behind_hung_child();
  } else {
    const KeychainIdentityStore store;
    std::string loaded;
    std::string saved;
    std::string removed;
    {
      std::jthread load([&] { loaded = store.load() ? "identity" : "none"; });
      std::jthread save([&] { saved = describe(store.save(first_identity())); });
      std::jthread remove([&] { removed = describe(store.remove()); });
    }
    std::printf("load %s\nsave %s\nremove %s\n", loaded.c_str(), saved.c_str(), removed.c_str());
    std::fflush(stdout);
  }
  if (fake != nullptr) {
    g_dbus_connection_close_sync(fake, nullptr, nullptr);
    g_object_unref(fake);
  }
  return 0;
}

[[maybe_unused]] const bool kChildDone = [] {
  const char* mode = std::getenv(kChildVariable);
  if (mode != nullptr) std::exit(run_child(mode));
  return false;
}();

// A folder of our own under the temporary directory, removed with everything in it.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    GError* raw_error = nullptr;
    gchar* path = g_dir_make_tmp("brennic-bus-XXXXXX", &raw_error);
    const ErrorPtr error(raw_error);
    EXPECT_NE(path, nullptr) << message_of(error);
    if (path != nullptr) path_ = path;
    g_free(path);
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A session bus of our own that starts no service: nothing provides the Secret Service on it
// unless a test does.
class BareBus {
 public:
  // `secrets_activatable`: the bus could start a Secret Service (one that fails at once).
  explicit BareBus(bool secrets_activatable = false) {
    std::string service_folder;
    if (secrets_activatable) {
      const std::filesystem::path services = folder_.path() / "services";
      std::filesystem::create_directories(services);
      std::ofstream(services / "org.freedesktop.secrets.service")
          << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/false\n";
      service_folder = "<servicedir>" + services.string() + "</servicedir>";
    }
    const std::filesystem::path config = folder_.path() / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                             "Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir="
                          << folder_.path().string() << "</listen><auth>EXTERNAL</auth>"
                          << service_folder
                          << "<policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const std::string config_argument = "--config-file=" + config.string();
    const gchar* argv[] = {"dbus-daemon", "--nofork", "--print-address=1", config_argument.c_str(),
                           nullptr};
    GError* raw_error = nullptr;
    gint out = -1;
    const gboolean spawned = g_spawn_async_with_pipes(
        nullptr, const_cast<gchar**>(argv), nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
        &pid_, nullptr, &out, nullptr, &raw_error);
    const ErrorPtr error(raw_error);
    EXPECT_TRUE(spawned) << message_of(error);
    if (!spawned) return;
    // The daemon prints its address once it listens.
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n')
      address_.push_back(c);
    ::close(out);
  }
  ~BareBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      g_spawn_close_pid(pid_);
    }
  }
  BareBus(const BareBus&) = delete;
  BareBus& operator=(const BareBus&) = delete;
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  TemporaryFolder folder_;
  GPid pid_ = 0;
  std::string address_;
};

// What the child printed, by operation.
std::map<std::string, std::string> run_child_process(const std::string& bus_address,
                                                     const char* mode) {
  gchar** environment = g_get_environ();
  environment = g_environ_setenv(environment, "DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
  environment = g_environ_setenv(environment, kChildVariable, mode, 1);
  // With a display GIO could start a bus of its own.
  environment = g_environ_unsetenv(environment, "DISPLAY");
  gchar* self = g_file_read_link("/proc/self/exe", nullptr);
  EXPECT_NE(self, nullptr);
  if (self == nullptr) {
    g_strfreev(environment);
    return {};
  }
  // A child that hangs fails the case instead of stalling the whole run.
  const gchar* argv[] = {"timeout", "--signal=KILL", "120", self, nullptr};
  gchar* out = nullptr;
  gint status = 0;
  GError* raw_error = nullptr;
  const gboolean ran =
      g_spawn_sync(nullptr, const_cast<gchar**>(argv), environment, G_SPAWN_SEARCH_PATH, nullptr,
                   nullptr, &out, nullptr, &status, &raw_error);
  g_strfreev(environment);
  g_free(self);
  const ErrorPtr error(raw_error);
  std::map<std::string, std::string> lines;
  EXPECT_TRUE(ran) << message_of(error);
  if (!ran) return lines;
  const std::string output = out != nullptr ? out : "";
  g_free(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child: " << output;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    const std::size_t space = line.find(' ');
    if (space != std::string::npos) lines[line.substr(0, space)] = line.substr(space + 1);
    start = end + 1;
  }
  return lines;
}

struct MissingService {
  const char* name;
  bool bus_running;
  bool activatable;
  const char* mode;
  // Whether set-up would see a Secret Service on the bus (and so use the keyring).
  const char* on_bus;
  // A piece of the service's own failure text that must reach the caller, if any.
  const char* text_part;
};

void PrintTo(const MissingService& service, std::ostream* out) {
  *out << service.name;
}

class KeychainWithoutServiceTest : public ::testing::TestWithParam<MissingService> {};

TEST_P(KeychainWithoutServiceTest, LoadIsNoneAndSaveAndRemoveFailWithText) {
  const MissingService& service = GetParam();
  const TemporaryFolder folder;
  std::optional<BareBus> bus;
  std::string address = "unix:path=" + (folder.path() / "no-bus-here").string();
  if (service.bus_running) {
    bus.emplace(service.activatable);
    ASSERT_FALSE(bus->address().empty());
    address = bus->address();
  }

  std::map<std::string, std::string> lines = run_child_process(address, service.mode);
  EXPECT_EQ(lines["on_bus"], service.on_bus);
  EXPECT_EQ(lines["load"], "none");
  for (const char* operation : {"save", "remove"}) {
    const std::string& line = lines[operation];
    EXPECT_TRUE(line.starts_with("io_error: ")) << operation << ": " << line;
    EXPECT_GT(line.size(), std::string_view("io_error: ").size()) << operation;
    EXPECT_NE(line.find(service.text_part), std::string::npos) << operation << ": " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeychainWithoutServiceTest,
                         ::testing::Values(MissingService{"no_bus", false, false, "none", "no", ""},
                                           MissingService{"no_keyring_on_the_bus", true, false,
                                                          "none", "no", "org.freedesktop.secrets"},
                                           MissingService{"keyring_activatable_but_failing", true,
                                                          true, "none", "yes", ""},
                                           MissingService{"keyring_never_answers", true, false,
                                                          "hung", "yes", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// A call that starts running late, behind a hung one, is given up at its caller's deadline.
TEST(KeychainHungServiceTest, ACallQueuedBehindAHungOneAnswersWithinItsCallersDeadline) {
  const BareBus bus;
  ASSERT_FALSE(bus.address().empty());
  std::map<std::string, std::string> lines = run_child_process(bus.address(), "hung_queue");
  EXPECT_EQ(lines["on_bus"], "yes");
  EXPECT_EQ(lines["load_first"], "none");
  EXPECT_EQ(lines["load_behind"], "within none");
  EXPECT_EQ(lines["remove_behind"],
            "within io_error: The Secret Service did not answer within 10 seconds");
}

// ---- a dialog of the keyring ---------------------------------------------------------------

TEST(KeychainPromptTest, AnOpenDialogStaysAndNoCallerThatMustNotWaitWaitsForIt) {
  const BareBus bus;
  ASSERT_FALSE(bus.address().empty());
  std::map<std::string, std::string> lines = run_child_process(bus.address(), "prompting");
  // The engine's load gets no identity at once and asks for no second dialog.
  EXPECT_EQ(lines["load"], "none soon");
  EXPECT_EQ(lines["load_again"], "none soon");
  // Logout does not queue behind the user's dialog.
  EXPECT_TRUE(lines["remove"].starts_with("io_error: The keyring is waiting")) << lines["remove"];
  // A pairing's save waits for the user, past any deadline; the dialog is never withdrawn.
  EXPECT_EQ(lines["save"], "waiting");
  EXPECT_EQ(lines["asked"], "unlocks=1 prompts=1 withdrawn=0 notices=0");
}

TEST(KeychainPromptTest, ADismissedDialogIsToldOnceAndNotAskedAgainByLoads) {
  const BareBus bus;
  ASSERT_FALSE(bus.address().empty());
  std::map<std::string, std::string> lines = run_child_process(bus.address(), "dismissed");
  EXPECT_EQ(lines["load"], "none soon");
  EXPECT_EQ(lines["load_again"], "none soon");
  EXPECT_EQ(lines["notice"],
            "Schlüsselbund blieb gesperrt – die gespeicherte Identität ist nicht lesbar");
  EXPECT_TRUE(lines["remove"].starts_with("io_error: ")) << lines["remove"];
  EXPECT_EQ(lines["asked"], "unlocks=1 prompts=1 withdrawn=0 notices=1");
}

}  // namespace
