// The credential store on the desktop's Secret Service (gnome-keyring, KWallet's bridge, KeePassXC, ...),
// through libsecret. Entries carry the attributes `service` and `user` under our own schema; the secret is
// UTF-8 text.
//
// What matters most here is telling "there is no entry" apart from "the store could not answer": a locked
// collection, a dismissed unlock prompt, a time-out or a missing service are errors, never "no entry", so
// that nobody replaces a key they merely could not read.
//
// Unlocking is done here rather than inside libsecret: libsecret's own prompt handling reports a dismissed
// unlock as "nothing found", and when it is cancelled it waits for the service to confirm the dismissal,
// which a service that is stuck (or has just died) never does. Our prompt wait ends at the deadline.
#include <gio/gio.h>
#include <glib.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/credentials.hpp"
#include "platform/format.hpp"

namespace platform {
namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.kelvaro.talvex.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The time allowed for one store call. Cancels a GCancellable when it has passed, which ends any D-Bus
// call made with it.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()), end_(std::chrono::steady_clock::now() + timeout) {
    try {
      watcher_ = std::jthread([this, timeout](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait_for(lock, stop, timeout, [] { return false; });
        if (!stop.stop_requested()) {
          fired_ = true;
          g_cancellable_cancel(cancellable_);
        }
      });
    } catch (...) {
      // Without a watcher D-Bus calls are still bounded by their own time-outs (remaining_ms()).
    }
  }
  ~Deadline() {
    if (watcher_.joinable()) {
      watcher_.request_stop();
      watcher_.join();
    }
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool fired() const { return fired_ || remaining_ms() <= 0; }
  int remaining_ms() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
  }

 private:
  GCancellable* cancellable_;
  std::chrono::steady_clock::time_point end_;
  std::atomic<bool> fired_{false};
  std::jthread watcher_;
};

struct ErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct VariantFree {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantFree>;

bool is_unreachable(const GError* e) {
  return g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_FAILED) ||
         g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
         g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED);
}

// A failure after which the cached connection to the service is worth dropping: the service went away
// (a restarted daemon has a new bus name and knows nothing of our session).
bool is_stale(const GError* e) {
  if (e == nullptr) return false;
  if (is_unreachable(e) || g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED)) {
    return true;
  }
  if (g_dbus_error_is_remote_error(e)) {
    std::unique_ptr<gchar, decltype(&g_free)> name(g_dbus_error_get_remote_error(e), &g_free);
    if (name && std::string_view(name.get()) == "org.freedesktop.Secret.Error.NoSession") return true;
  }
  return false;
}

std::string timeout_text(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 == 0) return fmtx::format("the keyring did not answer within {} s", timeout.count() / 1000);
  return fmtx::format("the keyring did not answer within {:.1} s", static_cast<double>(timeout.count()) / 1000.0);
}

std::string describe(const GError* e, const Deadline& d, std::chrono::milliseconds timeout) {
  if (d.fired()) return timeout_text(timeout);
  std::string msg = (e && e->message) ? e->message : "unknown error";
  if (e == nullptr) return msg;
  if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return "the keyring is locked";
  if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) || g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
      g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    return "the keyring did not answer in time";
  }
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return "the keyring request was cancelled";
  if (is_unreachable(e)) return "no Secret Service is available: " + msg;
  return "Secret Service error: " + msg;
}

template <class T>
struct Attempt {
  std::expected<T, std::string> result;
  bool stale = false;  // worth one more try on a fresh connection
};

template <class T>
Attempt<T> failed(const GError* e, const Deadline& d, std::chrono::milliseconds timeout) {
  return Attempt<T>{std::unexpected(describe(e, d, timeout)), !d.fired() && is_stale(e)};
}

template <class T>
Attempt<T> failed(std::string text) {
  return Attempt<T>{std::unexpected(std::move(text)), false};
}

struct HashTableFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttrPtr = std::unique_ptr<GHashTable, HashTableFree>;

AttrPtr attributes(const std::string& service, const std::string& user) {
  GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);  // borrows the strings
  g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(t, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
  return AttrPtr(t);
}

struct ItemList {
  GList* items = nullptr;
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { reset(); }
  void reset(GList* l = nullptr) {
    if (items) g_list_free_full(items, g_object_unref);
    items = l;
  }
  std::vector<std::string> locked_paths() const {
    std::vector<std::string> paths;
    for (GList* l = items; l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) paths.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)));
    }
    return paths;
  }
};

