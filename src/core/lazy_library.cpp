/*
 * Opens shared libraries and looks up their functions at run time; either step prints to stderr
 * and aborts on failure, so callers get no null pointer.
 */
#include "core/lazy_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace kelvo::lazy_library {

void* open(const char* soname) {
  // RTLD_NOW binds the library's function references here, so an unresolvable one fails at this
  // call and not midway through later work.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "kelvo-launcher: the library %s could not be loaded (%s); reinstall the launcher.\n", soname,
                 why ? why : "unknown failure");
    std::abort();
  }
  return handle;
}

void* function(void* handle, const char* soname, const char* name) {
  void* f = ::dlsym(handle, name);
  if (f == nullptr) {
    std::fprintf(stderr, "kelvo-launcher: the library %s has no %s; reinstall the launcher.\n", soname, name);
    std::abort();
  }
  return f;
}

}  // namespace kelvo::lazy_library
