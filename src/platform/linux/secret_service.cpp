/*
 * Tells whether the session bus has the secrets service: Present when its name is owned now or can
 * be started on demand, Absent when neither, and BusUnreachable when the bus cannot be reached or
 * a query fails.
 */
#include "platform/secret_service.h"

#include <gio/gio.h>

#include <memory>

namespace tavrin::platform {
namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Calls the bus daemon itself synchronously with a five-second timeout; a failure yields a null
// reply, and its error is freed unread. A floating `args` is consumed by the call.
VariantPtr call_bus(GDBusConnection* bus, const char* method, GVariant* args) {
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", method, args, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
  std::unique_ptr<GError, ErrorFree> error(raw);
  return reply;
}

}  // namespace

SecretService probe_secret_service() {
  GError* raw = nullptr;
  // A private connection, so the shared one that libsecret uses is not touched.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  std::unique_ptr<GError, ErrorFree> error(raw);
  if (!address) return SecretService::BusUnreachable;
  raw = nullptr;
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  // The address is needed only to connect, so it is freed right after, whether or not the
  // connection succeeded.
  g_free(address);
  error.reset(raw);
  if (!bus) return SecretService::BusUnreachable;

  auto owner = call_bus(bus.get(), "NameHasOwner", g_variant_new("(s)", kSecretsName));
  if (!owner) return SecretService::BusUnreachable;
  gboolean has_owner = FALSE;
  g_variant_get(owner.get(), "(b)", &has_owner);
  if (has_owner) return SecretService::Present;
  // A name that is not owned may still be activatable, meaning the bus would start its service on
  // the first call, which counts as Present.
  auto names = call_bus(bus.get(), "ListActivatableNames", nullptr);
  if (!names) return SecretService::BusUnreachable;
  GVariantIter* iter = nullptr;
  g_variant_get(names.get(), "(as)", &iter);
  bool found = false;
  const gchar* name = nullptr;
  while (g_variant_iter_loop(iter, "&s", &name)) {
    if (g_strcmp0(name, kSecretsName) == 0) found = true;
  }
  g_variant_iter_free(iter);
  return found ? SecretService::Present : SecretService::Absent;
}

}  // namespace tavrin::platform
