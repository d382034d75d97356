// The social commands' checks that need no backend: addresses, sentences,
// payloads and attachment kinds.

#include <gtest/gtest.h>

#include <string>

#include "social/attachments.hpp"
#include "social/session.hpp"
#include "social/storage_url.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::social {
namespace {

// Feeds fixed inputs to the social helpers and compares each outcome, value or refusal, with an
// exact expected result. The error_of overloads fold a Status or a Result into one text, "(ok)" or
// the error's message, so a table can hold accepted and refused cases in the same column. The
// address, payload and sentence tests work on strings alone, while the session, attachment and
// cache tests work on real files under a temporary folder. In those file tests the order of steps
// matters, because later expectations rest on what earlier calls stored or removed.
std::string error_of(const Status& s) { return s.has_value() ? "(ok)" : s.error().message; }
// The value of a Result is dropped here, so a test that cares about it has to read it itself.
template <class T>
std::string error_of(const Result<T>& r) {
  return r.has_value() ? "(ok)" : r.error().message;
}

TEST(SocialServiceUrl, OnlyHttpsHostsUnderTheHostedDomainAndThePathBecomesTheSignUp) {
  struct Case {
    std::string text, expected;
  };
  // Path, query and fragment are replaced while the port is kept: ":8443/x" becomes
  // ":8443/auth/v1/signup". The refused hosts miss the domain rule in different ways: the bare
  // domain has no project label, one carries the domain in the middle instead of at the end, and
  // "abcsupabase.co" lacks the dot before it.
  const Case cases[] = {
      {"https://abc.supabase.co", "https://abc.supabase.co/auth/v1/signup"},
      {"https://ABC.Supabase.CO/rest/v1?x=1#frag", "https://abc.supabase.co/auth/v1/signup"},
      {"https://abc.supabase.co:8443/x", "https://abc.supabase.co:8443/auth/v1/signup"},
      {"http://abc.supabase.co", "Kelvo Social requires secure HTTPS."},
      {"https://supabase.co", "The Social destination is not an approved Supabase host."},
      {"https://abc.supabase.co.evil.example", "The Social destination is not an approved Supabase host."},
      {"https://abcsupabase.co", "The Social destination is not an approved Supabase host."},
      {"not a url", "The Social service URL is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = check_social_service_url(c.text);
    // An accepted address is compared by its rewritten text rather than by "(ok)", so error_of
    // would lose what is being checked.
    EXPECT_EQ(r.has_value() ? *r : r.error().message, c.expected);
  }
}

TEST(SocialAuthError, TheFirstTextMemberIsCleanedAndCut) {
  // The member "code" comes first but holds a number, so it is passed over and "msg" supplies the
  // text.
  EXPECT_EQ(describe_social_auth_error(400, R"({"code":7,"msg":"nope"})"),
            "Kelvo Social authentication failed: nope (HTTP 400 Bad Request).");
  // Without a text member the sentence falls back to the bare status. The same holds for the empty
  // body and for the array in the next two lines.
  EXPECT_EQ(describe_social_auth_error(401, R"({"code":401})"), "Kelvo Social authentication returned HTTP 401 Unauthorized.");
  EXPECT_EQ(describe_social_auth_error(503, ""), "Kelvo Social authentication returned HTTP 503 Service Unavailable.");
  EXPECT_EQ(describe_social_auth_error(599, "[1]"), "Kelvo Social authentication returned HTTP 599 <unknown status code>.");
  // A "message" that is not text does not end the search; the later member is still found.
  EXPECT_EQ(describe_social_auth_error(500, R"({"message":5,"error_description":"later"})"),
            "Kelvo Social authentication failed: later (HTTP 500 Internal Server Error).");
  // The JSON escape decodes to one newline, so the text is "a", a newline and 299 x. The newline
  // is dropped before the cut and nothing takes its place, which leaves 300 characters cut to 220:
  // "a" and 219 x.
  auto sentence = describe_social_auth_error(418, "{\"msg\":\"" + std::string("a\\n") + std::string(299, 'x') + "\"}");
  EXPECT_EQ(sentence, "Kelvo Social authentication failed: a" + std::string(219, 'x') + " (HTTP 418 I'm a teapot).");
}

TEST(SocialSessionPayload, SizeFormAndCompletenessAreChecked) {
  // Ends inside an open string, so padding plus the two closing characters gives well-formed JSON
  // of whatever size is wanted.
  const std::string base = R"({"access_token":"a","refresh_token":"r","pad":")";
  // The 2 stands for the closing quote and brace, which makes the whole payload 65536 bytes, the
  // largest size accepted.
  std::string exact = base + std::string(65536 - base.size() - 2, 'p') + "\"}";
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(error_of(check_social_session_payload(exact)), "(ok)");
  // One byte longer and still well formed, so size is the one thing that can refuse it.
  std::string over = base + std::string(65537 - base.size() - 2, 'p') + "\"}";
  EXPECT_EQ(error_of(check_social_session_payload(over)), "The Social session payload is invalid.");
  EXPECT_EQ(error_of(check_social_session_payload("")), "The Social session payload is invalid.");
  // A missing token counts as an invalid payload, unlike the blank one at the end of this test.
  EXPECT_EQ(error_of(check_social_session_payload(R"({"access_token":"a"})")), "The Social session payload is invalid.");
  // The object itself is good; the text after its closing brace has to be noticed.
  EXPECT_EQ(error_of(check_social_session_payload(R"({"access_token":"a","refresh_token":"r"} x)")),
            "The Social session payload is invalid.");
  // Many JSON parsers quietly keep one of two equal keys, so a repeated key has to be looked for
  // on purpose.
  EXPECT_EQ(error_of(check_social_session_payload(R"({"access_token":"a","access_token":"b","refresh_token":"r"})")),
            "The Social session payload is invalid.");
  // Both tokens are present as strings, but one is just a space. That answers "incomplete", not
  // "invalid".
  EXPECT_EQ(error_of(check_social_session_payload(R"({"access_token":" ","refresh_token":"r"})")),
            "The Social session payload is incomplete.");
}

TEST(SocialSessionFile, SaveReplacesLoadReadsAndClearForgetsOnlyItsOwnFile) {
  // Has to exist before the paths are resolved: they are expected to lie under this home, and the
  // tampering step below reaches the file through its root.
  testing::TempHome home;
  auto v2 = resolve_social_session_path(2);
  auto v1 = resolve_social_session_path(1);
  auto none = resolve_social_session_path(std::nullopt);
  ASSERT_TRUE(v2.has_value() && v1.has_value() && none.has_value());
  EXPECT_EQ(v2->filename(), ".social-session-v2.bin");
  // Leaving the version out means version 1.
  EXPECT_EQ(*v1, *none);
  // Nothing stored, not even the folder.
  auto empty = load_social_session_file(*v2);
  // A missing file is a successful load of an empty optional. The outer check is about the load,
  // the inner one about whether a session was stored.
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
  const std::string first = R"({"access_token":"a1","refresh_token":"r1"})";
  // The extra member shows that the payload is kept as it was given and not rebuilt from the two
  // tokens.
  const std::string second = R"({"access_token":"a2","refresh_token":"r2","extra":{"kept":true}})";
  ASSERT_TRUE(save_social_session_file(*v2, first).has_value());
  ASSERT_TRUE(save_social_session_file(*v2, second).has_value());
  EXPECT_EQ(**load_social_session_file(*v2), second);
  // Two saves under version 2 leave version 1 without a session, since each version has its own
  // file.
  EXPECT_FALSE(load_social_session_file(*v1)->has_value());
  // A refused payload leaves the stored one.
  EXPECT_EQ(error_of(save_social_session_file(*v2, "{}")), "The Social session payload is invalid.");
  EXPECT_EQ(**load_social_session_file(*v2), second);
  // No temporary is left beside it.
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(v2->parent_path())) {
    (void)e;
    ++entries;
  }
  // The single entry is the version 2 file; nothing was saved under version 1.
  EXPECT_EQ(entries, 1u);
  // A tampered file is refused with its sentence and stays.
  {
    std::string bytes = home.dir().read(v2->lexically_relative(home.root()));
    // Flips one bit in the middle. The length stays the same, so the load has to notice changed
    // content.
    bytes[bytes.size() / 2] ^= 0x01;
    home.dir().write(v2->lexically_relative(home.root()), bytes);
  }
  EXPECT_EQ(error_of(load_social_session_file(*v2)), "The saved Social session could not be decrypted.");
  EXPECT_TRUE(std::filesystem::exists(*v2));
  ASSERT_TRUE(remove_social_session_file(*v2).has_value());
  // The second call finds no file and still succeeds, so clearing may be repeated.
  ASSERT_TRUE(remove_social_session_file(*v2).has_value());
  EXPECT_FALSE(std::filesystem::exists(*v2));
}

