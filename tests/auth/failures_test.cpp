// Every failure point of the chain answers its own code and sentence and
// leaves the stored accounts byte for byte as they were; an expired session
// renews itself; no secret ever reaches the output or an error's detail.

#include <thread>

#include <gtest/gtest.h>

#include "auth_fixture.hpp"

namespace kelvo::auth::test {
namespace {

using Scenario = kelvo::testing::FakeMicrosoftScenario;
using Failure = kelvo::testing::FakeMicrosoftScenario::Failure;

// Runs the sign-in chain and the renewal of a saved session against fakes scripted to fail at one
// point at a time. A FailurePoint's script changes a copy of a good Scenario, the test hands that
// to ms.set, and the resulting error is compared with code. The account file is compared as raw
// bytes, so even a rewrite with the same meaning counts as a change. RefreshTest starts from a
// signed-in account and edits the file on disk to bring about an expired or damaged session. The
// failure table also feeds the secrets test, which gathers the errors and searches them for
// tokens.
struct FailurePoint {
  std::string name;
  std::function<void(Scenario&)> script;
  std::string code;
};

// xerr is pasted in as it stands, so the caller decides its JSON type: 2148916233 becomes a
// number, and the same digits passed with quotes around them become a string.
std::string xerr_body(const std::string& xerr) {
  return R"({"Identity":"0","XErr":)" + xerr +
         R"(,"Message":"","Redirect":"https://start.ui.xboxlive.com/CreateAccount"})";
}

// The points follow the chain: token, Xbox user, XSTS, Minecraft login, entitlements, profile. A
// 5xx, a 429 or a dropped connection gives service_unavailable, and a redirect or a 200 with an
// unusable body gives invalid_answer. Other refusals give the kind of the step that refused, which
// for XSTS depends on the XErr number. A new point belongs at its place in the chain with the code
// that this pattern gives.
const std::vector<FailurePoint>& failure_points() {
  // Built on first use and shared by two tests, so a script may change nothing but the Scenario it
  // is given.
  static const std::vector<FailurePoint> points = {
      {"token refused", [](Scenario& s) { s.token_failure = Failure{400, R"({"error":"invalid_grant"})"}; },
       "microsoft_auth_failed"},
      {"token service down", [](Scenario& s) { s.token_failure = Failure{503, "{}"}; }, "service_unavailable"},
      {"token connection dropped", [](Scenario& s) { s.token_failure = Failure{500, "", true}; },
       "service_unavailable"},
      {"token answer not JSON", [](Scenario& s) { s.token_failure = Failure{200, "<html>"}; }, "invalid_answer"},
      {"token answer without token", [](Scenario& s) { s.token_failure = Failure{200, R"({"token_type":"bearer"})"}; },
       "invalid_answer"},
      {"token redirect", [](Scenario& s) { s.token_failure = Failure{302, "{}"}; }, "invalid_answer"},
      {"xbox user refused", [](Scenario& s) { s.xbox_user_failure = Failure{401, ""}; }, "xbox_auth_failed"},
      {"xbox user down", [](Scenario& s) { s.xbox_user_failure = Failure{500, ""}; }, "service_unavailable"},
      {"xbox user answer without hash",
       [](Scenario& s) { s.xbox_user_failure = Failure{200, R"({"Token":"t","DisplayClaims":{"xui":[]}})"}; },
       "invalid_answer"},
      {"xsts no xbox profile", [](Scenario& s) { s.xsts_failure = Failure{401, xerr_body("2148916233")}; },
       "xbox_profile_missing"},
      {"xsts region", [](Scenario& s) { s.xsts_failure = Failure{401, xerr_body("2148916235")}; },
       "xbox_region_unavailable"},
      {"xsts child account", [](Scenario& s) { s.xsts_failure = Failure{401, xerr_body("2148916238")}; },
       "xbox_child_account"},
      {"xsts code as text", [](Scenario& s) { s.xsts_failure = Failure{401, xerr_body("\"2148916233\"")}; },
       "xbox_profile_missing"},
      {"xsts banned", [](Scenario& s) { s.xsts_failure = Failure{401, xerr_body("2148916227")}; },
       "xbox_auth_failed"},
      {"xsts refusal without body", [](Scenario& s) { s.xsts_failure = Failure{401, ""}; }, "xbox_auth_failed"},
      {"xsts throttled", [](Scenario& s) { s.xsts_failure = Failure{429, ""}; }, "service_unavailable"},
      {"minecraft login refused", [](Scenario& s) { s.minecraft_login_failure = Failure{403, R"({"error":"x"})"}; },
       "minecraft_auth_failed"},
      {"minecraft login empty token",
       [](Scenario& s) { s.minecraft_login_failure = Failure{200, R"({"access_token":"","expires_in":1})"}; },
       "invalid_answer"},
      {"not owned", [](Scenario& s) { s.owns_java = false; }, "minecraft_not_owned"},
      {"entitlements refused", [](Scenario& s) { s.entitlements_failure = Failure{401, ""}; },
       "minecraft_auth_failed"},
      {"entitlements unreadable", [](Scenario& s) { s.entitlements_failure = Failure{200, R"({"items":7})"}; },
       "invalid_answer"},
      {"profile missing", [](Scenario& s) { s.has_profile = false; }, "minecraft_profile_missing"},
      {"profile id not an id", [](Scenario& s) { s.profile_id = "../../../../tmp/evil"; }, "invalid_answer"},
      {"profile down", [](Scenario& s) { s.profile_failure = Failure{502, ""}; }, "service_unavailable"},
  };
  return points;
}

TEST_F(AuthFixture, EachFailurePointAnswersItsCodeAndKeepsTheStore) {
  // Gives the store something to lose. With an empty store, a failed sign-in that wiped the
  // accounts would go unnoticed.
  auto first = sign_in();
  ASSERT_TRUE(first.has_value()) << first.error().describe();
  const std::string before = store_bytes();
  const Scenario good = ms.scenario();

  for (const auto& point : failure_points()) {
    SCOPED_TRACE(point.name);
    // Scripts set fields and do not reset the others, so each point needs its own copy or the
    // failures of earlier points would pile up.
    Scenario s = good;
    s.profile_id = "fedcba9876543210fedcba9876543210";  // a second account that must not appear
    point.script(s);
    ms.set(s);
    events.clear();
    auto r = sign_in();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, point.code);
    auto kind = auth_error_kind(r.error());
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(r.error().message, auth_error_message(*kind));
    EXPECT_EQ(store_bytes(), before);
  }
  ms.set(good);
  // With the fakes healthy again the first account must still be the active one, so the failed
  // attempts did not switch it either.
  auto active = resolve_active_account(*state);
  ASSERT_TRUE(active.has_value());
  ASSERT_TRUE(active->has_value());
  EXPECT_EQ((*active)->id, first->id);
}

// ---- renewing a saved session ------------------------------------------------

class RefreshTest : public AuthFixture {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests below may take a
  // stored, active account for granted.
  void SetUp() override {
    AuthFixture::SetUp();
    auto account = sign_in();
    ASSERT_TRUE(account.has_value()) << account.error().describe();
  }
  // Rewrites the stored active account.
  void edit_active(const std::function<void(StoredAccount&)>& fn) {
    // The change goes through the file and not through memory, so resolve_active_account meets it
    // as it would meet any saved session. There must be an active account, because its id and the
    // entry found for it are dereferenced directly.
    auto store = load_account_store(*state);
    ASSERT_TRUE(store.has_value());
    fn(*store->find(*store->activeAccountId));
    ASSERT_TRUE(write_account_store_file(state->store_path(), *store).has_value());
  }
  // Zero is the start of the epoch, so the session counts as long expired whatever the clock says.
  void expire() {
    edit_active([](StoredAccount& a) { a.minecraftExpiresAt = 0; });
  }
};

TEST_F(RefreshTest, ExpiredSessionRenewsItselfAndIsSaved) {
  expire();
  auto before = load_account_store(*state);
  ASSERT_TRUE(before.has_value());
  // Both tokens are noted before the renewal, because a renewal has to replace both of them.
  const std::string old_refresh = before->accounts[0].microsoftRefreshToken;
  const std::string old_minecraft = before->accounts[0].minecraftAccessToken;

  auto active = resolve_active_account(*state);
  ASSERT_TRUE(active.has_value()) << active.error().describe();
  ASSERT_TRUE(active->has_value());
  EXPECT_EQ((*active)->sessionState, "active");
  // SetUp's sign-in also asked the token endpoint, but with an authorization code, so it does not
  // count here.
  EXPECT_EQ(ms.token_grants("refresh_token"), 1u);
  auto grants = server.requests_to("login.live.com", "/oauth20_token.srf");
  // The last request is taken, since the code exchange from SetUp went to the same address.
  EXPECT_NE(grants.back().body.find("grant_type=refresh_token"), std::string::npos);

  auto after = load_account_store(*state);
  ASSERT_TRUE(after.has_value());
  const auto& renewed = after->accounts[0];
  EXPECT_NE(renewed.minecraftAccessToken, old_minecraft);
  EXPECT_EQ(renewed.minecraftAccessToken, ms.last_minecraft_token());
  EXPECT_NE(renewed.microsoftRefreshToken, old_refresh);  // the rotated token is kept
  EXPECT_EQ(renewed.microsoftRefreshToken, ms.last_refresh_token());
  EXPECT_GT(renewed.minecraftExpiresAt, 0);

  // Fresh now: the next call does not renew again.
  ASSERT_TRUE(resolve_active_account(*state).has_value());
  EXPECT_EQ(ms.token_grants("refresh_token"), 1u);
}

TEST_F(RefreshTest, SessionEndingWithinTheMarginIsRenewedToo) {
  // Sixty seconds ahead of now. With the clock at 1'000'000 ms the session would end at 1'060'000,
  // so it is still valid but already due for renewal. The margin therefore has to be about a
  // minute or more.
  auto soon = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count() +
              60'000;
  edit_active([&](StoredAccount& a) { a.minecraftExpiresAt = soon; });
  ASSERT_TRUE(resolve_active_account(*state).has_value());
  EXPECT_EQ(ms.token_grants("refresh_token"), 1u);
}

TEST_F(RefreshTest, TwoCallersAtOnceSpendTheRefreshTokenOnce) {
  expire();
  Result<std::optional<PublicAccount>> a = fail("not run"), b = fail("not run");
  std::thread t1([&] { a = resolve_active_account(*state); });
  std::thread t2([&] { b = resolve_active_account(*state); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.has_value()) << a.error().describe();
  ASSERT_TRUE(b.has_value()) << b.error().describe();
  // Both callers get their answer from a single grant, so the one that comes second has to notice
  // the renewed session and not renew again from what it read earlier.
  EXPECT_EQ(ms.token_grants("refresh_token"), 1u);
}

// script changes what the services answer and edit changes what is saved on disk. Either may be
// null, which leaves an empty std::function that tests as false and is skipped.
struct RefreshFailure {
  std::string name;
  std::function<void(Scenario&)> script;
  std::function<void(StoredAccount&)> edit;
  std::string code;
};

TEST_F(RefreshTest, RenewalFailuresAnswerTheirCodeAndKeepTheStore) {
  // Only a refresh token that is missing or refused as invalid gives session_expired. Other
  // trouble gives token_refresh_failed, even where a sign-in would name the cause: XErr 2148916233
  // is xbox_profile_missing there but not here. A renewal that comes back with another profile
  // also fails, so it cannot overwrite the saved account.
  const std::vector<RefreshFailure> cases = {
      {"refresh token revoked", nullptr, [](StoredAccount& a) { a.microsoftRefreshToken = "M.C5_BAY.revoked"; },
       "session_expired"},
      {"no refresh token saved", nullptr, [](StoredAccount& a) { a.microsoftRefreshToken.clear(); },
       "session_expired"},
      {"token endpoint down", [](Scenario& s) { s.refresh_failure = Failure{503, "{}"}; }, nullptr,
       "token_refresh_failed"},
      {"token endpoint unreachable", [](Scenario& s) { s.refresh_failure = Failure{500, "", true}; }, nullptr,
       "token_refresh_failed"},
      {"other refusal", [](Scenario& s) { s.refresh_failure = Failure{400, R"({"error":"invalid_client"})"}; },
       nullptr, "token_refresh_failed"},
      {"xsts refuses", [](Scenario& s) { s.xsts_failure = Failure{401, xerr_body("2148916233")}; }, nullptr,
       "token_refresh_failed"},
      {"minecraft login refuses", [](Scenario& s) { s.minecraft_login_failure = Failure{401, ""}; }, nullptr,
       "token_refresh_failed"},
      {"profile gone", [](Scenario& s) { s.has_profile = false; }, nullptr, "token_refresh_failed"},
      {"another profile", [](Scenario& s) { s.profile_id = "fedcba9876543210fedcba9876543210"; }, nullptr,
       "token_refresh_failed"},
  };
  const Scenario good = ms.scenario();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed in each round, since a session that is still fresh would be returned without any
    // renewal and the case would test nothing.
    expire();
    if (c.edit) edit_active(c.edit);
    Scenario s = good;
    if (c.script) c.script(s);
    ms.set(s);
    // Taken after expire and edit, which rewrite the file themselves, so that only a change made
    // by the renewal can show up.
    const std::string before = store_bytes();
    auto r = resolve_active_account(*state);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, auth_error_message(*auth_error_kind_from_code(c.code)));
    EXPECT_EQ(store_bytes(), before);
    ms.set(good);
    // Put back a refresh token the fake accepts for the next case.
    edit_active([&](StoredAccount& a) {
      // The first two cases spoil the saved token. The cases that fail after the token step leave
      // the store on the old token, although the service has already issued its successor.
      a.microsoftRefreshToken = ms.last_refresh_token();
    });
  }
}

