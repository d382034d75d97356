// The schema's row rules, for real: two players with a friendship and a
// third who is a stranger to it, checked directly in PostgreSQL as each role
// and through the gateway's table, procedure and storage routes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/http.hpp"
#include "social/stack/stack_env.hpp"

namespace kelvo::testing {
namespace {

using nlohmann::json;

// Exercises grants and row-level security from two sides: as SQL run in a session of each role,
// and as HTTP requests sent through call(). Most tests share the set built by players(), which
// lives as long as the process, so rows one test leaves behind are there for the next. A refusal
// in SQL is compared as exact text through refusal_of(), while a refusal over HTTP is judged by
// status and body. Tests that use call() first install the stack's seam and hold it to their end.
// State that players may not write themselves is set up over a connection opened from the
// cluster's conninfo.
struct Players {
  // Each id is used both as a uuid parameter in SQL and as a folder name in storage paths, so it
  // has to stay in its plain text form.
  SocialUser ana, ben, eve;
  // The friendship's id as text; chat attachments use it as the first folder of their path.
  std::string friendship;
  std::string message;
};

// Ana and Ben are friends with one message; Eve is a stranger.
Players& players() {
  // Built by the first test that asks and reused by the others. If the lambda throws, the static
  // stays uninitialised, so the next caller runs it again with a new tag.
  static Players p = [] {
    auto& s = social_stack();
    Players out;
    const std::string tag = hash::sha256_hex(hash::random_token(8)).substr(0, 8);
    out.ana = s.create_user("ana-" + tag + "@example.test", "correct horse 1", "ana_" + tag.substr(0, 4));
    out.ben = s.create_user("ben-" + tag + "@example.test", "correct horse 2", "ben_" + tag.substr(0, 4));
    out.eve = s.create_user("eve-" + tag + "@example.test", "correct horse 3", "eve_" + tag.substr(0, 4));
    auto ana = s.as_user(out.ana);
    // The name was created as "ben_..." and is asked for as "BEN_...", so the set can only be
    // built if the procedure finds players without regard to case.
    auto request = ana.exec("select id::text from public.social_send_friend_request($1)", {"BEN_" + tag.substr(0, 4)});
    auto ben = s.as_user(out.ben);
    // Ben has to answer, as the request was sent to him, and this has to come before Ana's
    // message, which needs the friendship's id.
    ben.exec("select public.social_respond_friend_request($1::uuid, true)", {*request.scalar()});
    // No filter is needed: Ben was created moments ago and the row rules show him his own
    // friendships only, so there is exactly one row to read.
    out.friendship = *ben.exec("select id::text from public.friendships").scalar();
    // Written as Ana rather than over the cluster's connection, so the set itself passes the same
    // insert rule that later tests see refusing others.
    out.message = *ana.exec("insert into public.social_messages (friendship_id, sender_id, body) values ($1::uuid, $2::uuid, 'hi ben') "
                            "returning id::text",
                            {out.friendship, out.ana.id}).scalar();
    return out;
  }();
  return p;
}

// "<sqlstate>: <message>" of the error the statement fails with, or
// "(accepted)": a refusal must be the one meant (a row rule or a missing
// grant), not a typo or a missing object failing the same way.
template <class Fn>
std::string refusal_of(Fn&& run) {
  // Only PgError becomes text. Another exception, such as a failed number conversion, passes
  // through and fails the test instead of being taken for a refusal.
  try {
    run();
    return "(accepted)";
  } catch (const PgError& e) {
    return e.sqlstate + ": " + e.message;
  }
}

// A broken row rule and a missing grant both carry SQLSTATE 42501, so the code alone can't tell
// them apart; the message text does, which is why there are two helpers.
std::string policy_refusal(const std::string& table) {
  return "42501: new row violates row-level security policy for table \"" + table + "\"";
}
// PostgreSQL checks the grant before it looks at rows, so this text says nothing about what the
// table's row rules would have decided.
std::string grant_refusal(const std::string& table) { return "42501: permission denied for table " + table; }

// Counts the rows the session's role can see, not those the table holds. A table name can't be a
// bound parameter, so it is joined into the statement; pass literals only. count(*) returns one
// row even for an empty table, so scalar() has a value, and without a grant the PgError reaches
// refusal_of().
std::size_t count_rows(SocialGateway::RoleSession& as, const std::string& table) {
  return std::stoul(*as.exec("select count(*) from public." + table).scalar());
}

// On a read, a row rule hides rows silently instead of raising an error. Ana's two counts of 1
// therefore come first: they prove the rows exist, so that Eve's zeros mean hidden and not empty.
// The counts are exact, so a test that gave Ana a second friendship or left another message in the
// shared set would break them.
TEST(RowRules, AStrangerSeesNoRowOfAnotherPlayersFriendshipsRequestsOrMessages) {
  auto& p = players();
  auto& s = social_stack();
  auto ana = s.as_user(p.ana);
  auto eve = s.as_user(p.eve);
  EXPECT_EQ(count_rows(ana, "friendships"), 1u);
  EXPECT_EQ(count_rows(ana, "social_messages"), 1u);
  for (const char* table : {"friendships", "friend_requests", "social_messages", "launcher_presence", "modpack_codes",
                            "kelvo_login_challenges", "kelvo_moderators"}) {
    SCOPED_TRACE(table);
    // Picks which of the two outcomes to expect: zero rows for a granted table, an error for an
    // ungranted one. The string_view makes == compare characters; two const char* would compare
    // addresses.
    const bool granted = std::string_view(table) == "friendships" || std::string_view(table) == "friend_requests" ||
                         std::string_view(table) == "social_messages";
    if (granted) {
      EXPECT_EQ(count_rows(eve, table), 0u);
    } else {
      // The private tables are not granted to players at all.
      EXPECT_EQ(refusal_of([&] { count_rows(eve, table); }), grant_refusal(table));
    }
  }
  // Signed out, not even profiles are visible.
  auto anon = s.as_role("anon", json{{"role", "anon"}});
  // For anon the refusal is the missing grant, so these tables answer with an error where Eve, who
  // is signed in, got an empty result from the last two.
  for (const char* table : {"social_profiles", "friendships", "social_messages"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(refusal_of([&] { count_rows(anon, table); }), grant_refusal(table));
  }
}

// The two kinds of write fail differently. An update skips rows the role may not touch and still
// succeeds, so the proof is that "returning" yields nothing. An insert that breaks the rule raises
// an error, so the proof is the text. Expecting an error from the update would be wrong.
TEST(RowRules, NoPlayerWritesAnotherPlayersProfileOrSpeaksInTheirName) {
  auto& p = players();
  auto& s = social_stack();
  auto eve = s.as_user(p.eve);
  auto changed = eve.exec("update public.social_profiles set avatar_url = 'https://evil.example/x.png' where user_id = $1::uuid "
                          "returning user_id",
                          {p.ana.id});
  EXPECT_TRUE(changed.rows.empty());
  EXPECT_EQ(refusal_of([&] {
              eve.exec("insert into public.social_profile_details (user_id, bio) values ($1::uuid, 'owned')", {p.ana.id});
            }),
            policy_refusal("social_profile_details"));
  // Not a member of the friendship: no message into it, not even as herself.
  EXPECT_EQ(refusal_of([&] {
              eve.exec("insert into public.social_messages (friendship_id, sender_id, body) values ($1::uuid, $2::uuid, 'x')",
                       {p.friendship, p.eve.id});
            }),
            policy_refusal("social_messages"));
  // A member may not write as the other member, nor attach outside their folder.
  auto ben = s.as_user(p.ben);
  EXPECT_EQ(refusal_of([&] {
              // Ben belongs to this friendship, so membership can't be the reason here; what is
              // left is that sender_id names Ana.
              ben.exec("insert into public.social_messages (friendship_id, sender_id, body) values ($1::uuid, $2::uuid, 'x')",
                       {p.friendship, p.ana.id});
            }),
            policy_refusal("social_messages"));
  EXPECT_EQ(refusal_of([&] {
              // The path is made of friendship, sender and file name. Friendship and sender_id are
              // both right for Ben, and only the second folder, Ana's id, is not, so the refusal
              // is down to the path.
              ben.exec("insert into public.social_messages (friendship_id, sender_id, attachment_kind, attachment_path, "
                       "attachment_name, attachment_mime, attachment_size) values ($1::uuid, $2::uuid, 'screenshot', $3, "
                       "'a.png', 'image/png', 3)",
                       {p.friendship, p.ben.id, p.friendship + "/" + p.ana.id + "/x.png"});
            }),
            policy_refusal("social_messages"));
  // Friendships change only through the procedures.
  EXPECT_EQ(refusal_of([&] {
              // The smaller id goes into member_a. Comparing the ids as text gives the same order
              // as comparing uuids, since they share one fixed-length format.
              eve.exec("insert into public.friendships (member_a, member_b) values ($1::uuid, $2::uuid)",
                       {std::min(p.ana.id, p.eve.id), std::max(p.ana.id, p.eve.id)});
            }),
            grant_refusal("friendships"));
  // The friendship does exist, as later tests still use it. Eve gets the answer for a missing one,
  // so the procedure does not tell her that the id is real.
  EXPECT_EQ(refusal_of([&] { eve.exec("select public.social_remove_friend($1::uuid)", {p.friendship}); }),
            "P0002: This friendship no longer exists.");
}

TEST(RowRules, TheProceduresRefuseCallersWithoutAnAccount) {
  auto& s = social_stack();
  auto anon = s.as_role("anon", json{{"role", "anon"}});
  // Only the SQLSTATE is compared, so the wording of the refusal may change without breaking this.
  // FAIL() is reached only if the call went through, and it returns from the test.
  try {
    anon.exec("select public.launcher_presence_heartbeat('client-1', '0.9.0')");
    FAIL() << "an anonymous heartbeat was accepted";
  } catch (const PgError& e) {
    EXPECT_EQ(e.sqlstate, "42501");
  }
  // The public status answers everyone with one object.
  auto status = json::parse(*anon.exec("select public.kelvo_public_status()::text").scalar());
  // Compares the whole object, so an added key fails the test: whatever the status gains is
  // visible to callers who are not signed in, and this line has to be changed on purpose.
  EXPECT_EQ(status, json({{"maintenance", false}}));
}

// One request to the gateway with the caller's token.
http::Response call(const std::string& method, const std::string& path, const std::string& token, const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> extra = {}) {
  // Sends the publishable key as apikey and the token as bearer. A signed-out caller is played by
  // passing the publishable key as the token too.
  auto& s = social_stack();
  http::Request r;
  r.method = method;
  r.url = social_url(path);
  r.trusted_hosts = {s.project_host()};
  r.headers = {{"apikey", s.publishable_key()}, {"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  // A header in extra replaces the default of the same name, so Content-Type "image/png" is sent
  // instead of, not next to, "application/json". Names are compared with their case, so write them
  // exactly as in the defaults above.
  for (auto& h : extra) {
    std::erase_if(r.headers, [&](const auto& d) { return d.first == h.first; });
    r.headers.push_back(h);
  }
  r.body = body;
  // Many tests expect a 4xx or 5xx, so such an answer has to come back as a response with its
  // body. What still throws below is a request that failed without a usable response.
  r.accept_any_status = true;
  auto res = http::Client().send(r);
  if (!res.has_value()) throw std::runtime_error(res.error().describe());
  return *res;
}

TEST(RowRules, ThroughTheGatewayAStrangerIsRefusedEveryPrivateRowOfAnother) {
  auto& p = players();
  auto& s = social_stack();
  // Kept in a named local so that it lasts until the test ends; a discarded return value would be
  // destroyed at the end of this statement, before the first call().
  auto seam = s.install_seam();
  // Ana reads her conversation.
  auto mine = call("GET", "/rest/v1/social_messages?select=id,body&friendship_id=eq." + p.friendship, p.ana.access_token);
  // ASSERT rather than EXPECT, with the body as its message: a failed request stops here and shows
  // what came back, before its body is parsed as if it were the rows.
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(json::parse(mine.body).size(), 1u);
  // Eve asks for the same rows, the friendship and the requests: none.
  for (const std::string& path : std::vector<std::string>{"/rest/v1/social_messages?select=id,body&friendship_id=eq." + p.friendship,
                                 "/rest/v1/social_messages?select=*", "/rest/v1/friendships?select=*",
                                 "/rest/v1/friend_requests?select=*",
                                 "/rest/v1/social_profile_details?select=*&user_id=eq." + p.ana.id}) {
    SCOPED_TRACE(path);
    auto theirs = call("GET", path, p.eve.access_token);
    // Hidden rows are no error for the table routes either: the answer is 200 with an empty array.
    // An error status here would mean that something other than the row rules had stopped the
    // request.
    ASSERT_EQ(theirs.status, 200) << theirs.body;
    EXPECT_EQ(json::parse(theirs.body), json::array());
  }
  // Eve cannot change Ana's profile: the update finds no row of hers.
  auto patched = call("PATCH", "/rest/v1/social_profiles?user_id=eq." + p.ana.id, p.eve.access_token,
                      R"({"avatar_url":"https://evil.example/x.png"})", {{"Prefer", "return=representation"}});
  // The Prefer header asks for the changed rows, so a 200 with an empty array shows that the
  // update ran and matched nothing.
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(json::parse(patched.body), json::array());
  // Nor post into their conversation.
  auto posted = call("POST", "/rest/v1/social_messages", p.eve.access_token,
                     json{{"friendship_id", p.friendship}, {"sender_id", p.eve.id}, {"body", "x"}}.dump());
  // The same 42501 is answered with 403 here, where the caller is signed in, and with 401 below,
  // where only the publishable key was sent. The code in the body stays the same in both.
  EXPECT_EQ(posted.status, 403) << posted.body;
  EXPECT_EQ(json::parse(posted.body)["code"], "42501");
  // Signed out, the heartbeat is refused with the backend's code.
  auto beat = call("POST", "/rest/v1/rpc/launcher_presence_heartbeat", s.publishable_key(),
                   R"({"p_client_id":"c1","p_launcher_version":"0.9.0"})");
  EXPECT_EQ(beat.status, 401);
  EXPECT_EQ(json::parse(beat.body)["code"], "42501");
}

TEST(RowRules, TheGatewayAnswersTheBackendsErrorCodesForMissingObjects) {
  auto& p = players();
  auto& s = social_stack();
  auto seam = s.install_seam();
  // One request and the status and code it must be answered with; an empty body is sent as it is.
  struct Case {
    std::string method, path, body;
    int status;
    std::string code;
  };
  // The code depends on where the unknown name stands. A column in select or in a filter gives
  // PostgreSQL's own 42703, while one in the posted body gives PGRST204. A procedure is looked up
  // by name and parameter names together, so social_search_players with p_wrong is reported as
  // missing, just like a procedure that doesn't exist.
  const Case cases[] = {
      {"GET", "/rest/v1/no_such_table?select=*", "", 404, "PGRST205"},
      {"GET", "/rest/v1/social_profiles?select=no_such_column", "", 400, "42703"},
      {"GET", "/rest/v1/social_profiles?select=user_id&no_such_column=eq.1", "", 400, "42703"},
      {"POST", "/rest/v1/rpc/no_such_procedure", "{}", 404, "PGRST202"},
      {"POST", "/rest/v1/rpc/social_search_players", R"({"p_wrong":"x"})", 404, "PGRST202"},
      {"POST", "/rest/v1/social_messages", R"({"no_such_column":1})", 400, "PGRST204"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = call(c.method, c.path, p.ana.access_token, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(json::parse(r.body)["code"], c.code);
  }
  // One added character is enough to make the token invalid. The table and column are real, so the
  // 401 can only come from the token.
  auto bad = call("GET", "/rest/v1/social_profiles?select=user_id", p.ana.access_token + "x");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(json::parse(bad.body)["code"], "PGRST301");
}

// Three result shapes are pinned down: a single value comes back as bare JSON without an array or
// object round it, a set of rows as an array, and a procedure without a result as 204 with an
// empty body, which must not be parsed.
TEST(RowRules, ProceduresAnswerABareValueAnArrayOrNothing) {
  auto& p = players();
  auto& s = social_stack();
  auto seam = s.install_seam();
  auto beat = call("POST", "/rest/v1/rpc/launcher_presence_heartbeat", p.ana.access_token,
                   R"({"p_client_id":"c1","p_launcher_version":"0.9.0"})");
  ASSERT_EQ(beat.status, 200) << beat.body;
  EXPECT_TRUE(json::parse(beat.body).is_number_integer());
  auto moderator = call("POST", "/rest/v1/rpc/kelvo_is_btd6_moderator", p.ana.access_token, "{}");
  EXPECT_EQ(json::parse(moderator.body), json(false));
  // The first three characters of Ben's address are "ben". Only the shape is checked, because how
  // many players match depends on who else is in the database.
  auto search = call("POST", "/rest/v1/rpc/social_search_players", p.ana.access_token,
                     json{{"p_query", p.ben.email.substr(0, 3)}}.dump());
  ASSERT_EQ(search.status, 200) << search.body;
  ASSERT_TRUE(json::parse(search.body).is_array());
  auto leave = call("POST", "/rest/v1/rpc/launcher_presence_leave", p.ana.access_token, R"({"p_client_id":"c1"})");
  EXPECT_EQ(leave.status, 204);
  EXPECT_TRUE(leave.body.empty());
  auto status = call("POST", "/rest/v1/rpc/kelvo_public_status", s.publishable_key(), "{}");
  EXPECT_EQ(json::parse(status.body), json({{"maintenance", false}}));
}

TEST(RowRules, AStrangerCannotSignAnotherPlayersChatAttachment) {
  auto& p = players();
  auto& s = social_stack();
  auto seam = s.install_seam();
  // Laid out as friendship, sender and file, with a new uuid on each run so that an earlier object
  // can't get in the way.
  const std::string object = p.friendship + "/" + p.ana.id + "/" + hash::uuid_v4() + "-shot.png";
  // Eve may not even reserve an upload in their folder.
  auto eve_up = call("POST", "/storage/v1/object/upload/sign/chat-attachments/" + object, p.eve.access_token);
  // The storage routes put the real status into the body as a string: HTTP says 400 while
  // statusCode says "403". Checking the HTTP status alone would not tell this refusal from a bad
  // request.
  EXPECT_EQ(eve_up.status, 400) << eve_up.body;
  // With exceptions turned off, a body that isn't JSON parses to a discarded value, which fails
  // the comparison instead of throwing.
  EXPECT_EQ(json::parse(eve_up.body, nullptr, false),
            json({{"statusCode", "403"}, {"error", "Unauthorized"}, {"message", "new row violates row-level security policy"}}));
  auto up = call("POST", "/storage/v1/object/upload/sign/chat-attachments/" + object, p.ana.access_token);
  ASSERT_EQ(up.status, 200) << up.body;
  // The returned url starts below /storage/v1 and already carries its token, so the prefix has to
  // be put back before the upload.
  const std::string url = json::parse(up.body)["url"];
  auto put = call("PUT", "/storage/v1" + url, p.ana.access_token, "PNG!", {{"Content-Type", "image/png"}});
  ASSERT_EQ(put.status, 200) << put.body;
  // Ben's success shows that the object is stored and that the friendship's other member may sign
  // it. Without this step Eve's refusal could just as well mean that the upload had failed.
  auto ben = call("POST", "/storage/v1/object/sign/chat-attachments/" + object, p.ben.access_token, R"({"expiresIn":60})");
  EXPECT_EQ(ben.status, 200) << ben.body;
  auto eve = call("POST", "/storage/v1/object/sign/chat-attachments/" + object, p.eve.access_token, R"({"expiresIn":60})");
  EXPECT_EQ(eve.status, 400);
  // The object exists, yet Eve is told 404 and not 403: what she may not read is reported as not
  // found.
  EXPECT_EQ(json::parse(eve.body)["statusCode"], "404");
  // Nor remove it.
  auto removed = call("DELETE", "/storage/v1/object/chat-attachments", p.eve.access_token,
                      json{{"prefixes", json::array({object})}}.dump());
  // A delete answers with the objects it removed. Being allowed to remove none is still a 200, so
  // the empty array is the real check.
  ASSERT_EQ(removed.status, 200);
  EXPECT_EQ(json::parse(removed.body), json::array());
}

TEST(Gateway, SpeaksTheTableAndStorageDialectsTheWindowUses) {
  auto& p = players();
  auto& s = social_stack();
  auto seam = s.install_seam();
  // A preflight from the page.
  auto pre = call("OPTIONS", "/rest/v1/social_profiles", p.ana.access_token);
  EXPECT_EQ(pre.status, 200);
  // The header names are looked up in lower case.
  EXPECT_EQ(pre.headers["access-control-allow-origin"], "*");
  EXPECT_NE(pre.headers["access-control-allow-headers"].find("apikey"), std::string::npos);

  // Upsert of the own details on their key, then one object back.
  const std::string details = json{{"user_id", p.ana.id}, {"bio", "hello"}, {"banner_color", "#334b45"}}.dump();
  // The second round is sure to meet a row with the same user_id, so it takes the merge path
  // whatever earlier tests left. Both rounds are answered with 201.
  for (int i = 0; i < 2; ++i) {
    auto up = call("POST", "/rest/v1/social_profile_details?on_conflict=user_id", p.ana.access_token, details,
                   {{"Prefer", "resolution=merge-duplicates,return=representation"}});
    ASSERT_EQ(up.status, 201) << up.body;
  }
  // This Accept value asks for a single object in place of an array, which only works when exactly
  // one row matches.
  auto one = call("GET", "/rest/v1/social_profile_details?select=bio,banner_color&user_id=eq." + p.ana.id, p.ana.access_token,
                  "", {{"Accept", "application/vnd.pgrst.object+json"}});
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(json::parse(one.body), json({{"bio", "hello"}, {"banner_color", "#334b45"}}));
  // No details row of Eve's is there for Ana to see. Zero rows can't be given as one object, hence
  // 406 with PGRST116, where a plain request would get an empty array.
  auto none = call("GET", "/rest/v1/social_profile_details?select=bio&user_id=eq." + p.eve.id, p.ana.access_token, "",
                   {{"Accept", "application/vnd.pgrst.object+json"}});
  EXPECT_EQ(none.status, 406);
  EXPECT_EQ(json::parse(none.body)["code"], "PGRST116");

  // Filters, order and limit.
  const std::string names = "(" + p.ana.id + "," + p.ben.id + "," + p.eve.id + ")";
  // The in-list keeps other users of the database out of the result. The * stands for any run of
  // characters, so all three names match; in descending order they are eve_, ben_, ana_, and the
  // limit of 2 drops ana_.
  auto listed = call("GET", "/rest/v1/social_profiles?select=user_id,minecraft_name&user_id=in." + names +
                                "&minecraft_name=ilike.*_*&order=minecraft_name.desc&limit=2",
                     p.ana.access_token);
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto rows = json::parse(listed.body);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_GT(rows[0]["minecraft_name"].get<std::string>(), rows[1]["minecraft_name"].get<std::string>());
  // Two filters on one column are combined with "and": three listed ids less Ana's leave two rows.
  auto others = call("GET", "/rest/v1/social_profiles?select=user_id&user_id=in." + names + "&user_id=neq." + p.ana.id,
                     p.ana.access_token);
  EXPECT_EQ(json::parse(others.body).size(), 2u);

  // A profile picture: multipart upload, upsert, public read, removal.
  const std::string object = p.ana.id + "/avatar.png";
  const std::string boundary = "kelvoBoundary";
  // Builds a body with one file part. Line ends must be CRLF, an empty line parts the headers from
  // the bytes, and the last boundary ends in two more dashes. The bytes must not contain the
  // boundary.
  auto multipart = [&](const std::string& bytes) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"\"; filename=\"avatar.png\"\r\nContent-Type: image/png\r\n\r\n" +
           bytes + "\r\n--" + boundary + "--\r\n";
  };
  auto first = call("POST", "/storage/v1/object/profile-images/" + object, p.ana.access_token, multipart("one"),
                    {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  ASSERT_EQ(first.status, 200) << first.body;
  auto again = call("POST", "/storage/v1/object/profile-images/" + object, p.ana.access_token, multipart("two"),
                    {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  // The name is taken and x-upsert is not sent, so the stored "one" has to stay. The same body is
  // accepted below once the header is there.
  EXPECT_EQ(again.status, 409) << again.body;
  auto upserted = call("POST", "/storage/v1/object/profile-images/" + object, p.ana.access_token, multipart("two"),
                       {{"Content-Type", "multipart/form-data; boundary=" + boundary}, {"x-upsert", "true"}});
  ASSERT_EQ(upserted.status, 200) << upserted.body;
  // Read with the publishable key only, as the bucket is public. "two" proves that the upsert
  // replaced the bytes and did not merely answer 200.
  auto pub = call("GET", "/storage/v1/object/public/profile-images/" + object, s.publishable_key());
  EXPECT_EQ(pub.status, 200);
  EXPECT_EQ(pub.body, "two");
  // Not into another player's folder, and not over the bucket's cap.
  auto foreign = call("POST", "/storage/v1/object/profile-images/" + p.ben.id + "/avatar.png", p.ana.access_token,
                      multipart("x"), {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  // 5 * 1048576 + 1 is 5242881 bytes, one more than 5 MiB. The object lies in Ana's own folder, so
  // size is the only thing left to refuse.
  auto big = call("POST", "/storage/v1/object/profile-images/" + p.ana.id + "/banner-x.png", p.ana.access_token,
                  multipart(std::string(5 * 1048576 + 1, 'b')), {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  EXPECT_EQ(big.status, 413) << big.body;
  auto removed = call("DELETE", "/storage/v1/object/profile-images", p.ana.access_token,
                      json{{"prefixes", json::array({object})}}.dump());
  ASSERT_EQ(removed.status, 200);
  EXPECT_EQ(json::parse(removed.body).size(), 1u);
  // A removed object is answered with 400 on the public route, the storage routes' usual status
  // for an error. With it gone, the first upload above would succeed again if the test were
  // repeated.
  EXPECT_EQ(call("GET", "/storage/v1/object/public/profile-images/" + object, s.publishable_key()).status, 400);
}

TEST(RowRules, SubmissionsAreTheCreatorsUntilAModeratorApprovesThem) {
  auto& p = players();
  auto& s = social_stack();
  auto ana = s.as_user(p.ana);
  auto ben = s.as_user(p.ben);
  // Any text of 64 hex digits has the form of a SHA-256; no file is stored in this test, so it
  // need not match one.
  const std::string sha(64, 'a');
  const std::string id = *ana.exec(
      "insert into public.btd6_mod_submissions (owner_id, display_name, file_name, storage_path, sha256, size_bytes) "
      "values ($1::uuid, 'Faster Monkeys', 'fast.dll', $2, $3, 10) returning id::text",
      {p.ana.id, p.ana.id + "/x-fast.dll", sha}).scalar();
  // Not in another's folder, not already approved.
  EXPECT_EQ(refusal_of([&] {
              // The owner is Ana but the path starts with Ben's id, so the folder is the only
              // thing wrong.
              ana.exec("insert into public.btd6_mod_submissions (owner_id, display_name, file_name, storage_path, sha256, "
                       "size_bytes) values ($1::uuid, 'x', 'x.dll', $2, $3, 10)",
                       {p.ana.id, p.ben.id + "/x.dll", sha});
            }),
            policy_refusal("btd6_mod_submissions"));
  EXPECT_EQ(refusal_of([&] {
              // Owner and folder are both right here; only the status 'approved' is left to cause
              // the refusal.
              ana.exec("insert into public.btd6_mod_submissions (owner_id, display_name, file_name, storage_path, sha256, "
                       "size_bytes, status) values ($1::uuid, 'x', 'x.dll', $2, $3, 10, 'approved')",
                       {p.ana.id, p.ana.id + "/y.dll", sha});
            }),
            policy_refusal("btd6_mod_submissions"));
  // Yields 1 if the session's role can see the submission and 0 if not, as id picks out a single
  // row.
  auto pending_seen_by = [&](SocialGateway::RoleSession& as) {
    return as.exec("select 1 from public.btd6_mod_submissions where id = $1::uuid", {id}).rows.size();
  };
  EXPECT_EQ(pending_seen_by(ana), 1u);
  EXPECT_EQ(pending_seen_by(ben), 0u);
  // Ben cannot approve, update or delete it; he is no moderator.
  EXPECT_EQ(*ben.exec("select public.kelvo_is_btd6_moderator()::text").scalar(), "false");
  // Ben can't see the pending row, so the update matches nothing and succeeds without effect.
  EXPECT_TRUE(ben.exec("update public.btd6_mod_submissions set status = 'approved' where id = $1::uuid returning id", {id})
                  .rows.empty());
  // Unlike the refusals above, this text is raised for the procedure's own check, not by a row
  // rule, though the SQLSTATE is the same 42501.
  EXPECT_EQ(refusal_of([&] {
              ben.exec("select public.kelvo_update_btd6_submission($1::uuid, 'x', '', '', 'x.dll', $2, null, $3, 1, '[]')",
                       {id, p.ben.id + "/x.dll", sha});
            }),
            "42501: Only the creator can update this submission.");
  // Made a moderator (by user id), Ben approves; then everyone signed in sees it.
  Pg(s.cluster().conninfo()).exec("insert into public.kelvo_moderators (user_id) values ($1::uuid) on conflict do nothing",
                                  {p.ben.id});
  // The session was opened before the row was added, so the role is looked up at each call and not
  // fixed at sign-in.
  EXPECT_EQ(*ben.exec("select public.kelvo_is_btd6_moderator()::text").scalar(), "true");
  // Not before the backend checked the stored file (the btd6-submissions
  // function does; here its record is written directly).
  EXPECT_EQ(refusal_of([&] {
              ben.exec("update public.btd6_mod_submissions set status = 'approved' where id = $1::uuid", {id});
            }),
            "55000: This mod's file has not been checked by Kelvo yet. Refresh the list and try again.");
  // Setting checked_at is the only change between the refused approval above and the accepted one
  // below, so it alone decides.
  Pg(s.cluster().conninfo()).exec("update public.btd6_mod_submissions set checked_at = now() where id = $1::uuid", {id});
  EXPECT_EQ(ben.exec("update public.btd6_mod_submissions set status = 'approved', reviewed_at = now() where id = $1::uuid "
                     "returning id",
                     {id}).rows.size(),
            1u);
  auto eve = s.as_user(p.eve);
  EXPECT_EQ(pending_seen_by(eve), 1u);
  // A download counts once per player, however often it is recorded.
  for (int i = 0; i < 3; ++i) eve.exec("select public.kelvo_record_btd6_download($1::uuid)", {id});
  // Three calls by Eve count as 1, and Ben's single call below brings it to 2: players are
  // counted, not calls.
  EXPECT_EQ(*eve.exec("select download_count::text from public.btd6_mod_submissions where id = $1::uuid", {id}).scalar(), "1");
  ben.exec("select public.kelvo_record_btd6_download($1::uuid)", {id});
  EXPECT_EQ(*eve.exec("select download_count::text from public.btd6_mod_submissions where id = $1::uuid", {id}).scalar(), "2");
  // The creator's update waits for review again.
  ana.exec("select public.kelvo_update_btd6_submission($1::uuid, 'Faster Monkeys', 'v2', '2.0.0', 'fast.dll', $2, null, $3, 11, "
           "'[\"network\"]')",
           {id, p.ana.id + "/y-fast.dll", std::string(64, 'b')});
  // The update took the submission out of the approved state, so Eve, who saw it a moment ago, no
  // longer does.
  EXPECT_EQ(pending_seen_by(eve), 0u);
  // Ben is shared with other tests, which treat him as an ordinary player; one of them expects
  // kelvo_is_btd6_moderator to be false for Ana and this one expects it for Ben at its start.
  Pg(s.cluster().conninfo()).exec("delete from public.kelvo_moderators where user_id = $1::uuid", {p.ben.id});
}

TEST(RowRules, AnApprovedSubmissionsObjectIsReadOnlyToItsCreator) {
  auto& p = players();
  auto& s = social_stack();
  auto seam = s.install_seam();
  const std::string object = p.ana.id + "/" + hash::uuid_v4() + "-mod.dll";
  const std::string path = "/storage/v1/object/btd6-mod-submissions/" + object;
  // Sends to the same object name each time, so the calls below differ only in bytes and in
  // whether overwriting is asked for.
  auto upload = [&](const std::string& bytes, bool upsert) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/octet-stream"}};
    if (upsert) headers.emplace_back("x-upsert", "true");
    return call("POST", path, p.ana.access_token, bytes, headers);
  };
  // Returns how many objects were really removed. The status is 200 even when nothing was, so
  // callers have to look at the count.
  auto remove = [&] {
    auto r = call("DELETE", "/storage/v1/object/btd6-mod-submissions", p.ana.access_token,
                  json{{"prefixes", json::array({object})}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).size();
  };
  ASSERT_EQ(upload("first build", false).status, 200);
  // While it waits for review the creator may still take it back.
  EXPECT_EQ(remove(), 1u);
  // Uploading under the same name without x-upsert only works because the removal above freed it.
  ASSERT_EQ(upload("reviewed bytes", false).status, 200);
  // Players can't insert an approved row, so it is written over the cluster's connection. What
  // ties it to the upload is storage_path, which equals the object's name; size 14 is the length
  // of "reviewed bytes" and the hash is taken from the same text.
  Pg su(s.cluster().conninfo());
  su.exec("insert into public.btd6_mod_submissions (owner_id, display_name, file_name, storage_path, sha256, size_bytes, "
          "status, reviewed_at) values ($1::uuid, 'Reviewed', 'mod.dll', $2, $3, 14, 'approved', now())",
          {p.ana.id, object, hash::sha256_hex("reviewed bytes")});

  // Approved: neither removed nor written again under its name.
  EXPECT_EQ(remove(), 0u);
  // Tried both ways on purpose. A plain upload onto a taken name would normally give 409, as with
  // the profile pictures, so a 403 for both shows that the rule refuses, not the name clash.
  EXPECT_EQ(upload("swapped bytes", true).status, 403);
  EXPECT_EQ(upload("swapped bytes", false).status, 403);
  // Eve may read it because it is approved, and the bytes prove that neither attempt above got
  // through.
  auto served = call("GET", "/storage/v1/object/authenticated/btd6-mod-submissions/" + object, p.eve.access_token);
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.body, "reviewed bytes");
  // Other objects of the creator's folder stay the creator's.
  const std::string draft = p.ana.id + "/" + hash::uuid_v4() + "-draft.dll";
  ASSERT_EQ(call("POST", "/storage/v1/object/btd6-mod-submissions/" + draft, p.ana.access_token, "draft",
                 {{"Content-Type", "application/octet-stream"}}).status,
            200);
  auto gone = call("DELETE", "/storage/v1/object/btd6-mod-submissions", p.ana.access_token,
                   json{{"prefixes", json::array({draft})}}.dump());
  EXPECT_EQ(json::parse(gone.body).size(), 1u);
  // Asks the stack itself whether the object is still held, so the check does not rest on the
  // delete route's own answer.
  EXPECT_FALSE(s.object_stored("btd6-mod-submissions", draft));
}

TEST(Gateway, ASignedObjectNameWithASpaceAndAnAccentIsEncodedOnce) {
  auto& p = players();
  auto& s = social_stack();
  auto seam = s.install_seam();
  // The escapes spell two letters é in UTF-8, two bytes each. A hex escape runs on for as long as
  // hex digits follow; here "t" and "." end it. A letter from a to f in that place would be
  // swallowed into the escape.
  const std::string object = p.friendship + "/" + p.ana.id + "/chat-v2/" + hash::uuid_v4() + "-my shot \xC3\xA9t\xC3\xA9.png";
  auto up = call("POST", uri_encoded("/storage/v1/object/upload/sign/chat-attachments/" + object), p.ana.access_token);
  ASSERT_EQ(up.status, 200) << up.body;
  // The answer names the object as stored; the client encodes it once.
  const std::string upload_url = json::parse(up.body)["url"];
  // The name has to come back raw. Were it already encoded, the client's own pass would turn a
  // space from %20 into %2520, and the upload would go to another name.
  EXPECT_TRUE(upload_url.starts_with("/object/upload/sign/chat-attachments/" + object + "?token=")) << upload_url;
  auto put = call("PUT", uri_encoded("/storage/v1" + upload_url), p.ana.access_token, "PNG!", {{"Content-Type", "image/png"}});
  ASSERT_EQ(put.status, 200) << put.body;
  auto sign = call("POST", uri_encoded("/storage/v1/object/sign/chat-attachments/" + object), p.ben.access_token,
                   R"({"expiresIn":60})");
  ASSERT_EQ(sign.status, 200) << sign.body;
  const std::string signed_url = json::parse(sign.body)["signedURL"];
  EXPECT_TRUE(signed_url.starts_with("/object/sign/chat-attachments/" + object + "?token=")) << signed_url;
  // Ben reads through the signed url that Ana's object was given, which closes the round: the name
  // used for upload, signing and reading is the same one.
  auto shown = call("GET", uri_encoded("/storage/v1" + signed_url), p.ben.access_token);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.body, "PNG!");
}

TEST(RowRules, TheSchemaRunsAgainOverItselfAndKeepsWhatItHolds) {
  auto& p = players();
  auto& s = social_stack();
  // An update runs social.sql again over a project in use.
  ASSERT_NO_THROW(s.cluster().run_file(std::filesystem::path(KELVO_SOURCE_DIR) / "supabase" / "social.sql"));
  Pg pg(s.cluster().conninfo());
  // The reserved name and the profile's name live in two tables; after the second run they still
  // have to agree for Ana.
  EXPECT_EQ(*pg.exec("select name from public.kelvo_names where user_id = $1::uuid", {p.ana.id}).scalar(),
            *pg.exec("select minecraft_name from public.social_profiles where user_id = $1::uuid", {p.ana.id}).scalar());
  EXPECT_EQ(*pg.exec("select count(*)::text from public.friendships where id = $1::uuid", {p.friendship}).scalar(), "1");
  // The rules still hold after the second run.
  auto eve = s.as_user(p.eve);
  // Eve asks for Ana's name in upper case, for example ANA_3FA9 for ana_3fa9. The refusal shows
  // that names are unique without regard to case, and that the rerun has kept this.
  EXPECT_EQ(refusal_of([&] {
              eve.exec("update public.social_profiles set minecraft_name = $1 where user_id = $2::uuid",
                       {*pg.exec("select upper(minecraft_name) from public.social_profiles where user_id = $1::uuid", {p.ana.id}).scalar(),
                        p.eve.id});
            }),
            "23505: This Kelvo name is already taken.");
}

TEST(Gateway, TheAuthRoutesSignInRenewUpdateAndSignOut) {
  // Uses a player of its own: changing the password and ending every session would spoil the
  // access tokens of the shared three.
  auto& s = social_stack();
  auto seam = s.install_seam();
  const std::string tag = hash::sha256_hex(hash::random_token(8)).substr(0, 8);
  const std::string email = "auth-" + tag + "@example.test";
  auto user = s.create_user(email, "first password");
  auto wrong = call("POST", "/auth/v1/token?grant_type=password", s.publishable_key(),
                    json{{"email", email}, {"password", "not it"}}.dump());
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(json::parse(wrong.body)["error_code"], "invalid_credentials");
  auto signed_in = call("POST", "/auth/v1/token?grant_type=password", s.publishable_key(),
                        json{{"email", email}, {"password", "first password"}}.dump());
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const auto session = json::parse(signed_in.body);
  // A user made by the stack counts as confirmed and not anonymous, so the password sign-in needs
  // no mail step.
  EXPECT_FALSE(session["user"]["email_confirmed_at"].is_null());
  EXPECT_FALSE(session["user"]["is_anonymous"].get<bool>());
  const std::string token = session["access_token"];

  // One request changes the password and the metadata; what is sent as "data" comes back as
  // "user_metadata". The sign-in below proves the password part, which the answer itself doesn't
  // show.
  auto updated = call("PUT", "/auth/v1/user", token, R"({"password":"second password","data":{"kelvo_username":"auth_x"}})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(json::parse(updated.body)["user_metadata"]["kelvo_username"], "auth_x");
  EXPECT_EQ(call("POST", "/auth/v1/token?grant_type=password", s.publishable_key(),
                 json{{"email", email}, {"password", "second password"}}.dump()).status,
            200);

  // Renewal rotates: the new refresh token works, the old one is spent.
  auto renewed = call("POST", "/auth/v1/token?grant_type=refresh_token", s.publishable_key(),
                      json{{"refresh_token", session["refresh_token"]}}.dump());
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_NE(json::parse(renewed.body)["refresh_token"], session["refresh_token"]);
  auto spent = call("POST", "/auth/v1/token?grant_type=refresh_token", s.publishable_key(),
                    json{{"refresh_token", session["refresh_token"]}}.dump());
  EXPECT_EQ(json::parse(spent.body)["error_code"], "refresh_token_already_used");

  // Signing out ends every session of the user.
  EXPECT_EQ(call("POST", "/auth/v1/logout", token).status, 204);
  // The token was good until the sign-out just above, so the 403 comes from its session having
  // ended.
  EXPECT_EQ(call("GET", "/auth/v1/user", token).status, 403);
  // This refresh token came from the renewal and has not been used before, so it isn't refused for
  // being spent.
  auto after = call("POST", "/auth/v1/token?grant_type=refresh_token", s.publishable_key(),
                    json{{"refresh_token", json::parse(renewed.body)["refresh_token"]}}.dump());
  EXPECT_EQ(after.status, 400);
  (void)user;
}

TEST(Gateway, TheScriptingRouteShapesTheNextAnswerOfARoute) {
  auto& p = players();
  auto& s = social_stack();
  auto seam = s.install_seam();
  // The path is given without a query, yet it applies to the request with ?select=* below. The
  // body is JSON text inside a JSON string, hence the escaped quotes.
  auto scripted = call("POST", "/__test/script", s.publishable_key(),
                       R"({"method":"GET","path":"/rest/v1/friendships","status":503,"body":"{\"message\":\"down\"}",)"
                       R"("headers":{"Content-Type":"application/json"}})");
  ASSERT_EQ(scripted.status, 200) << scripted.body;
  auto first = call("GET", "/rest/v1/friendships?select=*", p.ana.access_token);
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.body, R"({"message":"down"})");
  // Only the next one.
  EXPECT_EQ(call("GET", "/rest/v1/friendships?select=*", p.ana.access_token).status, 200);
  // A cut in the middle of the body.
  call("POST", "/__test/script", s.publishable_key(),
       R"({"path":"/rest/v1/friendships","status":200,"body":"[{\"id\":1},{\"id\":2}]","cutAfterBytes":5})");
  // Built by hand because call() turns a failed transfer into a runtime_error, which would lose
  // the error's kind. Of the 19 bytes in the scripted body only the first 5, [{"id, are sent.
  http::Request r;
  r.url = social_url("/rest/v1/friendships?select=*");
  r.trusted_hosts = {s.project_host()};
  r.headers = {{"apikey", s.publishable_key()}, {"Authorization", "Bearer " + p.ana.access_token}};
  auto cut = http::Client().send(r);
  // Has to be an ASSERT: error() may only be read when there is no value.
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, http::Failure::truncated);
}

}  // namespace
}  // namespace kelvo::testing
