/*
 * Speaks the Microsoft part of the sign-in, which is OAuth with PKCE. `make_pkce` creates a
 * verifier and its challenge; the challenge goes out in `authorization_url`, and the verifier is
 * held back until `exchange_code`. Both `exchange_code` and `refresh_tokens` only build a form,
 * and `token_call` posts it and reads the tokens or picks the failure.
 */
#include "auth/microsoft.hpp"

#include <fmt/format.h>

#include "auth/errors.hpp"
#include "auth/service.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/url.hpp"

namespace kelvo::auth {
namespace {

// Turns two digits into one byte, so "4a6f" gives 0x4a and 0x6f. A character that is not a hex
// digit counts as 0 and an odd last digit is dropped, so it suits only well-formed input such as
// the digest below.
std::string hex_to_bytes(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>((nibble(hex[i]) << 4) | nibble(hex[i + 1])));
  return out;
}

// Microsoft's OAuth error names are short snake_case words; anything else is
// not repeated into a log.
std::string oauth_error_name(const http::Response& response) {
  auto doc = json::parse(response.body, json::Limits{64 * 1024, 16});
  if (!doc.has_value()) return {};
  auto rec = doc->root().as_record();
  if (!rec.has_value()) return {};
  auto name = rec->opt_string("error");
  // The outer check catches a value of the wrong type, the inner one a missing value. Both give an
  // empty name, which `token_call` treats as no name.
  if (!name.has_value() || !name->has_value()) return {};
  const std::string& n = **name;
  if (n.size() > 64) return {};
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return {};
  return n;
}

Result<MicrosoftTokens> token_call(const http::Client& client, const endpoints::Endpoints& e,
                                   const url::Params& form, bool refreshing) {
  http::Request req;
  req.method = "POST";
  req.url = e.microsoft_token;
  req.body = url::form_encode(form);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  req.trusted_hosts = host_of(e.microsoft_token);
  constexpr std::string_view step = "the Microsoft token endpoint";
  KELVO_ASSIGN_OR_RETURN(auto response, call_service(client, std::move(req), step));
  if (response.status < 200 || response.status >= 300) {
    auto name = oauth_error_name(response);
    // `invalid_grant` on a refresh means the saved token will not work again, so the user has to
    // sign in. During a code exchange the same name concerns the code just received and stays an
    // ordinary refusal.
    if (refreshing && name == "invalid_grant")
      return auth_fail(AuthErrorKind::session_expired,
                       "the Microsoft token endpoint refused the saved refresh token (invalid_grant)");
    Error err = status_failure(response, AuthErrorKind::microsoft_auth_failed, step);
    if (!name.empty()) err.add_context(fmt::format("OAuth error {}", name));
    return fail(std::move(err));
  }
  KELVO_ASSIGN_OR_RETURN(auto doc, parse_answer(response, step));
  auto rec = doc.root().as_record();
  if (!rec.has_value())
    return auth_fail(AuthErrorKind::invalid_answer, "the Microsoft token answer is not an object");
  auto access = rec->req_string("access_token");
  auto refresh = rec->opt_string("refresh_token");
  // The access token must be present and not empty. The refresh token may be missing, but one of
  // the wrong type makes the answer invalid.
  if (!access.has_value() || access->empty() || !refresh.has_value())
    return auth_fail(AuthErrorKind::invalid_answer, "the Microsoft token answer lacks its tokens");
  // A missing refresh token becomes an empty string, so a caller has to check for that before
  // replacing a saved one.
  return MicrosoftTokens{std::move(*access), refresh->value_or("")};
}

}  // namespace

std::string pkce_challenge(std::string_view verifier) {
  // The challenge encodes the 32 raw bytes of the digest, not its 64 hex characters, which is why
  // the hex is decoded first. Without padding this gives 43 characters.
  return hash::base64url_encode(hex_to_bytes(hash::sha256_hex(verifier)), false);
}

Pkce make_pkce() {
  Pkce p;
  p.verifier = hash::random_token(32);
  p.challenge = pkce_challenge(p.verifier);
  return p;
}

// The redirect address and the verifier behind the challenge must be kept, since `exchange_code`
// has to send the same ones. `select_account` makes Microsoft ask which account to use even when
// the browser is already signed in.
std::string authorization_url(const endpoints::Endpoints& e, std::string_view client_id,
                              std::string_view redirect_uri, std::string_view state,
                              std::string_view code_challenge) {
  url::Params q = {
      {"client_id", std::string(client_id)},
      {"response_type", "code"},
      {"redirect_uri", std::string(redirect_uri)},
      {"scope", std::string(kMicrosoftScope)},
      {"state", std::string(state)},
      {"code_challenge", std::string(code_challenge)},
      {"code_challenge_method", "S256"},
      {"prompt", "select_account"},
  };
  return e.microsoft_authorize + "?" + url::query_encode(q);
}

Result<MicrosoftTokens> exchange_code(const http::Client& client, const endpoints::Endpoints& e,
                                      std::string_view client_id, std::string_view code,
                                      std::string_view redirect_uri, std::string_view code_verifier) {
  url::Params form = {
      {"client_id", std::string(client_id)},
      {"grant_type", "authorization_code"},
      {"code", std::string(code)},
      {"redirect_uri", std::string(redirect_uri)},
      {"code_verifier", std::string(code_verifier)},
      {"scope", std::string(kMicrosoftScope)},
  };
  return token_call(client, e, form, false);
}

Result<MicrosoftTokens> refresh_tokens(const http::Client& client, const endpoints::Endpoints& e,
                                       std::string_view client_id, std::string_view refresh_token) {
  url::Params form = {
      {"client_id", std::string(client_id)},
      {"grant_type", "refresh_token"},
      {"refresh_token", std::string(refresh_token)},
      {"scope", std::string(kMicrosoftScope)},
  };
  // The flag is what lets a refused refresh token come back as `session_expired`.
  return token_call(client, e, form, true);
}

}  // namespace kelvo::auth
