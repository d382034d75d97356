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

namespace kelvo::platform {

struct GioApi {
  GQuark (*g_io_error_quark)();
  gboolean (*g_app_info_launch_default_for_uri)(const char*, GAppLaunchContext*, GError**);
  GDBusConnection* (*g_bus_get_sync)(GBusType, GCancellable*, GError**);
  void (*g_cancellable_cancel)(GCancellable*);
  gboolean (*g_cancellable_is_cancelled)(GCancellable*);
  GCancellable* (*g_cancellable_new)();
  gchar* (*g_dbus_address_escape_value)(const gchar*);
  GVariant* (*g_dbus_connection_call_sync)(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                           GVariant*, const GVariantType*, GDBusCallFlags, gint, GCancellable*,
                                           GError**);
  char* (*g_file_get_uri)(GFile*);
  GFile* (*g_file_new_for_path)(const char*);
  gboolean (*g_file_trash)(GFile*, GCancellable*, GError**);
  void (*g_object_unref)(gpointer);
};
const GioApi& gio();

struct SecretApi {
  GType (*secret_service_get_type)();
  SecretService* (*secret_service_open_sync)(GType, const gchar*, SecretServiceFlags, GCancellable*, GError**);
  SecretValue* (*secret_service_lookup_sync)(SecretService*, const SecretSchema*, GHashTable*, GCancellable*,
                                             GError**);
  gboolean (*secret_service_store_sync)(SecretService*, const SecretSchema*, GHashTable*, const gchar*,
                                        const gchar*, SecretValue*, GCancellable*, GError**);
  gboolean (*secret_service_clear_sync)(SecretService*, const SecretSchema*, GHashTable*, GCancellable*, GError**);
  const gchar* (*secret_value_get)(SecretValue*, gsize*);
  SecretValue* (*secret_value_new)(const gchar*, gssize, const gchar*);
  void (*secret_value_unref)(gpointer);
};
const SecretApi& secret();

}  // namespace kelvo::platform
