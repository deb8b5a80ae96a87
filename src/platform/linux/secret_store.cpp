// The credential store on the freedesktop Secret Service, through libsecret. Every call makes its own D-Bus round
// trips on the calling thread, so any thread may call it.
//
// Reads go by object path (SearchItems, then GetSecret), as a plain lookup does, instead of building an item object
// per match, which costs further round trips per read. Those calls sit in the part of the API that libsecret marks
// as subject to change; they have kept their form since libsecret 0.7.
//
// A read of an entry whose place is known, in a service that has changed nothing since it was found there, skips
// the search: see ServiceChanges.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/credential_store.h"

namespace tavrin::platform {
namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Items written by other programs under the same two attributes (secret-tool, an earlier build) match too.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "com.pellisk.tavrin.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

CredentialError from_gerror(const GError* e) {
  const std::string_view message = e && e->message ? e->message : "unknown error";
  // No session bus, no Secret Service on it, or a locked collection: the store is out of reach.
  if (e && (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR)) return no_storage_access(message);
  if (e && e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) return no_storage_access(message);
  return platform_failure(message);
}

CredentialResult<AttributesPtr> attributes(std::string_view service, std::string_view account) {
  // The Secret Service carries attribute values as D-Bus strings, which must be UTF-8.
  if (!is_valid_utf8(service)) return std::unexpected(invalid_attribute("service", "not valid UTF-8"));
  if (!is_valid_utf8(account)) return std::unexpected(invalid_attribute("account", "not valid UTF-8"));
  AttributesPtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
  g_hash_table_insert(table.get(), g_strdup("account"), g_strndup(account.data(), account.size()));
  return table;
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct StrvFree {
  void operator()(gchar** strv) const { g_strfreev(strv); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

guint strv_length(const StrvPtr& strv) { return strv ? g_strv_length(strv.get()) : 0; }

// Counts what the Secret Service says about changes to its items and collections, and changes of its owner on
// the bus. A sender's messages reach us in the order it sent them, and a connection's filters see each message on
// arrival, before any reply behind it is handed to its caller; so when the count is the same after a reply as
// it was before the search that found an entry, the service changed nothing in between and the entry is still
// where, and as alone, as that search found it.
class ServiceChanges {
 public:
  // Watches the connection a service proxy uses; null when the bus refuses to send us the signals.
  static ServiceChanges* watch(SecretService* service) {
    static ServiceChanges changes;
    GDBusConnection* connection = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
    std::lock_guard lock(changes.mutex_);
    if (changes.connection_ == connection) return &changes;
    if (changes.connection_) return nullptr;  // libsecret opened another connection: stay on the search
    for (const char* rule : {"type='signal',interface='org.freedesktop.Secret.Service'",
                             "type='signal',interface='org.freedesktop.Secret.Collection'",
                             "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                             "arg0='org.freedesktop.secrets'"}) {
      GError* raw = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "AddMatch", g_variant_new("(s)", rule),
                                                    nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
      ErrorPtr err(raw);
      if (err) return nullptr;
      g_variant_unref(reply);
    }
    // The filter stays for the life of the connection, which libsecret keeps for the life of the process; the
    // counter it bumps lives as long.
    g_dbus_connection_add_filter(connection, count_changes, &changes, nullptr);
    changes.connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
    return &changes;
  }

  uint64_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  static GDBusMessage* count_changes(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL &&
        changes_the_service(message))
      static_cast<ServiceChanges*>(data)->count_.fetch_add(1, std::memory_order_acq_rel);
    return message;
  }

  // Items and collections created, changed or deleted; the service started, stopped or replaced.
  static bool changes_the_service(GDBusMessage* message) {
    const char* interface = g_dbus_message_get_interface(message);
    const std::string_view name = interface ? interface : "";
    if (name == "org.freedesktop.Secret.Service" || name == "org.freedesktop.Secret.Collection") return true;
    if (name != "org.freedesktop.DBus") return false;
    const char* member = g_dbus_message_get_member(message);
    GVariant* body = g_dbus_message_get_body(message);
    if (!member || std::string_view(member) != "NameOwnerChanged" || !body ||
        !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)")))
      return false;
    const char* owned = nullptr;
    g_variant_get_child(body, 0, "&s", &owned);
    return owned && std::string_view(owned) == "org.freedesktop.secrets";
  }

  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;
  std::atomic<uint64_t> count_ = 0;
};

// Where a search last found an entry, and the change count before that search.
struct KnownPlace {
  std::string path;
  uint64_t changes = 0;
};

class SecretServiceStore final : public CredentialStore {
 public:
  CredentialResult<std::string> get_password(std::string_view service, std::string_view account) const override {
    auto attrs = attributes(service, account);
    if (!attrs) return std::unexpected(attrs.error());
    auto connection = connected_service();
    if (!connection) return std::unexpected(connection.error());
    const ServicePtr& secrets = *connection;
    const std::string key = std::string(service) + '\n' + std::string(account);
    GError* raw = nullptr;
    ErrorPtr err;

    ServiceChanges* const changes = changes_.load();
    if (auto known = known_place(key); known && changes && changes->count() == known->changes) {
      ValuePtr value(
          secret_service_get_secret_for_dbus_path_sync(secrets.get(), known->path.c_str(), nullptr, &raw));
      err.reset(raw);
      // Anything else (an error, no secret, a change meanwhile) is settled by the search below.
      if (!err && value && changes->count() == known->changes) return password_of(value);
    }

    const uint64_t changes_before = changes ? changes->count() : 0;
    auto found = find_entry(secrets, attrs->get());
    if (!found) return std::unexpected(found.error());
    const std::string& path = *found;
    ValuePtr value(secret_service_get_secret_for_dbus_path_sync(secrets.get(), path.c_str(), nullptr, &raw));
    err.reset(raw);
    if (err) return std::unexpected(from_gerror(err.get()));
    if (!value) return std::unexpected(no_storage_access("the entry is locked"));
    remember_place(key, {path, changes_before});
    return password_of(value);
  }

  // The one item that matches the attributes, unlocked: no entry when none does, ambiguous when more do.
  static CredentialResult<std::string> find_entry(const ServicePtr& secrets, GHashTable* attrs) {
    GError* raw = nullptr;
    gchar** unlocked_raw = nullptr;
    gchar** locked_raw = nullptr;
    secret_service_search_for_dbus_paths_sync(secrets.get(), schema(), attrs, nullptr, &unlocked_raw, &locked_raw,
                                              &raw);
    StrvPtr unlocked(unlocked_raw), locked(locked_raw);
    ErrorPtr err(raw);
    if (err) return std::unexpected(from_gerror(err.get()));

    const guint count = strv_length(unlocked) + strv_length(locked);
    if (count == 0) return std::unexpected(no_entry());
    if (count > 1) {
      std::string paths;
      for (const StrvPtr* list : {&unlocked, &locked}) {
        for (gchar** p = list->get(); p && *p; ++p) {
          if (!paths.empty()) paths += ", ";
          paths += *p;
        }
      }
      return std::unexpected(ambiguous(count, paths));
    }
    if (strv_length(unlocked) == 1) return std::string(unlocked.get()[0]);

    // A locked collection: asking to unlock may show the user a prompt, as any keyring client does.
    gchar** opened_raw = nullptr;
    secret_service_unlock_dbus_paths_sync(secrets.get(), const_cast<const gchar**>(locked.get()), nullptr,
                                          &opened_raw, &raw);
    StrvPtr opened(opened_raw);
    err.reset(raw);
    if (err) return std::unexpected(from_gerror(err.get()));
    if (strv_length(opened) != 1) return std::unexpected(no_storage_access("the entry is locked"));
    return std::string(opened.get()[0]);
  }

  // The service connected, with its transfer session open, kept for the life of the store: a read is then at
  // most two calls on the bus (search, secret). A failed open is not kept, so the next call tries again.
  CredentialResult<ServicePtr> connected_service() const {
    {
      std::lock_guard lock(mutex_);
      if (service_) return ServicePtr(static_cast<SecretService*>(g_object_ref(service_.get())));
    }
    GError* raw = nullptr;
    ServicePtr opened(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    ErrorPtr err(raw);
    if (err) return std::unexpected(from_gerror(err.get()));
    if (!opened) return std::unexpected(no_storage_access("no Secret Service"));
    ServiceChanges* changes = ServiceChanges::watch(opened.get());
    std::lock_guard lock(mutex_);
    if (!service_) {
      service_.reset(static_cast<SecretService*>(g_object_ref(opened.get())));
      changes_ = changes;
    }
    return opened;
  }

  CredentialResult<void> set_password(std::string_view service, std::string_view account,
                                      std::string_view password) override {
    auto attrs = attributes(service, account);
    if (!attrs) return std::unexpected(attrs.error());
    if (auto checked = check_password(password); !checked) return checked;
    // Binary form so the length is explicit: a text password would end at its first NUL.
    ValuePtr value(secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
    auto connection = connected_service();
    if (!connection) return std::unexpected(connection.error());
    const ServicePtr& secrets = *connection;
    GError* raw = nullptr;
    ErrorPtr err;

    // The entry that reads find is the one replaced, even when another program wrote it with more attributes
    // or another schema name; storing by our own attributes would add a second item, and every later read
    // would find two.
    auto found = find_entry(secrets, attrs->get());
    if (found) {
      std::unique_ptr<SecretItem, ObjectUnref> item(
          secret_item_new_for_dbus_path_sync(secrets.get(), found->c_str(), SECRET_ITEM_NONE, nullptr, &raw));
      err.reset(raw);
      if (err) return std::unexpected(from_gerror(err.get()));
      secret_item_set_secret_sync(item.get(), value.get(), nullptr, &raw);
      err.reset(raw);
      if (err) return std::unexpected(from_gerror(err.get()));
      return {};
    }
    if (found.error().kind != CredentialErrorKind::NoEntry) return std::unexpected(found.error());

    const std::string label = std::string(account) + " (" + std::string(service) + ")";
    secret_password_storev_binary_sync(schema(), attrs->get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                       value.get(), nullptr, &raw);
    err.reset(raw);
    if (err) return std::unexpected(from_gerror(err.get()));
    return {};
  }

  CredentialResult<void> delete_password(std::string_view service, std::string_view account) override {
    auto attrs = attributes(service, account);
    if (!attrs) return std::unexpected(attrs.error());
    GError* raw = nullptr;
    const gboolean removed = secret_password_clearv_sync(schema(), attrs->get(), nullptr, &raw);
    ErrorPtr err(raw);
    if (err) return std::unexpected(from_gerror(err.get()));
    if (!removed) return std::unexpected(no_entry());
    return {};
  }

 private:
  static CredentialResult<std::string> password_of(const ValuePtr& value) {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    std::string password(bytes ? bytes : "", bytes ? length : 0);
    if (!is_valid_utf8(password)) return std::unexpected(bad_encoding());
    return password;
  }

  std::optional<KnownPlace> known_place(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = places_.find(key);
    if (found == places_.end()) return std::nullopt;
    return found->second;
  }
  void remember_place(const std::string& key, KnownPlace place) const {
    std::lock_guard lock(mutex_);
    places_[key] = std::move(place);
  }

  mutable std::mutex mutex_;
  mutable ServicePtr service_;
  // Set with service_; null when the service's changes cannot be watched, and every read searches.
  mutable std::atomic<ServiceChanges*> changes_ = nullptr;
  mutable std::map<std::string, KnownPlace> places_;  // by "service\naccount"
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace tavrin::platform
