// The credential store on the freedesktop Secret Service, through libsecret's synchronous calls (each makes its
// own D-Bus round trips on the calling thread, so any thread may call them).
#include <libsecret/secret.h>

#include <memory>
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
struct ObjectListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct GCharFree {
  void operator()(gchar* s) const { g_free(s); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using ItemListPtr = std::unique_ptr<GList, ObjectListFree>;
using GCharPtr = std::unique_ptr<gchar, GCharFree>;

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

std::string item_label(gpointer item) {
  GCharPtr label(secret_retrievable_get_label(SECRET_RETRIEVABLE(item)));
  return label ? std::string(label.get()) : std::string();
}

class SecretServiceStore final : public CredentialStore {
 public:
  CredentialResult<std::string> get_password(std::string_view service, std::string_view account) const override {
    auto attrs = attributes(service, account);
    if (!attrs) return std::unexpected(attrs.error());
    GError* raw = nullptr;
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
    ItemListPtr items(secret_password_searchv_sync(schema(), attrs->get(), flags, nullptr, &raw));
    ErrorPtr err(raw);
    if (err) return std::unexpected(from_gerror(err.get()));
    const guint count = g_list_length(items.get());
    if (count == 0) return std::unexpected(no_entry());
    if (count > 1) {
      std::string labels;
      for (GList* it = items.get(); it; it = it->next) {
        if (!labels.empty()) labels += ", ";
        labels += item_label(it->data);
      }
      return std::unexpected(ambiguous(count, labels));
    }
    ValuePtr value(secret_retrievable_retrieve_secret_sync(SECRET_RETRIEVABLE(items->data), nullptr, &raw));
    err.reset(raw);
    if (err) return std::unexpected(from_gerror(err.get()));
    if (!value) return std::unexpected(no_storage_access("the entry is locked"));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    std::string password(bytes ? bytes : "", bytes ? length : 0);
    if (!is_valid_utf8(password)) return std::unexpected(bad_encoding());
    return password;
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
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace tavrin::platform