// One Secret Service prompt, shown and waited for on a main context of our own. Completed(dismissed,
// result) ends it; so do the deadline and the service leaving the bus.
struct PromptWait {
  GMainContext* ctx = nullptr;
  bool completed = false;
  bool dismissed = false;
  bool vanished = false;
  bool timed_out = false;
};

std::expected<void, std::string> run_prompt(GDBusConnection* bus, const std::string& prompt_path, const Deadline& d,
                                            std::chrono::milliseconds timeout) {
  PromptWait w;
  w.ctx = g_main_context_new();
  g_main_context_push_thread_default(w.ctx);

  guint sub = g_dbus_connection_signal_subscribe(
      bus, nullptr, "org.freedesktop.Secret.Prompt", "Completed", prompt_path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
        auto* w = static_cast<PromptWait*>(p);
        gboolean dismissed = TRUE;
        if (g_variant_is_of_type(params, G_VARIANT_TYPE("(bv)"))) {
          GVariant* result = nullptr;
          g_variant_get(params, "(bv)", &dismissed, &result);
          if (result) g_variant_unref(result);
        }
        w->completed = true;
        w->dismissed = dismissed;
      },
      &w, nullptr);
  guint watch = g_bus_watch_name_on_connection(
      bus, kSecretsName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer p) { static_cast<PromptWait*>(p)->vanished = true; }, &w, nullptr);
  GSource* timer = g_timeout_source_new(static_cast<guint>(std::max(1, d.remaining_ms())));
  g_source_set_callback(
      timer,
      [](gpointer p) -> gboolean {
        static_cast<PromptWait*>(p)->timed_out = true;
        return G_SOURCE_REMOVE;
      },
      &w, nullptr);
  g_source_attach(timer, w.ctx);

  std::expected<void, std::string> result;
  GError* raw = nullptr;
  VariantPtr shown(g_dbus_connection_call_sync(bus, kSecretsName, prompt_path.c_str(), "org.freedesktop.Secret.Prompt",
                                               "Prompt", g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                               std::max(1, d.remaining_ms()), d.cancellable(), &raw));
  ErrorPtr err(raw);
  if (!shown) {
    result = std::unexpected(describe(err.get(), d, timeout));
  } else {
    while (!w.completed && !w.vanished && !w.timed_out && !d.fired()) g_main_context_iteration(w.ctx, TRUE);
    if (w.completed) {
      if (w.dismissed) result = std::unexpected(std::string("the keyring is locked"));
    } else if (w.vanished) {
      result = std::unexpected(std::string("no Secret Service is available: the keyring service went away"));
    } else {
      // Nobody answered in time: take the prompt down, without waiting for the service to confirm it.
      g_dbus_connection_call(bus, kSecretsName, prompt_path.c_str(), "org.freedesktop.Secret.Prompt", "Dismiss",
                             nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr, nullptr);
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      result = std::unexpected(timeout_text(timeout));
    }
  }

  g_source_destroy(timer);
  g_source_unref(timer);
  g_bus_unwatch_name(watch);
  g_dbus_connection_signal_unsubscribe(bus, sub);
  // Let the unsubscription and unwatch settle before the context goes.
  while (g_main_context_iteration(w.ctx, FALSE)) {
  }
  g_main_context_pop_thread_default(w.ctx);
  g_main_context_unref(w.ctx);
  return result;
}

// Asks the service to unlock `objects` (items or collections), prompting the user when it must.
std::expected<void, std::string> unlock(GDBusConnection* bus, const std::vector<std::string>& objects,
                                        const Deadline& d, std::chrono::milliseconds timeout, bool* stale) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
  for (const auto& o : objects) g_variant_builder_add(&b, "o", o.c_str());
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(bus, kSecretsName, kSecretsPath, kServiceIface, "Unlock",
                                               g_variant_new("(ao)", &b), G_VARIANT_TYPE("(aoo)"),
                                               G_DBUS_CALL_FLAGS_NONE, std::max(1, d.remaining_ms()), d.cancellable(),
                                               &raw));
  ErrorPtr err(raw);
  if (!reply) {
    *stale = !d.fired() && is_stale(err.get());
    return std::unexpected(describe(err.get(), d, timeout));
  }
  GVariant* unlocked = nullptr;
  const char* prompt = nullptr;
  g_variant_get(reply.get(), "(@ao&o)", &unlocked, &prompt);
  VariantPtr unlocked_owner(unlocked);
  if (std::string_view(prompt) == "/") return {};
  return run_prompt(bus, prompt, d, timeout);
}

