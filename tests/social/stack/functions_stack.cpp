// The edge functions under Deno behind the gateway: sign-in and registration
// by e-mail code (kelvo-login) and modpacks shared under codes
// (modpack-codes), with the native upload and download in between.

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/http.hpp"
#include "social/stack/stack_env.hpp"
#include "support/app_world.hpp"

namespace kelvo::testing {
namespace {

using nlohmann::json;

// Drives the edge functions over HTTP and follows their effects into the mailbox, the database and
// the native upload and download commands. A sign-in runs from a request that returns a challenge,
// through the code read from the last mail, to a verify call that trades both for a session, whose
// token is then looked up at the auth service. The tests share one running stack, so each draws a
// random tag for its addresses and names and holds a seam guard while it runs. Where HTTP is not
// enough, a direct database connection ages a registration, appoints a moderator or reads a row
// back.
std::string text_upper(std::string s) {
  // toupper is defined for values of unsigned char, so a negative char has to be cast before the
  // call.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A code as a player might type it: small letters, a space in the middle.
std::string text_lower_spaced(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Needs at least four characters, since substr throws when it starts past the end. "abcd2345"
  // becomes "abcd 2345".
  return s.substr(0, 4) + " " + s.substr(4);
}

// The body is a discarded JSON value when the answer was not JSON. The burst test also stores
// status 0 for a request that got no answer.
struct Reply {
  long status;
  json body;
};

// Posts the body as JSON with the publishable key, and adds the bearer token when the call is made
// for a signed-in player. An answer of any status comes back as a Reply, while a send that fails
// throws, which a caller on its own thread has to catch.
Reply function(const std::string& name, const json& body, const std::optional<std::string>& token = std::nullopt) {
  auto& s = social_stack();
  http::Request r;
  r.method = "POST";
  r.url = social_url("/functions/v1/" + name);
  r.trusted_hosts = {s.project_host()};
  r.headers = {{"apikey", s.publishable_key()}, {"Content-Type", "application/json"}};
  if (token) r.headers.emplace_back("Authorization", "Bearer " + *token);
  r.body = body.dump();
  // The tests read the status and sentence of refusals, so a 4xx must arrive as a reply and not as
  // an error.
  r.accept_any_status = true;
  auto res = http::Client().send(r);
  if (!res.has_value()) throw std::runtime_error(res.error().describe());
  // With exceptions turned off, a body that is not JSON still leaves the status to be checked.
  return {res->status, json::parse(res->body, nullptr, false)};
}

// The eight-digit code of the last mail to `email`.
std::string last_code(const std::string& email) {
  auto mails = social_stack().mail_to(email);
  // Without a mail, or without a code in it, the result is empty and cannot pass for a code of
  // eight digits.
  if (mails.empty()) return {};
  std::smatch m;
  // Copied into a string of its own because the match holds iterators into the searched text,
  // which has to outlive it.
  const std::string text = mails.back()["text"];
  if (!std::regex_search(text, m, std::regex("[0-9]{8}"))) return {};
  return m.str();
}

// Asks the auth service which user a token belongs to. A failed or refused lookup gives null JSON,
// and a member read from that is null too, so the comparison in the test fails.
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

// A macro and not a function, because GTEST_SKIP returns from the function it stands in. Inside a
// helper it would leave just the helper, and the test would run on without the functions.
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
  // Read now, because the sign-in further down mails a code of its own and last_code would then
  // return that one. This code is expected to stay good for the first challenge.
  const std::string code = last_code(email);
  ASSERT_EQ(code.size(), 8u);
  // Nothing is signed in before the code: the password alone gives no
  // session, only a new code for the same registration; a wrong one is
  // refused with its sentence.
  auto early = function("kelvo-login", {{"action", "request"}, {"mode", "signin"}, {"email", email}, {"password", "a long password"}});
  ASSERT_EQ(early.status, 200) << early.body.dump();
  EXPECT_FALSE(early.body.contains("accessToken"));
  EXPECT_EQ(early.body["email"], email);
  auto early_wrong =
      function("kelvo-login", {{"action", "request"}, {"mode", "signin"}, {"email", email}, {"password", "not the password"}});
  EXPECT_EQ(early_wrong.status, 400);
  EXPECT_EQ(early_wrong.body["error"], "The email or password is incorrect.");

  // Reused for the wrong, the right and the repeated try; the code is the one member that changes.
  json verify = {{"action", "verify"}, {"challengeId", challenge.body["challengeId"]},
                 {"challengeSecret", challenge.body["challengeSecret"]}};
  // Keeps the wrong code from being right by chance: it is all zeros unless the real code is, and
  // then all ones.
  verify["code"] = code == "00000000" ? "11111111" : "00000000";
  auto wrong = function("kelvo-login", verify);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body["error"], "The code is not correct.");
  // Another secret does not open the challenge.
  json stolen = verify;
  // With the right code but another secret the answer is the sentence for an expired challenge,
  // not the one for a wrong code.
  stolen["challengeSecret"] = "guessed";
  stolen["code"] = code;
  EXPECT_EQ(function("kelvo-login", stolen).body["error"], "This code has expired. Start sign-in again.");
  // A new code only after the wait.
  auto resend = function("kelvo-login", {{"action", "resend"}, {"challengeId", challenge.body["challengeId"]},
                                         {"challengeSecret", challenge.body["challengeSecret"]}});
  // The challenge is moments old, so the wait is not over. The refused resend must leave the code
  // valid too, since the next step uses it.
  EXPECT_EQ(resend.status, 429);

