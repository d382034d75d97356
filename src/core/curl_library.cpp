// libcurl, loaded when the first transfer needs it. The program does not
// link libcurl: curl and the libraries it brings (TLS, HTTP/2, Kerberos,
// LDAP, RTMP, IDN, about 30 in all) would otherwise be mapped and relocated
// at every start, also for a terminal command or a headless start that never
// fetches anything, and they are the larger part of such a process's memory
// and start time. The functions below carry libcurl's own names and
// signatures and forward to the library opened on first use; callers use
// <curl/curl.h> as usual. A function libcurl's API has that is not here is a
// link error, never a silent gap: add it to the list.

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// libcurl 7.x and 8.x share this ABI (the soname has been 4 since 2006).
constexpr const char* kLibrary = "libcurl.so.4";

#define KELVO_CURL_FUNCTIONS(X)                                                    \
  X(curl_global_init, CURLcode, (long))                                            \
  X(curl_global_cleanup, void, ())                                                 \
  X(curl_easy_init, CURL*, ())                                                     \
  X(curl_easy_cleanup, void, (CURL*))                                              \
  X(curl_easy_reset, void, (CURL*))                                                \
  X(curl_easy_perform, CURLcode, (CURL*))                                          \
  X(curl_easy_setopt, CURLcode, (CURL*, CURLoption, ...))                          \
  X(curl_easy_getinfo, CURLcode, (CURL*, CURLINFO, ...))                           \
  X(curl_easy_strerror, const char*, (CURLcode))                                   \
  X(curl_multi_init, CURLM*, ())                                                   \
  X(curl_multi_cleanup, CURLMcode, (CURLM*))                                       \
  X(curl_multi_add_handle, CURLMcode, (CURLM*, CURL*))                             \
  X(curl_multi_remove_handle, CURLMcode, (CURLM*, CURL*))                          \
  X(curl_multi_perform, CURLMcode, (CURLM*, int*))                                 \
  X(curl_multi_poll, CURLMcode, (CURLM*, struct curl_waitfd*, unsigned, int, int*)) \
  X(curl_multi_wakeup, CURLMcode, (CURLM*))                                        \
  X(curl_multi_info_read, CURLMsg*, (CURLM*, int*))                                \
  X(curl_multi_setopt, CURLMcode, (CURLM*, CURLMoption, ...))                      \
  X(curl_multi_strerror, const char*, (CURLMcode))                                 \
  X(curl_share_init, CURLSH*, ())                                                  \
  X(curl_share_cleanup, CURLSHcode, (CURLSH*))                                     \
  X(curl_share_setopt, CURLSHcode, (CURLSH*, CURLSHoption, ...))                   \
  X(curl_slist_append, struct curl_slist*, (struct curl_slist*, const char*))      \
  X(curl_slist_free_all, void, (struct curl_slist*))

struct Api {
#define KELVO_CURL_POINTER(name, result, params) result(*name) params = nullptr;
  KELVO_CURL_FUNCTIONS(KELVO_CURL_POINTER)
#undef KELVO_CURL_POINTER
  bool loaded = false;
};

const Api& api() {
  static Api a;
  static std::once_flag once;
  std::call_once(once, [] {
    void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      std::fprintf(stderr, "kelvo-launcher: %s could not be loaded: %s\n", kLibrary, why ? why : "unknown failure");
      return;
    }
    bool all = true;
#define KELVO_CURL_RESOLVE(name, result, params)                                  \
  a.name = reinterpret_cast<result(*) params>(::dlsym(handle, #name));           \
  if (a.name == nullptr) {                                                       \
    std::fprintf(stderr, "kelvo-launcher: %s has no %s\n", kLibrary, #name);     \
    all = false;                                                                 \
  }
    KELVO_CURL_FUNCTIONS(KELVO_CURL_RESOLVE)
#undef KELVO_CURL_RESOLVE
    a.loaded = all;  // never unloaded: transfers may run until exit
  });
  return a;
}

// Every option and information value libcurl takes after its code is one
// long, curl_off_t, pointer or function pointer: one integer-class argument
// of eight bytes on the platforms this builds for, passed on unchanged.
static_assert(sizeof(long) == sizeof(void*) && sizeof(curl_off_t) == sizeof(void*));

void* one_argument(va_list args) { return va_arg(args, void*); }

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return api().loaded ? api().curl_global_init(flags) : CURLE_FAILED_INIT;
}
void curl_global_cleanup() {
  if (api().loaded) api().curl_global_cleanup();
}
CURL* curl_easy_init() { return api().loaded ? api().curl_easy_init() : nullptr; }
void curl_easy_cleanup(CURL* h) {
  if (api().loaded) api().curl_easy_cleanup(h);
}
void curl_easy_reset(CURL* h) {
  if (api().loaded) api().curl_easy_reset(h);
}
CURLcode curl_easy_perform(CURL* h) { return api().loaded ? api().curl_easy_perform(h) : CURLE_FAILED_INIT; }
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  void* value = one_argument(args);
  va_end(args);
  return api().loaded ? api().curl_easy_setopt(h, option, value) : CURLE_FAILED_INIT;
}
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* out = one_argument(args);
  va_end(args);
  return api().loaded ? api().curl_easy_getinfo(h, info, out) : CURLE_FAILED_INIT;
}
const char* curl_easy_strerror(CURLcode code) {
  return api().loaded ? api().curl_easy_strerror(code) : "libcurl could not be loaded";
}
CURLM* curl_multi_init() { return api().loaded ? api().curl_multi_init() : nullptr; }
CURLMcode curl_multi_cleanup(CURLM* m) {
  return api().loaded ? api().curl_multi_cleanup(m) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  return api().loaded ? api().curl_multi_add_handle(m, h) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return api().loaded ? api().curl_multi_remove_handle(m, h) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return api().loaded ? api().curl_multi_perform(m, running) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd* extra, unsigned count, int timeout_ms, int* ready) {
  return api().loaded ? api().curl_multi_poll(m, extra, count, timeout_ms, ready) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_wakeup(CURLM* m) { return api().loaded ? api().curl_multi_wakeup(m) : CURLM_INTERNAL_ERROR; }
CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  return api().loaded ? api().curl_multi_info_read(m, left) : nullptr;
}
CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  va_list args;
  va_start(args, option);
  void* value = one_argument(args);
  va_end(args);
  return api().loaded ? api().curl_multi_setopt(m, option, value) : CURLM_INTERNAL_ERROR;
}
const char* curl_multi_strerror(CURLMcode code) {
  return api().loaded ? api().curl_multi_strerror(code) : "libcurl could not be loaded";
}
CURLSH* curl_share_init() { return api().loaded ? api().curl_share_init() : nullptr; }
CURLSHcode curl_share_cleanup(CURLSH* s) { return api().loaded ? api().curl_share_cleanup(s) : CURLSHE_NOT_BUILT_IN; }
CURLSHcode curl_share_setopt(CURLSH* s, CURLSHoption option, ...) {
  va_list args;
  va_start(args, option);
  void* value = one_argument(args);
  va_end(args);
  return api().loaded ? api().curl_share_setopt(s, option, value) : CURLSHE_NOT_BUILT_IN;
}
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  return api().loaded ? api().curl_slist_append(list, text) : nullptr;
}
void curl_slist_free_all(struct curl_slist* list) {
  if (api().loaded) api().curl_slist_free_all(list);
}

}  // extern "C"
