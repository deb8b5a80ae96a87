// The credential store on the freedesktop Secret Service, through libsecret. Every call makes its own D-Bus round
// trips on the calling thread, so any thread may call it.
//
// Reads go by object path (SearchItems, then GetSecret), as a plain lookup does, instead of building an item object
// per match, which costs further round trips per read. Those calls sit in the part of the API that libsecret marks
// as subject to change; they have kept their form since libsecret 0.7.
//
// Every read searches: the service does not announce every change of its items (gnome-keyring reloads a keyring
// file that another program or a second daemon of the same user changed without a signal), so only a search
// answers what it holds at that moment.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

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

// The Secret Service's answer to a call under a transfer session it does not know: the daemon that opened ours has
// gone and another took its name. Unregistered, GDBus would hand it over as a generic error whose name libsecret
// strips from the message; registered, it arrives in a domain of its own.
GQuark lost_session_error() {
  static const GQuark quark = [] {
    static gsize id = 0;
    static const GDBusErrorEntry entries[] = {{0, "org.freedesktop.Secret.Error.NoSession"}};
    g_dbus_error_register_error_domain("tavrin-secret-service-session-error", &id, entries, G_N_ELEMENTS(entries));
    return static_cast<GQuark>(id);
  }();
  return quark;
}

CredentialError from_gerror(const GError* e) {
  const std::string_view message = e && e->message ? e->message : "unknown error";
  // No session bus, no Secret Service on it, or a locked collection: the store is out of reach.
  if (e && (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR || e->domain == lost_session_error()))
    return no_storage_access(message);
  if (e && e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) return no_storage_access(message);
  return platform_failure(message);
}

// Errors that say the service we were talking to, or our connection to it, is gone. Libsecret keeps one connection
// to the service for the life of the process, bound to the bus name of the daemon it first met: once that daemon
// has been restarted, every call goes to a name nobody owns, or (when a main loop has told the connection of the
// new owner) under a transfer session the new daemon never opened.
bool connection_lost(const GError* e) {
  if (!e) return false;
  if (e->domain == G_DBUS_ERROR)
    return e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           e->code == G_DBUS_ERROR_DISCONNECTED || e->code == G_DBUS_ERROR_NO_SERVER;
  if (e->domain == G_IO_ERROR) return e->code == G_IO_ERROR_CLOSED;
  return e->domain == lost_session_error();
}

// A failed step, and whether the call is worth making again on a new connection.
struct Failure {
  CredentialError error;
  bool connection_lost = false;
};
template <class T>
using Attempt = std::expected<T, Failure>;

Failure failure_of(const GError* e) { return {from_gerror(e), connection_lost(e)}; }
std::unexpected<Failure> failed(CredentialError error) { return std::unexpected(Failure{std::move(error)}); }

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
using ItemPtr = std::unique_ptr<SecretItem, ObjectUnref>;
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

guint strv_length(const StrvPtr& strv) { return strv ? g_strv_length(strv.get()) : 0; }

// The one item that matches the attributes, unlocked: no entry when none does, ambiguous when more do.
Attempt<std::string> find_entry(SecretService* secrets, GHashTable* attrs) {
  GError* raw = nullptr;
  gchar** unlocked_raw = nullptr;
  gchar** locked_raw = nullptr;
  secret_service_search_for_dbus_paths_sync(secrets, schema(), attrs, nullptr, &unlocked_raw, &locked_raw, &raw);
  StrvPtr unlocked(unlocked_raw), locked(locked_raw);
  ErrorPtr err(raw);
  if (err) return std::unexpected(failure_of(err.get()));

  const guint count = strv_length(unlocked) + strv_length(locked);
  if (count == 0) return failed(no_entry());
  if (count > 1) {
    std::string paths;
    for (const StrvPtr* list : {&unlocked, &locked}) {
      for (gchar** p = list->get(); p && *p; ++p) {
        if (!paths.empty()) paths += ", ";
        paths += *p;
      }
    }
    return failed(ambiguous(count, paths));
  }
  if (strv_length(unlocked) == 1) return std::string(unlocked.get()[0]);

  // A locked collection: asking to unlock may show the user a prompt, as any keyring client does.
  gchar** opened_raw = nullptr;
  secret_service_unlock_dbus_paths_sync(secrets, const_cast<const gchar**>(locked.get()), nullptr, &opened_raw, &raw);
  StrvPtr opened(opened_raw);
  err.reset(raw);
  if (err) return std::unexpected(failure_of(err.get()));
  if (strv_length(opened) != 1) return failed(no_storage_access("the entry is locked"));
  return std::string(opened.get()[0]);
}

