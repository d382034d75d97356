// GLib, opened when the program first calls into it (see
// core/lazy_library.hpp): lower-casing a name, the desktop's address checks
// and the keyring's D-Bus calls. A start that does none of these maps
// neither GLib nor PCRE2. GIO, GObject and libsecret come through their own
// table (platform/gio_library.hpp) and bring this same GLib when opened, as
// does the window's GTK. The program never exports these forwarders (its
// export list holds only the C++ names the window module needs), so the
// window's libraries always reach GLib itself. A function used here that is
// missing from the list is a link error, never a silent gap.

#include <glib.h>

#include <cstdarg>

#include "core/lazy_library.hpp"

// A macro for direct comparisons; the function is what the keyring's table
// is given.
#undef g_str_equal

#define KELVO_GLIB_FUNCTIONS(X)                                                                              \
  X(void, g_error_free, (GError * e), (e))                                                                    \
  X(gboolean, g_error_matches, (const GError* e, GQuark domain, gint code), (e, domain, code))               \
  X(void, g_free, (gpointer p), (p))                                                                          \
  X(gboolean, g_hash_table_insert, (GHashTable * t, gpointer key, gpointer value), (t, key, value))          \
  X(GHashTable*, g_hash_table_new, (GHashFunc hash, GEqualFunc equal), (hash, equal))                        \
  X(void, g_hash_table_unref, (GHashTable * t), (t))                                                          \
  X(gboolean, g_main_context_iteration, (GMainContext * c, gboolean may_block), (c, may_block))              \
  X(GMainContext*, g_main_context_new, (void), ())                                                            \
  X(void, g_main_context_pop_thread_default, (GMainContext * c), (c))                                         \
  X(void, g_main_context_push_thread_default, (GMainContext * c), (c))                                        \
  X(void, g_main_context_unref, (GMainContext * c), (c))                                                      \
  X(gboolean, g_str_equal, (gconstpointer a, gconstpointer b), (a, b))                                        \
  X(guint, g_str_hash, (gconstpointer v), (v))                                                                \
  X(const gchar*, g_uri_get_host, (GUri * u), (u))                                                            \
  X(const gchar*, g_uri_get_scheme, (GUri * u), (u))                                                          \
  X(gboolean, g_uri_is_valid, (const gchar* text, GUriFlags flags, GError** error), (text, flags, error))    \
  X(GUri*, g_uri_parse, (const gchar* text, GUriFlags flags, GError** error), (text, flags, error))          \
  X(void, g_uri_unref, (GUri * u), (u))                                                                       \
  X(gchar*, g_utf8_strdown, (const gchar* s, gssize n), (s, n))                                               \
  X(const GVariantType*, g_variant_type_checked_, (const gchar* s), (s))                                      \
  X(void, g_variant_unref, (GVariant * v), (v))                                                               \
  X(GVariant*, g_variant_new_va, (const gchar* format, const gchar** end, va_list* args), (format, end, args)) \
  X(void, g_variant_get_va, (GVariant * v, const gchar* format, const gchar** end, va_list* args),            \
    (v, format, end, args))

KELVO_LAZY_LIBRARY("libglib-2.0.so.0", KELVO_GLIB_FUNCTIONS)

// The variadic two are GLib's own _va forms, as GLib builds them.
extern "C" GVariant* g_variant_new(const gchar* format, ...) {
  va_list args;
  va_start(args, format);
  GVariant* value = lazy_api().g_variant_new_va(format, nullptr, &args);
  va_end(args);
  return value;
}

extern "C" void g_variant_get(GVariant* value, const gchar* format, ...) {
  va_list args;
  va_start(args, format);
  lazy_api().g_variant_get_va(value, format, nullptr, &args);
  va_end(args);
}
