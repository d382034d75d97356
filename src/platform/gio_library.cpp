#include "platform/gio_library.hpp"

#include "core/lazy_library.hpp"

namespace kelvo::platform {
namespace {

constexpr const char* kGio = "libgio-2.0.so.0";
constexpr const char* kGObject = "libgobject-2.0.so.0";
constexpr const char* kSecret = "libsecret-1.so.0";

template <class F>
void resolve(F& slot, void* handle, const char* soname, const char* name) {
  slot = reinterpret_cast<F>(lazy_library::function(handle, soname, name));
}

}  // namespace

#define KELVO_GIO_RESOLVE(handle, soname, name) resolve(api.name, handle, soname, #name)

const GioApi& gio() {
  static const GioApi table = [] {
    GioApi api{};
    void* gio = lazy_library::open(kGio);
    void* gobject = lazy_library::open(kGObject);
    KELVO_GIO_RESOLVE(gio, kGio, g_io_error_quark);
    KELVO_GIO_RESOLVE(gio, kGio, g_app_info_launch_default_for_uri);
    KELVO_GIO_RESOLVE(gio, kGio, g_bus_get_sync);
    KELVO_GIO_RESOLVE(gio, kGio, g_cancellable_cancel);
    KELVO_GIO_RESOLVE(gio, kGio, g_cancellable_is_cancelled);
    KELVO_GIO_RESOLVE(gio, kGio, g_cancellable_new);
    KELVO_GIO_RESOLVE(gio, kGio, g_dbus_address_escape_value);
    KELVO_GIO_RESOLVE(gio, kGio, g_dbus_connection_call_sync);
    KELVO_GIO_RESOLVE(gio, kGio, g_file_get_uri);
    KELVO_GIO_RESOLVE(gio, kGio, g_file_new_for_path);
    KELVO_GIO_RESOLVE(gio, kGio, g_file_trash);
    KELVO_GIO_RESOLVE(gobject, kGObject, g_object_unref);
    return api;
  }();
  return table;
}

const SecretApi& secret() {
  static const SecretApi table = [] {
    SecretApi api{};
    void* secret = lazy_library::open(kSecret);
    KELVO_GIO_RESOLVE(secret, kSecret, secret_service_get_type);
    KELVO_GIO_RESOLVE(secret, kSecret, secret_service_open_sync);
    KELVO_GIO_RESOLVE(secret, kSecret, secret_service_lookup_sync);
    KELVO_GIO_RESOLVE(secret, kSecret, secret_service_store_sync);
    KELVO_GIO_RESOLVE(secret, kSecret, secret_service_clear_sync);
    KELVO_GIO_RESOLVE(secret, kSecret, secret_value_get);
    KELVO_GIO_RESOLVE(secret, kSecret, secret_value_new);
    KELVO_GIO_RESOLVE(secret, kSecret, secret_value_unref);
    return api;
  }();
  return table;
}

}  // namespace kelvo::platform
