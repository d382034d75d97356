#pragma once
// Shared libraries the program opens when it first calls into them instead
// of linking: a library and everything it brings (libssh brings Kerberos,
// libarchive libxml2 and five compressors) would otherwise be mapped and
// relocated at every start, also for a terminal command that never touches
// it. A file of forwarders with the library's own names and signatures
// (servers/ssh_library.cpp, platform/archive_library.cpp) calls through the
// functions resolved here; callers include the library's header as usual.
//
// The libraries are dependencies of the installed program: one that cannot
// be opened, or lacks a function, ends the program with a sentence naming
// it, as the dynamic loader would have refused to start it when linked.

namespace kelvo::lazy_library {

// dlopen of `soname` (kept open for the program's life).
void* open(const char* soname);
// The function `name` of the library `handle` opened.
void* function(void* handle, const char* soname, const char* name);

}  // namespace kelvo::lazy_library

// The forwarders of one library. LIST(X) names each function as
// X(result, name, (typed parameters), (arguments)).
#define KELVO_LAZY_LIBRARY(SONAME, LIST)                                                             \
  namespace {                                                                                        \
  constexpr const char* kLazySoname = SONAME;                                                        \
  struct LazyApi {                                                                                   \
    LIST(KELVO_LAZY_POINTER)                                                                         \
  };                                                                                                 \
  const LazyApi& lazy_api() {                                                                        \
    static const LazyApi api = [] {                                                                  \
      LazyApi out;                                                                                   \
      void* handle = ::kelvo::lazy_library::open(kLazySoname);                                       \
      LIST(KELVO_LAZY_RESOLVE)                                                                       \
      return out;                                                                                    \
    }();                                                                                             \
    return api;                                                                                      \
  }                                                                                                  \
  }                                                                                                  \
  extern "C" {                                                                                       \
  LIST(KELVO_LAZY_FORWARD)                                                                           \
  }
#define KELVO_LAZY_POINTER(result, name, params, args) result(*name) params = nullptr;
#define KELVO_LAZY_RESOLVE(result, name, params, args) \
  out.name = reinterpret_cast<result(*) params>(::kelvo::lazy_library::function(handle, kLazySoname, #name));
#define KELVO_LAZY_FORWARD(result, name, params, args) \
  result name params { return lazy_api().name args; }
