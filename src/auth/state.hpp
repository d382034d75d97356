#pragma once
// The sign-in service shared by the sign-in commands and the game launch: the
// HTTP client, where the account store and the skins live, the Microsoft
// application id, and the sign-ins waiting for their browser callback.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/http.hpp"

namespace kelvo::auth {

class CallbackListener;

// What the state is built from.
struct AuthSettings {
  std::filesystem::path data_folder;  // the launcher data folder; empty when unavailable
  std::optional<std::string> microsoft_client_id;
  std::chrono::milliseconds callback_timeout = std::chrono::seconds(300);
};

// One browser sign-in between `begin_microsoft_login` and
// `complete_microsoft_login`.
struct PendingLogin {
  std::string request_id;
  std::string code_verifier;  // PKCE secret, never leaves the process but for the token call
  std::string redirect_uri;
  std::chrono::system_clock::time_point expires_at;
  std::shared_ptr<CallbackListener> listener;
  bool claimed = false;  // a completion is waiting on it (guarded by the state's pending lock)
};

class AuthState {
 public:
  explicit AuthState(AuthSettings settings, http::Client client = http::Client{});
  ~AuthState();
  AuthState(const AuthState&) = delete;
  AuthState& operator=(const AuthState&) = delete;

  const http::Client& http() const { return client_; }
  // The configured Microsoft application id; also the game's client id.
  const std::optional<std::string>& microsoft_client_id() const { return settings_.microsoft_client_id; }
  // The application id, or empty text when none is configured.
  std::string client_id_or_empty() const { return settings_.microsoft_client_id.value_or(""); }
  // `.account-session.bin` in the launcher data folder (empty when unknown).
  std::filesystem::path store_path() const;
  // The `skins` folder of the launcher data folder (empty when unknown).
  std::filesystem::path skins_folder() const;
  std::chrono::milliseconds callback_timeout() const { return settings_.callback_timeout; }

  // Registers a new pending sign-in; every earlier one is cancelled (its
  // listener closes and its completion answers "login_cancelled").
  void add_pending(std::shared_ptr<PendingLogin> login);
  // Claims the pending sign-in `request_id` for one completion: null when
  // there is none or another completion has claimed it. It stays listed (so
  // a new sign-in or `cancel_all_pending` still cancels it) until `release`.
  std::shared_ptr<PendingLogin> claim_pending(std::string_view request_id);
  // True while a completion waits on the pending sign-in `request_id`.
  bool is_being_completed(std::string_view request_id);
  // Forgets the pending sign-in `request_id`; answers it, or null.
  std::shared_ptr<PendingLogin> release_pending(std::string_view request_id);
  // Cancels and forgets every pending sign-in, those being completed too.
  // The start-up's owner calls it before the runtime shuts down so no
  // completion keeps a worker waiting for its browser.
  void cancel_all_pending();

  // Held for a whole read-modify-write of the account store.
  std::mutex& store_mutex() { return store_mutex_; }
  // Held while a saved session is renewed, so two callers never spend the
  // same refresh token at once.
  std::mutex& refresh_mutex() { return refresh_mutex_; }

 private:
  AuthSettings settings_;
  http::Client client_;
  std::mutex pending_mutex_;
  std::map<std::string, std::shared_ptr<PendingLogin>, std::less<>> pending_;
  std::mutex store_mutex_;
  std::mutex refresh_mutex_;
};

// The Microsoft application id: `VITE_MICROSOFT_CLIENT_ID` when set, else the
// member "microsoftClientId" of `kelvo-settings.json` in `data_folder`, else
// none. A value that is not an application id (letters, digits and hyphens,
// at most 128) counts as none.
std::optional<std::string> configured_client_id(const std::filesystem::path& data_folder);
bool is_client_id(std::string_view id);

// The state the start-up registers with `handle.states().manage(...)`. The
// data folder comes from the handle; when it cannot be resolved the state is
// still built and every store operation fails with its sign-in error.
std::shared_ptr<AuthState> make_auth_state(AppHandle& handle);

}  // namespace kelvo::auth
