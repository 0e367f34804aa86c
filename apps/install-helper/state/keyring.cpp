#include "state/keyring.h"

#include <glib-unix.h>
#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/json.h"

namespace lumora {

namespace {

constexpr const char* kKeyringService = "Lumora Install Helper";
constexpr const char* kLoginCollectionPath = "/org/freedesktop/secrets/collection/login";
constexpr const char* kSecretContentType = "text/plain; charset=utf8";

struct gobjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using gobjectPtr = std::unique_ptr<T, gobjectUnref>;

struct hashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

// Signals and idle callbacks of this operation's D-Bus objects go to a main
// context of its own, drained at the end, never to the process's default one.
class privateMainContext {
 public:
  privateMainContext() : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
  }
  ~privateMainContext() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  privateMainContext(const privateMainContext&) = delete;
  privateMainContext& operator=(const privateMainContext&) = delete;

 private:
  GMainContext* context_;
};

// Cancels the operation's GCancellable when `bound` passes before the
// operation ends. libsecret answers a cancelled prompt by dismissing it.
class keyringDeadline {
 public:
  explicit keyringDeadline(std::chrono::seconds bound)
      : bound_(bound), cancellable_(g_cancellable_new()), timer_([this] { watch(); }) {}
  ~keyringDeadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    g_object_unref(cancellable_);
  }
  keyringDeadline(const keyringDeadline&) = delete;
  keyringDeadline& operator=(const keyringDeadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  // The error of a failed step: the time-out when the bound has passed,
  // otherwise `what` with the GError's text. Takes ownership of `err`.
  Error failure(const std::string& what, GError* err) const {
    std::string message;
    bool expired;
    {
      std::lock_guard lock(mu_);
      expired = expired_;
    }
    if (expired) {
      message = "the keyring did not answer within " + std::to_string(bound_.count()) + " seconds";
    } else {
      message = what;
      if (err != nullptr) {
        g_dbus_error_strip_remote_error(err);
        message += ": ";
        message += err->message;
      }
    }
    if (err != nullptr) g_error_free(err);
    return Error{std::move(message)};
  }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, bound_, [this] { return done_; })) {
      expired_ = true;
      lock.unlock();
      g_cancellable_cancel(cancellable_);
    }
  }

  const std::chrono::seconds bound_;
  GCancellable* const cancellable_;
  mutable std::mutex mu_;  // guards done_ and expired_
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread timer_;  // last: starts once everything above exists
};

// One conversation with the Secret Service: a service object of its own (not
// libsecret's process-wide cached one, so each call sees the keyring as it is
// now) on GLib's shared session-bus connection.
struct keyringConnection {
  gobjectPtr<GDBusConnection> bus;
  gobjectPtr<SecretService> service;

  keyringConnection() = default;
  keyringConnection(keyringConnection&&) = default;
  ~keyringConnection() { service.reset(); }
};

Result<keyringConnection> openKeyring(const keyringDeadline& deadline) {
  keyringConnection k;
  GError* err = nullptr;
  k.bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &err));
  if (!k.bus) {
    return std::unexpected(deadline.failure("the keyring cannot be reached: no session bus", err));
  }
  // GLib would end the whole process if the session bus went away.
  g_dbus_connection_set_exit_on_close(k.bus.get(), FALSE);
  k.service.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE,
                                           deadline.cancellable(), &err));
  if (!k.service) {
    return std::unexpected(deadline.failure("the Secret Service is not available", err));
  }
  // With no owner of the name (and none that the bus could start) the service
  // object is created anyway; every later call would fail obscurely.
  gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(k.service.get()));
  if (owner == nullptr) {
    return std::unexpected(
        deadline.failure("the Secret Service is not running on the session bus", nullptr));
  }
  g_free(owner);
  return k;
}

// Keys and labels travel as D-Bus strings: UTF-8 without NUL. A key that is
// cut short at a NUL would name another profile's item.
Status checkKeyringKey(const std::string& key) {
  if (!g_utf8_validate(key.data(), static_cast<gssize>(key.size()), nullptr)) {
    return fail("the keyring cannot hold the key " + json::quote(key) +
                ": not UTF-8 text without NUL");
  }
  return {};
}