// Makes sure the collection behind the "default" alias exists and is unlocked, as storing needs.
std::expected<void, std::string> prepare_default_collection(GDBusConnection* bus, const Deadline& d,
                                                            std::chrono::milliseconds timeout, bool* stale) {
  GError* raw = nullptr;
  VariantPtr alias(g_dbus_connection_call_sync(bus, kSecretsName, kSecretsPath, kServiceIface, "ReadAlias",
                                               g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                               G_DBUS_CALL_FLAGS_NONE, std::max(1, d.remaining_ms()), d.cancellable(),
                                               &raw));
  ErrorPtr err(raw);
  if (!alias) {
    *stale = !d.fired() && is_stale(err.get());
    return std::unexpected(describe(err.get(), d, timeout));
  }
  const char* path = nullptr;
  g_variant_get(alias.get(), "(&o)", &path);
  std::string collection = path;

  if (collection == "/") {
    // No default keyring yet: ask the service to create one (it prompts for its password).
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("Default keyring"));
    raw = nullptr;
    VariantPtr created(g_dbus_connection_call_sync(bus, kSecretsName, kSecretsPath, kServiceIface, "CreateCollection",
                                                   g_variant_new("(a{sv}s)", &props, "default"),
                                                   G_VARIANT_TYPE("(oo)"), G_DBUS_CALL_FLAGS_NONE,
                                                   std::max(1, d.remaining_ms()), d.cancellable(), &raw));
    ErrorPtr cerr(raw);
    if (!created) {
      *stale = !d.fired() && is_stale(cerr.get());
      return std::unexpected(describe(cerr.get(), d, timeout));
    }
    const char* made = nullptr;
    const char* prompt = nullptr;
    g_variant_get(created.get(), "(&o&o)", &made, &prompt);
    if (std::string_view(prompt) != "/") return run_prompt(bus, prompt, d, timeout);
    return {};
  }

  raw = nullptr;
  VariantPtr locked(g_dbus_connection_call_sync(
      bus, kSecretsName, collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, std::max(1, d.remaining_ms()), d.cancellable(), &raw));
  ErrorPtr lerr(raw);
  if (!locked) {
    *stale = !d.fired() && is_stale(lerr.get());
    return std::unexpected(describe(lerr.get(), d, timeout));
  }
  GVariant* v = nullptr;
  g_variant_get(locked.get(), "(v)", &v);
  VariantPtr value(v);
  if (!g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) || !g_variant_get_boolean(v)) return {};
  return unlock(bus, {collection}, d, timeout, stale);
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  std::expected<std::optional<std::string>, std::string> get(std::string_view service_name,
                                                              std::string_view user_name) override {
    std::string service(service_name), user(user_name);
    if (auto bad = check_names(service, user)) return std::unexpected(*bad);
    return with_reconnect<std::optional<std::string>>(
        [&](SecretService* svc, const Deadline& d) { return get_once(svc, d, service, user); });
  }

  std::expected<void, std::string> set(std::string_view service_name, std::string_view user_name,
                                       std::string_view secret) override {
    std::string service(service_name), user(user_name);
    if (auto bad = check_names(service, user)) return std::unexpected(*bad);
    if (!g_utf8_validate_len(secret.data(), secret.size(), nullptr)) {
      return std::unexpected(std::string("the secret is not valid UTF-8 text"));
    }
    return with_reconnect<void>(
        [&](SecretService* svc, const Deadline& d) { return set_once(svc, d, service, user, secret); });
  }

  std::expected<bool, std::string> remove(std::string_view service_name, std::string_view user_name) override {
    std::string service(service_name), user(user_name);
    if (auto bad = check_names(service, user)) return std::unexpected(*bad);
    return with_reconnect<bool>(
        [&](SecretService* svc, const Deadline& d) { return remove_once(svc, d, service, user); });
  }

 private:
  // One call, tried again once on a fresh connection when the first found the service gone; both tries
  // share the one deadline. The store's calls run one at a time (libsecret's synchronous calls each spin a
  // main loop of their own).
  template <class T, class F>
  std::expected<T, std::string> with_reconnect(F&& once) {
    std::lock_guard lock(m_);
    Deadline d(timeout_);
    for (int attempt = 0;; ++attempt) {
      Attempt<T> a = [&]() -> Attempt<T> {
        auto svc = connect(d);
        if (!svc) return failed<T>(svc.error());
        Attempt<T> r = once(*svc, d);
        g_object_unref(*svc);
        return r;
      }();
      if (a.result || !a.stale || attempt > 0 || d.fired()) return std::move(a.result);
      secret_service_disconnect();
    }
  }

  // Searches our entries; matches that are locked are unlocked first (which may prompt), and whatever
  // stays locked is an error, never skipped.
  Attempt<int> search(SecretService* svc, const Deadline& d, const std::string& service, const std::string& user,
                      bool load_secrets, ItemList& found) {
    auto attrs = attributes(service, user);
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    for (int round = 0; round < 2; ++round) {
      GError* raw = nullptr;
      found.reset(secret_service_search_sync(svc, schema(), attrs.get(), flags, d.cancellable(), &raw));
      ErrorPtr err(raw);
      if (err || d.fired()) return failed<int>(err.get(), d, timeout_);
      auto locked = found.locked_paths();
      if (locked.empty()) return {0};
      if (round == 1) break;
      bool stale = false;
      GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(svc));
      if (auto u = unlock(bus, locked, d, timeout_, &stale); !u) return Attempt<int>{std::unexpected(u.error()), stale};
    }
    return failed<int>("the keyring is locked");
  }

  Attempt<std::optional<std::string>> get_once(SecretService* svc, const Deadline& d, const std::string& service,
                                               const std::string& user) {
    using R = std::optional<std::string>;
    ItemList found;
    if (auto s = search(svc, d, service, user, true, found); !s.result) return {std::unexpected(s.result.error()), s.stale};
    if (found.items == nullptr) return {R{}};

    // Several matches can only come from another program writing our schema; take the newest.
    SecretItem* best = nullptr;
    for (GList* l = found.items; l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (best == nullptr || secret_item_get_modified(item) > secret_item_get_modified(best)) best = item;
    }
    SecretValue* value = secret_item_get_secret(best);
    if (value == nullptr) return failed<R>("the keyring is locked");
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    std::string text(data ? data : "", data ? len : 0);
    secret_value_unref(value);
    if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) {
      return failed<R>("the stored secret is not valid UTF-8 text");
    }
    return {R(std::move(text))};
  }

  Attempt<void> set_once(SecretService* svc, const Deadline& d, const std::string& service, const std::string& user,
                         std::string_view secret) {
    bool stale = false;
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(svc));
    if (auto p = prepare_default_collection(bus, d, timeout_, &stale); !p) {
      return Attempt<void>{std::unexpected(p.error()), stale};
    }
    auto attrs = attributes(service, user);
    std::string label = service + " " + user;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* raw = nullptr;
    // Replaces an item with the same attributes.
    gboolean ok = secret_service_store_sync(svc, schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                            d.cancellable(), &raw);
    ErrorPtr err(raw);
    secret_value_unref(value);
    if (!ok || err || d.fired()) return failed<void>(err.get(), d, timeout_);
    return {{}};
  }

  Attempt<bool> remove_once(SecretService* svc, const Deadline& d, const std::string& service, const std::string& user) {
    ItemList found;
    if (auto s = search(svc, d, service, user, false, found); !s.result) return {std::unexpected(s.result.error()), s.stale};
    bool removed = false;
    for (GList* l = found.items; l != nullptr; l = l->next) {
      GError* raw = nullptr;
      gboolean ok = secret_item_delete_sync(static_cast<SecretItem*>(l->data), d.cancellable(), &raw);
      ErrorPtr err(raw);
      if (!ok || err || d.fired()) {
        // Another client removing the same item in between is no failure.
        if (err && g_error_matches(err.get(), SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) continue;
        return failed<bool>(err.get(), d, timeout_);
      }
      removed = true;
    }
    return {removed};
  }

  static std::optional<std::string> check_names(const std::string& service, const std::string& user) {
    if (service.find('\0') != std::string::npos || user.find('\0') != std::string::npos ||
        !g_utf8_validate_len(service.data(), service.size(), nullptr) ||
        !g_utf8_validate_len(user.data(), user.size(), nullptr)) {
      return std::string("invalid credential name");
    }
    return std::nullopt;
  }

  std::expected<SecretService*, std::string> connect(const Deadline& d) {
    GError* raw = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, d.cancellable(), &raw);
    ErrorPtr err(raw);
    if (svc == nullptr || err) {
      if (svc) g_object_unref(svc);
      if (d.fired()) return std::unexpected(describe(err.get(), d, timeout_));
      std::string msg = (err && err->message) ? err->message : "unknown error";
      return std::unexpected("the Secret Service cannot be reached: " + msg);
    }
    // The session bus going away must not end the program (GLib's shared connection would exit on close).
    if (GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(svc))) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
    }
    return svc;
  }

  std::chrono::milliseconds timeout_;
  std::mutex m_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_credential_store(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceStore>(timeout);
}

}  // namespace platform