TEST_F(RefreshTest, SignedOutMeanwhileIsNotBroughtBack) {
  ASSERT_TRUE(sign_out_active(*state).has_value());
  auto r = resolve_active_account(*state);
  ASSERT_TRUE(r.has_value());
  // Having no active account is not an error: the result succeeds and the optional inside it is
  // empty.
  EXPECT_FALSE(r->has_value());
}

// ---- secrets -------------------------------------------------------------------

TEST_F(AuthFixture, NoSecretReachesTheOutputOrAnErrorDetail) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::vector<Error> errors;
  auto ok_run = sign_in();
  // A renewal, and failures at several points.
  auto store = load_account_store(*state);
  if (store.has_value()) {
    // Marks the session as expired so that a renewal also runs while the output is captured.
    store->accounts[0].minecraftExpiresAt = 0;
    (void)write_account_store_file(state->store_path(), *store);
  }
  (void)resolve_active_account(*state);
  for (const auto& point : failure_points()) {
    // Starts from the defaults and not from the scenario in use, so no failure carries over from
    // the point before.
    Scenario s = kelvo::testing::FakeMicrosoftScenario{};
    point.script(s);
    ms.set(s);
    auto r = sign_in();
    if (!r.has_value()) errors.push_back(r.error());
  }
  ms.set(kelvo::testing::FakeMicrosoftScenario{});
  {
    auto st = load_account_store(*state);
    if (st.has_value() && st->active()) {
      st->find(*st->activeAccountId)->minecraftExpiresAt = 0;
      (void)write_account_store_file(state->store_path(), *st);
      // failure_points covers sign-ins only, so a refused renewal is added here and its error
      // joins the ones to be searched.
      Scenario s;
      s.refresh_failure = Failure{400, R"({"error":"invalid_grant"})"};
      ms.set(s);
      auto r = resolve_active_account(*state);
      if (!r.has_value()) errors.push_back(r.error());
    }
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // Checked only now that the capture has ended, because a failure message printed during it would
  // be swallowed. For the same reason the steps above use plain conditions and no assertions.
  ASSERT_TRUE(ok_run.has_value());
  EXPECT_FALSE(errors.empty());

  std::vector<std::string> secrets = ms.secrets();
  auto st = load_account_store(*state);
  ASSERT_TRUE(st.has_value());
  for (const auto& a : st->accounts) {
    secrets.push_back(a.microsoftRefreshToken);
    secrets.push_back(a.minecraftAccessToken);
  }
  for (const auto& secret : secrets) {
    // Searching for an empty string succeeds at position 0, so an empty secret would make the
    // checks below fail without any leak.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(out.find(secret), std::string::npos) << "stdout holds a secret";
    EXPECT_EQ(err.find(secret), std::string::npos) << "stderr holds a secret";
    for (const auto& e : errors) EXPECT_EQ(e.describe().find(secret), std::string::npos) << e.describe();
    // Event payloads go out to the window, so they are held to the same rule as the output and the
    // errors.
    for (const auto& ev : events.entries())
      EXPECT_EQ(json::to_compact(ev.payload).find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace kelvo::auth::test
