/*
 * Binds the node-key storage interfaces to this machine: a KeyEntry backed by a credential store,
 * the HOME lookup, the owner-only file writer and the log. The entry turns store errors into the
 * three read outcomes the key storage tells apart. It asks whether a store exists only when access
 * fails.
 */
#include "dormiq-core/keys/system_key_places.h"

#include <cstdlib>

#include "common/log.h"
#include "platform/private_file.h"
#include "platform/secret_service.h"

namespace dormiq {
namespace {

namespace platform = tavrin::platform;

class CredentialKeyEntry final : public KeyEntry {
 public:
  CredentialKeyEntry(std::shared_ptr<platform::CredentialStore> store, std::function<bool()> store_present)
      : store_(std::move(store)), store_present_(std::move(store_present)) {}

  std::expected<std::string, EntryReadError> read_password() override {
    auto password = store_->get_password(kNodeKeysService, kNodeKeysAccount);
    if (password) return std::move(*password);
    auto& error = password.error();
    // Any error not singled out below is a refusal, including lack of access while a store seems
    // present.
    EntryReadError::Kind kind = EntryReadError::Kind::Refused;
    if (error.kind == platform::CredentialErrorKind::NoEntry) {
      kind = EntryReadError::Kind::NoEntry;
    } else if (error.kind == platform::CredentialErrorKind::NoStorageAccess && !store_present_()) {
      kind = EntryReadError::Kind::NoStore;
    }
    return std::unexpected(EntryReadError{kind, std::move(error.text)});
  }

  tavrin::Status write_password(std::string_view password) override {
    auto stored = store_->set_password(kNodeKeysService, kNodeKeysAccount, password);
    // The store's error text is passed on unchanged; success is an empty Status.
    if (!stored) return tavrin::error(std::move(stored.error().text));
    return {};
  }

 private:
  std::shared_ptr<platform::CredentialStore> store_;
  std::function<bool()> store_present_;
};

}  // namespace

std::shared_ptr<KeyEntry> credential_key_entry(std::shared_ptr<platform::CredentialStore> store,
                                               std::function<bool()> store_present) {
  return std::make_shared<CredentialKeyEntry>(std::move(store), std::move(store_present));
}

KeyPlaces system_key_places() {
  KeyPlaces places;
  // A bus that does not answer might be hiding the keyring that holds this machine's identity.
  places.entry = credential_key_entry(platform::system_credential_store(), [] {
    return platform::probe_secret_service() != platform::SecretService::Absent;
  });
  places.home = []() -> std::optional<std::string> {
    const char* home = std::getenv("HOME");
    // An unset HOME gives nothing; a set value is copied unchanged, without checks.
    if (!home) return std::nullopt;
    return std::string(home);
  };
  places.write_private_file = [](const std::filesystem::path& path, std::string_view text) {
    return tavrin::auth::write_private_file(path, text, platform::FinalLink::Follow);
  };
  places.log = [](std::string_view line) { tavrin::log_line(line); };
  return places;
}

}  // namespace dormiq
