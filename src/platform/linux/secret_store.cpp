// The credential store on the freedesktop Secret Service, through libsecret's synchronous calls (each makes its
// own D-Bus round trips on the calling thread, so any thread may call them).
//
// Reads go by object path (one SearchItems, one GetSecret), as a plain lookup does, instead of building an item
// object per match, which costs further round trips per read. Those calls sit in the part of the API that
// libsecret marks as subject to change; they have kept their form since libsecret 0.7.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <memory>
#include <mutex>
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

class SecretServiceStore final : public CredentialStore {
 public:
  CredentialResult<std::string> get_password(std::string_view service, std::string_view account) const override {
    auto attrs = attributes(service, account);
    if (!attrs) return std::unexpected(attrs.error());
    auto connection = connected_service();
    if (!connection) return std::unexpected(connection.error());
    const ServicePtr& secrets = *connection;
    GError* raw = nullptr;
    ErrorPtr err;

    gchar** unlocked_raw = nullptr;
    gchar** locked_raw = nullptr;
    secret_service_search_for_dbus_paths_sync(secrets.get(), schema(), attrs->get(), nullptr, &unlocked_raw,
                                              &locked_raw, &raw);
    StrvPtr unlocked(unlocked_raw), locked(locked_raw);
    err.reset(raw);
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

    std::string path;
    if (strv_length(unlocked) == 1) {
      path = unlocked.get()[0];
    } else {
      // A locked collection: asking to unlock may show the user a prompt, as any keyring client does.
      gchar** opened_raw = nullptr;
      secret_service_unlock_dbus_paths_sync(secrets.get(), const_cast<const gchar**>(locked.get()), nullptr,
                                            &opened_raw, &raw);
      StrvPtr opened(opened_raw);
      err.reset(raw);
      if (err) return std::unexpected(from_gerror(err.get()));
      if (strv_length(opened) != 1) return std::unexpected(no_storage_access("the entry is locked"));
      path = opened.get()[0];
    }

    ValuePtr value(secret_service_get_secret_for_dbus_path_sync(secrets.get(), path.c_str(), nullptr, &raw));
    err.reset(raw);
    if (err) return std::unexpected(from_gerror(err.get()));
    if (!value) return std::unexpected(no_storage_access("the entry is locked"));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    std::string password(bytes ? bytes : "", bytes ? length : 0);
    if (!is_valid_utf8(password)) return std::unexpected(bad_encoding());
    return password;
  }

  // The service connected, with its transfer session open, kept for the life of the store: a read is then two
  // calls on the bus (search, secret) and nothing more. A failed open is not kept, so the next call tries again.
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
    std::lock_guard lock(mutex_);
    if (!service_) service_.reset(static_cast<SecretService*>(g_object_ref(opened.get())));
    return opened;
  }

  CredentialResult<void> set_password(std::string_view service, std::string_view account,
                                      std::string_view password) override {
    auto attrs = attributes(service, account);
    if (!attrs) return std::unexpected(attrs.error());
    if (auto checked = check_password(password); !checked) return checked;
    // Binary form so the length is explicit: a text password would end at its first NUL.
    ValuePtr value(secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
    const std::string label = std::string(account) + " (" + std::string(service) + ")";
    GError* raw = nullptr;
    secret_password_storev_binary_sync(schema(), attrs->get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                       value.get(), nullptr, &raw);
    ErrorPtr err(raw);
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
  mutable std::mutex mutex_;
  mutable ServicePtr service_;
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace tavrin::platform