  // Sent the way a player may copy it: 12345678 goes out as "1234 5678" and has to be accepted.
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
  // The same id shows that the later sign-in opens the registered account and does not make
  // another.
  EXPECT_EQ(user_of(second.body["accessToken"])["id"], user["id"]);
  // The name is taken now, whatever its letter case.
  auto taken = function("kelvo-login", {{"action", "request"}, {"mode", "register"}, {"email", "other-" + email},
                                        {"password", "a long password"}, {"username", text_upper(name)}});
  // The address is a different one, so the name is what gets refused.
  EXPECT_EQ(taken.body["error"], "This Kelvo name is already taken.");
}

// Asks kelvo-login for a code and folds the HTTP status into the returned body as "status". One
// value then serves both as the reply to check and as the challenge to hand to verify_code. The
// name is sent when given; the sign-ins leave it out.
json request_code(const std::string& mode, const std::string& email, const std::string& password,
                  const std::optional<std::string>& username = std::nullopt) {
  json body = {{"action", "request"}, {"mode", mode}, {"email", email}, {"password", password}};
  if (username) body["username"] = *username;
  auto r = function("kelvo-login", body);
  json out = r.body;
  // Writing by key works on an object or on null. For any other kind of body, a discarded one
  // included, nlohmann throws here.
  out["status"] = r.status;
  return out;
}

// Trades a challenge and its code for a session. The challenge must hold the id and the secret,
// since reading a missing key from a const JSON object is undefined in nlohmann; the callers
// therefore assert status 200 before they come here.
Reply verify_code(const json& challenge, const std::string& code) {
  return function("kelvo-login", {{"action", "verify"}, {"challengeId", challenge["challengeId"]},
                                  {"challengeSecret", challenge["challengeSecret"]}, {"code", code}});
}

// Eight hex digits from the hash of a random token. They are plain letters and digits, so a tag
// fits into an address as well as into a name.
std::string fresh_tag() { return hash::sha256_hex(hash::random_token(8)).substr(0, 8); }

TEST(KelvoLogin, ASecondRegistrationOfAnUnconfirmedAddressReplacesTheFirst) {
  KELVO_NEEDS_FUNCTIONS();
  auto seam = social_stack().install_seam();
  const std::string tag = fresh_tag();
  const std::string email = "again-" + tag + "@example.test";
  const std::string first_name = "fa_" + tag.substr(0, 5);
  const std::string second_name = "fb_" + tag.substr(0, 5);

  auto first = request_code("register", email, "the first password", first_name);
  ASSERT_EQ(first["status"], 200) << first.dump();
  // Kept before the second registration, whose mail becomes the last one.
  const std::string first_code = last_code(email);
  // Never entered; registering again is no dead end.
  auto second = request_code("register", email, "the second password", second_name);
  ASSERT_EQ(second["status"], 200) << second.dump();
  const std::string second_code = last_code(email);
  // If both codes were equal by chance, the try with the first one would not show which code was
  // used, so the test stops.
  ASSERT_NE(first_code, second_code);
  // The first code is void, even typed right.
  auto old = verify_code(first, first_code);
  EXPECT_EQ(old.status, 400);
  EXPECT_EQ(old.body["error"], "This code has expired. Start sign-in again.");
  // The first name is free again for anyone.
  auto other = request_code("register", "other-" + email, "a third password", first_name);
  // Asked for under another address, so that the second registration stays untouched for the steps
  // below.
  EXPECT_EQ(other["status"], 200) << other.dump();

  auto session = verify_code(second, second_code);
  ASSERT_EQ(session.status, 200) << session.body.dump();
  EXPECT_EQ(user_of(session.body["accessToken"])["user_metadata"]["kelvo_username"], second_name);
  // The second password is the account's; the first no longer is.
  EXPECT_EQ(request_code("signin", email, "the first password")["error"], "The email or password is incorrect.");
  EXPECT_EQ(request_code("signin", email, "the second password")["status"], 200);
  // Confirmed now: registering again is refused with its sentence.
  auto confirmed = request_code("register", email, "a fourth password", "fc_" + tag.substr(0, 5));
  // The same address got 200 while it was unconfirmed. The name is a new one, so the conflict can
  // only come from the address.
  EXPECT_EQ(confirmed["status"], 409);
  EXPECT_EQ(confirmed["error"], "An account with this email already exists. Sign in instead.");
}

TEST(KelvoLogin, SigningInToAnUnconfirmedAccountSendsANewCodeThatFinishesIt) {
  KELVO_NEEDS_FUNCTIONS();
  auto seam = social_stack().install_seam();
  const std::string tag = fresh_tag();
  const std::string email = "late-" + tag + "@example.test";
  ASSERT_EQ(request_code("register", email, "a long password", "lt_" + tag.substr(0, 5))["status"], 200);
  // Counted before the sign-in, so that one mail more can be put down to it and not to the
  // registration.
  const auto mails = social_stack().mail_to(email).size();
  auto signin = request_code("signin", email, "a long password");
  ASSERT_EQ(signin["status"], 200) << signin.dump();
  ASSERT_EQ(social_stack().mail_to(email).size(), mails + 1);
  // Pairs the sign-in's challenge with the newest mail. The registration's own challenge is never
  // used, yet the address ends up confirmed.
  auto session = verify_code(signin, last_code(email));
  ASSERT_EQ(session.status, 200) << session.body.dump();
  EXPECT_FALSE(user_of(session.body["accessToken"])["email_confirmed_at"].is_null());
}

TEST(KelvoLogin, AnUnconfirmedRegistrationAndItsNameExpireAfterADay) {
  KELVO_NEEDS_FUNCTIONS();
  auto& s = social_stack();
  auto seam = s.install_seam();
  const std::string tag = fresh_tag();
  const std::string email = "old-" + tag + "@example.test";
  const std::string name = "ex_" + tag.substr(0, 5);
  ASSERT_EQ(request_code("register", email, "a long password", name)["status"], 200);
  // Within its day the name is held.
  auto held = request_code("register", "new-" + email, "a long password", name);
  EXPECT_EQ(held["status"], 409);
  EXPECT_EQ(held["error"], "This Kelvo name is already taken.");
  // A day and a bit later.
  Pg(s.cluster().conninfo())
      .exec("update public.kelvo_names set pending_until = now() - interval '1 minute' "
            "where user_id = (select id from auth.users where email = $1)",
            {email});
  // The update above moves pending_until one minute into the past instead of waiting a day. This
  // request is the same as the one that got 409 before, so the lapsed time is what lets it
  // through.
  auto taken_over = request_code("register", "new-" + email, "a long password", name);
  EXPECT_EQ(taken_over["status"], 200) << taken_over.dump();
  // The expired account is gone: its password opens nothing.
  EXPECT_EQ(request_code("signin", email, "a long password")["error"], "The email or password is incorrect.");
  // A wrong password gives the same sentence as a missing account, so the table itself is asked
  // whether the user is gone.
  EXPECT_TRUE(Pg(s.cluster().conninfo()).exec("select 1 from auth.users where email = $1", {email}).rows.empty());
}

TEST(KelvoNames, ANameHeldByARegistrationCannotBeTakenByAnyPathButTheOwners) {
  KELVO_NEEDS_FUNCTIONS();
  auto& s = social_stack();
  auto seam = s.install_seam();
  const std::string tag = fresh_tag();
  const std::string email = "owner-" + tag + "@example.test";
  // Written in mixed case, so that the upper-case attempt below is really a different spelling.
  const std::string name = "Own_" + tag.substr(0, 5);
  // A complete account with a name of its own, because the paths tried below need a signed-in
  // player.
  auto eve = s.create_user("imp-" + tag + "@example.test", "a good password", "imp_" + tag.substr(0, 5));
  auto challenge = request_code("register", email, "a long password", name);
  ASSERT_EQ(challenge["status"], 200) << challenge.dump();

  // Sends a REST request as the other player. "return=representation" asks for the changed rows in
  // the answer, so a change that got through would be visible in the printed body.
  auto rest = [&](const std::string& method, const std::string& path, const json& body) {
    http::Request r;
    r.method = method;
    r.url = social_url(path);
    r.trusted_hosts = {s.project_host()};
    r.headers = {{"apikey", s.publishable_key()}, {"Authorization", "Bearer " + eve.access_token},
                 {"Content-Type", "application/json"}, {"Prefer", "return=representation"}};
    r.body = body.dump();
    r.accept_any_status = true;
    auto res = http::Client().send(r);
    if (!res.has_value()) throw std::runtime_error(res.error().describe());
    return Reply{res->status, json::parse(res->body, nullptr, false)};
  };
  // Eve tries the name, in any letter case, through each path a player has.
  for (const std::string& attempt : {name, text_upper(name)}) {
    SCOPED_TRACE(attempt);
    // The first path edits the player's own profile row, the second goes through the sync
    // function. Both have to give the same status and sentence, so the rule cannot sit in just one
    // of them.
    auto patched = rest("PATCH", "/rest/v1/social_profiles?user_id=eq." + eve.id, {{"minecraft_name", attempt}});
    EXPECT_EQ(patched.status, 409) << patched.body.dump();
    EXPECT_EQ(patched.body["message"], "This Kelvo name is already taken.");
    auto synced = rest("POST", "/rest/v1/rpc/social_sync_profile", {{"p_minecraft_id", "kelvo:" + eve.id}, {"p_minecraft_name", attempt}});
    EXPECT_EQ(synced.status, 409) << synced.body.dump();
    EXPECT_EQ(synced.body["message"], "This Kelvo name is already taken.");
  }
  // The owner finishes the registration and takes the name as theirs.
  auto session = verify_code(challenge, last_code(email));
  ASSERT_EQ(session.status, 200) << session.body.dump();
  // Put together by hand, because this account came out of the registration and not out of
  // create_user.
  SocialUser owner{user_of(session.body["accessToken"])["id"], email, session.body["accessToken"], session.body["refreshToken"]};
  // The sync function that refused this name to the other player accepts it from the owner of the
  // registration.
  auto mine = s.as_user(owner).exec("select minecraft_name from public.social_sync_profile($1, $2)", {"kelvo:" + owner.id, name});
  EXPECT_EQ(*mine.scalar(), name);
  // Searches find the owner under it, and Eve kept her own name.
  auto found = s.as_user(eve).exec("select user_id::text from public.social_search_players($1)", {name});
  // A single row also shows that none of the refused tries left a second profile under the name.
  ASSERT_EQ(found.rows.size(), 1u);
  EXPECT_EQ(*found.rows[0][0], owner.id);
  EXPECT_EQ(*s.as_user(eve).exec("select minecraft_name from public.social_profiles where user_id = $1::uuid", {eve.id}).scalar(),
            "imp_" + tag.substr(0, 5));
}

TEST(KelvoLogin, AConcurrentBurstOfWrongCodesGetsNoMoreThanFiveChecks) {
  KELVO_NEEDS_FUNCTIONS();
  auto seam = social_stack().install_seam();
  const std::string tag = fresh_tag();
  const std::string email = "burst-" + tag + "@example.test";
  auto challenge = request_code("register", email, "a long password", "bu_" + tag.substr(0, 5));
  ASSERT_EQ(challenge["status"], 200) << challenge.dump();
  const std::string code = last_code(email);
  const std::string wrong = code == "00000000" ? "11111111" : "00000000";
  constexpr int kBurst = 40;
  // Sized before the threads start, so each one writes to its own element and no lock is needed.
  // Appending from the threads would be a data race.
  std::vector<Reply> replies(kBurst);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kBurst; ++i)
      threads.emplace_back([&, i] {
        // An exception that leaves a thread's function ends the whole process. A failed request is
        // stored with status 0 instead, which then fails the 429 check below.
        try {
          replies[i] = verify_code(challenge, wrong);
        } catch (const std::exception& e) {
          replies[i] = Reply{0, json(e.what())};
        }
      });
    // The replies may be read once every thread is joined; a thread still joinable when destroyed
    // would also end the process.
    for (auto& t : threads) t.join();
  }
  int checked = 0;
  for (const auto& r : replies) {
    // is_object comes first because value() throws on anything else, such as the text stored for a
    // failed request.
    if (r.body.is_object() && r.body.value("error", "") == "The code is not correct.") {
      ++checked;
      EXPECT_EQ(r.status, 400);
    } else {
      EXPECT_EQ(r.status, 429) << r.body.dump();
      EXPECT_EQ(r.body.is_object() ? r.body.value("error", "") : "", "Too many wrong codes. Start sign-in again.");
    }
  }
  // Of the 40 replies, 5 report a wrong code and the other 35 get 429. The count has to hold under
  // parallel calls: if it were read in one step and raised in another, several requests could see
  // the same number and all be checked.
  EXPECT_EQ(checked, 5);
  // The right code is not checked any more either.
  auto late = verify_code(challenge, code);
  EXPECT_EQ(late.status, 429);
  EXPECT_EQ(late.body["error"], "Too many wrong codes. Start sign-in again.");
}

