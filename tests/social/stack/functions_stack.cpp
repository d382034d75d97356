// The edge functions under Deno behind the gateway: sign-in and registration
// by e-mail code (kelvo-login) and modpacks shared under codes
// (modpack-codes), with the native upload and download in between.

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/http.hpp"
#include "social/stack/stack_env.hpp"
#include "support/app_world.hpp"

namespace kelvo::testing {
namespace {

using nlohmann::json;

std::string text_upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A code as a player might type it: small letters, a space in the middle.
std::string text_lower_spaced(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s.substr(0, 4) + " " + s.substr(4);
}

struct Reply {
  long status;
  json body;
};

Reply function(const std::string& name, const json& body, const std::optional<std::string>& token = std::nullopt) {
  auto& s = social_stack();
  http::Request r;
  r.method = "POST";
  r.url = social_url("/functions/v1/" + name);
  r.trusted_hosts = {s.project_host()};
  r.headers = {{"apikey", s.publishable_key()}, {"Content-Type", "application/json"}};
  if (token) r.headers.emplace_back("Authorization", "Bearer " + *token);
  r.body = body.dump();
  r.accept_any_status = true;
  auto res = http::Client().send(r);
  if (!res.has_value()) throw std::runtime_error(res.error().describe());
  return {res->status, json::parse(res->body, nullptr, false)};
}

// The eight-digit code of the last mail to `email`.
std::string last_code(const std::string& email) {
  auto mails = social_stack().mail_to(email);
  if (mails.empty()) return {};
  std::smatch m;
  const std::string text = mails.back()["text"];
  if (!std::regex_search(text, m, std::regex("[0-9]{8}"))) return {};
  return m.str();
}

json user_of(const std::string& access_token) {
  auto& s = social_stack();
  http::Request r;
  r.url = social_url("/auth/v1/user");
  r.trusted_hosts = {s.project_host()};
  r.headers = {{"apikey", s.publishable_key()}, {"Authorization", "Bearer " + access_token}};
  r.accept_any_status = true;
  auto res = http::Client().send(r);
  if (!res.has_value() || res->status != 200) return json();
  return json::parse(res->body);
}

#define KELVO_NEEDS_FUNCTIONS()                                                                          \
  if (!social_stack().functions_running())                                                                \
  GTEST_SKIP() << "Deno is not installed in supabase/node_modules (bash scripts/install-deps.sh installs it)"

TEST(KelvoLogin, RegistrationAndSignInGoThroughTheMailedCode) {
  KELVO_NEEDS_FUNCTIONS();
  auto& s = social_stack();
  auto seam = s.install_seam();
  const std::string tag = hash::sha256_hex(hash::random_token(8)).substr(0, 8);
  const std::string email = "reg-" + tag + "@example.test";
  const std::string name = "reg_" + tag.substr(0, 4);

  auto challenge = function("kelvo-login", {{"action", "request"},
                                            {"mode", "register"},
                                            {"email", email},
                                            {"password", "a long password"},
                                            {"username", name}});
  ASSERT_EQ(challenge.status, 200) << challenge.body.dump();
  EXPECT_EQ(challenge.body["email"], email);
  const std::string code = last_code(email);
  ASSERT_EQ(code.size(), 8u);
  // Nothing is signed in before the code: the password alone is refused.
  auto early = function("kelvo-login", {{"action", "request"}, {"mode", "signin"}, {"email", email}, {"password", "a long password"}});
  EXPECT_EQ(early.status, 400);

  json verify = {{"action", "verify"}, {"challengeId", challenge.body["challengeId"]},
                 {"challengeSecret", challenge.body["challengeSecret"]}};
  verify["code"] = code == "00000000" ? "11111111" : "00000000";
  auto wrong = function("kelvo-login", verify);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body["error"], "The code is not correct.");
  // Another secret does not open the challenge.
  json stolen = verify;
  stolen["challengeSecret"] = "guessed";
  stolen["code"] = code;
  EXPECT_EQ(function("kelvo-login", stolen).body["error"], "This code has expired. Start sign-in again.");
  // A new code only after the wait.
  auto resend = function("kelvo-login", {{"action", "resend"}, {"challengeId", challenge.body["challengeId"]},
                                         {"challengeSecret", challenge.body["challengeSecret"]}});
  EXPECT_EQ(resend.status, 429);

  verify["code"] = code.substr(0, 4) + " " + code.substr(4);
  auto session = function("kelvo-login", verify);
  ASSERT_EQ(session.status, 200) << session.body.dump();
  auto user = user_of(session.body["accessToken"]);
  EXPECT_EQ(user["email"], email);
  EXPECT_FALSE(user["email_confirmed_at"].is_null());
  EXPECT_FALSE(user["is_anonymous"].get<bool>());
  EXPECT_EQ(user["user_metadata"]["kelvo_username"], name);
  // A code works once.
  EXPECT_EQ(function("kelvo-login", verify).status, 400);