TEST(SocialStorageUrl, OnlyTheTwoBucketsOfTheRightOperationPass) {
  struct Case {
    std::string url, operation, expected;
  };
  const std::string host = "https://abc.supabase.co";
  // The operation asked for has to match the one in the path, in both directions: a "sign" address
  // fails for "upload/sign" and the reverse. Scheme and host have sentences of their own, and an
  // approved host name that merely appears in the path does not count.
  const Case cases[] = {
      {host + "/storage/v1/object/upload/sign/chat-attachments/f/u/x.png?token=t", "upload/sign", "(ok)"},
      {"https://ABC.SUPABASE.CO/storage/v1/object/upload/sign/modpack-codes/u/x.zip?token=t", "upload/sign", "(ok)"},
      {host + "/storage/v1/object/sign/chat-attachments/f/u/x.png?token=t", "upload/sign",
       "The storage URL does not target approved Kelvo attachments."},
      {host + "/storage/v1/object/upload/sign/chat-attachments/x?token=t", "sign",
       "The storage URL does not target approved Kelvo attachments."},
      {host + "/storage/v1/object/sign/profile-images/x?token=t", "sign",
       "The storage URL does not target approved Kelvo attachments."},
      // Dot segments are resolved before the bucket is compared.
      {host + "/storage/v1/object/sign/chat-attachments/../../sign/btd6-mod-submissions/x?token=t", "sign",
       "The storage URL does not target approved Kelvo attachments."},
      {host + "/storage/v1/object/sign/chat-attachments/%2e%2e/btd6-mod-submissions/x?token=t", "sign",
       "The storage URL does not target approved Kelvo attachments."},
      {"http://abc.supabase.co/storage/v1/object/sign/chat-attachments/x?token=t", "sign",
       "Chat attachments require secure HTTPS storage."},
      {"https://abc.supabase.co.evil.example/storage/v1/object/sign/chat-attachments/x", "sign",
       "The storage destination is not an approved Supabase host."},
      {"https://evil.example/abc.supabase.co/storage/v1/object/sign/chat-attachments/x", "sign",
       "The storage destination is not an approved Supabase host."},
      {"::", "sign", "The storage URL is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(error_of(check_social_storage_url(c.url, c.operation)), c.expected);
  }
  // A refused address also gives false here. The query is thus the one thing that may vary between
  // the calls, and the first true result proves that the fixed path is accepted.
  auto with = [&](const std::string& query) {
    auto u = check_social_storage_url(host + "/storage/v1/object/sign/chat-attachments/x?" + query, "sign");
    return u.has_value() && has_token_parameter(*u);
  };
  // The parameter has to be present, but its value may be empty.
  EXPECT_TRUE(with("token="));
  // %6B decodes to "k", so names are decoded before they are compared, and the token need not come
  // first.
  EXPECT_TRUE(with("a=1&to%6Ben=x"));
  // The name is matched whole and in its exact letter case.
  EXPECT_FALSE(with("Token=x"));
  EXPECT_FALSE(with("tokens=x"));
}

TEST(SocialStorageUrl, OnlyTheConfiguredProjectsAddressesAreUsed) {
  struct Case {
    std::optional<std::string> configured;
    std::string url, expected;
  };
  const std::string path = "/storage/v1/object/sign/chat-attachments/f/u/x.png?token=t";
  const std::string other = "The storage destination is not this installation's Kelvo Social project.";
  // Host and port decide. Letter case, surrounding spaces and the path of the setting make no
  // difference, but a port on one side alone makes it another project. A setting that is blank,
  // not HTTPS or on a foreign domain counts as not configured.
  const Case cases[] = {
      {"https://abc.supabase.co", "https://abc.supabase.co" + path, "(ok)"},
      {"  https://ABC.supabase.co/  ", "https://abc.SUPABASE.co" + path, "(ok)"},
      {"https://abc.supabase.co/rest/v1", "https://abc.supabase.co" + path, "(ok)"},
      {"https://abc.supabase.co", "https://xyz.supabase.co" + path, other},
      {"https://abc.supabase.co", "https://abc.supabase.co:8443" + path, other},
      {"https://abc.supabase.co:8443", "https://abc.supabase.co" + path, other},
      {std::nullopt, "https://abc.supabase.co" + path, "Kelvo Social is not configured."},
      {"   ", "https://abc.supabase.co" + path, "Kelvo Social is not configured."},
      {"http://abc.supabase.co", "https://abc.supabase.co" + path, "Kelvo Social is not configured."},
      {"https://abc.example.net", "https://abc.supabase.co" + path, "Kelvo Social is not configured."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.value_or("(none)") + " " + c.url);
    auto address = check_social_storage_url(c.url, "sign");
    // The project check takes the address that the storage check returns, so a refused row has to
    // end the test here instead of being dereferenced below.
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(error_of(check_configured_project(*address, c.configured)), c.expected);
  }
}

TEST(SocialStorageError, TheRefusalIsQuotedCleanAndShort) {
  EXPECT_EQ(describe_social_storage_error(302, ""), "Storage returned HTTP 302 Found.");
  EXPECT_EQ(describe_social_storage_error(413, "Too big"), "Storage returned HTTP 413 Payload Too Large: Too big");
  // 302 bytes in all. The newline and the tab are dropped, and the remaining 300 characters are
  // cut to 220: 150 a and 70 b.
  const std::string body = std::string(150, 'a') + "\n\t" + std::string(150, 'b');
  EXPECT_EQ(describe_social_storage_error(500, body),
            "Storage returned HTTP 500 Internal Server Error: " + std::string(150, 'a') + std::string(70, 'b'));
}

TEST(ChatAttachmentFile, KindExtensionAndSizeAreCheckedInOrder) {
  testing::TempDir dir;
  const auto png = dir.write("shot.PNG", "x");
  const auto empty = dir.write("empty.png", "");
  const auto zip = dir.write("Pack.ZIP", "zip");
  const auto inner = dir.write("pack.tar.zip", "zip");
  // std::filesystem sees no extension in a name that is just a dot and letters, which is why this
  // file is refused as an archive.
  const auto dotted = dir.write(".zip", "zip");
  const auto mrpack = dir.write("p.mrpack", "m");
  // The name passes the extension check, so the refusal has to come from what is on the disk.
  std::filesystem::create_directories(dir / "folder.png");
  struct Case {
    std::filesystem::path path;
    std::string kind, expected;
  };
  // The extension is judged before the disk: missing.gif is refused for its type, while
  // missing.png gets as far as being unavailable. The extension ignores letter case, but the kind
  // does not: "Screenshot" is unknown.
  const Case cases[] = {
      {png, "screenshot", "image/png"},
      {zip, "modpack", "application/zip"},
      {zip, "modpack-code", "application/zip"},
      {inner, "modpack", "application/zip"},
      {mrpack, "modpack", "application/octet-stream"},
      {mrpack, "modpack-code", "This chat attachment type is not supported."},
      {png, "Screenshot", "This chat attachment type is not supported."},
      {dotted, "modpack", "Choose a ZIP or MRPACK modpack archive."},
      {dir / "missing.gif", "screenshot", "Choose a PNG, JPG, JPEG, or WebP screenshot."},
      {dir / "missing.png", "screenshot", "The selected file is unavailable."},
      {dir / "folder.png", "screenshot", "The selected path is not a file."},
      {empty, "screenshot", "Empty files cannot be shared."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + " " + c.kind);
    auto r = check_chat_attachment_file(c.path, c.kind);
    EXPECT_EQ(r.has_value() ? r->mime_type : r.error().message, c.expected);
  }
  // The cap is inclusive.
  const auto at_cap = dir / "cap.png";
  const auto over_cap = dir / "over.png";
  // 12582912 is 12 * 1024 * 1024. Growing a one-byte file reaches that length without building the
  // content in memory; the second file is one byte longer.
  std::filesystem::resize_file(dir.write("cap.png", "x"), 12582912);
  std::filesystem::resize_file(dir.write("over.png", "x"), 12582913);
  EXPECT_EQ(error_of(check_chat_attachment_file(at_cap, "screenshot")), "(ok)");
  EXPECT_EQ(error_of(check_chat_attachment_file(over_cap, "screenshot")), "This file is larger than 12 MB.");
}

TEST(ChatModpackCache, OnlyFilesDirectlyInTheCacheAreRemoved) {
  testing::TempDir dir;
  const auto data = dir.path();
  // Runs before the first write, because that write creates the cache folder.
  EXPECT_EQ(error_of(remove_cached_chat_attachment(data, data / "chat-modpacks" / "a.zip")),
            "The chat modpack cache is unavailable.");
  const auto cached = dir.write("chat-modpacks/a.zip", "a");
  const auto nested = dir.write("chat-modpacks/sub/a.zip", "a");
  const auto elsewhere = dir.write("other/a.zip", "a");
  // Lies below the cache but one folder too deep.
  EXPECT_EQ(error_of(remove_cached_chat_attachment(data, nested)), "Only cached chat attachments can be removed.");
  EXPECT_EQ(error_of(remove_cached_chat_attachment(data, elsewhere)), "Only cached chat attachments can be removed.");
  // A bare name has an empty parent path, and it answers with the sentence about the folder.
  EXPECT_EQ(error_of(remove_cached_chat_attachment(data, "a.zip")), "The cached attachment folder is unavailable.");
  // The detour through ".." ends in the cache again, so the place counts and not the spelling.
  EXPECT_EQ(error_of(remove_cached_chat_attachment(data, data / "chat-modpacks" / ".." / "chat-modpacks" / "a.zip")),
            "(ok)");
  EXPECT_FALSE(std::filesystem::exists(cached));
  // The file is already gone, and that counts as removed.
  EXPECT_EQ(error_of(remove_cached_chat_attachment(data, cached)), "(ok)");
  // Both survivors are also called a.zip, so a removal that went by file name would show here.
  EXPECT_TRUE(std::filesystem::exists(nested));
  EXPECT_TRUE(std::filesystem::exists(elsewhere));
  EXPECT_EQ(error_of(check_chat_modpack_name("pack.7z")), "Only ZIP and MRPACK chat attachments can be installed.");
  EXPECT_EQ(error_of(check_chat_modpack_name("pack")), "Only ZIP and MRPACK chat attachments can be installed.");
  EXPECT_EQ(error_of(check_chat_modpack_name("pack.MRPACK")), "(ok)");
}

}  // namespace
}  // namespace kelvo::social
