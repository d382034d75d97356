#pragma once
// The public face of accounts and sign-in for the other features: the state,
// the records, the services the game launch uses, and the sign-in flow the
// commands run. Blocking calls: run them on a worker, never the UI thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/errors.hpp"
#include "auth/state.hpp"
#include "auth/token_store.hpp"
#include "core/error.hpp"
#include "core/events.hpp"

namespace kelvo::auth {

// The sign-in stage events, "auth://" followed by the stage; payload {stage}.
inline constexpr std::string_view kStageBrowserOpened = "browser-opened";
inline constexpr std::string_view kStageCallbackReceived = "callback-received";
inline constexpr std::string_view kStageXboxAuthenticating = "xbox-authenticating";
inline constexpr std::string_view kStageMinecraftAuthenticating = "minecraft-authenticating";
inline constexpr std::string_view kStageProfileLoading = "profile-loading";

// A Minecraft session this close to its end is renewed before use.
inline constexpr std::int64_t kRefreshMarginMs = 5 * 60 * 1000;

// Reads and unprotects the account store. A missing store has no accounts
// and no active id; an unreadable one is "account_store_locked".
Result<StoredAccounts> load_account_store(const std::filesystem::path& store_path);
Result<StoredAccounts> load_account_store(const AuthState& state);

// The active account, its Minecraft session renewed first when it has ended
// or ends within `kRefreshMarginMs` (refresh-token grant, Xbox Live, XSTS,
// Minecraft login, profile; the store saved). Nothing when no account is
// active. Failures leave the store as it was: "session_expired" when the
// saved session is refused for good, "token_refresh_failed" when the renewal
// failed otherwise, or the store's kinds.
Result<std::optional<PublicAccount>> resolve_active_account(AuthState& state);

// The same, answering the stored account with its tokens, so a caller that
// needs them (a launch) does not unprotect and read the store a second time.
Result<std::optional<StoredAccount>> resolve_active_stored_account(AuthState& state);

// What `begin_microsoft_login` answers.
struct LoginTicket {
  std::string requestId;
  std::int64_t expiresAt = 0;  // ms since epoch
};

// Starts a browser sign-in: the loopback listener, PKCE and state, the
// authorization address opened with the system browser, "auth://browser-opened".
// An earlier sign-in still waiting is cancelled.
Result<LoginTicket> begin_login(AuthState& state, events::EventSink& events);

// Waits for the callback of `request_id` and runs the chain (Microsoft code
// exchange, Xbox Live, XSTS, Minecraft login, ownership, profile, skin),
// sending the stage events; stores the account and makes it active.
Result<PublicAccount> complete_login(AuthState& state, events::EventSink& events,
                                     std::string_view request_id);

// Removes the active account (and its skin) from the store and leaves no
// account active. Nothing to do when none is active.
Status sign_out_active(AuthState& state);

}  // namespace kelvo::auth
