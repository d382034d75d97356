// Ending a friendship on a project whose storage service refuses direct
// deletes on its tables (the guard of platform.sql): the friendship goes at
// once, its attachments are queued and removed through the Storage API by
// the social-cleanup function, rows and bytes, and a clean-up that fails is
// finished by the next one.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/http.hpp"
#include "social/stack/stack_env.hpp"

namespace kelvo::testing {
namespace {

using nlohmann::json;

http::Response call(const std::string& method, const std::string& path, const std::string& token, const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> extra = {}) {
  auto& s = social_stack();
  http::Request r;
  r.method = method;
  r.url = social_url(path);
  r.trusted_hosts = {s.project_host()};
  r.headers = {{"apikey", s.publishable_key()}, {"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  for (auto& h : extra) {
    std::erase_if(r.headers, [&](const auto& d) { return d.first == h.first; });
    r.headers.push_back(h);
  }
  r.body = body;
  r.accept_any_status = true;
  auto res = http::Client().send(r);
  if (!res.has_value()) throw std::runtime_error(res.error().describe());
  return *res;
}

#define KELVO_NEEDS_FUNCTIONS()                                                                          \
  if (!social_stack().functions_running())                                                                \
  GTEST_SKIP() << "Deno is not installed in supabase/node_modules (bash scripts/install-deps.sh installs it)"

class Unfriend : public ::testing::Test {
 protected:
  SeamGuard seam_ = social_stack().install_seam();
  std::string tag_ = hash::sha256_hex(hash::random_token(8)).substr(0, 8);

  struct Pair {
    SocialUser a, b;
    std::string friendship;
  };

  Pair friends(const std::string& prefix) {
    auto& s = social_stack();
    Pair p;
    p.a = s.create_user(prefix + "a-" + tag_ + "@example.test", "a good password", prefix + "a" + tag_.substr(0, 5));
    p.b = s.create_user(prefix + "b-" + tag_ + "@example.test", "a good password", prefix + "b" + tag_.substr(0, 5));
    auto as_a = s.as_user(p.a);
    auto req = as_a.exec("select id::text from public.social_send_friend_request($1)", {prefix + "b" + tag_.substr(0, 5)});
    s.as_user(p.b).exec("select public.social_respond_friend_request($1::uuid, true)", {*req.scalar()});
    p.friendship = *as_a.exec("select id::text from public.friendships").scalar();
    return p;
  }

  // An attachment of `sender` in the friendship, uploaded through a signed address.
  std::string attach(const Pair& p, const SocialUser& sender, const std::string& file) {
    const std::string object = p.friendship + "/" + sender.id + "/chat-v2/" + hash::uuid_v4() + "-" + file;
    auto sign = call("POST", uri_encoded("/storage/v1/object/upload/sign/chat-attachments/" + object), sender.access_token);
    EXPECT_EQ(sign.status, 200) << sign.body;
    auto put = call("PUT", uri_encoded("/storage/v1/object/upload/sign/chat-attachments/" + object + "?token=" +
                                       json::parse(sign.body)["token"].get<std::string>()),
                    sender.access_token, "PNG bytes", {{"Content-Type", "image/png"}});
    EXPECT_EQ(put.status, 200) << put.body;
    return object;
  }

  static bool row_of(const std::string& object) {
    return !Pg(social_stack().cluster().conninfo())
                .exec("select 1 from storage.objects where bucket_id = 'chat-attachments' and name = $1", {object})
                .rows.empty();
  }
  static bool friendship_exists(const std::string& id) {
    return !Pg(social_stack().cluster().conninfo()).exec("select 1 from public.friendships where id = $1::uuid", {id}).rows.empty();
  }
  static http::Response cleanup(const SocialUser& caller) {
    return call("POST", "/functions/v1/social-cleanup", caller.access_token, "{}");
  }
};

TEST_F(Unfriend, TheStorageTablesRefuseDirectDeletesEvenOfNoRow) {
  // What a hosted project does: the guard fires for the statement, whether
  // or not a row matches, for everyone but the storage service.
  Pg pg(social_stack().cluster().conninfo());
  for (const char* sql : {"delete from storage.objects where false", "delete from storage.buckets where id = 'none'"}) {
    SCOPED_TRACE(sql);
    try {
      pg.exec(sql);
      FAIL() << "the direct delete was allowed";
    } catch (const PgError& e) {
      EXPECT_EQ(e.sqlstate, "42501");
      EXPECT_EQ(e.message, "Direct deletion from storage tables is not allowed. Use the Storage API instead.");
    }
  }
  pg.exec("begin");
  pg.exec("select set_config('storage.allow_delete_query', 'true', true)");
  EXPECT_NO_THROW(pg.exec("delete from storage.objects where false"));
  pg.exec("rollback");
}

TEST_F(Unfriend, EndsTheFriendshipAndRemovesItsAttachmentsRowsAndBytes) {
  KELVO_NEEDS_FUNCTIONS();
  auto& s = social_stack();
  auto p = friends("uf");
  const std::string mine = attach(p, p.a, "my shot.png");
  const std::string theirs = attach(p, p.b, "their shot.png");
  ASSERT_TRUE(s.object_stored("chat-attachments", mine));
  ASSERT_TRUE(s.object_stored("chat-attachments", theirs));

  auto removed = call("POST", "/rest/v1/rpc/social_remove_friend", p.a.access_token,
                      json{{"p_friendship_id", p.friendship}}.dump());
  ASSERT_EQ(removed.status, 204) << removed.body;
  EXPECT_FALSE(friendship_exists(p.friendship));
  // Neither member reads the attachments any more, while they wait.
  auto sign = call("POST", uri_encoded("/storage/v1/object/sign/chat-attachments/" + theirs), p.b.access_token,
                   R"({"expiresIn":60})");
  EXPECT_EQ(sign.status, 400) << sign.body;

  auto cleaned = cleanup(p.a);
  ASSERT_EQ(cleaned.status, 200) << cleaned.body;
  for (const auto& object : {mine, theirs}) {
    SCOPED_TRACE(object);
    EXPECT_FALSE(row_of(object));
    EXPECT_FALSE(s.object_stored("chat-attachments", object));
  }
  // A second unfriend of the same friendship says it is gone.
  auto again = call("POST", "/rest/v1/rpc/social_remove_friend", p.a.access_token, json{{"p_friendship_id", p.friendship}}.dump());
  EXPECT_EQ(json::parse(again.body)["message"], "This friendship no longer exists.");
}

TEST_F(Unfriend, ACleanUpTheStorageRefusedIsFinishedByTheNextOne) {
  KELVO_NEEDS_FUNCTIONS();
  auto& s = social_stack();
  auto p = friends("uc");
  const std::string object = attach(p, p.b, "pack.png");
  ASSERT_EQ(call("POST", "/rest/v1/rpc/social_remove_friend", p.b.access_token, json{{"p_friendship_id", p.friendship}}.dump()).status,
            204);
  // The storage service is down for the function's delete.
  s.script_next("DELETE", "/storage/v1/object/chat-attachments",
                Answer::json(R"({"statusCode":"503","error":"unavailable","message":"down"})", 503), true);
  auto failed = cleanup(p.b);
  EXPECT_EQ(failed.status, 503) << failed.body;
  EXPECT_EQ(json::parse(failed.body)["error"], "Some attachments could not be removed yet; the next clean-up removes them.");
  // The friendship stays ended; the object waits, still queued.
  EXPECT_FALSE(friendship_exists(p.friendship));
  EXPECT_TRUE(row_of(object));
  EXPECT_TRUE(s.object_stored("chat-attachments", object));

  // Any later clean-up (here by the other former friend) finishes it.
  auto finished = cleanup(p.a);
  ASSERT_EQ(finished.status, 200) << finished.body;
  EXPECT_FALSE(row_of(object));
  EXPECT_FALSE(s.object_stored("chat-attachments", object));
  EXPECT_TRUE(Pg(s.cluster().conninfo())
                  .exec("select 1 from public.kelvo_storage_removals where name = $1", {object})
                  .rows.empty());
  // Signed out, nobody may run it.
  EXPECT_EQ(call("POST", "/functions/v1/social-cleanup", s.publishable_key(), "{}").status, 401);
}

TEST_F(Unfriend, AnAccountRemovedWithItsFriendshipsQueuesTheirAttachmentsToo) {
  KELVO_NEEDS_FUNCTIONS();
  auto& s = social_stack();
  auto p = friends("ud");
  const std::string object = attach(p, p.a, "x.png");
  // The account goes (as the auth service removes it); its friendship with it.
  Pg(s.cluster().conninfo()).exec("delete from auth.users where id = $1::uuid", {p.a.id});
  EXPECT_FALSE(friendship_exists(p.friendship));
  ASSERT_EQ(cleanup(p.b).status, 200);
  EXPECT_FALSE(row_of(object));
  EXPECT_FALSE(s.object_stored("chat-attachments", object));
}

}  // namespace
}  // namespace kelvo::testing