Attempt<std::string> password_of(const ValuePtr& value) {
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string password(bytes ? bytes : "", bytes ? length : 0);
  if (!is_valid_utf8(password)) return failed(bad_encoding());
  return password;
}

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore() { (void)lost_session_error(); }  // before the first reply that may carry it

  CredentialResult<std::string> get_password(std::string_view service, std::string_view account) const override {
    auto attrs = attributes(service, account);
    if (!attrs) return std::unexpected(attrs.error());
    return with_service<std::string>([&](SecretService* secrets) -> Attempt<std::string> {
      auto found = find_entry(secrets, attrs->get());
      if (!found) return std::unexpected(found.error());
      GError* raw = nullptr;
      ValuePtr value(secret_service_get_secret_for_dbus_path_sync(secrets, found->c_str(), nullptr, &raw));
      ErrorPtr err(raw);
      if (err) return std::unexpected(failure_of(err.get()));
      if (!value) return failed(no_storage_access("the entry is locked"));
      return password_of(value);
    });
  }

  CredentialResult<void> set_password(std::string_view service, std::string_view account,
                                      std::string_view password) override {
    auto attrs = attributes(service, account);
    if (!attrs) return std::unexpected(attrs.error());
    if (auto checked = check_password(password); !checked) return checked;
    // Binary form so the length is explicit: a text password would end at its first NUL.
    ValuePtr value(secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
    const std::string label = std::string(account) + " (" + std::string(service) + ")";
    return with_service<void>([&](SecretService* secrets) -> Attempt<void> {
      GError* raw = nullptr;
      ErrorPtr err;
      // The entry that reads find is the one replaced, even when another program wrote it with more attributes
      // or another schema name; storing by our own attributes would add a second item, and every later read
      // would find two.
      auto found = find_entry(secrets, attrs->get());
      if (found) {
        ItemPtr item(secret_item_new_for_dbus_path_sync(secrets, found->c_str(), SECRET_ITEM_NONE, nullptr, &raw));
        err.reset(raw);
        if (err) return std::unexpected(failure_of(err.get()));
        secret_item_set_secret_sync(item.get(), value.get(), nullptr, &raw);
        err.reset(raw);
        if (err) return std::unexpected(failure_of(err.get()));
        return {};
      }
      if (found.error().error.kind != CredentialErrorKind::NoEntry) return std::unexpected(found.error());
      secret_service_store_sync(secrets, schema(), attrs->get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                nullptr, &raw);
      err.reset(raw);
      if (err) return std::unexpected(failure_of(err.get()));
      return {};
    });
  }

  CredentialResult<void> delete_password(std::string_view service, std::string_view account) override {
    auto attrs = attributes(service, account);
    if (!attrs) return std::unexpected(attrs.error());
    return with_service<void>([&](SecretService* secrets) -> Attempt<void> {
      GError* raw = nullptr;
      const gboolean removed = secret_service_clear_sync(secrets, schema(), attrs->get(), nullptr, &raw);
      ErrorPtr err(raw);
      if (err) return std::unexpected(failure_of(err.get()));
      if (!removed) return failed(no_entry());
      return {};
    });
  }

 private:
  // Runs `call` on the connected service. When the call, or the opening of the connection, says that the service
  // or our connection to it is gone, the connection is opened anew once and the whole call made again (each call
  // here starts with its own search, so a repeat finds the items as they are then); a service that is gone for
  // good answers the second time as the first.
  template <class T, class Call>
  CredentialResult<T> with_service(const Call& call) const {
    for (int tries = 1;; ++tries) {
      Attempt<ServicePtr> secrets = connected_service();
      Attempt<T> result = secrets ? call(secrets->get()) : std::unexpected(secrets.error());
      if (result) {
        if constexpr (std::is_void_v<T>) {
          return {};
        } else {
          return std::move(*result);
        }
      }
      if (!result.error().connection_lost || tries == 2) return std::unexpected(std::move(result.error().error));
      forget(secrets ? secrets->get() : nullptr);
    }
  }

  // The service connected, with its transfer session open, kept while it works: a read is then two calls on the
  // bus (search, secret). A failed open is not kept, so the next call tries again.
  Attempt<ServicePtr> connected_service() const {
    {
      std::lock_guard lock(mutex_);
      if (service_) return ServicePtr(static_cast<SecretService*>(g_object_ref(service_.get())));
    }
    GError* raw = nullptr;
    ServicePtr opened(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    ErrorPtr err(raw);
    if (err) return std::unexpected(failure_of(err.get()));
    if (!opened) return failed(no_storage_access("no Secret Service"));
    std::lock_guard lock(mutex_);
    if (!service_) service_.reset(static_cast<SecretService*>(g_object_ref(opened.get())));
    return opened;
  }

  // Drops a connection found gone, and libsecret's shared one with it, which the next open would hand back
  // unchanged. A connection that another thread has opened since is kept. Calls still running on the old one
  // hold their own reference to it.
  void forget(SecretService* gone) const {
    std::lock_guard lock(mutex_);
    if (gone && service_ && service_.get() != gone) return;
    service_.reset();
    secret_service_disconnect();
  }

  mutable std::mutex mutex_;
  mutable ServicePtr service_;
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace tavrin::platform
