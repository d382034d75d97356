// The native social commands against the test stack: the anonymous sign-up
// and the stored session across a restart, attachments up and down through
// signed addresses, and the sign-up's failure sentences.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/http.hpp"
#include "social/stack/stack_env.hpp"
#include "support/app_world.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::testing {
namespace {

using nlohmann::json;

// Each test drives the launcher's social commands through a CommandHarness over a fresh AppWorld,
// while the backend behind them is the one stack that social_stack() hands to all the tests. Where
// a test needs an answer the real services would not give, it queues one with script_next just
// before the call that should receive it. Expected failures are compared as whole sentences
// through error_of, and backend makes direct HTTP calls to prepare or check server state. Because
// the stack is shared, users get random tags in their names, and a changed server setting is put
// back at the end of its test.
class SocialNative : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the data folder of world_ exists by the time the
  // backend settings go into it. Without them the storage commands answer that Kelvo Social is not
  // configured.
  SocialNative() { configure_social_backend(world_.data()); }

  // Declaration order matters here: the seam is installed before the application starts, and
  // commands_ needs world_.app(). Destruction runs in reverse, so the application is gone before
  // the seam is released.
  SeamGuard seam_ = social_stack().install_seam();
  AppWorld world_;
  CommandHarness commands_{world_.app()};

  Result<kelvo::json::Json> invoke(std::string_view name, const kelvo::json::Json& args) { return commands_.invoke(name, args); }

  // An unexpected success comes back as text too, so a comparison with a failure sentence then
  // prints the result the command gave. Some tests use this the other way round and expect the
  // "(no error: ...)" text.
  std::string error_of(std::string_view name, const kelvo::json::Json& args) {
    auto r = invoke(name, args);
    if (r.has_value()) return "(no error: " + r->dump() + ")";
    return r.error().message;
  }

