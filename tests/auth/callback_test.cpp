// The loopback callback: only the genuine answer of this sign-in, once, in
// time, counts; forged, misplaced and repeated ones are refused and change
// nothing.

#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "auth_fixture.hpp"

namespace kelvo::auth::test {
namespace {

// Drives the loopback listener with plain HTTP requests and then asks complete_login what came of
// them. The usual path is begin, which yields the ticket and the parsed browser address, then a
// request to callback_port, then complete_login with the ticket's requestId. The reply status
// tells how a request was judged, while the login result and the requests recorded by the fake
// server tell whether it had an effect. Two tests replace state before begin to shorten the wait,
// and two run complete_login on a second thread so that the answer or the cancellation comes from
// outside it.
TEST_F(AuthFixture, ForgedMisplacedAndRepeatedCallbacksAreRefused) {
  LoginTicket ticket;
  Authorization a = begin(&ticket);
  const std::string code = ms.scenario().authorization_code;
  const std::string good = a.param("state");
  // Differs from the genuine state in its last character only, so a check of the length or of a
  // prefix would let it through. A final 'A' becomes 'B' and anything else becomes 'A', so the two
  // can never be equal.
  std::string almost = good;
  almost.back() = almost.back() == 'A' ? 'B' : 'A';

  struct Case {
    std::string what;
    std::string target;
    std::optional<std::string> host;
    int status;
  };
  // A bad state or Host on the right path gets 400, while another path gets 404 even when it
  // carries the good state. In "state twice" the good value comes first, so a reader that takes
  // the first match and ignores the rest would fail here.
  const std::vector<Case> refused = {
      {"wrong state", "/auth/callback?code=forged-code&state=" + almost, std::nullopt, 400},
      {"no state", "/auth/callback?code=forged-code", std::nullopt, 400},
      {"empty state", "/auth/callback?code=forged-code&state=", std::nullopt, 400},
      {"state twice", "/auth/callback?code=forged-code&state=" + good + "&state=" + almost, std::nullopt, 400},
      {"state as prefix", "/auth/callback?code=forged-code&state=" + good.substr(0, 10), std::nullopt, 400},
      {"other path", "/auth/other?code=forged-code&state=" + good, std::nullopt, 404},
      {"path below", "/auth/callback/x?code=forged-code&state=" + good, std::nullopt, 404},
      {"root", "/", std::nullopt, 404},
      {"foreign host", "/auth/callback?code=forged-code&state=" + good, std::string("evil.example:80"), 400},
  };
  for (const auto& c : refused) {
    // The nine requests go to one port in turn, which also shows that the listener keeps serving
    // after a refusal.
    auto reply = browser_get(a.callback_port, c.target, c.host);
    ASSERT_TRUE(reply.has_value()) << c.what;
    EXPECT_EQ(reply->status, c.status) << c.what;
  }

  auto genuine = browser_get(a.callback_port, "/auth/callback?code=" + code + "&state=" + good);
  ASSERT_TRUE(genuine.has_value());
  EXPECT_EQ(genuine->status, 200);
  // The state is right this time, so the only ground for refusal is that an answer was already
  // taken, hence 409 and not 400. It has to be sent before complete_login, after which the port no
  // longer answers.
  auto again = browser_get(a.callback_port, "/auth/callback?code=forged-code&state=" + good);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 409);

  // The first genuine code is the one exchanged (the token fake accepts only it).
  auto account = complete_login(*state, events, ticket.requestId);
  ASSERT_TRUE(account.has_value()) << account.error().describe();
  auto grants = server.requests_to("login.live.com", "/oauth20_token.srf");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_NE(grants[0].body.find("code=" + code), std::string::npos);
  EXPECT_EQ(grants[0].body.find("forged-code"), std::string::npos);