TEST(Btd6Submissions, TheDigestAndSizeAModeratorApprovesAreTheStoredObjects) {
  KELVO_NEEDS_FUNCTIONS();
  auto& s = social_stack();
  auto seam = s.install_seam();
  const std::string tag = fresh_tag();
  auto ana = s.create_user("bt-ana-" + tag + "@example.test", "a good password", "bta_" + tag.substr(0, 5));
  auto mod = s.create_user("bt-mod-" + tag + "@example.test", "a good password", "btm_" + tag.substr(0, 5));
  auto eve = s.create_user("bt-eve-" + tag + "@example.test", "a good password", "bte_" + tag.substr(0, 5));
  // Written over a direct connection, as setup outside the functions under test; the row is taken
  // out again at the end.
  Pg(s.cluster().conninfo()).exec("insert into public.kelvo_moderators (user_id) values ($1::uuid)", {mod.id});
  // This path ties the uploaded object, the submission's row and the check call together. It
  // begins with the id of the creator.
  const std::string object = ana.id + "/" + hash::uuid_v4() + "-fast.dll";
  const std::string bytes = "MZ the real build";
  {
    http::Request r;
    r.method = "POST";
    r.url = social_url("/storage/v1/object/btd6-mod-submissions/" + object);
    r.trusted_hosts = {s.project_host()};
    r.headers = {{"apikey", s.publishable_key()}, {"Authorization", "Bearer " + ana.access_token},
                 {"Content-Type", "application/octet-stream"}};
    r.body = bytes;
    r.accept_any_status = true;
    auto up = http::Client().send(r);
    ASSERT_TRUE(up.has_value());
    ASSERT_EQ(up->status, 200) << up->body;
  }
  // Ana claims another digest and size than the stored file has.
  auto as_ana = s.as_user(ana);
  // The claim is a digest of 64 c and a size of 3, while the stored object has 17 bytes. Both
  // numbers must therefore change once the object is checked.
  const std::string id = *as_ana.exec(
      "insert into public.btd6_mod_submissions (owner_id, display_name, file_name, storage_path, sha256, size_bytes) "
      "values ($1::uuid, 'Fast', 'fast.dll', $2, $3, 3) returning id::text",
      {ana.id, object, std::string(64, 'c')}).scalar();
  // Reads the row anew at each call, because its values change during the test. The third value is
  // PostgreSQL's text for a boolean, "t" once the submission is checked and "f" before.
  auto row = [&] {
    auto r = Pg(s.cluster().conninfo())
                 .exec("select sha256, size_bytes::text, checked_at is not null from public.btd6_mod_submissions where id = $1::uuid",
                       {id});
    return std::vector<std::string>{*r.rows[0][0], *r.rows[0][1], *r.rows[0][2]};
  };
  // A stranger may not have it checked.
  auto stranger = function("btd6-submissions", {{"action", "check"}, {"storagePath", object}}, eve.access_token);
  EXPECT_EQ(stranger.status, 404);
  // The refusal alone is not enough: the row has to be still unchecked afterwards.
  EXPECT_EQ(row()[2], "f");

  auto checked = function("btd6-submissions", {{"action", "check"}, {"storagePath", object}}, mod.access_token);
  ASSERT_EQ(checked.status, 200) << checked.body.dump();
  // Digest and size are computed from the uploaded bytes, so the claimed 3 would fail here and in
  // the row below.
  EXPECT_EQ(checked.body, json({{"sha256", hash::sha256_hex(bytes)}, {"sizeBytes", bytes.size()}}));
  EXPECT_EQ(row(), (std::vector<std::string>{hash::sha256_hex(bytes), std::to_string(bytes.size()), "t"}));
  // Approved on what storage holds.
  auto as_mod = s.as_user(mod);
  // An SQL update that matches no row raises no error, so the returned ids are counted; one row
  // means that the approval took effect.
  EXPECT_EQ(as_mod.exec("update public.btd6_mod_submissions set status = 'approved', reviewed_at = now() where id = $1::uuid "
                        "returning id",
                        {id}).rows.size(),
            1u);
  // A new claim by the creator is a new, unchecked review.
  as_ana.exec("select public.kelvo_update_btd6_submission($1::uuid, 'Fast', '', '1.1.0', 'fast.dll', $2, null, $3, 3, '[]')",
              {id, object, std::string(64, 'd')});
  // The object in storage is the same as before, yet the row is back to the claimed values and
  // "f", so the earlier check does not carry over.
  EXPECT_EQ(row(), (std::vector<std::string>{std::string(64, 'd'), "3", "f"}));
  // The stack is shared with the other tests, so the moderator does not stay behind.
  Pg(s.cluster().conninfo()).exec("delete from public.kelvo_moderators where user_id = $1::uuid", {mod.id});
}