  // The function returns a value, which rules out the ASSERT macros. A failed sign-up is therefore
  // recorded with EXPECT and gives an empty Json, and a caller that needs the tokens has to check
  // for them first.
  kelvo::json::Json sign_up() {
    auto r = invoke("create_social_auth_session",
                    {{"supabaseUrl", social_url("/")}, {"apiKey", social_stack().publishable_key()}});
    EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().message);
    return r.has_value() ? *r : kelvo::json::Json();
  }

  // One call of the backend as a player would make it from the window.
  static http::Response backend(const std::string& method, const std::string& path, const std::string& token,
                                const std::string& body = "") {
    auto& s = social_stack();
    http::Request r;
    r.method = method;
    r.url = social_url(path);
    r.trusted_hosts = {s.project_host()};
    // The apikey header carries the publishable key for every caller; the bearer token is what
    // tells the backend which user is asking.
    r.headers = {{"apikey", s.publishable_key()}, {"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    r.body = body;
    // Error statuses come back as ordinary responses, so a test can compare a 400 instead of
    // getting a failed Result.
    r.accept_any_status = true;
    auto res = http::Client().send(r);
    // A transport failure leaves no status to compare. Throwing ends the test, and GoogleTest
    // reports the exception as a failure.
    if (!res.has_value()) throw std::runtime_error(res.error().describe());
    return *res;
  }
};

TEST_F(SocialNative, ASignedUpSessionIsStoredAndRestoredAfterARestart) {
  auto tokens = sign_up();
  // Stops here if sign_up failed and returned its empty Json, before the tokens are read below.
  ASSERT_TRUE(tokens.contains("accessToken"));
  // The tokens are a real session: the auth service knows the user.
  auto user = backend("GET", "/auth/v1/user", tokens["accessToken"]);
  ASSERT_EQ(user.status, 200) << user.body;
  EXPECT_TRUE(json::parse(user.body)["is_anonymous"].get<bool>());

  // The command receives the session as one string of JSON text, not as an object. That is why the
  // loaded value is compared with a JSON string further down.
  const std::string payload = json{{"access_token", tokens["accessToken"]},
                                   {"refresh_token", tokens["refreshToken"]},
                                   {"user", {{"id", json::parse(user.body)["id"]}}}}
                                  .dump();
  ASSERT_TRUE(invoke("save_social_auth_session", {{"payload", payload}, {"protocol", 2}}).has_value());
  const auto file = world_.root() / "config" / "dev.kelvo.launcher" / ".social-session-v2.bin";
  ASSERT_TRUE(std::filesystem::exists(file));
  // The mask keeps the nine permission bits, and the result must be exactly 0600: the owner reads
  // and writes, group and others get nothing.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Protected at rest: the token is not in the file.
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses around the first iterator keep this a variable; without them the line
  // would declare a function.
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored.find(tokens["refreshToken"].get<std::string>()), std::string::npos);

  // A restart: a new application in the same home reads it back byte for byte.
  world_.shutdown();
  {
    // The fixture's own harness still belongs to the application that was shut down, so every
    // command in this block goes through the new one.
    AppHandle restarted(1, 1);
    CommandHarness again(restarted);
    auto loaded = again.invoke("load_social_auth_session", {{"protocol", 2}});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(*loaded, kelvo::json::Json(payload));
    // The other protocol's file is its own.
    auto other = again.invoke("load_social_auth_session", kelvo::json::Json::object());
    // A missing session is a success with null, not an error. Leaving out the protocol selects
    // another store than protocol 2, so the session saved above does not show up here.
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->is_null());
    // The restored refresh token still renews the session once.
    auto renewed = backend("POST", "/auth/v1/token?grant_type=refresh_token", social_stack().publishable_key(),
                           json{{"refresh_token", tokens["refreshToken"]}}.dump());
    EXPECT_EQ(renewed.status, 200) << renewed.body;
    // The same refresh token is sent a second time. The first renewal used it up, so the service
    // answers 400; a client has to keep the new token from each renewal.
    auto reused = backend("POST", "/auth/v1/token?grant_type=refresh_token", social_stack().publishable_key(),
                          json{{"refresh_token", tokens["refreshToken"]}}.dump());
    EXPECT_EQ(reused.status, 400);
    // Clearing with the same protocol number removes the file that the save made.
    ASSERT_TRUE(again.invoke("clear_social_auth_session", {{"protocol", 2}}).has_value());
    EXPECT_FALSE(std::filesystem::exists(file));
    restarted.shutdown();
  }
}

