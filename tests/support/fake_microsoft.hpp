#pragma once
// Loopback fakes of the Microsoft sign-in chain on a FakeHttps server:
// login.live.com (token endpoint), user.auth.xboxlive.com, xsts.auth.xboxlive.com,
// api.minecraftservices.com and textures.minecraft.net.
//
// Each service checks what a real one would check (the authorization address
// the browser was sent to, the single-use code, the PKCE verifier against the
// challenge the browser saw, the redirect address, the client id, every token
// handed down the chain) and answers from `Scenario`,
// which a test changes to script a failure at any step. Tokens carry a
// recognisable prefix and a counter so a test can grep for them.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_https.hpp"

namespace kelvo::testing {

struct FakeMicrosoftScenario {
  std::string client_id = "11111111-2222-3333-4444-555555555555";
  std::string authorization_code = "M.C5_BAY.2.U.code-9f1e2d3c";
  std::string profile_id = "069a79f444e94726a5befca90e38aaf5";
  std::string profile_name = "Notch";
  bool owns_java = true;
  bool has_profile = true;
  bool has_skin = true;
  std::uint64_t minecraft_expires_in = 86400;
  // A failure at one step: the status and body it answers instead.
  struct Failure {
    int status = 500;
    std::string body = "{}";
    bool drop = false;  // close the connection without answering
  };
  std::optional<Failure> token_failure;          // both grants
  std::optional<Failure> refresh_failure;        // the refresh-token grant only
  std::optional<Failure> xbox_user_failure;
  std::optional<Failure> xsts_failure;
  std::optional<Failure> minecraft_login_failure;
  std::optional<Failure> entitlements_failure;
  std::optional<Failure> profile_failure;
  std::optional<Failure> texture_failure;
};

class FakeMicrosoft {
 public:
  static constexpr const char* kLoginHost = "login.live.com";
  static constexpr const char* kXboxUserHost = "user.auth.xboxlive.com";
  static constexpr const char* kXstsHost = "xsts.auth.xboxlive.com";
  static constexpr const char* kMinecraftHost = "api.minecraftservices.com";
  static constexpr const char* kTexturesHost = "textures.minecraft.net";

  explicit FakeMicrosoft(FakeHttps& server);

  // Changes the scenario (thread-safe; takes effect for the next request).
  void set(FakeMicrosoftScenario scenario);
  FakeMicrosoftScenario scenario() const;
  // The browser's visit of the authorization address the launcher opened.
  // Checks it as the real page does: https://login.live.com/oauth20_authorize.srf
  // with each parameter once, the scenario's client id, response type
  // "code", a loopback http redirect address, the sign-in scope, an S256
  // challenge and a state. Then issues the scenario's code for this
  // authorization alone: the token endpoint redeems it once (a second
  // redemption, right or wrong, is refused), with this client id, this
  // redirect address and the verifier of this challenge. Answers "" when
  // accepted, else the error the page would show.
  std::string authorize(const std::string& authorization_url);
  // Makes `token` a refresh token the endpoint accepts.
  void accept_refresh_token(std::string token);

  // Every token and secret the fakes have handed out or accepted, for the
  // "never in clear" checks.
  std::vector<std::string> secrets() const;
  // The refresh token last handed out, the Minecraft token last handed out.
  std::string last_refresh_token() const;
  std::string last_minecraft_token() const;
  std::size_t token_grants(const std::string& grant_type) const;

  // A 64x64 PNG (signature and IHDR; enough for the launcher's check).
  static std::string skin_png();
  static std::string texture_path() { return "/texture/3b60a1f6d562f52aaebbf1434f1de147933a3affe0e764fa49ea057536623cd3"; }

 private:
  Answer on_token(const RecordedRequest& r);
  Answer on_xbox_user(const RecordedRequest& r);
  Answer on_xsts(const RecordedRequest& r);
  Answer on_minecraft_login(const RecordedRequest& r);
  Answer on_entitlements(const RecordedRequest& r);
  Answer on_profile(const RecordedRequest& r);
  Answer on_texture(const RecordedRequest& r);
  std::string mint(const std::string& prefix);
  bool bearer_ok(const RecordedRequest& r) const;

  mutable std::mutex mutex_;
  FakeMicrosoftScenario scenario_;
  struct IssuedCode {
    std::string code, client_id, redirect_uri, challenge;
    bool redeemed = false;
  };
  std::optional<IssuedCode> issued_;
  std::set<std::string> refresh_tokens_;
  std::set<std::string> access_tokens_;
  std::set<std::string> xbl_tokens_;
  std::set<std::string> xsts_tokens_;
  std::set<std::string> minecraft_tokens_;
  std::vector<std::string> secrets_;
  std::string last_refresh_;
  std::string last_minecraft_;
  std::map<std::string, std::size_t> grants_;
  std::uint64_t counter_ = 0;
};

}  // namespace kelvo::testing
