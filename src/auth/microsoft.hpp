#pragma once
// The Microsoft identity platform for consumer accounts: the authorization
// address of the browser sign-in (authorization code with PKCE S256), the
// code exchange and the refresh-token grant.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/endpoints.hpp"
#include "core/error.hpp"
#include "core/http.hpp"

namespace kelvo::auth {

inline constexpr std::string_view kMicrosoftScope = "XboxLive.signin offline_access";

// A PKCE pair: the verifier (43 characters of base64url from 32 random bytes)
// and its S256 challenge, base64url(SHA-256(verifier)) without padding.
struct Pkce {
  std::string verifier;
  std::string challenge;
};
Pkce make_pkce();
std::string pkce_challenge(std::string_view verifier);

// The address the browser opens.
std::string authorization_url(const endpoints::Endpoints& e, std::string_view client_id,
                              std::string_view redirect_uri, std::string_view state,
                              std::string_view code_challenge);

// Tokens from the token endpoint.
//   {"token_type":"bearer","expires_in":3600,"scope":"XboxLive.signin offline_access",
//    "access_token":"EwA…","refresh_token":"M.C5…","user_id":"…"}
struct MicrosoftTokens {
  std::string access_token;
  std::string refresh_token;  // empty when the answer held none
};

// Exchanges the authorization code. A refusal is "microsoft_auth_failed".
Result<MicrosoftTokens> exchange_code(const http::Client& client, const endpoints::Endpoints& e,
                                      std::string_view client_id, std::string_view code,
                                      std::string_view redirect_uri, std::string_view code_verifier);

// Spends a refresh token. "invalid_grant" (revoked, expired, another app) is
// "session_expired"; another refusal "microsoft_auth_failed".
Result<MicrosoftTokens> refresh_tokens(const http::Client& client, const endpoints::Endpoints& e,
                                       std::string_view client_id, std::string_view refresh_token);

}  // namespace kelvo::auth
