#include "platform/keyring.hpp"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>
#include <libsecret/secret.h>

#include "platform/gio_library.hpp"

namespace kelvo::platform::keyring {
namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{4000};
std::atomic<long long> g_timeout_override_ms{0};

constexpr const char* kServiceName = "org.freedesktop.secrets";

// Attributes are matched as given; the schema only names them for the
// keyring's own tools.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "dev.kelvo.launcher.Secret",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct ErrorHolder {
  GError* e = nullptr;
  ~ErrorHolder() {
    if (e) g_error_free(e);
  }
  std::string text() const { return e && e->message ? e->message : "no reason given"; }
};

// Cancels `cancellable` when the deadline passes; every blocking call of a
// keyring operation takes it, so the whole operation ends by then.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : cancellable_(gio().g_cancellable_new()) {
    watcher_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, limit, [this] { return finished_; })) gio().g_cancellable_cancel(cancellable_);
    });
    end_ = std::chrono::steady_clock::now() + limit;
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    cv_.notify_all();
    watcher_.join();
    gio().g_object_unref(cancellable_);
  }
  GCancellable* cancellable() const { return cancellable_; }
  bool expired() const { return gio().g_cancellable_is_cancelled(cancellable_); }
  int remaining_ms() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(1, left.count()));
  }

 private:
  GCancellable* cancellable_;
  std::chrono::steady_clock::time_point end_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::thread watcher_;
};

// The session bus as the environment names it, or the user's bus socket;
// GLib looks in the same places. Without either there is no bus to ask:
// GLib's last resort, X11 autolaunch, would start a bus daemon of its own
// that outlives us.
std::optional<std::string> session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return std::string(a);
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt != nullptr && *rt == '/') {
    std::string socket = std::string(rt) + "/bus";
    struct stat st{};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      gchar* escaped = gio().g_dbus_address_escape_value(socket.c_str());
      std::string out = std::string("unix:path=") + escaped;
      g_free(escaped);
      return out;
    }
  }
  return std::nullopt;
}

Reply unavailable(std::string why) { return Reply{Answer::unavailable, {}, std::move(why)}; }

constexpr std::string_view kNoBus = "no desktop session bus";

std::string reason(const Deadline& deadline, const ErrorHolder& error) {
  if (deadline.expired()) return "the desktop keyring did not answer in time";
  return error.text();
}

// One use of the service: the session bus, the service proxy with an open
// transfer session, and a main context of its own so nothing of it is
// dispatched on the window's main loop. Nothing is kept afterwards: GLib
// keeps the session bus only while someone holds it, so the next use
// connects afresh and sees a changed session address.
class Session {
 public:
  Session() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~Session() {
    if (service_ != nullptr) gio().g_object_unref(service_);
    if (connection_ != nullptr) gio().g_object_unref(connection_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Connects and checks that a Secret Service is running. Empty on success,
  // else why not.
  std::optional<std::string> connect(const Deadline& deadline, bool open_service) {
    if (!session_bus_address()) return std::string(kNoBus);
    ErrorHolder error;
    connection_ = gio().g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &error.e);
    if (connection_ == nullptr) return "the desktop session bus: " + reason(deadline, error);

    GVariant* owned = gio().g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kServiceName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        deadline.remaining_ms(), deadline.cancellable(), &error.e);
    if (owned == nullptr) return "the desktop session bus: " + reason(deadline, error);
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
    if (!has_owner) return "no Secret Service runs in this desktop session";
    if (!open_service) return std::nullopt;

    // A service of our own rather than libsecret's shared one, which would
    // outlive this use.
    service_ = platform::secret().secret_service_open_sync(platform::secret().secret_service_get_type(), kServiceName, SECRET_SERVICE_OPEN_SESSION,
                                        deadline.cancellable(), &error.e);
    if (service_ == nullptr) return "the desktop keyring: " + reason(deadline, error);
    return std::nullopt;
  }

  SecretService* service() const { return service_; }

 private:
  GMainContext* context_;
  GDBusConnection* connection_ = nullptr;
  SecretService* service_ = nullptr;
};

struct AttributeTable {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  explicit AttributeTable(const Attributes& attributes) {
    for (const auto& [name, value] : attributes)
      g_hash_table_insert(table, const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
  }
  ~AttributeTable() { g_hash_table_unref(table); }
};

}  // namespace

std::chrono::milliseconds keyring_timeout() {
  auto ms = g_timeout_override_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kDefaultTimeout;
}

void set_keyring_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout) {
  g_timeout_override_ms.store(timeout ? timeout->count() : 0);
}

// Each call first looks for a session bus: without one nothing can answer,
// and saying so before GIO is opened keeps a terminal command on a machine
// without a desktop session from mapping it.
bool service_running() {
  if (!session_bus_address()) return false;
  Deadline deadline(keyring_timeout());
  Session session;
  return !session.connect(deadline, false).has_value();
}

Reply lookup(const Attributes& attributes) {
  if (!session_bus_address()) return unavailable(std::string(kNoBus));
  Deadline deadline(keyring_timeout());
  Session session;
  if (auto why = session.connect(deadline, true)) return unavailable(*why);
  AttributeTable table(attributes);
  ErrorHolder error;
  SecretValue* value =
      platform::secret().secret_service_lookup_sync(session.service(), schema(), table.table, deadline.cancellable(), &error.e);
  if (value == nullptr) {
    if (error.e != nullptr) return unavailable("the desktop keyring: " + reason(deadline, error));
    return Reply{Answer::absent, {}, {}};
  }
  gsize length = 0;
  const gchar* bytes = platform::secret().secret_value_get(value, &length);
  Reply out{Answer::done, std::string(bytes, length), {}};
  platform::secret().secret_value_unref(value);
  return out;
}

Reply store(const Attributes& attributes, std::string_view label, std::string_view secret) {
  if (!session_bus_address()) return unavailable(std::string(kNoBus));
  Deadline deadline(keyring_timeout());
  Session session;
  if (auto why = session.connect(deadline, true)) return unavailable(*why);
  AttributeTable table(attributes);
  std::string label_text(label);
  SecretValue* value = platform::secret().secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  ErrorHolder error;
  gboolean stored = platform::secret().secret_service_store_sync(session.service(), schema(), table.table, SECRET_COLLECTION_DEFAULT,
                                              label_text.c_str(), value, deadline.cancellable(), &error.e);
  platform::secret().secret_value_unref(value);
  if (!stored) return unavailable("the desktop keyring: " + reason(deadline, error));
  return Reply{Answer::done, {}, {}};
}

Reply clear(const Attributes& attributes) {
  if (!session_bus_address()) return unavailable(std::string(kNoBus));
  Deadline deadline(keyring_timeout());
  Session session;
  if (auto why = session.connect(deadline, true)) return unavailable(*why);
  AttributeTable table(attributes);
  ErrorHolder error;
  gboolean removed =
      platform::secret().secret_service_clear_sync(session.service(), schema(), table.table, deadline.cancellable(), &error.e);
  if (error.e != nullptr) return unavailable("the desktop keyring: " + reason(deadline, error));
  return Reply{removed ? Answer::done : Answer::absent, {}, {}};
}

}  // namespace kelvo::platform::keyring
