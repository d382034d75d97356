#pragma once
// The sign-in failure: one kind per failure point of the chain (browser and
// loopback callback, Microsoft, Xbox Live, XSTS, Minecraft services, the
// account store). Each kind has a snake_case code the window acts on and one
// fixed sentence it shows; both travel in a kelvo::Error so the dispatcher
// sends {code, message}. The detail added for logs never holds a token, a code
// or an authorization header.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelvo::auth {

enum class AuthErrorKind {
  client_id_missing,          // no Microsoft application id configured
  login_start_failed,         // browser or loopback listener unavailable
  login_cancelled,            // refused in the browser, abandoned, timed out or replaced
  callback_rejected,          // only forged callbacks (wrong state, wrong host) arrived
  microsoft_auth_failed,      // Microsoft refused the code or reported an error
  token_refresh_failed,       // the saved session could not be renewed
  session_expired,            // the saved session is gone for good; sign in again
  xbox_auth_failed,           // Xbox Live or XSTS refused for another reason
  xbox_profile_missing,       // XSTS 2148916233
  xbox_child_account,         // XSTS 2148916238
  xbox_region_unavailable,    // XSTS 2148916235
  minecraft_auth_failed,      // the Minecraft services refused the Xbox login
  minecraft_not_owned,        // no Java entitlement
  minecraft_profile_missing,  // the account has no Minecraft profile
  service_unavailable,        // a service could not be reached or is down
  invalid_answer,             // a service answered something unreadable
  account_store_locked,       // the store exists but cannot be opened here
  account_store_failed,       // the store could not be written
};

// Every kind, in declaration order.
std::span<const AuthErrorKind> all_auth_error_kinds();

// The snake_case code and the sentence of a kind.
std::string_view auth_error_code(AuthErrorKind kind);
std::string_view auth_error_message(AuthErrorKind kind);

// The kind whose code is `code`, if any.
std::optional<AuthErrorKind> auth_error_kind_from_code(std::string_view code);
// The kind carried by `e`, if it is a sign-in error.
std::optional<AuthErrorKind> auth_error_kind(const Error& e);

// A value of the sign-in failure: its kind and a detail for logs.
struct AuthError {
  AuthErrorKind kind;
  std::string detail;  // never a secret

  // The error sent to the window: {code, message}, detail as context.
  Error to_error() const;
};

// Shorthand for returning a sign-in failure from a Result function.
inline std::unexpected<Error> auth_fail(AuthErrorKind kind, std::string detail = {}) {
  return std::unexpected<Error>(AuthError{kind, std::move(detail)}.to_error());
}

// The kind an XSTS refusal code (`XErr`) stands for.
AuthErrorKind xsts_error_kind(std::uint64_t xerr);

}  // namespace kelvo::auth