  // The listener is closed once the sign-in is done.
  EXPECT_FALSE(browser_get(a.callback_port, "/auth/callback?code=" + code + "&state=" + good).has_value());
  // A request id serves one completion only.
  EXPECT_EQ(code_of(complete_login(*state, events, ticket.requestId)), "login_cancelled");
}

TEST_F(AuthFixture, CompletionWaitsForACallbackThatArrivesLater) {
  LoginTicket ticket;
  Authorization a = begin(&ticket);
  Result<PublicAccount> result = fail("not run");
  // Nothing orders the two threads, so the callback may also land before complete_login starts to
  // wait. The result must be the same either way.
  std::thread waiter([&] { result = complete_login(*state, events, ticket.requestId); });
  auto reply = answer_with_code(a);
  // The waiter writes result, so it may be read only after the join.
  waiter.join();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  ASSERT_TRUE(result.has_value()) << result.error().describe();
}

TEST_F(AuthFixture, CancelledInTheBrowserIsLoginCancelled) {
  LoginTicket ticket;
  Authorization a = begin(&ticket);
  auto reply = browser_get(a.callback_port,
                           "/auth/callback?error=access_denied&error_description=The+user+has+denied+access"
                           "&state=" + a.param("state"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  auto r = complete_login(*state, events, ticket.requestId);
  EXPECT_EQ(code_of(r), "login_cancelled");
  // No code came back, so there was nothing to exchange and the token endpoint must stay
  // untouched.
  EXPECT_EQ(server.requests_to("login.live.com", "/oauth20_token.srf").size(), 0u);
}

TEST_F(AuthFixture, OtherBrowserErrorIsMicrosoftAuthFailed) {
  LoginTicket ticket;
  Authorization a = begin(&ticket);
  ASSERT_TRUE(browser_get(a.callback_port,
                          "/auth/callback?error=server_error&state=" + a.param("state")).has_value());
  // The state is valid here as well, but unlike access_denied this error is not the user's own
  // choice and has to surface as a failure.
  EXPECT_EQ(code_of(complete_login(*state, events, ticket.requestId)), "microsoft_auth_failed");
}

TEST_F(AuthFixture, ForgedCallbackAloneCannotCompleteOrEndTheSignIn) {
  // Must be replaced before begin, because complete_login looks the ticket up in the same state.
  // The forged request does not end the sign-in, so the test lasts until these 400 ms have run
  // out.
  state = make_state(std::chrono::milliseconds(400));
  LoginTicket ticket;
  Authorization a = begin(&ticket);
  auto forged = browser_get(a.callback_port, "/auth/callback?code=forged-code&state=guessed");
  ASSERT_TRUE(forged.has_value());
  EXPECT_EQ(forged->status, 400);
  auto r = complete_login(*state, events, ticket.requestId);
  // A sign-in nobody answered ends as login_cancelled, so the refused request must have been
  // remembered for the timeout to report this code instead.
  EXPECT_EQ(code_of(r), "callback_rejected");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(store_bytes(), "<missing>");
}

TEST_F(AuthFixture, SignInWithoutAnswerTimesOutAndClosesThePort) {
  state = make_state(std::chrono::milliseconds(300));
  LoginTicket ticket;
  Authorization a = begin(&ticket);
  auto r = complete_login(*state, events, ticket.requestId);
  EXPECT_EQ(code_of(r), "login_cancelled");
  EXPECT_FALSE(browser_get(a.callback_port, "/auth/callback?code=x&state=" + a.param("state")).has_value());
  EXPECT_EQ(events.payloads("auth://callback-received").size(), 0u);
}

TEST_F(AuthFixture, ANewSignInCancelsTheOneStillWaiting) {
  LoginTicket first, second;
  Authorization a = begin(&first);
  Authorization b = begin(&second);
  EXPECT_EQ(code_of(complete_login(*state, events, first.requestId)), "login_cancelled");
  // The first sign-in's port no longer takes an answer; the second one does.
  auto stale = browser_get(a.callback_port, "/auth/callback?code=x&state=" + a.param("state"));
  // Both outcomes are accepted: the old port may be closed already, or may still answer that the
  // sign-in is gone.
  EXPECT_TRUE(!stale.has_value() || stale->status == 410);
  ASSERT_TRUE(answer_with_code(b).has_value());
  EXPECT_TRUE(complete_login(*state, events, second.requestId).has_value());
}

TEST_F(AuthFixture, ShutdownCancelsACompletionThatIsWaiting) {
  LoginTicket ticket;
  Authorization a = begin(&ticket);
  Result<PublicAccount> result = fail("not run");
  std::thread waiter([&] { result = complete_login(*state, events, ticket.requestId); });
  while (!state->is_being_completed(ticket.requestId)) std::this_thread::yield();
  // One completion per request: a second one is refused at once.
  EXPECT_EQ(code_of(complete_login(*state, events, ticket.requestId)), "login_cancelled");
  // The loop above has made sure that the waiter holds the request, so this interrupts a
  // completion in progress and not one that has yet to start.
  state->cancel_all_pending();
  waiter.join();
  EXPECT_EQ(code_of(result), "login_cancelled");
  ASSERT_FALSE(result.has_value());
  // A timeout gives login_cancelled too, so the detail text is what proves that the cancellation
  // ended the wait.
  EXPECT_NE(result.error().describe().find("replaced or cancelled"), std::string::npos);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(CallbackListener, ListensOnLoopbackOnly) {
  auto listener = CallbackListener::start("s", std::chrono::seconds(5));
  ASSERT_TRUE(listener.has_value());
  EXPECT_EQ((*listener)->redirect_uri(), fmt::format("http://127.0.0.1:{}/auth/callback", (*listener)->port()));
  // Not reachable through another local address of the machine.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.2"), (*listener)->port()}, ec);
  EXPECT_TRUE(ec.failed());
  (*listener)->cancel();
  // cancel has already run, so wait must also notice a cancellation that came before it was
  // called.
  EXPECT_EQ(code_of((*listener)->wait()), "login_cancelled");
}

}  // namespace
}  // namespace kelvo::auth::test
