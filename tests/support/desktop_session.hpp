#pragma once
// A desktop session bus of the test's own (dbus-run-session), optionally with
// a real gnome-keyring-daemon (secrets only) unlocked with a known password.
// While the object lives, DBUS_SESSION_BUS_ADDRESS of this process names the
// bus. The bus ends with the object or with the test process: the session's
// script waits on a pipe whose only writer is this process.

#include <memory>
#include <string>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::testing {

class DesktopSession {
 public:
  enum class Keyring { none, unlocked };
  static constexpr const char* kKeyringPassword = "kelvo-test-keyring";

  explicit DesktopSession(Keyring keyring);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Empty when the session is up (and its keyring answers), else why not.
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
  std::unique_ptr<platform::Process> process_;
  std::string address_;
  std::string error_;
};

}  // namespace kelvo::testing