std::unique_ptr<GHashTable, hashTableUnref> itemAttributes(const std::string& key) {
  std::unique_ptr<GHashTable, hashTableUnref> attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                      const_cast<char*>(kKeyringService));
  g_hash_table_insert(attributes.get(), const_cast<char*>("username"),
                      const_cast<char*>(key.c_str()));
  return attributes;
}

// The "login" collection when the service lists it, else the one behind the
// "default" alias; unlocked. Items are written to and read from it alone.
Result<gobjectPtr<SecretCollection>> helperCollection(const keyringConnection& k,
                                                      const keyringDeadline& deadline) {
  GError* err = nullptr;
  if (!secret_service_load_collections_sync(k.service.get(), deadline.cancellable(), &err)) {
    return std::unexpected(deadline.failure("cannot list the keyring's collections", err));
  }
  gobjectPtr<SecretCollection> collection;
  GList* all = secret_service_get_collections(k.service.get());
  for (GList* l = all; l != nullptr; l = l->next) {
    if (std::string_view(g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data))) ==
        kLoginCollectionPath) {
      collection.reset(static_cast<SecretCollection*>(g_object_ref(l->data)));
      break;
    }
  }
  g_list_free_full(all, g_object_unref);
  if (!collection) {
    collection.reset(secret_collection_for_alias_sync(k.service.get(), SECRET_COLLECTION_DEFAULT,
                                                      SECRET_COLLECTION_NONE,
                                                      deadline.cancellable(), &err));
    if (!collection) {
      return std::unexpected(
          deadline.failure("the keyring has neither a login nor a default collection", err));
    }
  }
  if (secret_collection_get_locked(collection.get())) {
    GList one{};
    one.data = collection.get();
    GList* unlocked = nullptr;
    const gint count =
        secret_service_unlock_sync(k.service.get(), &one, deadline.cancellable(), &unlocked, &err);
    g_list_free_full(unlocked, g_object_unref);
    if (err != nullptr) return std::unexpected(deadline.failure("cannot unlock the keyring", err));
    if (count < 1) {
      return std::unexpected(
          deadline.failure("the keyring stayed locked: the unlock was dismissed", nullptr));
    }
  }
  return collection;
}

// Owns a list of items from a search.
struct itemListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using itemList = std::unique_ptr<GList, itemListFree>;

// The items of `key` in `collection`, unlocked; `extra` adds search flags.
Result<itemList> findItems(SecretCollection* collection, const std::string& key, int extra,
                           const keyringDeadline& deadline) {
  GError* err = nullptr;
  itemList found(secret_collection_search_sync(
      collection, nullptr, itemAttributes(key).get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | extra),
      deadline.cancellable(), &err));
  if (err != nullptr) return std::unexpected(deadline.failure("cannot search the keyring", err));
  return found;
}

// One bounded conversation with the keyring about `key`: `use` gets the
// helper's collection, unlocked, and the deadline. Only that collection is
// used, so an item with the same attributes elsewhere in the keyring is never
// read or changed.
template <typename R, typename F>
R inHelperCollection(std::chrono::seconds bound, const std::string& key, F use) {
  if (auto ok = checkKeyringKey(key); !ok) return std::unexpected(ok.error());
  const privateMainContext context;
  std::optional<keyringDeadline> bounded;
  try {
    bounded.emplace(bound);
  } catch (const std::system_error& e) {
    return fail(std::string("the keyring cannot be used now: no thread for its time limit: ") +
                e.what());
  }
  const keyringDeadline& deadline = *bounded;
  auto k = openKeyring(deadline);
  if (!k) return std::unexpected(k.error());
  auto collection = helperCollection(*k, deadline);
  if (!collection) return std::unexpected(collection.error());
  return use(collection->get(), deadline);
}

// While set, a fatal GLib message (a thread it could not start) ends the
// process with this line instead of a trap.
std::atomic<const char*> startUpFailurePrefix{nullptr};

GLogWriterOutput writeGLibLog(GLogLevelFlags level, const GLogField* fields, gsize count,
                              gpointer data) {
  const char* prefix = startUpFailurePrefix.load();
  if ((level & G_LOG_LEVEL_ERROR) != 0 && prefix != nullptr) {
    const char* message = "GLib failed";
    for (gsize i = 0; i < count; ++i) {
      if (std::string_view(fields[i].key) == "MESSAGE" && fields[i].length < 0)
        message = static_cast<const char*>(fields[i].value);
    }
    std::fprintf(stderr, "%s%s\n", prefix, message);
    std::_Exit(1);
  }
  return g_log_writer_default(level, fields, count, data);
}

