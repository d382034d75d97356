/*
 * Trades a Microsoft access token for an Xbox user token and that token for an XSTS token, in two
 * calls the caller makes in that order, passing the token of the first into the second. Both build
 * a JSON body, post it through `call_service`, and then part ways on the status: 2xx goes to
 * `read_token_answer`, anything else to `refusal`. Nothing is kept between the calls, so the
 * caller holds the tokens and their user hashes.
 */
#include "auth/xbox.hpp"

#include <charconv>

#include <fmt/format.h>

#include "auth/errors.hpp"
#include "auth/service.hpp"
#include "core/json.hpp"

namespace kelvo::auth {
namespace {

// Both steps answer in the same shape, so one reader serves them, and `step` only words the error.
// A missing or empty part at any level ends in the same `invalid_answer`, so a returned
// `XboxToken` never has an empty token or hash.
Result<XboxToken> read_token_answer(const http::Response& response, std::string_view step) {
  KELVO_ASSIGN_OR_RETURN(auto doc, parse_answer(response, step));
  auto bad = [&] {
    return auth_fail(AuthErrorKind::invalid_answer, fmt::format("{} answered no token", step));
  };
  auto rec = doc.root().as_record();
  if (!rec.has_value()) return bad();
  auto token = rec->req_string("Token");
  auto claims = rec->req_record("DisplayClaims");
  if (!token.has_value() || token->empty() || !claims.has_value()) return bad();
  auto xui = claims->req_array("xui");
  if (!xui.has_value() || xui->empty()) return bad();
  // The emptiness check above makes index 0 valid; further `xui` entries are ignored.
  auto first = (*xui)[0].as_record();
  if (!first.has_value()) return bad();
  auto uhs = first->req_string("uhs");
  if (!uhs.has_value() || uhs->empty()) return bad();
  return XboxToken{std::move(*token), std::move(*uhs)};
}

// Starts from the general failure for the status and replaces it only when a 4xx body holds a
// readable XErr. A 401 with XErr 2148916233 thus gets the kind of that code, while a 503 keeps the
// general error whatever its body says.
Error refusal(const http::Response& response, std::string_view step) {
  Error err = status_failure(response, AuthErrorKind::xbox_auth_failed, step);
  if (response.status >= 400 && response.status < 500) {
    if (auto xerr = read_xerr(response.body); xerr.has_value()) {
      err = AuthError{xsts_error_kind(*xerr), fmt::format("{} refused with XErr {}", step, *xerr)}
                .to_error();
    }
  }
  return err;
}

}  // namespace

std::optional<std::uint64_t> read_xerr(std::string_view body) {
  // The body comes from a failed request and may be anything, so size and depth are capped, and
  // text that does not parse simply means no XErr.
  auto doc = json::parse(body, json::Limits{64 * 1024, 16});
  if (!doc.has_value()) return std::nullopt;
  auto rec = doc->root().as_record();
  if (!rec.has_value()) return std::nullopt;
  auto v = rec->opt("XErr");
  if (!v.has_value()) return std::nullopt;
  if (auto n = v->as_u64(); n.has_value()) return *n;
  if (auto s = v->as_string(); s.has_value()) {
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    // The digits must fill the whole string: "12a" stops before the end, and a number beyond 64
    // bits sets `ec`, so both give no code.
    if (ec == std::errc() && end == s->data() + s->size() && !s->empty()) return out;
  }
  return std::nullopt;
}

Result<XboxToken> authenticate_xbox_user(const http::Client& client, const endpoints::Endpoints& e,
                                         std::string_view microsoft_access_token) {
  json::Json body = {
      {"Properties",
       {{"AuthMethod", "RPS"},
        {"SiteName", "user.auth.xboxlive.com"},
        {"RpsTicket", fmt::format("d={}", microsoft_access_token)}}},
      {"RelyingParty", "http://auth.xboxlive.com"},
      {"TokenType", "JWT"},
  };
  auto req = json_post(e.xbox_user_auth, body, host_of(e.xbox_user_auth));
  req.headers.emplace_back("x-xbl-contract-version", "1");
  constexpr std::string_view step = "the Xbox Live user authentication";
  KELVO_ASSIGN_OR_RETURN(auto response, call_service(client, std::move(req), step));
  if (response.status < 200 || response.status >= 300) return fail(refusal(response, step));
  return read_token_answer(response, step);
}

Result<XboxToken> authorize_xsts(const http::Client& client, const endpoints::Endpoints& e,
                                 std::string_view xbox_user_token) {
  json::Json body = {
      {"Properties", {{"SandboxId", "RETAIL"}, {"UserTokens", json::Json::array({xbox_user_token})}}},
      {"RelyingParty", kXstsRelyingParty},
      {"TokenType", "JWT"},
  };
  auto req = json_post(e.xsts_authorize, body, host_of(e.xsts_authorize));
  req.headers.emplace_back("x-xbl-contract-version", "1");
  constexpr std::string_view step = "the XSTS authorization";
  KELVO_ASSIGN_OR_RETURN(auto response, call_service(client, std::move(req), step));
  if (response.status < 200 || response.status >= 300) return fail(refusal(response, step));
  return read_token_answer(response, step);
}

}  // namespace kelvo::auth