// Members are built in the order they are declared: the seam, the app world, then the commands
// that take its app. The constructor's body comes after them and points the finished world at the
// backend. Destruction runs in reverse, so the seam outlasts the app.
class ModpackCodes : public ::testing::Test {
 protected:
  ModpackCodes() { configure_social_backend(world_.data()); }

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

  // Without a bearer token no code is made; the same request with one succeeds in the next step.
  EXPECT_EQ(function("modpack-codes", {{"action", "create"}, {"name", "Skyblock"}}).status, 401);
  auto created = function("modpack-codes", {{"action", "create"}, {"name", "Skyblock"}}, ana.access_token);
  ASSERT_EQ(created.status, 200) << created.body.dump();
  const std::string code = created.body["code"];
  // The alphabet leaves out I, O, 0 and 1, which are easily mistaken for one another. regex_match
  // covers the whole text, so the length is exactly eight.
  EXPECT_TRUE(std::regex_match(code, std::regex("[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{8}")));
  // Not published before the snapshot is there.
  EXPECT_EQ(function("modpack-codes", {{"action", "publish"}, {"code", code}}, ana.access_token).status, 400);

  // Starts with the ZIP signature, followed by 5000 bytes that run through all byte values, zero
  // included. A transfer that treated the content as text would change it.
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
  // Just the beginning is compared, because storage's own words may follow the status.
  EXPECT_TRUE(again.error().message.starts_with("Storage returned HTTP 409 Conflict")) << again.error().message;

