// The whole sign-in chain against the fakes: the browser address, the
// loopback callback, every service hop, the stage events, the stored account
// and its survival across a restart; and the commands as the window calls them.

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "auth/commands.hpp"
#include "auth/microsoft.hpp"
#include "auth_fixture.hpp"
#include "core/command.hpp"

namespace kelvo::auth::test {
namespace {

using kelvo::testing::FakeMicrosoft;

// Follows sign-ins from the address handed to the browser, through the loopback answer and the
// service hops, to the saved account, and then takes the same path through the commands. begin
// opens the address, answer_with_code plays the browser, and complete_login does the remaining
// work while it reports its stages to events. What was saved is checked by loading the store
// again, in one test through a new state after the old one is dropped. Two tests let a sign-in
// fail at its start and check that nothing is announced. AuthCommandsTest puts the fixture's state
// into world, so the commands work on the same accounts.
TEST_F(AuthFixture, BrowserAddressCarriesPkceStateAndLoopbackRedirect) {
  Authorization a = begin();
  EXPECT_EQ(a.host, "login.live.com");
  EXPECT_EQ(a.path, "/oauth20_authorize.srf");
  EXPECT_EQ(a.param("client_id"), ms.scenario().client_id);
  EXPECT_EQ(a.param("response_type"), "code");
  EXPECT_EQ(a.param("scope"), "XboxLive.signin offline_access");
  EXPECT_EQ(a.param("code_challenge_method"), "S256");
  EXPECT_EQ(a.param("code_challenge").size(), 43u);  // base64url of 32 bytes, unpadded
  EXPECT_GE(a.param("state").size(), 32u);
  EXPECT_EQ(a.param("redirect_uri"), fmt::format("http://127.0.0.1:{}/auth/callback", a.callback_port));
  EXPECT_NE(a.callback_port, 0);

  // A second sign-in gets a fresh state, challenge and port.
  Authorization b = begin();
  EXPECT_NE(a.param("state"), b.param("state"));
  EXPECT_NE(a.param("code_challenge"), b.param("code_challenge"));
}

TEST_F(AuthFixture, SignInRunsTheWholeChainAndStoresTheActiveAccount) {
  LoginTicket ticket;
  Authorization a = begin(&ticket);
  EXPECT_FALSE(ticket.requestId.empty());
  // Read after begin has returned, so the ticket's end must still lie ahead of it, and the bound
  // of 61 seconds holds the ticket to about a minute of life.
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  EXPECT_GT(ticket.expiresAt, now_ms);
  EXPECT_LE(ticket.expiresAt, now_ms + 61'000);
  // The later stages wait for complete_login, so only the opening of the browser has been reported
  // so far.
  ASSERT_EQ(events.entries().size(), 1u);
  EXPECT_EQ(events.entries()[0].name, "auth://browser-opened");

  // The answer arrives before anyone waits for it, so it has to be kept until complete_login asks.
  auto reply = answer_with_code(a);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);

  auto account = complete_login(*state, events, ticket.requestId);
  ASSERT_TRUE(account.has_value()) << account.error().describe();
  EXPECT_EQ(account->id, "069a79f444e94726a5befca90e38aaf5");
  EXPECT_EQ(account->username, "Notch");
  EXPECT_TRUE(account->ownsJava);
  EXPECT_EQ(account->sessionState, "active");
  ASSERT_TRUE(account->skinPath.has_value());
  std::filesystem::path skin(*account->skinPath);
  // The account carries only a path. The picture itself must lie in the launcher's own skins
  // folder and match the served image byte for byte.
  EXPECT_EQ(skin.parent_path(), home.launcher_data() / "skins");
  EXPECT_EQ(home.dir().read(std::filesystem::relative(skin, home.root())), FakeMicrosoft::skin_png());

  // The stages in order, each payload {stage} naming the event.
  std::vector<std::string> names;
  for (const auto& e : events.entries()) {
    names.push_back(e.name);
    EXPECT_EQ(e.payload, json::Json({{"stage", e.name.substr(std::string("auth://").size())}}));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"auth://browser-opened", "auth://callback-received",
                                             "auth://xbox-authenticating", "auth://minecraft-authenticating",
                                             "auth://profile-loading"}));

