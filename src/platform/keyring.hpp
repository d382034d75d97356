#pragma once
// The desktop's Secret Service (GNOME Keyring, KWallet, KeePassXC) through
// libsecret, for the few secrets the launcher keeps there.
//
// Each call opens its own service proxy and lets go of it and of the session
// bus afterwards, so a changed session address is seen at the next call.
// Every call is bounded by `keyring_timeout()`: a desktop with
// no Secret Service answers `unavailable` at once, one that stalls does so at
// the deadline. A Secret Service that is not already running is not started
// by bus activation: one started that way on a machine without a desktop
// session is locked and would wait for a password prompt nobody sees.
//
// Secrets are text; binary secrets are encoded by the caller. Items live in
// the default collection, found by the attributes given with the schema
// "dev.kelvo.launcher.Secret".

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelvo::platform::keyring {

using Attributes = std::map<std::string, std::string>;

enum class Answer {
  done,         // found (lookup), stored, cleared
  absent,       // the service answered and holds no such item
  unavailable,  // no Secret Service answered in time; `detail` says why
};

struct Reply {
  Answer answer = Answer::unavailable;
  std::string secret;  // lookup only, when found
  std::string detail;  // for unavailable: a short reason for logs and sentences
};

// True when a Secret Service is running on the session bus and answers.
bool service_running();

Reply lookup(const Attributes& attributes);
// Stores or replaces the item with these attributes. `absent` is never
// answered; an error of the service is `unavailable` with its reason.
Reply store(const Attributes& attributes, std::string_view label, std::string_view secret);
// Removes every item with these attributes (`absent` when there was none).
Reply clear(const Attributes& attributes);

// The bound of one call (4 s; tests shorten it).
std::chrono::milliseconds keyring_timeout();
void set_keyring_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout);

}  // namespace kelvo::platform::keyring