TEST_F(SocialNative, TheSignUpsRefusalsGiveTheirSentences) {
  auto& s = social_stack();
  struct Case {
    Answer answer;
    std::string sentence;
  };
  // The rows run from specific to general. A message about anonymous sign-ups has its own
  // sentence, here with ANONYMOUS in capitals, and 429 has one whatever its message says. Other
  // messages are quoted with control characters taken out, so "Bad", a newline and "request"
  // become "Badrequest". With no message just the status is named. A 200 can fail as well: HTML is
  // an invalid session, and a refresh token of two spaces counts as missing.
  std::vector<Case> cases = {
      {Answer::json(R"({"code":400,"msg":"Signups not allowed for ANONYMOUS users"})", 400),
       "Anonymous Social sign-in is disabled in Supabase."},
      {Answer::json(R"({"msg":"Bad\nrequest"})", 400), "Kelvo Social authentication failed: Badrequest (HTTP 400 Bad Request)."},
      {Answer::json(R"({"code":429,"msg":"Request rate limit reached"})", 429), "Kelvo Social sign-in rate limit reached."},
      {Answer::json(R"({"code":401})", 401), "Kelvo Social authentication returned HTTP 401 Unauthorized."},
      {Answer::empty(503), "Kelvo Social authentication returned HTTP 503 Service Unavailable."},
      {Answer::text("<html>ok</html>", 200, "text/html"), "Kelvo Social returned an invalid session."},
      {Answer::json(R"({"access_token":"a","refresh_token":"  "})", 200), "Kelvo Social returned an incomplete session."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    // The scripted answer serves one request, so it has to be queued again before every call.
    s.script_next("POST", "/auth/v1/signup", c.answer);
    EXPECT_EQ(error_of("create_social_auth_session", {{"supabaseUrl", social_url("/")}, {"apiKey", s.publishable_key()}}),
              c.sentence);
  }
  // Tokens with spaces around them reach the window as they came.
  s.script_next("POST", "/auth/v1/signup", Answer::json(R"({"access_token":" a ","refresh_token":"r ","user":{}})", 200));
  auto spaced = invoke("create_social_auth_session", {{"supabaseUrl", social_url("/")}, {"apiKey", s.publishable_key()}});
  ASSERT_TRUE(spaced.has_value()) << spaced.error().message;
  // Blank tokens are refused above, but these are not trimmed: " a " and "r " keep their spaces.
  // The user object of the answer is left out of the result.
  EXPECT_EQ(*spaced, kelvo::json::Json({{"accessToken", " a "}, {"refreshToken", "r "}}));
  // A body cut short after the status.
  Answer cut = Answer::json(R"({"access_token":"abc","refresh_token":"def"})", 200);
  // Ten bytes leave the text {"access_t after a complete 200 status line. A broken transfer has
  // its own sentence, different from the one for a whole body that is not a session.
  cut.drop_after_body_bytes = 10;
  s.script_next("POST", "/auth/v1/signup", cut);
  EXPECT_EQ(error_of("create_social_auth_session", {{"supabaseUrl", social_url("/")}, {"apiKey", s.publishable_key()}}),
            "Kelvo Social returned an unreadable response.");
  // Anonymous sign-ups turned off answer 422 with the service's own code.
  s.set_anonymous_sign_ins(false);
  EXPECT_EQ(error_of("create_social_auth_session", {{"supabaseUrl", social_url("/")}, {"apiKey", s.publishable_key()}}),
            "Kelvo Social authentication failed: Anonymous sign-ins are disabled (HTTP 422 Unprocessable Entity).");
  // The setting belongs to the shared stack, so it is turned on again for later tests. The check
  // before it is an EXPECT, which lets this line run even when the sentence differs.
  s.set_anonymous_sign_ins(true);
}

TEST_F(SocialNative, AnAttachmentGoesUpAndComesBackByteForByte) {
  auto& s = social_stack();
  // Eight random hex digits keep the addresses apart between runs on the same stack. The handles
  // use the first four, giving for example "upa_" and four digits.
  const std::string tag = hash::sha256_hex(hash::random_token(8)).substr(0, 8);
  auto ana = s.create_user("up-ana-" + tag + "@example.test", "a good password", "upa_" + tag.substr(0, 4));
  auto ben = s.create_user("up-ben-" + tag + "@example.test", "a good password", "upb_" + tag.substr(0, 4));
  auto as_ana = s.as_user(ana);
  // The two users must be friends before the attachment steps: Ana asks by Ben's handle, Ben
  // accepts by the request's id, and the friendship id becomes the first folder of the object
  // name.
  auto req = as_ana.exec("select id::text from public.social_send_friend_request($1)", {"upb_" + tag.substr(0, 4)});
  s.as_user(ben).exec("select public.social_respond_friend_request($1::uuid, true)", {*req.scalar()});
  // The query has no filter. It relies on Ana being a new user who has just this one friendship to
  // see.
  const std::string friendship = *as_ana.exec("select id::text from public.friendships").scalar();

  // A modpack archive of every byte value, a few times over.
  std::string bytes;
  // 300 rounds of 256 give 76,800 bytes. Each round starts one value later than the one before, so
  // round 1 runs from 1 to 255 and then 0, and neighbouring blocks differ. A lost or swapped block
  // would show in the comparison.
  for (int round = 0; round < 300; ++round)
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>((b + round) & 0xff));
  const auto source = world_.home().dir().write("My Pack.zip", bytes);

  const std::string object = friendship + "/" + ana.id + "/chat-v2/" + hash::uuid_v4() + "-My_Pack.zip";
  auto sign = backend("POST", "/storage/v1/object/upload/sign/chat-attachments/" + object, ana.access_token);
  ASSERT_EQ(sign.status, 200) << sign.body;
  // Storage gives the signed address relative to its own root, so the /storage/v1 prefix is put
  // back before the host.
  const std::string upload_url = social_url("/storage/v1" + json::parse(sign.body)["url"].get<std::string>());
  auto up = invoke("upload_chat_attachment", {{"sourcePath", source.string()},
                                              {"kind", "modpack"},
                                              {"signedUrl", upload_url},
                                              {"apiKey", s.publishable_key()},
                                              {"accessToken", ana.access_token}});
  ASSERT_TRUE(up.has_value()) << up.error().message;
  // The reported name is that of the local file, with its space, and not the "My_Pack.zip" used in
  // the object name.
  EXPECT_EQ(*up, kelvo::json::Json({{"fileName", "My Pack.zip"}, {"mimeType", "application/zip"}, {"size", bytes.size()}}));
  auto puts = s.https().requests_to(s.project_host(), "/storage/v1/object/upload/sign/chat-attachments/" + object);
  ASSERT_FALSE(puts.empty());
  // The signing POST went to this same path earlier, so the last recorded request is the upload
  // itself. It must carry no Expect header, must not ask to replace an existing object, and must
  // declare the full 76,800 bytes.
  EXPECT_FALSE(puts.back().header("expect").has_value());
  EXPECT_EQ(puts.back().header("x-upsert"), "false");
  EXPECT_EQ(puts.back().header("content-length"), std::to_string(bytes.size()));

  // Ben, the friend, gets a signed download address and saves the file.
  auto signed_down = backend("POST", "/storage/v1/object/sign/chat-attachments/" + object, ben.access_token,
                             R"({"expiresIn":900})");
  ASSERT_EQ(signed_down.status, 200) << signed_down.body;
  const std::string down_url = social_url("/storage/v1" + json::parse(signed_down.body)["signedURL"].get<std::string>());
  // world_.root() and world_.home().dir() are the same folder, which is why the file can be read
  // back below by its bare name.
  const auto destination = world_.root() / "saved.zip";
  auto down = invoke("download_chat_attachment",
                     {{"signedUrl", down_url}, {"destinationPath", destination.string()}, {"maxBytes", 262144000}});
  ASSERT_TRUE(down.has_value()) << down.error().message;
  EXPECT_EQ(world_.home().dir().read("saved.zip"), bytes);

  // Through the chat modpack cache, and out of it again.
  auto cached = invoke("download_chat_modpack_for_import", {{"signedUrl", down_url}, {"fileName", "Pack.MRPACK"}});
  ASSERT_TRUE(cached.has_value()) << cached.error().message;
  const std::filesystem::path cached_path = cached->get<std::string>();
  EXPECT_EQ(cached_path.parent_path(), world_.data() / "chat-modpacks");
  EXPECT_TRUE(cached_path.filename().string().starts_with("received-"));
  EXPECT_EQ(cached_path.extension(), ".mrpack");
  EXPECT_EQ(std::filesystem::file_size(cached_path), bytes.size());
  ASSERT_TRUE(invoke("remove_cached_chat_attachment", {{"sourcePath", cached_path.string()}}).has_value());
  EXPECT_FALSE(std::filesystem::exists(cached_path));
  // Removing a file that is already gone succeeds, so a repeated clean-up is no error.
  EXPECT_TRUE(invoke("remove_cached_chat_attachment", {{"sourcePath", cached_path.string()}}).has_value());

  // A download cut in the middle leaves the saved file as it was.
  Answer cut = Answer::text(bytes, 200, "application/zip");
  // The connection drops after 38,400 of the 76,800 bytes. The earlier complete download is still
  // at the destination, which is what makes an overwrite visible.
  cut.drop_after_body_bytes = bytes.size() / 2;
  s.script_next("GET", "/storage/v1/object/sign/chat-attachments/", cut);
  EXPECT_EQ(error_of("download_chat_attachment",
                     {{"signedUrl", down_url}, {"destinationPath", destination.string()}, {"maxBytes", 262144000}}),
            "The attachment download was interrupted.");
  EXPECT_EQ(world_.home().dir().read("saved.zip"), bytes);
  // One over the limit is refused and the file stays.
  EXPECT_EQ(error_of("download_chat_attachment",
                     {{"signedUrl", down_url}, {"destinationPath", destination.string()}, {"maxBytes", bytes.size() - 1}}),
            "The attachment exceeds the allowed download size.");
  EXPECT_EQ(world_.home().dir().read("saved.zip"), bytes);
  // Partial downloads must not stay behind under their temporary names. The loop looks at the root
  // folder itself, where the destination lies, and not into its subfolders.
  for (const auto& entry : std::filesystem::directory_iterator(world_.root()))
    EXPECT_EQ(entry.path().string().find(".kelvo-tmp-"), std::string::npos) << entry.path();
}

