/*
 * Connects the window's sign-in commands to the account functions. A handler fetches the shared
 * `AuthState`, calls the matching function and turns its result into JSON; a failure goes back to
 * the dispatcher unchanged. `start` has to put the state in place before the commands can succeed,
 * and `stop` releases waiting sign-ins.
 */
#include "auth/commands.hpp"

#include "auth/accounts.hpp"
#include "auth/state.hpp"

namespace kelvo::auth {
namespace {

// Gives the handler its own shared reference, so the state stays alive for the whole call even if
// the shared states let go of it.
Result<std::shared_ptr<AuthState>> auth_state(Call& call) {
  auto state = call.state<AuthState>();
  if (state == nullptr) return fail("The sign-in service is not available.");
  return state;
}

// begin_microsoft_login {} → {requestId, expiresAt}
Result<json::Json> begin_microsoft_login(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto state, auth_state(call));
  KELVO_ASSIGN_OR_RETURN(auto ticket, begin_login(*state, call.app().events()));
  json::Json j = json::Json::object();
  j["requestId"] = ticket.requestId;
  j["expiresAt"] = ticket.expiresAt;
  return j;
}

// complete_microsoft_login {requestId} → PublicAccount
Result<json::Json> complete_microsoft_login(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto request_id, call.string("requestId"));
  KELVO_ASSIGN_OR_RETURN(auto state, auth_state(call));
  KELVO_ASSIGN_OR_RETURN(auto account, complete_login(*state, call.app().events(), request_id));
  return write_public_account(account);
}

// get_active_account {} → PublicAccount or null
Result<json::Json> get_active_account(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto state, auth_state(call));
  KELVO_ASSIGN_OR_RETURN(auto account, resolve_active_account(*state));
  // No active account is a normal answer, sent as null, and not an error.
  if (!account.has_value()) return answer_null();
  return write_public_account(*account);
}

// sign_out {} → null
Result<json::Json> sign_out(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto state, auth_state(call));
  KELVO_TRY(sign_out_active(*state));
  return answer_null();
}

}  // namespace

void register_commands(CommandTable& table) {
  table.add_async("begin_microsoft_login", {}, begin_microsoft_login);
  // The handler reads the argument under this same name, so the two strings must change together.
  table.add_async("complete_microsoft_login", {{"requestId", ArgKind::string}}, complete_microsoft_login);
  table.add_async("get_active_account", {}, get_active_account);
  table.add_async("sign_out", {}, sign_out);
}

Status start(AppHandle& app) {
  app.states().manage(make_auth_state(app));
  return ok();
}

void stop(AppHandle& app) {
  // The state may be absent when `start` did not run, and then there is nothing to cancel.
  if (auto auth = app.state<AuthState>()) auth->cancel_all_pending();
}

}  // namespace kelvo::auth
