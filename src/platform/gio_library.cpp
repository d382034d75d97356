/*
 * Fills two tables of function pointers, each inside a function-local static, so the libraries are
 * opened once, at the first call, and later calls return the same table.
 */
#include "platform/gio_library.hpp"

#include "core/lazy_library.hpp"

namespace kelvo::platform {
namespace {

// One library of a table, opened when the table is first used.
class Library {
 public:
  explicit Library(const char* soname) : soname_(soname), handle_(lazy_library::open(soname)) {}

  template <class F>
  void resolve(F& slot, const char* name) const {
    slot = reinterpret_cast<F>(lazy_library::function(handle_, soname_, name));
  }

 private:
  const char* soname_;
  void* handle_;
};

}  // namespace

#define KELVO_GIO_RESOLVE(library, result, name, params) library.resolve(api.name, #name);

const GioApi& gio() {
  static const GioApi table = [] {
    // The macro pastes the list's first column as a variable name, so these locals must be spelled
    // gio and gobject; here gio hides the function.
    const Library gio("libgio-2.0.so.0");
    const Library gobject("libgobject-2.0.so.0");
    GioApi api{};
    KELVO_GIO_FUNCTIONS(KELVO_GIO_RESOLVE)
    return api;
  }();
  return table;
}

const SecretApi& secret() {
  static const SecretApi table = [] {
    const Library secret("libsecret-1.so.0");
    SecretApi api{};
    KELVO_SECRET_FUNCTIONS(KELVO_GIO_RESOLVE)
    return api;
  }();
  return table;
}

}  // namespace kelvo::platform
