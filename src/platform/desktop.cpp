/*
 * Checks an address, link or path and hands it to the desktop through GIO. The four open functions
 * validate their input, build a URI and end in launch_uri, which a test opener can take over;
 * move_to_trash calls GIO directly and does not pass that seam. GIO and GObject functions are
 * reached through gio(), while plain GLib ones such as g_free are called by name. The only shared
 * state is the test opener, guarded by a mutex.
 */
#include "platform/desktop.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include "core/text.hpp"
#include "platform/gio_library.hpp"

namespace kelvo::platform {
namespace {

namespace stdfs = std::filesystem;

// Guards test_opener, which is empty unless a test has set one.
std::mutex opener_mutex;
std::function<Status(const std::string&)> test_opener;

// Frees the GError a GLib call may store through &e, on whichever path the function returns. Do
// not copy it: both copies would free the same error.
struct GErrorFree {
  GError* e = nullptr;
  ~GErrorFree() {
    if (e) g_error_free(e);
  }
};

std::string error_text(const GError* e) {
  return e != nullptr && e->message != nullptr ? e->message : "unknown error";
}

#ifdef KELVO_BUILD_TESTS
// Test builds only: record the uri instead of opening a browser or a file
// manager on the machine running the tests.
std::optional<Status> log_for_tests(const std::string& uri) {
  const char* log = std::getenv("KELVO_TEST_OPEN_LOG");
  if (log == nullptr || *log == '\0') return std::nullopt;
  // O_APPEND puts each line at the end even when several processes log; O_NOFOLLOW makes the open
  // fail if the log itself is a symbolic link.
  int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("The open log {} could not be written.", log));
  std::string line = uri + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
  // A short write counts as a failure, so a cut-off uri is not reported as logged.
  if (n != static_cast<ssize_t>(line.size()))
    return fail(fmt::format("The open log {} could not be written.", log));
  return ok();
}
#endif

Status launch_uri(const std::string& uri, std::string_view what) {
  {
    // The lock is held while the test opener runs, so that function must not open anything itself
    // or call set_opener_for_testing. It is released before the real launch.
    std::lock_guard lock(opener_mutex);
    if (test_opener) return test_opener(uri);
  }
#ifdef KELVO_BUILD_TESTS
  if (auto logged = log_for_tests(uri)) return *logged;
#endif
  GErrorFree err;
  if (!gio().g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err.e))
    return fail(fmt::format("{} could not be opened: {}.", what, error_text(err.e)));
  return ok();
}

}  // namespace

Status open_url(std::string_view url) {
  // Only web addresses: a file:, javascript: or custom scheme from outside
  // could start a local program through the desktop's handlers.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return fail("The web address is not valid.");
  // The C calls below need a terminated string; a NUL inside the text was already refused by the
  // loop above.
  std::string text(url);
  if (!g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr)) return fail("The web address is not valid.");
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return fail("The web address is not valid.");
  // These strings belong to the GUri, so they are copied before it is released.
  std::string scheme = g_uri_get_scheme(parsed) ? g_uri_get_scheme(parsed) : "";
  std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  g_uri_unref(parsed);
  if (!text::ascii_iequals(scheme, "http") && !text::ascii_iequals(scheme, "https"))
    return fail("Only http and https web addresses can be opened.");
  if (host.empty()) return fail("The web address has no host.");
  return launch_uri(text, "The web address");
}

Status open_steam_store_page(std::string_view app_id) {
  // Digits alone cannot add a path or query to the steam address.
  if (app_id.empty() || app_id.size() > 20 || !text::is_ascii_digits(app_id))
    return fail("The Steam app id is not valid.");
  return launch_uri("steam://store/" + std::string(app_id), "The Steam store page");
}

Status open_scheme_link(std::string_view scheme, std::string_view rest) {
  static constexpr std::string_view kRefused[] = {"http", "https", "file", "javascript", "data", "ftp", "smb", "sftp",
                                                  "ssh", "mailto", "vbscript", "ms"};
  if (scheme.empty() || scheme.size() > 32) return fail("The link is not valid.");
  // Capitals are refused here, so the comparison below needs no case folding: "FILE" never reaches
  // it. A hyphen is refused too, so "ms-settings" fails here.
  for (char c : scheme)
    if (c < 'a' || c > 'z') return fail("The link is not valid.");
  for (auto refused : kRefused)
    if (scheme == refused) return fail("The link is not valid.");
  for (unsigned char c : rest)
    if (c <= 0x20 || c == 0x7f) return fail("The link is not valid.");
  const std::string uri = std::string(scheme) + "://" + std::string(rest);
  return launch_uri(uri, "The link");
}

Status open_path(const stdfs::path& path) {
  std::error_code ec;
  if (path.empty() || !stdfs::exists(path, ec))
    return fail(fmt::format("{} does not exist.", path.empty() ? std::string("The path") : path.string()));
  auto absolute = stdfs::absolute(path, ec);
  if (ec) return fail(fmt::format("{} could not be resolved.", path.string()));
  GFile* file = gio().g_file_new_for_path(absolute.c_str());
  char* raw = gio().g_file_get_uri(file);
  std::string uri = raw ? raw : "";
  g_free(raw);
  gio().g_object_unref(file);
  if (uri.empty()) return fail(fmt::format("{} could not be opened.", path.string()));
  return launch_uri(uri, path.string());
}

Status move_to_trash(const stdfs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link can still be trashed, whereas
  // open_path reports it as missing.
  if (path.empty() || !stdfs::exists(stdfs::symlink_status(path, ec)))
    return fail(fmt::format("{} does not exist.", path.empty() ? std::string("The path") : path.string()));
  auto absolute = stdfs::absolute(path, ec);
  if (ec) return fail(fmt::format("{} could not be resolved.", path.string()));
  GFile* file = gio().g_file_new_for_path(absolute.c_str());
  GErrorFree err;
  gboolean moved = gio().g_file_trash(file, nullptr, &err.e);
  gio().g_object_unref(file);
  if (moved) return ok();
  // The error domain is fetched through gio() because the G_IO_ERROR macro would call
  // g_io_error_quark by name.
  if (err.e != nullptr && g_error_matches(err.e, gio().g_io_error_quark(), G_IO_ERROR_NOT_SUPPORTED))
    return fail(fmt::format("{} could not be moved to the trash because the trash is not available there; nothing was deleted.",
                            path.string()));
  return fail(fmt::format("{} could not be moved to the trash: {}.", path.string(), error_text(err.e)));
}

void set_opener_for_testing(std::function<Status(const std::string& uri)> fn) {
  // An empty function brings the desktop back.
  std::lock_guard lock(opener_mutex);
  test_opener = std::move(fn);
}

}  // namespace kelvo::platform
