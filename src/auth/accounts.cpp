/*
 * Signs players in, renews their saved sessions and signs them out. begin_login opens the browser
 * and leaves a pending login in AuthState; complete_login waits for its callback, trades the code
 * for tokens and walks the Xbox and Minecraft chain before saving the account.
 * resolve_active_stored_account answers the saved session, or renews it through the same chain
 * when it is near expiry. The store file is shared state: each load, change and write happens
 * under the store mutex, which is released during the network requests of a renewal.
 */
#include "auth/accounts.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "auth/callback.hpp"
#include "auth/microsoft.hpp"
#include "auth/minecraft.hpp"
#include "auth/xbox.hpp"
#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "platform/desktop.hpp"

namespace kelvo::auth {
namespace {

// Wall-clock time, because the results are saved with the account and compared again in later
// runs, where a steady clock would have no meaning.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void emit_stage(events::EventSink* events, std::string_view stage) {
  // A renewal passes no sink, so it sends no stage events.
  if (events == nullptr) return;
  json::Json payload = json::Json::object();
  payload["stage"] = std::string(stage);
  // A window that is gone does not stop the sign-in.
  (void)events->emit(fmt::format("auth://{}", stage), payload);
}

// What the Xbox and Minecraft half of the chain yields.
struct ChainResult {
  MinecraftSession session;
  MinecraftProfile profile;
  // Empty when no skin file was obtained, which neither caller treats as a failure.
  std::optional<std::filesystem::path> skin;
};

// Each step feeds the next: the Microsoft token gives the Xbox user token, that gives the XSTS
// token and user hash, and those give the Minecraft session that opens the profile. The first
// error ends the chain; only the skin is optional. A sign-in passes a sink and checks ownership, a
// renewal does neither.
Result<ChainResult> xbox_to_profile(const AuthState& state, const endpoints::Endpoints& e,
                                    std::string_view microsoft_access_token, events::EventSink* events,
                                    bool check_ownership) {
  const auto& client = state.http();
  emit_stage(events, kStageXboxAuthenticating);
  KELVO_ASSIGN_OR_RETURN(auto user, authenticate_xbox_user(client, e, microsoft_access_token));
  KELVO_ASSIGN_OR_RETURN(auto xsts, authorize_xsts(client, e, user.token));
  emit_stage(events, kStageMinecraftAuthenticating);
  ChainResult out;
  KELVO_ASSIGN_OR_RETURN(out.session, login_with_xbox(client, e, xsts.user_hash, xsts.token));
  if (check_ownership) {
    // Asked before the profile is fetched, so an account without the game is refused with its own
    // error kind.
    KELVO_ASSIGN_OR_RETURN(bool owned, owns_java(client, e, out.session.access_token));
    if (!owned)
      return auth_fail(AuthErrorKind::minecraft_not_owned, "the entitlements list no Java edition");
  }
  emit_stage(events, kStageProfileLoading);
  KELVO_ASSIGN_OR_RETURN(out.profile, fetch_profile(client, e, out.session.access_token));
  out.skin = download_skin(client, e, out.profile, state.skins_folder());
  return out;
}

std::int64_t expiry_from(std::uint64_t expires_in_seconds) {
  // A nonsensical lifetime is capped rather than overflowing.
  constexpr std::uint64_t kMaxSeconds = 365ull * 24 * 3600;
  // The cap is applied before the cast and the multiplication. 86400 seconds adds 86,400,000 ms;
  // anything above 31,536,000 seconds counts as one year.
  auto seconds = expires_in_seconds > kMaxSeconds ? kMaxSeconds : expires_in_seconds;
  return now_ms() + static_cast<std::int64_t>(seconds) * 1000;
}

// Every failure of a renewal but a refused session and the store's own is
// reported as the renewal failing; the step's code stays in the context.
Error as_refresh_failure(Error cause) {
  if (auto kind = auth_error_kind(cause);
      kind == AuthErrorKind::session_expired || kind == AuthErrorKind::client_id_missing ||
      kind == AuthErrorKind::account_store_locked || kind == AuthErrorKind::account_store_failed)
    return cause;
  Error out = AuthError{AuthErrorKind::token_refresh_failed, {}}.to_error();
  // Only the context and the code are carried over; the cause's own message is not.
  for (const auto& c : cause.context) out.add_context(c);
  if (cause.has_code()) out.add_context(fmt::format("renewal step failed with {}", cause.code));
  return out;
}

// Works on a copy and never touches the store: the caller must save the result, and a failure at
// any step leaves `current` as it was.
Result<StoredAccount> renew(const AuthState& state, const StoredAccount& current) {
  if (!state.microsoft_client_id().has_value())
    return auth_fail(AuthErrorKind::client_id_missing, "renewing a saved session");
  if (current.microsoftRefreshToken.empty())
    return auth_fail(AuthErrorKind::session_expired, "no refresh token is saved");
  const auto e = endpoints::current();
  auto tokens = refresh_tokens(state.http(), e, *state.microsoft_client_id(), current.microsoftRefreshToken);
  if (!tokens.has_value()) return fail(as_refresh_failure(std::move(tokens).error()));
  auto chain = xbox_to_profile(state, e, tokens->access_token, nullptr, false);
  if (!chain.has_value()) return fail(as_refresh_failure(std::move(chain).error()));
  // Without this check, the tokens of one profile could be saved under another account's entry.
  if (chain->profile.id != current.account.id)
    return auth_fail(AuthErrorKind::token_refresh_failed, "the renewed session belongs to another profile");

  StoredAccount out = current;
  // A refresh answer may leave out a new refresh token, in which case the old one stays in use.
  // Overwriting it with the empty value would make the next renewal fail as expired.
  if (!tokens->refresh_token.empty()) out.microsoftRefreshToken = tokens->refresh_token;
  out.minecraftAccessToken = chain->session.access_token;
  out.minecraftExpiresAt = expiry_from(chain->session.expires_in);
  out.account.username = chain->profile.name;
  // With no new skin, the path copied from `current` stays.
  if (chain->skin.has_value()) out.account.skinPath = chain->skin->string();
  out.account.sessionState = std::string(kSessionActive);
  out.updatedAt = now_ms();
  return out;
}

// Saves a signed-in account as the active one. A store that cannot be opened
// here (another user's or computer's key) is moved aside, never overwritten,
// so a new sign-in can proceed and the old file is still there.
Status save_signed_in(AuthState& state, const StoredAccount& account) {
  // Held from load to write, so another change to the store cannot slip in between and be lost.
  std::lock_guard lock(state.store_mutex());
  const auto path = state.store_path();
  if (path.empty()) return auth_fail(AuthErrorKind::account_store_failed, "no launcher data folder");
  auto store = load_account_store(path);
  std::optional<std::filesystem::path> set_aside;
  if (!store.has_value()) {
    // Only a locked store is set aside; any other load failure ends the sign-in with the file
    // untouched.
    if (auth_error_kind(store.error()) != AuthErrorKind::account_store_locked) return fail(store.error());
    // A kept file, not a temporary: its name carries no temporary marker, so
    // no sweep of leftovers ever takes it.
    auto aside = path.parent_path() / (path.filename().string() + "." + hash::uuid_v4() + ".unreadable");
    auto moved = fs::rename_no_replace(path, aside);
    if (!moved.has_value())
      return auth_fail(AuthErrorKind::account_store_failed, "the unreadable account store could not be set aside");
    set_aside = aside;
    // The sign-in goes on with an empty store, so the new file will hold this one account.
    store = StoredAccounts{};
  }
  store->upsert(account);
  store->activeAccountId = account.account.id;
  auto written = write_account_store_file(path, *store);
  if (!written.has_value()) {
    // Tries to put the old store back under its name after a failed write, without replacing a
    // file that is there. The caller gets the write error whether or not this works.
    if (set_aside.has_value()) (void)fs::rename_no_replace(*set_aside, path);
    return written;
  }
  return ok();
}

}  // namespace