TEST_F(SocialNative, AScreenshotWhoseNameHasASpaceAndAnAccentGoesUpAndComesBack) {
  auto& s = social_stack();
  const std::string tag = hash::sha256_hex(hash::random_token(8)).substr(0, 8);
  auto ana = s.create_user("sp-ana-" + tag + "@example.test", "a good password", "spa_" + tag.substr(0, 4));
  auto ben = s.create_user("sp-ben-" + tag + "@example.test", "a good password", "spb_" + tag.substr(0, 4));
  auto as_ana = s.as_user(ana);
  auto req = as_ana.exec("select id::text from public.social_send_friend_request($1)", {"spb_" + tag.substr(0, 4)});
  s.as_user(ben).exec("select public.social_respond_friend_request($1::uuid, true)", {*req.scalar()});
  const std::string friendship = *as_ana.exec("select id::text from public.friendships").scalar();
  const auto shot = world_.home().dir().write("shot.png", "PNG with a name");
  // The names as the window makes them; the addresses encoded once, as its
  // backend client does.
  const std::string object = friendship + "/" + ana.id + "/chat-v2/" + hash::uuid_v4() + "-Mon \xC3\xA9cran.png";
  // The object name holds a space and a non-ASCII letter, so the whole path is encoded before it
  // goes into a request.
  auto sign = backend("POST", uri_encoded("/storage/v1/object/upload/sign/chat-attachments/" + object), ana.access_token);
  ASSERT_EQ(sign.status, 200) << sign.body;
  auto up = invoke("upload_chat_attachment",
                   {{"sourcePath", shot.string()},
                    {"kind", "screenshot"},
                    {"signedUrl", social_url(uri_encoded("/storage/v1" + json::parse(sign.body)["url"].get<std::string>()))},
                    {"apiKey", s.publishable_key()},
                    {"accessToken", ana.access_token}});
  ASSERT_TRUE(up.has_value()) << up.error().message;
  auto down = backend("POST", uri_encoded("/storage/v1/object/sign/chat-attachments/" + object), ben.access_token,
                      R"({"expiresIn":60})");
  ASSERT_EQ(down.status, 200) << down.body;
  const auto destination = world_.root() / "seen.png";
  auto saved = invoke("download_chat_attachment",
                      {{"signedUrl", social_url(uri_encoded("/storage/v1" + json::parse(down.body)["signedURL"].get<std::string>()))},
                       {"destinationPath", destination.string()},
                       {"maxBytes", 1000}});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(world_.home().dir().read("seen.png"), "PNG with a name");
}