  auto store = load_account_store(*state);
  ASSERT_TRUE(store.has_value());
  ASSERT_EQ(store->accounts.size(), 1u);
  EXPECT_EQ(store->activeAccountId, account->id);
  const auto& stored = store->accounts[0];
  EXPECT_EQ(stored.microsoftRefreshToken, ms.last_refresh_token());
  EXPECT_EQ(stored.minecraftAccessToken, ms.last_minecraft_token());
  // A full day is 86'400'000 ms, so the stored end must be at most 400 seconds short of a day
  // ahead. The bound also catches an expiry saved in seconds or as a duration instead of a point
  // in time.
  EXPECT_GT(stored.minecraftExpiresAt, now_ms + 86'000'000);
  EXPECT_GE(stored.updatedAt, now_ms);
}

TEST_F(AuthFixture, AccountSurvivesARestartWithoutTouchingTheNetwork) {
  auto account = sign_in();
  ASSERT_TRUE(account.has_value()) << account.error().describe();
  // Drops what was held in memory, so the new state can know the account only from disk. The
  // request log is cleared as well, so that the count of zero at the end covers the restart alone.
  state.reset();
  server.clear_requests();

  auto restarted = make_state();
  auto active = resolve_active_account(*restarted);
  ASSERT_TRUE(active.has_value()) << active.error().describe();
  ASSERT_TRUE(active->has_value());
  EXPECT_EQ((*active)->id, account->id);
  EXPECT_EQ((*active)->username, "Notch");
  EXPECT_EQ((*active)->skinPath, account->skinPath);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(AuthFixture, SigningInAgainReplacesTheSameProfileAndKeepsOthers) {
  ASSERT_TRUE(sign_in().has_value());
  auto scenario = ms.scenario();
  scenario.profile_id = "0123456789abcdef0123456789abcdef";
  scenario.profile_name = "Second";
  ms.set(scenario);
  ASSERT_TRUE(sign_in().has_value());
  // The first profile id comes back under a new name. Accounts are matched by id, so the entry is
  // updated in place of a third being added, and it becomes the active one again.
  scenario.profile_id = "069a79f444e94726a5befca90e38aaf5";
  scenario.profile_name = "NotchRenamed";
  ms.set(scenario);
  ASSERT_TRUE(sign_in().has_value());

  auto store = load_account_store(*state);
  ASSERT_TRUE(store.has_value());
  ASSERT_EQ(store->accounts.size(), 2u);
  EXPECT_EQ(store->activeAccountId, "069a79f444e94726a5befca90e38aaf5");
  EXPECT_EQ(store->find("069a79f444e94726a5befca90e38aaf5")->account.username, "NotchRenamed");
  EXPECT_NE(store->find("0123456789abcdef0123456789abcdef"), nullptr);
}

TEST_F(AuthFixture, MissingSkinStillSignsIn) {
  auto scenario = ms.scenario();
  // The skin is an extra: if the texture cannot be fetched, the account is saved without a path
  // and the sign-in still succeeds.
  scenario.texture_failure = kelvo::testing::FakeMicrosoftScenario::Failure{503, "{}", false};
  ms.set(scenario);
  auto account = sign_in();
  ASSERT_TRUE(account.has_value()) << account.error().describe();
  EXPECT_FALSE(account->skinPath.has_value());
  // A body that is not an image is not kept where the window would load it.
  scenario.texture_failure = kelvo::testing::FakeMicrosoftScenario::Failure{200, "<html>not a png</html>", false};
  ms.set(scenario);
  account = sign_in();
  ASSERT_TRUE(account.has_value());
  EXPECT_FALSE(account->skinPath.has_value());
  // is_empty throws if the folder does not exist, so it must be there and hold nothing, not even a
  // partly written file from either attempt.
  EXPECT_TRUE(std::filesystem::is_empty(home.launcher_data() / "skins"));
}

TEST_F(AuthFixture, WithoutAnApplicationIdSignInFailsBeforeTheBrowser) {
  // The missing client id is given to a separate state, so the one from the fixture keeps its own.
  auto unconfigured = make_state(std::chrono::seconds(60), std::nullopt);
  auto ticket = begin_login(*unconfigured, events);
  ASSERT_FALSE(ticket.has_value());
  EXPECT_EQ(ticket.error().code, "client_id_missing");
  // In the user's words, naming where the id goes.
  EXPECT_EQ(ticket.error().message.rfind("Microsoft sign-in is not set up in this copy of Kelvo Launcher.", 0), 0u);
  EXPECT_NE(ticket.error().message.find("\"microsoftClientId\""), std::string::npos);
  EXPECT_NE(ticket.error().message.find("kelvo-settings.json"), std::string::npos);
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(events.entries().empty());
}

TEST_F(AuthFixture, BrowserThatCannotOpenFailsAndClosesTheListener) {
  std::vector<std::string> seen;
  // Takes the place of the fixture's opener: it keeps the address, as the test still needs the
  // port and state in it, and then reports a failure.
  platform::set_opener_for_testing([&](const std::string& uri) -> Status {
    seen.push_back(uri);
    return fail("No browser.");
  });
  auto ticket = begin_login(*state, events);
  ASSERT_FALSE(ticket.has_value());
  EXPECT_EQ(ticket.error().code, "login_start_failed");
  ASSERT_EQ(seen.size(), 1u);
  // A failed begin_login returns no ticket, so the recorded address is the only way to learn which
  // port was open.
  Authorization a = parse_authorization(seen[0]);
  // The listener is gone with the failed sign-in.
  EXPECT_FALSE(browser_get(a.callback_port, "/auth/callback?code=x&state=" + a.param("state")).has_value());
  EXPECT_TRUE(events.entries().empty());
}

// ---- the commands ------------------------------------------------------------

class AuthCommandsTest : public AuthFixture {
 protected:
  // The base class goes first, because the state it leaves behind is the one handed to world. The
  // commands and the direct calls in the tests then share one set of accounts and pending
  // sign-ins.
  void SetUp() override {
    AuthFixture::SetUp();
    world.manage(state);
    // The sign-in commands all run off the window's thread.
    commands.expect_kind(CommandKind::async);
  }

  kelvo::testing::CommandHarness commands{world.app()};
};

TEST_F(AuthCommandsTest, WindowFlowBeginCompleteGetSignOut) {
  // Nobody being signed in is a normal answer, so the command succeeds with null and the window
  // need not handle an error.
  auto none = commands.invoke("get_active_account");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->is_null());

  auto begun = commands.invoke("begin_microsoft_login");
  ASSERT_TRUE(begun.has_value()) << begun.error().describe();
  ASSERT_TRUE((*begun)["requestId"].is_string());
  ASSERT_TRUE((*begun)["expiresAt"].is_number_integer());
  Authorization a = parse_authorization(opened().back());
  // The command replaces the fixture's begin, so the test has to present the address to the fake
  // itself. Without that authorization the code could not be redeemed later.
  ASSERT_EQ(ms.authorize(opened().back()), "");
  ASSERT_TRUE(answer_with_code(a).has_value());

  auto account = commands.invoke("complete_microsoft_login", {{"requestId", (*begun)["requestId"]}});
  ASSERT_TRUE(account.has_value()) << account.error().describe();
  EXPECT_EQ((*account)["id"], "069a79f444e94726a5befca90e38aaf5");
  EXPECT_EQ((*account)["username"], "Notch");
  EXPECT_EQ((*account)["ownsJava"], true);
  EXPECT_EQ((*account)["sessionState"], "active");
  EXPECT_TRUE((*account)["skinPath"].is_string());
  // Only what the window may see: no token in the answer.
  EXPECT_EQ(account->size(), 5u);
  EXPECT_EQ(events.payloads("auth://profile-loading").size(), 1u);

  auto active = commands.invoke("get_active_account");
  ASSERT_TRUE(active.has_value());
  // The account read back from the store must equal the one returned on completion, so the window
  // can use either.
  EXPECT_EQ(*active, *account);

  auto out = commands.invoke("sign_out");
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->is_null());
  auto after = commands.invoke("get_active_account");
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->is_null());
}

TEST_F(AuthCommandsTest, FailuresAreCodedAndArgumentsChecked) {
  auto missing = commands.invoke("complete_microsoft_login");
  ASSERT_FALSE(missing.has_value());
  // The message has to name the argument, so that a wrong call from the window can be traced.
  EXPECT_NE(missing.error().message.find("requestId"), std::string::npos);

  // An id that was never issued gets the same answer as one that was cancelled or already used, so
  // the window has a single case to handle.
  auto unknown = commands.invoke("complete_microsoft_login", {{"requestId", "no-such-request"}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code, "login_cancelled");
  EXPECT_EQ(unknown.error().message, auth_error_message(AuthErrorKind::login_cancelled));
}

TEST_F(AuthCommandsTest, CommandsWithoutTheStateAnswerASentence) {
  // Nothing is managed in this handle, so the command cannot find its state and has to return a
  // worded error instead of crashing.
  AppHandle bare{1, 1};
  auto r = kelvo::testing::CommandHarness(bare).invoke("get_active_account");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().message.empty());
}

}  // namespace
}  // namespace kelvo::auth::test