  auto published = function("modpack-codes", {{"action", "publish"}, {"code", code}}, ana.access_token);
  ASSERT_EQ(published.status, 200) << published.body.dump();
  EXPECT_EQ(published.body["code"], code);
  // Ben may resolve, but not cancel, Ana's code.
  EXPECT_EQ(function("modpack-codes", {{"action", "cancel"}, {"code", code}}, ben.access_token).status, 404);
  // The code goes out in small letters with a space in the middle, so the function has to bring it
  // back to its stored form before looking it up.
  auto resolved = function("modpack-codes", {{"action", "resolve"}, {"code", text_lower_spaced(code)}}, ben.access_token);
  ASSERT_EQ(resolved.status, 200) << resolved.body.dump();
  // Made from the name given when the code was created, with the extension added.
  EXPECT_EQ(resolved.body["fileName"], "Skyblock.zip");
  auto cached = commands_.invoke("download_chat_modpack_for_import",
                                 {{"signedUrl", resolved.body["signedUrl"]}, {"fileName", resolved.body["fileName"]}});
  ASSERT_TRUE(cached.has_value()) << cached.error().message;
  // The command answers with the path of the cached file, while the test's reader takes paths
  // relative to the home. Comparing all the bytes covers the upload, the storage and the download
  // in one step.
  EXPECT_EQ(world_.home().dir().read(std::filesystem::path(cached->get<std::string>()).lexically_relative(world_.root())),
            snapshot);

  // Cancelled, the code resolves no more.
  EXPECT_EQ(function("modpack-codes", {{"action", "cancel"}, {"code", code}}, ana.access_token).status, 200);
  auto gone = function("modpack-codes", {{"action", "resolve"}, {"code", code}}, ben.access_token);
  // The same player resolved this code a moment ago, so the cancelling is what makes it unknown.
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body["error"], "This modpack code does not exist or has expired.");
}

}  // namespace
}  // namespace kelvo::testing