TEST_F(SocialNative, SignedStorageAddressesOnlyOfTheConfiguredProjectAreUsed) {
  auto& s = social_stack();
  const auto shot = world_.home().dir().write("shot.png", "PNG bytes");
  const auto destination = world_.root() / "kept.png";
  // Another project under the hosted domain, and the configured one on
  // another port: neither is this installation's backend.
  for (const std::string& base : std::vector<std::string>{"https://someone-else.supabase.co", s.base_url() + ":8443"}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(error_of("upload_chat_attachment",
                       {{"sourcePath", shot.string()},
                        {"kind", "screenshot"},
                        {"signedUrl", base + "/storage/v1/object/upload/sign/chat-attachments/f/u/x.png?token=t"},
                        {"apiKey", s.publishable_key()},
                        {"accessToken", "token"}}),
              "The storage destination is not this installation's Kelvo Social project.");
    EXPECT_EQ(error_of("download_chat_attachment",
                       {{"signedUrl", base + "/storage/v1/object/sign/chat-attachments/f/u/x.png?token=t"},
                        {"destinationPath", destination.string()},
                        {"maxBytes", 1000}}),
              "The storage destination is not this installation's Kelvo Social project.");
    EXPECT_EQ(error_of("download_chat_modpack_for_import",
                       {{"signedUrl", base + "/storage/v1/object/sign/chat-attachments/f/u/x.zip?token=t"},
                        {"fileName", "x.zip"}}),
              "The storage destination is not this installation's Kelvo Social project.");
  }
  // A refused address must not leave even an empty file at the destination.
  EXPECT_FALSE(std::filesystem::exists(destination));
  // Without a configured backend no storage address is used.
  std::filesystem::remove(world_.data() / "kelvo-settings.json");
  EXPECT_EQ(error_of("download_chat_attachment",
                     {{"signedUrl", social_url("/storage/v1/object/sign/chat-attachments/f/u/x.png?token=t")},
                      {"destinationPath", destination.string()},
                      {"maxBytes", 1000}}),
            "Kelvo Social is not configured.");
}

