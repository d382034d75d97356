/*
 * Plays the server side of the Microsoft-to-Minecraft sign-in as request handlers on a loopback
 * server. authorize() stands for the browser's visit and stores one pending code; on_token trades
 * that code, or a refresh token, for an access token, and the Xbox user, XSTS and Minecraft
 * handlers each exchange the token of the step before for one of their own. Every step keeps what
 * it hands out in a set and the next step looks the token up there, so a client that skips or
 * mixes steps is refused. A failure scripted in the scenario is answered before any token is
 * looked at. One mutex guards all this state.
 */
#include "support/fake_microsoft.hpp"

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/url.hpp"

namespace kelvo::testing {
namespace {

// Sent as the uhs claim by both Xbox answers and demanded back by on_minecraft_login in front of
// the XSTS token, so all three must use this one value.
constexpr const char* kUserHash = "2535428573817931";

using Form = std::map<std::string, std::string>;

// Turns a form-encoded body into a map. A pair without '=' becomes a key with an empty value,
// empty pairs (as in "a=1&&b=2") are skipped, and a repeated key keeps its last value.
Form parse_form(const std::string& body) {
  Form out;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    auto amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    std::string pair = body.substr(pos, amp - pos);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      std::string k = pair.substr(0, eq);
      std::string v = eq == std::string::npos ? "" : pair.substr(eq + 1);
      // Plus signs become spaces before percent decoding. The other way round, a literal plus sent
      // as %2B would be decoded first and then turned into a space.
      for (auto& c : k) if (c == '+') c = ' ';
      for (auto& c : v) if (c == '+') c = ' ';
      out[url::percent_decode(k)] = url::percent_decode(v);
    }
    pos = amp + 1;
  }
  return out;
}

// Written here rather than taken from the launcher so the check is independent.
std::string s256(const std::string& verifier) {
  // Base64url of the SHA-256 digest, without padding. The 32 bytes are 256 bits: 42 characters
  // take 252 of them and the last 4 bits, shifted left by 2, make the 43rd, which is why
  // authorize() demands a challenge of 43 characters.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  int bits = 0;
  unsigned value = 0;
  for (unsigned char b : digest) {
    // Used bits are not cleared from value: the unsigned shift pushes them out at the top and the
    // 0x3f mask picks the six wanted. Within each group of three bytes, 2, 4 and then 0 bits are
    // left over.
    value = (value << 8) | b;
    bits += 8;
    while (bits >= 6) {
      out.push_back(alphabet[(value >> (bits - 6)) & 0x3f]);
      bits -= 6;
    }
  }
  if (bits > 0) out.push_back(alphabet[(value << (6 - bits)) & 0x3f]);
  return out;
}

Answer json_answer(const nlohmann::json& j, int status = 200) { return Answer::json(j.dump(), status); }

// With drop set, the scripted status and body are not used.
Answer failure_answer(const FakeMicrosoftScenario::Failure& f) {
  if (f.drop) {
    Answer a = Answer::empty(500);
    a.drop_before_headers = true;
    return a;
  }
  return Answer::json(f.body, f.status);
}

