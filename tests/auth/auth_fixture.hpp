#pragma once
// The shared set-up of the sign-in tests: an application world (private home,
// handle, event log), the loopback fakes of the Microsoft chain behind the
// network seam, a recording browser opener, and a "browser" that answers the
// loopback callback the way a real one follows Microsoft's redirect.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "auth/accounts.hpp"
#include "auth/callback.hpp"
#include "core/fs.hpp"
#include "platform/desktop.hpp"
#include "support/app_world.hpp"
#include "support/fake_https.hpp"
#include "support/fake_microsoft.hpp"
#include "support/loopback_http.hpp"

namespace kelvo::auth::test {

using namespace std::chrono_literals;

using BrowserReply = kelvo::testing::HttpAnswer;

// One GET on loopback, as a browser would send it. Nothing when the port
// refuses the connection or closes it without an answer.
inline std::optional<BrowserReply> browser_get(std::uint16_t port, const std::string& target,
                                               std::optional<std::string> host = std::nullopt) {
  return kelvo::testing::try_http_request(
      port, boost::beast::http::verb::get, target,
      {{"Host", host.value_or("127.0.0.1:" + std::to_string(port))}, {"User-Agent", "Mozilla/5.0 (test browser)"}});
}

// The authorization address the launcher opened, taken apart.
struct Authorization {
  std::string address;
  std::string host;
  std::string path;
  std::map<std::string, std::string> params;
  std::uint16_t callback_port = 0;
  std::string param(const std::string& k) const {
    auto it = params.find(k);
    return it == params.end() ? std::string() : it->second;
  }
};

inline Authorization parse_authorization(const std::string& address) {
  Authorization a;
  a.address = address;
  auto u = boost::urls::parse_uri(address);
  EXPECT_TRUE(u.has_value()) << address;
  if (!u.has_value()) return a;
  a.host = u->host();
  a.path = u->path();
  for (auto p : u->params()) a.params[std::string(p.key)] = std::string(p.value);
  auto redirect = boost::urls::parse_uri(a.param("redirect_uri"));
  if (redirect.has_value() && !redirect->port().empty())
    a.callback_port = static_cast<std::uint16_t>(std::stoi(std::string(redirect->port())));
  return a;
}

class AuthFixture : public ::testing::Test {
 protected:
  kelvo::testing::FakeHttps server;
  kelvo::testing::FakeMicrosoft ms{server};
  kelvo::testing::SeamGuard seam = server.install_seam();
  // After the fakes, so its tasks end before they go.
  kelvo::testing::AppWorld world{2, 1};
  kelvo::testing::TempHome& home = world.home();
  kelvo::testing::EventLog& events = world.events();
  std::shared_ptr<AuthState> state;

  void SetUp() override {
    platform::set_opener_for_testing([this](const std::string& uri) -> Status {
      std::lock_guard lock(opened_mutex_);
      opened_.push_back(uri);
      return ok();
    });
    state = make_state();
  }
  void TearDown() override { platform::set_opener_for_testing(nullptr); }

  std::shared_ptr<AuthState> make_state(std::chrono::milliseconds timeout = std::chrono::seconds(60),
                                        std::optional<std::string> client_id = std::string(
                                            kelvo::testing::FakeMicrosoftScenario{}.client_id)) {
    AuthSettings s;
    s.data_folder = home.launcher_data();
    s.microsoft_client_id = std::move(client_id);
    s.callback_timeout = timeout;
    return std::make_shared<AuthState>(std::move(s));
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(opened_mutex_);
    return opened_;
  }

  // Begins a sign-in and tells the token fake what the browser was sent to.
  Authorization begin(LoginTicket* ticket_out = nullptr, AuthState* on = nullptr) {
    auto ticket = begin_login(on ? *on : *state, events);
    EXPECT_TRUE(ticket.has_value()) << (ticket.has_value() ? "" : ticket.error().describe());
    if (ticket_out && ticket.has_value()) *ticket_out = *ticket;
    auto urls = opened();
    EXPECT_FALSE(urls.empty());
    if (urls.empty()) return {};
    Authorization a = parse_authorization(urls.back());
    EXPECT_EQ(ms.authorize(urls.back()), "");
    return a;
  }

  // What Microsoft's redirect makes the browser request.
  std::optional<BrowserReply> answer_with_code(const Authorization& a) {
    return browser_get(a.callback_port, std::string(kCallbackPath) + "?code=" +
                                            ms.scenario().authorization_code + "&state=" + a.param("state"));
  }

  // The whole sign-in: begin, the browser's callback, complete.
  Result<PublicAccount> sign_in() {
    LoginTicket ticket;
    Authorization a = begin(&ticket);
    auto reply = answer_with_code(a);
    EXPECT_TRUE(reply.has_value());
    if (reply.has_value()) {
      EXPECT_EQ(reply->status, 200) << reply->body;
    }
    return complete_login(*state, events, ticket.requestId);
  }

  std::string store_bytes() {
    auto bytes = fs::read_capped(state->store_path(), 1 << 20);
    return bytes.has_value() ? *bytes : std::string("<missing>");
  }

 private:
  std::mutex opened_mutex_;
  std::vector<std::string> opened_;
};

// The code of a failed result, or "<ok>".
template <class T>
std::string code_of(const Result<T>& r) {
  return r.has_value() ? std::string("<ok>") : r.error().code;
}

}  // namespace kelvo::auth::test