// Whether `n` more threads can be started now.
Status threadsAvailable(int n) {
  std::vector<std::thread> probes;
  try {
    for (int i = 0; i < n; ++i) probes.emplace_back([] {});
  } catch (const std::system_error& e) {
    for (auto& t : probes) t.join();
    return fail(std::string("the keyring's threads cannot be started: ") + e.what());
  }
  for (auto& t : probes) t.join();
  return {};
}

}  // namespace

Status startKeyringThreads(const char* failurePrefix, std::chrono::seconds bound) {
  static std::once_flag writerSet;
  std::call_once(writerSet, [] { g_log_set_writer_func(writeGLibLog, nullptr, nullptr); });
  // Two for GLib ("gmain", "gdbus"), one for the bound of the bus connection.
  if (auto ok = threadsAvailable(3); !ok) return ok;
  startUpFailurePrefix = failurePrefix;
  // GLib's worker context ("gmain") starts with the first watch of a signal;
  // SIGWINCH is ignored before and after, so the watch leaves nothing behind.
  g_source_unref(g_unix_signal_source_new(SIGWINCH));
  {
    const keyringDeadline deadline(bound);
    GError* err = nullptr;
    // GLib keeps the shared connection, and its "gdbus" thread, for the
    // process's life; each keyring call uses the same one.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &err);
    if (bus != nullptr) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_object_unref(bus);
    } else {
      g_error_free(err);  // no session bus: keyring calls say so when they come
    }
  }
  startUpFailurePrefix = nullptr;
  return {};
}

keyringSecretStore::keyringSecretStore(std::chrono::seconds bound) : bound_(bound) {}

Result<std::string> keyringSecretStore::Get(const std::string& key) {
  return inHelperCollection<Result<std::string>>(
      bound_, key,
      [&](SecretCollection* collection, const keyringDeadline& deadline) -> Result<std::string> {
        auto found = findItems(collection, key, SECRET_SEARCH_LOAD_SECRETS, deadline);
        if (!found) return std::unexpected(found.error());
        if (!*found) return fail("secret not found in keyring");
        SecretValue* secret = secret_item_get_secret(SECRET_ITEM(found->get()->data));
        if (secret == nullptr) {
          return std::unexpected(deadline.failure(
              "the keyring item stayed locked: the unlock was dismissed", nullptr));
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(secret, &length);
        std::string password(bytes, length);
        secret_value_unref(secret);
        return password;
      });
}

Status keyringSecretStore::Set(const std::string& key, const std::string& value) {
  return inHelperCollection<Status>(
      bound_, key, [&](SecretCollection* collection, const keyringDeadline& deadline) -> Status {
        const std::string label = "Password for '" + key + "' on '" + kKeyringService + "'";
        SecretValue* secret =
            secret_value_new(value.data(), static_cast<gssize>(value.size()), kSecretContentType);
        GError* err = nullptr;
        // No schema: libsecret would add an "xdg:schema" attribute for any schema.
        SecretItem* item = secret_item_create_sync(
            collection, nullptr, itemAttributes(key).get(), label.c_str(), secret,
            SECRET_ITEM_CREATE_REPLACE, deadline.cancellable(), &err);
        secret_value_unref(secret);
        if (item == nullptr) {
          return std::unexpected(deadline.failure("cannot store the password in the keyring", err));
        }
        g_object_unref(item);
        return {};
      });
}

Status keyringSecretStore::Clear(const std::string& key) {
  return inHelperCollection<Status>(
      bound_, key, [&](SecretCollection* collection, const keyringDeadline& deadline) -> Status {
        auto found = findItems(collection, key, 0, deadline);
        if (!found) return std::unexpected(found.error());
        for (GList* l = found->get(); l != nullptr; l = l->next) {
          GError* err = nullptr;
          if (!secret_item_delete_sync(SECRET_ITEM(l->data), deadline.cancellable(), &err)) {
            return std::unexpected(deadline.failure("cannot remove the keyring item", err));
          }
        }
        return {};
      });
}

}  // namespace lumora