// Malformed JSON gives nullopt instead of an exception, which the handlers answer with status 400.
std::optional<nlohmann::json> parse_json(const std::string& body) {
  try {
    return nlohmann::json::parse(body);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// The handlers capture this, so the object must stay at its address and outlive every request the
// server passes to them.
FakeMicrosoft::FakeMicrosoft(FakeHttps& server) {
  server.route_handler(kLoginHost, "/oauth20_token.srf", [this](const RecordedRequest& r) { return on_token(r); });
  server.route_handler(kXboxUserHost, "/user/authenticate",
                       [this](const RecordedRequest& r) { return on_xbox_user(r); });
  server.route_handler(kXstsHost, "/xsts/authorize", [this](const RecordedRequest& r) { return on_xsts(r); });
  server.route_handler(kMinecraftHost, "/authentication/login_with_xbox",
                       [this](const RecordedRequest& r) { return on_minecraft_login(r); });
  server.route_handler(kMinecraftHost, "/entitlements/mcstore",
                       [this](const RecordedRequest& r) { return on_entitlements(r); });
  server.route_handler(kMinecraftHost, "/minecraft/profile",
                       [this](const RecordedRequest& r) { return on_profile(r); });
  server.route_handler(kTexturesHost, "/texture/", [this](const RecordedRequest& r) { return on_texture(r); },
                       true);
  secrets_.push_back(scenario_.authorization_code);
}

// Only the scenario changes: a code already issued and the tokens handed out stay valid. Codes of
// earlier scenarios also remain in secrets_, so a search for leaked secrets still covers them.
void FakeMicrosoft::set(FakeMicrosoftScenario scenario) {
  std::lock_guard lock(mutex_);
  scenario_ = std::move(scenario);
  secrets_.push_back(scenario_.authorization_code);
}

FakeMicrosoftScenario FakeMicrosoft::scenario() const {
  std::lock_guard lock(mutex_);
  return scenario_;
}

std::string FakeMicrosoft::authorize(const std::string& authorization_url) {
  auto u = boost::urls::parse_uri(authorization_url);
  if (!u.has_value()) return "invalid_request: the address is not a URL";
  if (u->scheme() != "https" || u->host() != kLoginHost || u->path() != "/oauth20_authorize.srf" ||
      u->has_port())
    return "invalid_request: not the authorization page";
  std::map<std::string, std::string> params;
  for (auto p : u->params())
    if (!params.emplace(std::string(p.key), std::string(p.value)).second)
      return "invalid_request: the parameter " + std::string(p.key) + " is repeated";
  // A missing parameter reads as the empty string, so the comparisons below refuse it without a
  // separate test.
  auto param = [&](const char* name) {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  };
  // The lock starts here because the parsing above uses no shared state.
  std::lock_guard lock(mutex_);
  if (param("client_id") != scenario_.client_id) return "unauthorized_client: the client id is not registered";
  if (param("response_type") != "code") return "unsupported_response_type: only code is allowed";
  const std::string redirect_uri = param("redirect_uri");
  auto redirect = boost::urls::parse_uri(redirect_uri);
  if (!redirect.has_value() || redirect->scheme() != "http" ||
      (redirect->host() != "127.0.0.1" && redirect->host() != "localhost") || !redirect->has_port() ||
      redirect->has_fragment())
    return "invalid_request: the redirect address is not a loopback address of this app";
  if (param("scope") != "XboxLive.signin offline_access") return "invalid_scope";
  if (param("code_challenge_method") != "S256" || param("code_challenge").size() != 43)
    return "invalid_request: an S256 code challenge is required";
  if (param("state").empty()) return "invalid_request: the state is missing";
  // Replaces any pending authorization, so at most one code is redeemable at a time and a new
  // visit makes the scenario's code usable again. The redirect address and challenge are kept
  // exactly as sent, for on_token to compare.
  issued_ = IssuedCode{scenario_.authorization_code, param("client_id"), redirect_uri,
                       param("code_challenge"), false};
  return "";
}

void FakeMicrosoft::accept_refresh_token(std::string token) {
  std::lock_guard lock(mutex_);
  // The copy has to come before the move on the next line empties token.
  secrets_.push_back(token);
  refresh_tokens_.insert(std::move(token));
}

std::vector<std::string> FakeMicrosoft::secrets() const {
  std::lock_guard lock(mutex_);
  return secrets_;
}

std::string FakeMicrosoft::last_refresh_token() const {
  std::lock_guard lock(mutex_);
  return last_refresh_;
}

std::string FakeMicrosoft::last_minecraft_token() const {
  std::lock_guard lock(mutex_);
  return last_minecraft_;
}

std::size_t FakeMicrosoft::token_grants(const std::string& grant_type) const {
  std::lock_guard lock(mutex_);
  auto it = grants_.find(grant_type);
  return it == grants_.end() ? 0 : it->second;
}

// The caller must hold mutex_; it is not recursive, so locking here would deadlock. The counter is
// shared by all kinds of token: a first full sign-in numbers access 0001, refresh 0002, Xbox user
// 0003, XSTS 0004 and Minecraft 0005.
std::string FakeMicrosoft::mint(const std::string& prefix) {
  std::string token = fmt::format("{}-{:04d}-7c1f0e9a", prefix, ++counter_);
  secrets_.push_back(token);
  return token;
}

std::string FakeMicrosoft::skin_png() {
  // The lengths are given because the data contains zero bytes, at which a string built from a
  // plain C literal would stop. There is no image data between IHDR and IEND.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += std::string("\x00\x00\x00\x0dIHDR", 8);
  png += std::string("\x00\x00\x00\x40\x00\x00\x00\x40\x08\x06\x00\x00\x00", 13);
  png += std::string("\xaa\x69\x71\xde", 4);
  png += std::string("\x00\x00\x00\x00IEND\xae\x42\x60\x82", 12);
  return png;
}

Answer FakeMicrosoft::on_token(const RecordedRequest& r) {
  std::lock_guard lock(mutex_);
  if (r.method != "POST") return Answer::empty(405);
  Form form = parse_form(r.body);
  // Counted before any check, so token_grants() includes refused and scripted-failure requests.
  // Reading a missing field through [] yields an empty string, which the checks below refuse.
  grants_[form["grant_type"]]++;
  auto refuse = [](std::string error) {
    return json_answer({{"error", error}, {"error_description", "The request was refused."}}, 400);
  };
  // Returned before the code or refresh token is touched, so the same one can still be redeemed
  // once the scenario stops failing.
  if (scenario_.token_failure.has_value()) return failure_answer(*scenario_.token_failure);
  if (form["client_id"] != scenario_.client_id) return refuse("unauthorized_client");
  if (form["scope"] != "XboxLive.signin offline_access") return refuse("invalid_scope");
  if (form["grant_type"] == "authorization_code") {
    // An unknown code is refused without spending the pending one; only a request carrying the
    // right code gets as far as marking it redeemed.
    if (!issued_.has_value() || issued_->redeemed || form["code"] != issued_->code) return refuse("invalid_grant");
    // A code is spent by its first redemption, whether that succeeds or not.
    issued_->redeemed = true;
    if (form["client_id"] != issued_->client_id) return refuse("invalid_grant");
    if (form["redirect_uri"] != issued_->redirect_uri) return refuse("invalid_grant");
    // Hashing the verifier must reproduce the challenge seen by authorize(), which proves that the
    // same client made both requests.
    if (s256(form["code_verifier"]) != issued_->challenge) return refuse("invalid_grant");
  } else if (form["grant_type"] == "refresh_token") {
    if (scenario_.refresh_failure.has_value()) return failure_answer(*scenario_.refresh_failure);
    if (!refresh_tokens_.count(form["refresh_token"])) return refuse("invalid_grant");
    // Refresh tokens rotate: the one presented is removed and a new one is minted below, so a
    // client that fails to store the new one is refused next time.
    refresh_tokens_.erase(form["refresh_token"]);
  } else {
    return refuse("unsupported_grant_type");
  }
  std::string access = mint("EwAoA8l6BAAU-access");
  std::string refresh = mint("M.C5_BAY.0.refresh");
  access_tokens_.insert(access);
  refresh_tokens_.insert(refresh);
  last_refresh_ = refresh;
  return json_answer({{"token_type", "bearer"},
                      {"expires_in", 3600},
                      {"scope", "XboxLive.signin offline_access"},
                      {"access_token", access},
                      {"refresh_token", refresh},
                      {"user_id", "a1b2c3d4e5f60708"}});
}

Answer FakeMicrosoft::on_xbox_user(const RecordedRequest& r) {
  std::lock_guard lock(mutex_);
  if (scenario_.xbox_user_failure.has_value()) return failure_answer(*scenario_.xbox_user_failure);
  auto j = parse_json(r.body);
  if (!j || r.header("x-xbl-contract-version") != "1") return Answer::empty(400);
  try {
    // A missing Properties becomes null here and at() then throws on it, as it does for any absent
    // key, so every malformed body ends in the catch as 400.
    const auto& p = (*j)["Properties"];
    std::string ticket = p.at("RpsTicket").get<std::string>();
    if (p.at("AuthMethod") != "RPS" || p.at("SiteName") != "user.auth.xboxlive.com" ||
        (*j).at("RelyingParty") != "http://auth.xboxlive.com" || (*j).at("TokenType") != "JWT")
      return Answer::empty(400);
    // The ticket is "d=" followed by an access token. A well-formed request with an unknown token
    // gets 401 rather than 400; the token is not used up and may be presented again.
    if (ticket.rfind("d=", 0) != 0 || !access_tokens_.count(ticket.substr(2))) return Answer::empty(401);
  } catch (...) {
    return Answer::empty(400);
  }
  std::string token = mint("xbl-user-token");
  xbl_tokens_.insert(token);
  // The triple braces around uhs make xui an array holding one object: {"xui":[{"uhs":...}]}.
  return json_answer({{"IssueInstant", "2024-06-01T10:00:00.0000000Z"},
                      {"NotAfter", "2024-06-15T10:00:00.0000000Z"},
                      {"Token", token},
                      {"DisplayClaims", {{"xui", {{{"uhs", kUserHash}}}}}}});
}

Answer FakeMicrosoft::on_xsts(const RecordedRequest& r) {
  std::lock_guard lock(mutex_);
  if (scenario_.xsts_failure.has_value()) return failure_answer(*scenario_.xsts_failure);
  auto j = parse_json(r.body);
  if (!j) return Answer::empty(400);
  try {
    const auto& p = (*j)["Properties"];
    if (p.at("SandboxId") != "RETAIL" || (*j).at("RelyingParty") != "rp://api.minecraftservices.com/" ||
        (*j).at("TokenType") != "JWT")
      return Answer::empty(400);
    const auto& users = p.at("UserTokens");
    // Exactly one user token is accepted; an empty list or a longer one gets 401, like an unknown
    // token.
    if (users.size() != 1 || !xbl_tokens_.count(users[0].get<std::string>())) return Answer::empty(401);
  } catch (...) {
    return Answer::empty(400);
  }
  std::string token = mint("xsts-token");
  xsts_tokens_.insert(token);
  return json_answer({{"IssueInstant", "2024-06-01T10:00:00.0000000Z"},
                      {"NotAfter", "2024-06-02T02:00:00.0000000Z"},
                      {"Token", token},
                      {"DisplayClaims", {{"xui", {{{"uhs", kUserHash}}}}}}});
}

Answer FakeMicrosoft::on_minecraft_login(const RecordedRequest& r) {
  std::lock_guard lock(mutex_);
  if (scenario_.minecraft_login_failure.has_value()) return failure_answer(*scenario_.minecraft_login_failure);
  auto j = parse_json(r.body);
  if (!j || r.method != "POST") return Answer::empty(400);
  std::string identity;
  try {
    identity = j->at("identityToken").get<std::string>();
  } catch (...) {
    return Answer::empty(400);
  }
  std::string prefix = fmt::format("XBL3.0 x={};", kUserHash);
  // The identity must read "XBL3.0 x=<user hash>;<XSTS token>". The prefix is compared first, so
  // that what follows it can be looked up as the token.
  if (identity.rfind(prefix, 0) != 0 || !xsts_tokens_.count(identity.substr(prefix.size())))
    return json_answer({{"path", "/authentication/login_with_xbox"}, {"errorMessage", "Invalid token"}}, 401);
  std::string token = mint("eyJraWQiOiJhYzg0YSIsImFsZyI6IkhTMjU2In0.minecraft");
  minecraft_tokens_.insert(token);
  last_minecraft_ = token;
  return json_answer({{"username", "e8c1d2b3-0000-0000-0000-000000000000"},
                      {"roles", nlohmann::json::array()},
                      {"access_token", token},
                      {"token_type", "Bearer"},
                      {"expires_in", scenario_.minecraft_expires_in}});
}

// The caller must hold mutex_. Nothing here measures time, so a Minecraft token stays accepted
// however short minecraft_expires_in is.
bool FakeMicrosoft::bearer_ok(const RecordedRequest& r) const {
  auto h = r.header("authorization");
  return h.has_value() && h->rfind("Bearer ", 0) == 0 && minecraft_tokens_.count(h->substr(7)) > 0;
}

Answer FakeMicrosoft::on_entitlements(const RecordedRequest& r) {
  std::lock_guard lock(mutex_);
  if (scenario_.entitlements_failure.has_value()) return failure_answer(*scenario_.entitlements_failure);
  if (!bearer_ok(r)) return Answer::empty(401);
  nlohmann::json items = nlohmann::json::array();
  // An account without the game still gets a 200, with an empty item list; the client has to look
  // at the items, not the status.
  if (scenario_.owns_java) {
    items.push_back({{"name", "product_minecraft"}, {"signature", "eyJhbGciOiJSUzI1NiJ9.product"}});
    items.push_back({{"name", "game_minecraft"}, {"signature", "eyJhbGciOiJSUzI1NiJ9.game"}});
  }
  return json_answer({{"items", items}, {"signature", "eyJhbGciOiJSUzI1NiJ9.list"}, {"keyId", "1"}});
}

Answer FakeMicrosoft::on_profile(const RecordedRequest& r) {
  std::lock_guard lock(mutex_);
  if (scenario_.profile_failure.has_value()) return failure_answer(*scenario_.profile_failure);
  if (!bearer_ok(r)) return Answer::empty(401);
  // Here, unlike with entitlements, absence is an error status: a valid token without a profile
  // gets 404, while a bad token has already got 401.
  if (!scenario_.has_profile)
    return json_answer({{"path", "/minecraft/profile"},
                        {"errorType", "NOT_FOUND"},
                        {"error", "NOT_FOUND"},
                        {"errorMessage", "The server has not found anything matching the request URI"}},
                       404);
  nlohmann::json skins = nlohmann::json::array();
  if (scenario_.has_skin)
    skins.push_back({{"id", "6a6e65e5-76dd-4c3c-a625-162924514568"},
                     {"state", "ACTIVE"},
                     {"url", std::string("http://textures.minecraft.net") + texture_path()},
                     {"variant", "CLASSIC"}});
  return json_answer({{"id", scenario_.profile_id},
                      {"name", scenario_.profile_name},
                      {"skins", skins},
                      {"capes", nlohmann::json::array()}});
}

Answer FakeMicrosoft::on_texture(const RecordedRequest& r) {
  std::lock_guard lock(mutex_);
  if (scenario_.texture_failure.has_value()) return failure_answer(*scenario_.texture_failure);
  // The route is registered for "/texture/", so the full path is compared here. No bearer token is
  // asked for.
  if (r.path != texture_path()) return Answer::empty(404);
  return Answer::text(skin_png(), 200, "image/png");
}

}  // namespace kelvo::testing
