#pragma once
// GIO, GObject and libsecret, opened when the desktop (opening a web
// address, the trash) or the keyring is first used instead of linked: with
// the libraries they bring (libmount, libblkid, libselinux, libffi, libgcrypt
// and more) they would be mapped and relocated at every start, also for a
// terminal command that touches neither. GLib itself stays linked.
//
// The functions are called through these tables, not through forwarders
// with the libraries' own names: the window module's GTK and WebKit link
// GIO and GObject directly and must keep calling them, never a copy the
// program exports. A library that cannot be opened, or lacks a function,
// ends the program with a sentence naming it (core/lazy_library.hpp).

#include <gio/gio.h>
#include <libsecret/secret.h>

// The functions of each table, named once for the table's member and its
// look-up: X(library, result, name, (parameters)), the library being gio,
// gobject or secret.
#define KELVO_GIO_FUNCTIONS(X)                                                                              \
  X(gio, GQuark, g_io_error_quark, ())                                                                      \
  X(gio, gboolean, g_app_info_launch_default_for_uri, (const char*, GAppLaunchContext*, GError**))          \
  X(gio, GDBusConnection*, g_bus_get_sync, (GBusType, GCancellable*, GError**))                             \
  X(gio, void, g_cancellable_cancel, (GCancellable*))                                                       \
  X(gio, gboolean, g_cancellable_is_cancelled, (GCancellable*))                                             \
  X(gio, GCancellable*, g_cancellable_new, ())                                                              \
  X(gio, gchar*, g_dbus_address_escape_value, (const gchar*))                                               \
  X(gio, GVariant*, g_dbus_connection_call_sync,                                                            \
    (GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, const GVariantType*, \
     GDBusCallFlags, gint, GCancellable*, GError**))                                                        \
  X(gio, char*, g_file_get_uri, (GFile*))                                                                   \
  X(gio, GFile*, g_file_new_for_path, (const char*))                                                        \
  X(gio, gboolean, g_file_trash, (GFile*, GCancellable*, GError**))                                         \
  X(gobject, void, g_object_unref, (gpointer))

#define KELVO_SECRET_FUNCTIONS(X)                                                                           \
  X(secret, GType, secret_service_get_type, ())                                                             \
  X(secret, SecretService*, secret_service_open_sync,                                                       \
    (GType, const gchar*, SecretServiceFlags, GCancellable*, GError**))                                     \
  X(secret, SecretValue*, secret_service_lookup_sync,                                                       \
    (SecretService*, const SecretSchema*, GHashTable*, GCancellable*, GError**))                            \
  X(secret, gboolean, secret_service_store_sync,                                                            \
    (SecretService*, const SecretSchema*, GHashTable*, const gchar*, const gchar*, SecretValue*, GCancellable*, \
     GError**))                                                                                             \
  X(secret, gboolean, secret_service_clear_sync,                                                            \
    (SecretService*, const SecretSchema*, GHashTable*, GCancellable*, GError**))                            \
  X(secret, const gchar*, secret_value_get, (SecretValue*, gsize*))                                         \
  X(secret, SecretValue*, secret_value_new, (const gchar*, gssize, const gchar*))                           \
  X(secret, void, secret_value_unref, (gpointer))

#define KELVO_GIO_MEMBER(library, result, name, params) result(*name) params;

namespace kelvo::platform {

struct GioApi {
  KELVO_GIO_FUNCTIONS(KELVO_GIO_MEMBER)
};
const GioApi& gio();

struct SecretApi {
  KELVO_SECRET_FUNCTIONS(KELVO_GIO_MEMBER)
};
const SecretApi& secret();

}  // namespace kelvo::platform