TEST_F(SocialNative, AnAttachmentOverTheBucketsCapIsRefusedAndLeavesNothing) {
  auto& s = social_stack();
  const std::string tag = hash::sha256_hex(hash::random_token(8)).substr(0, 8);
  auto ana = s.create_user("cap-ana-" + tag + "@example.test", "a good password", "cap_" + tag.substr(0, 4));
  // A code snapshot under the client's 16 MiB cap but over a bucket cap of
  // 1 KiB set for this test.
  Pg(s.cluster().conninfo()).exec("update storage.buckets set file_size_limit = 1024 where id = 'modpack-codes'");
  const std::string object = ana.id + "/" + hash::uuid_v4() + ".zip";
  // The code bucket is the functions' (service key) to sign.
  http::Request r;
  r.method = "POST";
  r.url = social_url("/storage/v1/object/upload/sign/modpack-codes/" + object);
  r.trusted_hosts = {s.project_host()};
  r.headers = {{"apikey", s.service_key()}, {"Authorization", "Bearer " + s.service_key()}};
  r.accept_any_status = true;
  auto sign = http::Client().send(r);
  ASSERT_TRUE(sign.has_value());
  ASSERT_EQ(sign->status, 200) << sign->body;
  // 4,096 bytes are over the bucket's 1,024 and well under the client's 16 MiB.
  const auto source = world_.home().dir().write("snapshot.zip", std::string(4096, 'z'));
  EXPECT_EQ(error_of("upload_chat_attachment",
                     {{"sourcePath", source.string()},
                      {"kind", "modpack-code"},
                      {"signedUrl", social_url("/storage/v1" + json::parse(sign->body)["url"].get<std::string>())},
                      {"apiKey", s.publishable_key()},
                      {"accessToken", ana.access_token}}),
            "This code snapshot exceeds the storage limit. Reduce configs or use Save to PC. No code was published.");
  Pg pg(s.cluster().conninfo());
  // The refusal must leave no row for the object either, so nothing half stored can be found under
  // its name.
  EXPECT_TRUE(pg.exec("select 1 from storage.objects where bucket_id = 'modpack-codes' and name = $1", {object}).rows.empty());
  // 16777216 is 16 * 1024 * 1024, the 16 MiB cap that other tests on this stack count on.
  pg.exec("update storage.buckets set file_size_limit = 16777216 where id = 'modpack-codes'");
}