Result<StoredAccounts> load_account_store(const std::filesystem::path& store_path) {
  return read_account_store_file(store_path);
}

Result<StoredAccounts> load_account_store(const AuthState& state) {
  return read_account_store_file(state.store_path());
}

// The refresh mutex is held for the whole call, so two callers never renew the same session at
// once: the second waits, then finds the new tokens in the store. It is taken before the store
// mutex, and code that needs both must keep that order to avoid a deadlock. An empty answer means
// that no account is active, not that something failed.
Result<std::optional<StoredAccount>> resolve_active_stored_account(AuthState& state) {
  std::lock_guard refreshing(state.refresh_mutex());
  StoredAccount current;
  {
    std::lock_guard lock(state.store_mutex());
    KELVO_ASSIGN_OR_RETURN(auto store, load_account_store(state));
    const auto* active = store.active();
    if (active == nullptr) return std::optional<StoredAccount>{};
    current = *active;
  }
  // A token that runs out within the margin already counts as expired, so the caller gets one with
  // some life left. An empty token is renewed whatever its expiry says. The active state is set
  // only in the returned copy, not in the file.
  if (current.minecraftExpiresAt > now_ms() + kRefreshMarginMs && !current.minecraftAccessToken.empty()) {
    current.account.sessionState = std::string(kSessionActive);
    return std::optional<StoredAccount>(std::move(current));
  }

  KELVO_ASSIGN_OR_RETURN(auto renewed, renew(state, current));

  std::lock_guard lock(state.store_mutex());
  // Loaded again because the store may have changed while it was unlocked; writing the first copy
  // back would undo that change.
  KELVO_ASSIGN_OR_RETURN(auto store, load_account_store(state));
  auto* stored = store.find(renewed.account.id);
  // Signed out while the renewal ran: the account is not brought back.
  if (stored == nullptr) return std::optional<StoredAccount>{};
  *stored = renewed;
  KELVO_TRY(write_account_store_file(state.store_path(), store));
  // Another account may have become active during the renewal. The new tokens are saved by now,
  // but this account is no longer the one asked for.
  if (!store.activeAccountId.has_value() || *store.activeAccountId != renewed.account.id)
    return std::optional<StoredAccount>{};
  return std::optional<StoredAccount>(std::move(renewed));
}

