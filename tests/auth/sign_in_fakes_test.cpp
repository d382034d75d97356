// The sign-in fakes refuse what Microsoft refuses, so the launcher's tests
// cannot pass on a request the real services would turn down.

#include <gtest/gtest.h>

#include <boost/url/url.hpp>

#include "auth/microsoft.hpp"
#include "auth_fixture.hpp"
#include "core/endpoints.hpp"

namespace kelvo::auth::test {
namespace {

// `address` with one query parameter replaced (or removed when `value` is
// empty), or with one added again when `repeat` is set.
std::string with_param(const std::string& address, const std::string& name, const std::string& value,
                       bool repeat = false) {
  // The address is parsed and rebuilt, not edited as text, so the new value is encoded where
  // needed and the other parameters keep their place. The parsed result only refers to the
  // caller's string, which is why the change is made on a url that owns its own copy.
  auto u = boost::urls::parse_uri(address);
  EXPECT_TRUE(u.has_value());
  boost::urls::url changed = *u;
  if (repeat) {
    // append leaves the existing entry in place, so the name then occurs twice, whereas set would
    // replace it.
    changed.params().append({name, value});
  } else if (value.empty()) {
    changed.params().erase(name);
  } else {
    changed.params().set(name, value);
  }
  return std::string(changed.buffer());
}

TEST_F(AuthFixture, TheAuthorizationPageRefusesAddressesMicrosoftWouldRefuse) {
  // A real sign-in supplies the address, so each case below is wrong in one respect only.
  begin();
  const std::string genuine = opened().back();
  struct Case {
    const char* what;
    std::string address;
  };
  const std::vector<Case> refused = {
      {"another client id", with_param(genuine, "client_id", "00000000-0000-0000-0000-000000000000")},
      {"no client id", with_param(genuine, "client_id", "")},
      {"client id twice", with_param(genuine, "client_id", ms.scenario().client_id, true)},
      {"implicit grant", with_param(genuine, "response_type", "token")},
      {"no response type", with_param(genuine, "response_type", "")},
      {"redirect elsewhere", with_param(genuine, "redirect_uri", "https://evil.example/auth/callback")},
      {"redirect without port", with_param(genuine, "redirect_uri", "http://127.0.0.1/auth/callback")},
      {"other scope", with_param(genuine, "scope", "XboxLive.signin")},
      {"plain challenge", with_param(genuine, "code_challenge_method", "plain")},
      {"no challenge", with_param(genuine, "code_challenge", "")},
      {"no state", with_param(genuine, "state", "")},
      {"other host", "https://login.example.com/oauth20_authorize.srf?" + genuine.substr(genuine.find('?') + 1)},
  };
  for (const auto& c : refused) EXPECT_NE(ms.authorize(c.address), "") << c.what;
  // The untouched address has to pass, which shows that the refusals come from the one change made
  // and not from something the cases share.
  EXPECT_EQ(ms.authorize(genuine), "");
}

TEST_F(AuthFixture, AnAuthorizationCodeIsRedeemedOnceWithItsOwnClientRedirectAndVerifier) {
  const auto& e = endpoints::current();
  const std::string client = ms.scenario().client_id;
  const std::string code = ms.scenario().authorization_code;
  const std::string redirect = "http://127.0.0.1:5555/auth/callback";
  // An authorization ties the code to this client, redirect address and challenge, so a later
  // redemption has to match them. The lambda returns nothing because ASSERT_EQ may only be used in
  // a void function.
  auto authorize = [&](const Pkce& pkce) {
    ASSERT_EQ(ms.authorize(authorization_url(e, client, redirect, "state-1234", pkce.challenge)), "");
  };
  // Goes through the launcher's own exchange_code with a fixed code, so only the three arguments
  // vary. The kind of error is dropped, as only acceptance matters here.
  auto redeem = [&](std::string_view client_id, std::string_view redirect_uri, std::string_view verifier) {
    return exchange_code(state->http(), e, client_id, code, redirect_uri, verifier).has_value();
  };

  // Without an authorization there is no code to redeem.
  Pkce pkce = make_pkce();
  EXPECT_FALSE(redeem(client, redirect, pkce.verifier));

  authorize(pkce);
  // The same values were refused a moment ago, so the authorization in between is what made the
  // difference.
  EXPECT_TRUE(redeem(client, redirect, pkce.verifier));
  EXPECT_FALSE(redeem(client, redirect, pkce.verifier)) << "a code is single-use";

  // Describes one wrong redemption and what it does to the code, which the loop finds out by
  // trying a right redemption straight afterwards.
  struct Wrong {
    const char* what;
    std::string client_id, redirect_uri;
    bool other_verifier;
    bool spends_the_code;  // an unknown client is turned away before its code is looked at
  };
  for (const auto& w : {Wrong{"an unknown client id", "00000000-0000-0000-0000-000000000000", redirect, false, false},
                        Wrong{"another redirect address", client, "http://127.0.0.1:5556/auth/callback", false, true},
                        Wrong{"another verifier", client, redirect, true, true}}) {
    SCOPED_TRACE(w.what);
    // The round before may have used up its code, so each one starts with a new verifier and a new
    // authorization.
    pkce = make_pkce();
    authorize(pkce);
    EXPECT_FALSE(redeem(w.client_id, w.redirect_uri, w.other_verifier ? make_pkce().verifier : pkce.verifier));
    // After the unknown client the right redemption still succeeds. After a wrong redirect address
    // or verifier it fails, since that attempt has spent the code and a second guess is not
    // possible.
    EXPECT_EQ(redeem(client, redirect, pkce.verifier), !w.spends_the_code);
  }
}

TEST_F(AuthFixture, ASignedInCodeCannotBeReplayed) {
  LoginTicket ticket;
  Authorization a = begin(&ticket);
  ASSERT_TRUE(answer_with_code(a).has_value());
  ASSERT_TRUE(complete_login(*state, events, ticket.requestId).has_value());
  auto grants = server.requests_to("login.live.com", "/oauth20_token.srf");
  ASSERT_EQ(grants.size(), 1u);
  // The launcher's own redemption, sent again as it was.
  const auto verifier_at = grants[0].body.find("code_verifier=");
  ASSERT_NE(verifier_at, std::string::npos);
  // "code_verifier=" is 14 characters long, so this starts at the value, and the next line cuts it
  // at the following '&'. If the verifier is the last field, find returns npos and substr keeps
  // the rest. The verifier's characters need no form encoding, so the text can be used as it
  // stands.
  std::string verifier = grants[0].body.substr(verifier_at + 14);
  verifier = verifier.substr(0, verifier.find('&'));
  // Client, redirect address and verifier are the ones that worked before, so only the spent code
  // can cause the refusal.
  EXPECT_FALSE(exchange_code(state->http(), endpoints::current(), a.param("client_id"),
                             ms.scenario().authorization_code, a.param("redirect_uri"), verifier)
                   .has_value());
}

}  // namespace
}  // namespace kelvo::auth::test
