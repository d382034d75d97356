/*
 * Starts a private session bus through dbus-run-session and points this process at it, with a
 * keyring daemon on it if asked. The child's script prints the bus address as its first line, then
 * blocks reading its input, which keeps the bus up. Construction never reports failure by throwing
 * a message of its own; it stores a sentence in error_ and stops at that step.
 */
#include "support/desktop_session.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/keyring.hpp"

namespace kelvo::testing {
namespace {

// $1: "keyring" or "none"; the password comes in KELVO_TEST_KEYRING_PASSWORD.
constexpr const char* kScript = R"(printf '%s\n' "$DBUS_SESSION_BUS_ADDRESS"
if [ "$1" = keyring ]; then
  printf '%s' "$KELVO_TEST_KEYRING_PASSWORD" |
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
fi
read -r _ignored
)";

}  // namespace

DesktopSession::DesktopSession(Keyring keyring) {
  auto runtime = dir_ / "runtime";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  std::filesystem::create_directories(dir_ / "home");

  platform::ProcessOptions options;
  options.program = "dbus-run-session";
  options.args = {"--", "sh", "-c", kScript, "session", keyring == Keyring::unlocked ? "keyring" : "none"};
  // Home, data, config and runtime folders all lie in the temporary folder, so the daemon creates
  // its keyring there and leaves the user's own alone.
  options.env_set = {{"HOME", (dir_ / "home").string()},
                     {"XDG_DATA_HOME", (dir_ / "home" / "data").string()},
                     {"XDG_CONFIG_HOME", (dir_ / "home" / "config").string()},
                     {"XDG_RUNTIME_DIR", runtime.string()},
                     {"KELVO_TEST_KEYRING_PASSWORD", kKeyringPassword}};
  options.env_unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
  // The script's final read waits on this pipe. Without it, the script could reach end of input at
  // once and take the bus down.
  options.stdin_pipe = true;
  options.stderr_mode = platform::Output::discard;
  auto started = platform::Process::start(options);
  if (!started.has_value()) {
    error_ = "dbus-run-session could not start: " + started.error().message;
    return;
  }
  process_ = std::move(*started);
  auto line = process_->read_line(process_->stdout_fd());
  if (!line || line->empty()) {
    error_ = "dbus-run-session named no bus";
    return;
  }
  address_ = *line;
  // This has to come before the keyring check below, which looks for the service on the bus named
  // here.
  env_.set("DBUS_SESSION_BUS_ADDRESS", address_);
  if (keyring == Keyring::none) return;
  // The address is printed before the daemon is launched in the background, so the keyring may not
  // answer yet. It is polled every 50 ms for up to 20 seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!platform::keyring::service_running()) {
    if (std::chrono::steady_clock::now() > until) {
      error_ = "gnome-keyring-daemon did not come up on the test bus";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

DesktopSession::~DesktopSession() {
  if (!process_) return;
  // The whole group: the bus, the script and the keyring daemon.
  process_->kill_tree();
}

}  // namespace kelvo::testing