Result<std::optional<PublicAccount>> resolve_active_account(AuthState& state) {
  KELVO_ASSIGN_OR_RETURN(auto stored, resolve_active_stored_account(state));
  if (!stored.has_value()) return std::optional<PublicAccount>{};
  // Only the public part leaves here; the tokens stay behind in the stored account.
  return std::optional<PublicAccount>(std::move(stored->account));
}

Result<LoginTicket> begin_login(AuthState& state, events::EventSink& events) {
  if (!state.microsoft_client_id().has_value()) return auth_fail(AuthErrorKind::client_id_missing);
  auto login = std::make_shared<PendingLogin>();
  login->request_id = hash::random_token(24);
  // The same random value goes to the listener and into the browser's address, which ties the
  // callback to this sign-in.
  std::string csrf_state = hash::random_token(32);
  Pkce pkce = make_pkce();
  // The verifier stays in the pending login while the address carries only the challenge.
  // complete_login sends the verifier with the code to prove that both come from one sign-in.
  login->code_verifier = pkce.verifier;
  // The listener must start before the address is built, because the redirect address comes from
  // it.
  KELVO_ASSIGN_OR_RETURN(login->listener, CallbackListener::start(csrf_state, state.callback_timeout()));
  login->redirect_uri = login->listener->redirect_uri();
  login->expires_at = std::chrono::system_clock::now() + state.callback_timeout();

  const auto e = endpoints::current();
  std::string address =
      authorization_url(e, *state.microsoft_client_id(), login->redirect_uri, csrf_state, pkce.challenge);
  std::string request_id = login->request_id;
  auto expires_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                        login->expires_at.time_since_epoch())
                        .count();
  // Listed before the browser opens, so the sign-in can already be found when the callback
  // arrives.
  state.add_pending(login);

  auto opened = platform::open_url(address);
  if (!opened.has_value()) {
    // No one will complete this login, so it is taken off the list and its listener stopped. The
    // result may be null if the login has already gone.
    if (auto gone = state.release_pending(request_id); gone && gone->listener) gone->listener->cancel();
    return auth_fail(AuthErrorKind::login_start_failed, "the system browser could not be opened");
  }
  emit_stage(&events, kStageBrowserOpened);
  return LoginTicket{std::move(request_id), expires_at};
}

Result<PublicAccount> complete_login(AuthState& state, events::EventSink& events,
                                     std::string_view request_id) {
  // This handle must keep the login alive past release_pending, since the code exchange still
  // reads its redirect address and verifier.
  auto login = state.claim_pending(request_id);
  if (login == nullptr || login->listener == nullptr)
    return auth_fail(AuthErrorKind::login_cancelled, "no sign-in is waiting under this request id");
  // Blocks until the listener has a result, so the command must not run on a thread the window
  // needs.
  auto code = login->listener->wait();
  // Listed only while waiting: from here on a new sign-in no longer touches it.
  (void)state.release_pending(request_id);
  if (!code.has_value()) return fail(std::move(code).error());
  emit_stage(&events, kStageCallbackReceived);

  if (!state.microsoft_client_id().has_value()) return auth_fail(AuthErrorKind::client_id_missing);
  const auto e = endpoints::current();
  // The redirect address must equal the one sent in the authorization address, as OAuth requires,
  // so it is read from the pending login and not built anew.
  KELVO_ASSIGN_OR_RETURN(auto tokens, exchange_code(state.http(), e, *state.microsoft_client_id(), *code,
                                                    login->redirect_uri, login->code_verifier));
  KELVO_ASSIGN_OR_RETURN(auto chain, xbox_to_profile(state, e, tokens.access_token, &events, true));

  StoredAccount account;
  account.account.id = chain.profile.id;
  account.account.username = chain.profile.name;
  if (chain.skin.has_value()) account.account.skinPath = chain.skin->string();
  // Holds without a further check: the chain ran with the ownership check on and would have failed
  // otherwise.
  account.account.ownsJava = true;
  account.account.sessionState = std::string(kSessionActive);
  account.microsoftRefreshToken = tokens.refresh_token;
  account.minecraftAccessToken = chain.session.access_token;
  account.minecraftExpiresAt = expiry_from(chain.session.expires_in);
  account.updatedAt = now_ms();
  // The first write of the whole sign-in, so a failure in any earlier step leaves the saved
  // accounts as they were.
  KELVO_TRY(save_signed_in(state, account));
  return account.account;
}

// Removes the active account only; with none active it succeeds without writing.
Status sign_out_active(AuthState& state) {
  std::lock_guard lock(state.store_mutex());
  KELVO_ASSIGN_OR_RETURN(auto store, load_account_store(state));
  if (!store.activeAccountId.has_value()) return ok();
  // Copied because `remove` changes the store that holds the id, and the skins are looked up by it
  // afterwards.
  std::string id = *store.activeAccountId;
  store.remove(id);
  KELVO_TRY(write_account_store_file(state.store_path(), store));
  // Done after the write, so a failed write leaves the account with its skin files still in place.
  remove_skins_of(state.skins_folder(), id);
  return ok();
}

}  // namespace kelvo::auth
