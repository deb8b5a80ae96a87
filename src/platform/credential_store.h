#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tavrin::platform {

// What went wrong in the credential store; `text` is what callers pass on to the page unchanged.
enum class CredentialErrorKind {
  PlatformFailure,  // the store's own call failed
  NoStorageAccess,  // the store cannot be reached (no service, locked, prompt dismissed)
  NoEntry,          // nothing stored for this service and account
  BadEncoding,      // the stored bytes are not UTF-8 text
  TooLong,          // a value exceeds a store limit
  Invalid,          // a value the store cannot take
  Ambiguous,        // several entries match the service and account
};

struct CredentialError {
  CredentialErrorKind kind;
  std::string text;

  bool operator==(const CredentialError&) const = default;
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

// The store's texts, one builder per kind, shared by every backend and by the test fake.
[[nodiscard]] CredentialError platform_failure(std::string_view detail);
[[nodiscard]] CredentialError no_storage_access(std::string_view detail);
[[nodiscard]] CredentialError no_entry();
[[nodiscard]] CredentialError bad_encoding();
[[nodiscard]] CredentialError too_long(std::string_view attribute, size_t limit);
[[nodiscard]] CredentialError invalid_attribute(std::string_view attribute, std::string_view reason);
[[nodiscard]] CredentialError ambiguous(size_t count, std::string_view entries);

// The largest password the store keeps, counted in bytes of its UTF-16 form.
inline constexpr size_t kMaxPasswordUtf16Bytes = 2560;
inline constexpr std::string_view kPasswordAttribute = "password encoded as UTF-16";

// The password's size in UTF-16 bytes when it is valid UTF-8, checked against kMaxPasswordUtf16Bytes; the
// error every backend returns before it stores anything.
[[nodiscard]] CredentialResult<void> check_password(std::string_view password);

// One generic secret per (service, account): the password is text. Every call blocks until the store answers,
// which may be never (an unanswered unlock prompt); callers that must not wait run it elsewhere.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  [[nodiscard]] virtual CredentialResult<std::string> get_password(std::string_view service,
                                                                   std::string_view account) const = 0;
  // Creates the entry or replaces its password.
  [[nodiscard]] virtual CredentialResult<void> set_password(std::string_view service, std::string_view account,
                                                            std::string_view password) = 0;
  // NoEntry when there was nothing to delete.
  [[nodiscard]] virtual CredentialResult<void> delete_password(std::string_view service,
                                                               std::string_view account) = 0;
};

// The user's system store: on Linux the Secret Service (gnome-keyring, KWallet) through libsecret, items with
// the attributes "service" and "account", so `secret-tool lookup service S account A` shows the same entry.
[[nodiscard]] std::shared_ptr<CredentialStore> system_credential_store();

}  // namespace tavrin::platform