TEST_F(SocialNative, StorageRefusalsAndBreaksGiveTheirSentencesAndLeaveNoFile) {
  auto& s = social_stack();
  // The folders and the token in these addresses are made up. The scripted answers stand in for
  // storage, so no such object has to exist.
  const std::string up_path = "/storage/v1/object/upload/sign/chat-attachments/f/u/x.png";
  const std::string up_url = social_url(up_path + "?token=t");
  const auto shot = world_.home().dir().write("shot.png", "PNG bytes");
  auto upload = [&](const std::string& kind, const std::filesystem::path& file, const std::string& url) {
    return error_of("upload_chat_attachment", {{"sourcePath", file.string()},
                                               {"kind", kind},
                                               {"signedUrl", url},
                                               {"apiKey", s.publishable_key()},
                                               {"accessToken", " token "}});
  };
  struct UpCase {
    Answer answer;
    std::string sentence;
  };
  Answer dropped = Answer::empty(200);
  // The connection closes before any status arrives. The same answer is used for the upload, the
  // download and the sign-up, and each has its own sentence for it.
  dropped.drop_before_headers = true;
  // A redirect is not followed but reported as a plain status. A text or JSON body is added after
  // the status as it came, and for a screenshot 413 gets no special sentence, unlike the code
  // snapshot over its bucket's cap.
  std::vector<UpCase> ups = {
      {Answer::empty(302).header("Location", "https://elsewhere.example/"), "Storage returned HTTP 302 Found."},
      {Answer::text("Too big", 413), "Storage returned HTTP 413 Payload Too Large: Too big"},
      {Answer::json(R"({"statusCode":"403","error":"Unauthorized"})", 400),
       R"(Storage returned HTTP 400 Bad Request: {"statusCode":"403","error":"Unauthorized"})"},
      {dropped, "The attachment upload could not reach storage."},
  };
  for (auto& c : ups) {
    SCOPED_TRACE(c.sentence);
    s.script_next("PUT", up_path, c.answer);
    EXPECT_EQ(upload("screenshot", shot, up_url), c.sentence);
  }
  s.script_next("PUT", up_path, Answer::empty(201));
  // Any answer below would do as proof of success but for the size: "PNG bytes" is 9 bytes long,
  // and the type follows from the .png name.
  EXPECT_EQ(upload("screenshot", shot, up_url), "(no error: {\"fileName\":\"shot.png\",\"mimeType\":\"image/png\",\"size\":9})");
  // The access token is sent as given (a trailing space is no part of a
  // header value on the wire).
  EXPECT_EQ(s.https().requests_to(s.project_host(), up_path).back().header("authorization"), "Bearer  token");
  // Neither this call nor the next has a scripted answer. The first address lacks its token
  // parameter, and the second pairs the code snapshot kind with the chat-attachments bucket.
  EXPECT_EQ(upload("screenshot", shot, social_url(up_path)), "The signed upload token is missing.");
  EXPECT_EQ(upload("modpack-code", world_.home().dir().write("c.zip", "z"), up_url),
            "Code snapshots must target the private modpack-codes bucket.");

  const std::string down_path = "/storage/v1/object/sign/chat-attachments/f/u/x.zip";
  const std::string down_url = social_url(down_path + "?token=t");
  const auto destination = world_.root() / "kept.zip";
  // The destination starts with known contents, so every failed download below can be shown to
  // leave them alone.
  world_.home().dir().write("kept.zip", "old bytes");
  auto download = [&](std::uint64_t limit, const std::filesystem::path& to) {
    return error_of("download_chat_attachment",
                    {{"signedUrl", down_url}, {"destinationPath", to.string()}, {"maxBytes", limit}});
  };
  struct DownCase {
    Answer answer;
    std::uint64_t limit;
    std::string sentence;
  };
  // Chunked framing announces no total length, so the limit has to be watched while the body
  // arrives: four chunks make 4,000 bytes, and the fifth brings 5,000, past the 4,096 allowed.
  Answer chunked_long = Answer::text(std::string(5000, 'c'), 200, "application/zip");
  chunked_long.framing = Answer::Framing::chunked;
  chunked_long.chunk_size = 1000;
  Answer declared_long = Answer::text(std::string(100, 'd'), 200, "application/zip");
  // Both ways of going over the limit give one sentence, whether the length is known up front (100
  // against 99) or not. An empty body is an error of its own. In the last row two bytes are too
  // many for a limit of 0.
  std::vector<DownCase> downs = {
      {Answer::json(R"({"statusCode":"404","error":"not_found","message":"Object not found"})", 400), 1000,
       R"(Storage returned HTTP 400 Bad Request: {"statusCode":"404","error":"not_found","message":"Object not found"})"},
      {declared_long, 99, "The attachment exceeds the allowed download size."},
      {chunked_long, 4096, "The attachment exceeds the allowed download size."},
      {Answer::text("", 200, "application/zip"), 1000, "The attachment is empty."},
      {dropped, 1000, "The attachment download could not reach storage."},
      {Answer::text("xy", 200), 0, "The attachment exceeds the allowed download size."},
  };
  for (auto& c : downs) {
    SCOPED_TRACE(c.sentence);
    s.script_next("GET", down_path, c.answer);
    EXPECT_EQ(download(c.limit, destination), c.sentence);
    EXPECT_EQ(world_.home().dir().read("kept.zip"), "old bytes");
  }
  // A limit of 0 is one byte, exactly the answer's size.
  s.script_next("GET", down_path, Answer::text("z", 200));
  // The download command has no result of its own, so success reads as null here.
  EXPECT_EQ(download(0, destination), "(no error: null)");
  EXPECT_EQ(world_.home().dir().read("kept.zip"), "z");
  // A folder that does not exist is not made.
  s.script_next("GET", down_path, Answer::text("abc", 200));
  EXPECT_EQ(download(1000, world_.root() / "missing" / "x.zip"), "The attachment could not be written.");
  EXPECT_FALSE(std::filesystem::exists(world_.root() / "missing"));
  // The path ends in "..", which names a folder and not a file, so it is turned down as a
  // destination.
  EXPECT_EQ(download(1000, world_.root() / ".."), "Choose a valid destination file.");
  for (const auto& entry : std::filesystem::directory_iterator(world_.root()))
    EXPECT_EQ(entry.path().string().find(".kelvo-tmp-"), std::string::npos) << entry.path();

  // The sign-up's own breaks.
  s.script_next("POST", "/auth/v1/signup", dropped);
  EXPECT_EQ(error_of("create_social_auth_session", {{"supabaseUrl", social_url("/")}, {"apiKey", s.publishable_key()}}),
            "Kelvo Social could not reach the sign-in service.");
  // Both arguments are bad, and the sentence is about the key: a key of spaces counts as missing
  // and is reported ahead of the address.
  EXPECT_EQ(error_of("create_social_auth_session", {{"supabaseUrl", "not a url"}, {"apiKey", "   "}}),
            "The Supabase publishable key is missing.");
  // A path, query and fragment are dropped: the request goes to the sign-up.
  s.https().clear_requests();
  sign_up();
  auto r = invoke("create_social_auth_session",
                  {{"supabaseUrl", social_url("/rest/v1/x?y=1#z")}, {"apiKey", " " + s.publishable_key() + " "}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto signups = s.https().requests_to(s.project_host(), "/auth/v1/signup");
  ASSERT_EQ(signups.size(), 2u);
  EXPECT_EQ(signups.back().target, "/auth/v1/signup");
  // The key was passed with a space on each side and is trimmed before it becomes a header, unlike
  // the access token of an upload.
  EXPECT_EQ(signups.back().header("apikey"), s.publishable_key());
  // The body is compared as text, so the order of the keys and the explicit null are part of what
  // is checked.
  EXPECT_EQ(signups.back().body, R"({"data":{},"gotrue_meta_security":{"captcha_token":null}})");
}

}  // namespace
}  // namespace kelvo::testing