  // Signing in later: the password, then a new code.
  auto bad = function("kelvo-login", {{"action", "request"}, {"mode", "signin"}, {"email", email}, {"password", "not the password"}});
  EXPECT_EQ(bad.body["error"], "The email or password is incorrect.");
  auto again = function("kelvo-login", {{"action", "request"}, {"mode", "signin"}, {"email", email}, {"password", "a long password"}});
  ASSERT_EQ(again.status, 200) << again.body.dump();
  auto second = function("kelvo-login", {{"action", "verify"}, {"challengeId", again.body["challengeId"]},
                                         {"challengeSecret", again.body["challengeSecret"]}, {"code", last_code(email)}});
  ASSERT_EQ(second.status, 200) << second.body.dump();
  EXPECT_EQ(user_of(second.body["accessToken"])["id"], user["id"]);
  // The name is taken now, whatever its letter case.
  auto taken = function("kelvo-login", {{"action", "request"}, {"mode", "register"}, {"email", "other-" + email},
                                        {"password", "a long password"}, {"username", text_upper(name)}});
  EXPECT_EQ(taken.body["error"], "This Kelvo name is already taken.");
}

class ModpackCodes : public ::testing::Test {
 protected:
  SeamGuard seam_ = social_stack().install_seam();
  AppWorld world_;
  CommandHarness commands_{world_.app()};
};

TEST_F(ModpackCodes, ACodesSnapshotGoesUpOnceAndAnyPlayerBringsItBack) {
  KELVO_NEEDS_FUNCTIONS();
  auto& s = social_stack();
  const std::string tag = hash::sha256_hex(hash::random_token(8)).substr(0, 8);
  auto ana = s.create_user("code-ana-" + tag + "@example.test", "a good password", "cda_" + tag.substr(0, 4));
  auto ben = s.create_user("code-ben-" + tag + "@example.test", "a good password", "cdb_" + tag.substr(0, 4));

  EXPECT_EQ(function("modpack-codes", {{"action", "create"}, {"name", "Skyblock"}}).status, 401);
  auto created = function("modpack-codes", {{"action", "create"}, {"name", "Skyblock"}}, ana.access_token);
  ASSERT_EQ(created.status, 200) << created.body.dump();
  const std::string code = created.body["code"];
  EXPECT_TRUE(std::regex_match(code, std::regex("[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{8}")));
  // Not published before the snapshot is there.
  EXPECT_EQ(function("modpack-codes", {{"action", "publish"}, {"code", code}}, ana.access_token).status, 400);

  std::string snapshot = "PK\x03\x04";
  for (int i = 0; i < 5000; ++i) snapshot.push_back(static_cast<char>(i * 7));
  const auto source = world_.home().dir().write("snapshot.zip", snapshot);
  auto up = commands_.invoke("upload_chat_attachment", {{"sourcePath", source.string()},
                                                        {"kind", "modpack-code"},
                                                        {"signedUrl", created.body["signedUrl"]},
                                                        {"apiKey", s.publishable_key()},
                                                        {"accessToken", ana.access_token}});
  ASSERT_TRUE(up.has_value()) << up.error().message;
  // The address is for one object, never to be replaced.
  auto again = commands_.invoke("upload_chat_attachment", {{"sourcePath", source.string()},
                                                           {"kind", "modpack-code"},
                                                           {"signedUrl", created.body["signedUrl"]},
                                                           {"apiKey", s.publishable_key()},
                                                           {"accessToken", ana.access_token}});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message.starts_with("Storage returned HTTP 409 Conflict")) << again.error().message;

  auto published = function("modpack-codes", {{"action", "publish"}, {"code", code}}, ana.access_token);
  ASSERT_EQ(published.status, 200) << published.body.dump();
  EXPECT_EQ(published.body["code"], code);
  // Ben may resolve, but not cancel, Ana's code.
  EXPECT_EQ(function("modpack-codes", {{"action", "cancel"}, {"code", code}}, ben.access_token).status, 404);
  auto resolved = function("modpack-codes", {{"action", "resolve"}, {"code", text_lower_spaced(code)}}, ben.access_token);
  ASSERT_EQ(resolved.status, 200) << resolved.body.dump();
  EXPECT_EQ(resolved.body["fileName"], "Skyblock.zip");
  auto cached = commands_.invoke("download_chat_modpack_for_import",
                                 {{"signedUrl", resolved.body["signedUrl"]}, {"fileName", resolved.body["fileName"]}});
  ASSERT_TRUE(cached.has_value()) << cached.error().message;
  EXPECT_EQ(world_.home().dir().read(std::filesystem::path(cached->get<std::string>()).lexically_relative(world_.root())),
            snapshot);

  // Cancelled, the code resolves no more.
  EXPECT_EQ(function("modpack-codes", {{"action", "cancel"}, {"code", code}}, ana.access_token).status, 200);
  auto gone = function("modpack-codes", {{"action", "resolve"}, {"code", code}}, ben.access_token);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body["error"], "This modpack code does not exist or has expired.");
}

}  // namespace
}  // namespace kelvo::testing
