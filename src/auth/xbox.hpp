#pragma once
// Xbox Live user authentication (the Microsoft access token as an RPS
// ticket) and XSTS authorization for the Minecraft services. XSTS refusals
// carry an `XErr` code that is mapped to its sign-in kind.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/endpoints.hpp"
#include "core/error.hpp"
#include "core/http.hpp"

namespace kelvo::auth {

inline constexpr std::string_view kXstsRelyingParty = "rp://api.minecraftservices.com/";

// A token of either step with its user hash.
//   {"IssueInstant":"2024-06-01T10:00:00.0000000Z","NotAfter":"2024-06-15T10:00:00.0000000Z",
//    "Token":"eyJ…","DisplayClaims":{"xui":[{"uhs":"1234567890123456789"}]}}
struct XboxToken {
  std::string token;
  std::string user_hash;
};

// POST user/authenticate with "RpsTicket": "d=<token>". A refusal is
// "xbox_auth_failed" (or the kind of its XErr).
Result<XboxToken> authenticate_xbox_user(const http::Client& client, const endpoints::Endpoints& e,
                                         std::string_view microsoft_access_token);

// POST xsts/authorize for the Minecraft services. A refusal answers
//   {"Identity":"0","XErr":2148916233,"Message":"","Redirect":"https://start.ui.xboxlive.com/…"}
// and is mapped with `xsts_error_kind`.
Result<XboxToken> authorize_xsts(const http::Client& client, const endpoints::Endpoints& e,
                                 std::string_view xbox_user_token);

// The XErr of a refusal body (a number, or digits in a string), if any.
std::optional<std::uint64_t> read_xerr(std::string_view body);

}  // namespace kelvo::auth
