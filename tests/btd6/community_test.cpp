// Community mods from signed storage addresses and the player's own
// submissions, against the loopback fake of the signed storage.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "btd6/community.hpp"
#include "btd6/submissions.hpp"
#include "btd6_world.hpp"
#include "core/hash.hpp"
#include "support/files.hpp"

namespace kelvo::btd6 {
namespace {

using ::kelvo::testing::Answer;
using ::kelvo::testing::FakeSignedStorage;
using ::kelvo::testing::mz_file;
using ::kelvo::testing::names_in;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the community mod and submission commands through invoke, against a loopback server that
// plays the signed storage. Btd6Community gives each test an installed game, running services and
// one payload with its digest. Btd6Submissions builds on it with the chain in which a prepared
// file's staged path and digest are handed on to the upload. The tests compare the error sentences
// a player would see, then look at the Mods folder, the quarantine, the staging folder and the
// recorded requests to show what a refusal left behind or sent.
class Btd6Community : public testing::Btd6Test {
 protected:
  void SetUp() override {
    install_game();
    // storage stays null until this call, and the tests dereference it without a check.
    start_services();
  }
  // With enabled false the file lands as its name plus ".disabled". The Result is handed back
  // untouched, so a test can read either the value or the error sentence.
  Result<json::Json> install(const std::string& url, const std::string& name, const std::string& digest,
                             bool enabled = true) {
    return invoke("install_btd6_community_mod",
                  {{"signedUrl", url}, {"fileName", name}, {"expectedSha256", digest}, {"enabled", enabled}});
  }
  const std::string bytes = mz_file("community tower");
  // Members are initialised in declaration order, so bytes has to stay above digest, which is
  // hashed from it.
  const std::string digest = hash::sha256_hex(bytes);
};

TEST_F(Btd6Community, AVerifiedDownloadReplacesEitherOlderCopy) {
  // The same object is fetched twice below, first as a disabled and then as an enabled install, so
  // each direction meets the copy left by the other.
  const auto url = storage->put_object("x/Tower.dll", bytes);
  mod("Tower.dll", "older");
  std::string upper = digest;
  // The digest must match whatever its letter case. The cast to unsigned char is needed because
  // toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(install(url, "Tower.dll", upper, false).has_value());
  // Exactly one name may remain: if the older enabled Tower.dll had survived beside the new
  // disabled file, this would fail.
  EXPECT_THAT(names_in(mods_dir()), ElementsAre("Tower.dll.disabled"));
  EXPECT_EQ(slurp(mods_dir() / "Tower.dll.disabled"), bytes);
  ASSERT_TRUE(install(url, "Tower.dll", digest, true).has_value());
  // Now the other way round: the enabled install has to remove Tower.dll.disabled, or the same mod
  // would be there under both names.
  EXPECT_THAT(names_in(mods_dir()), ElementsAre("Tower.dll"));
  EXPECT_THAT(names_in(quarantine()), IsEmpty());
}

TEST_F(Btd6Community, NamesDigestsAndAddressesAreCheckedBeforeTheNetwork) {
  const auto url = storage->put_object("x/Tower.dll", bytes);
  // Held as a std::string so that the literals in the table can be joined to it with +.
  const std::string host = FakeSignedStorage::kHost;
  // Each row spoils one argument and keeps the others valid, so the sentence shows which check
  // refused. Dropping one digit leaves a digest of 63 characters; putting a space in front brings
  // it back to 64, so that row fails on its characters and not on its length. The row with
  // "../../" begins with the approved path as plain text and must still be refused.
  struct Case {
    std::string url, name, digest, error;
  } cases[] = {
      {url, "", digest, "The mod file name is invalid."},
      {url, "sub/Tower.dll", digest, "The mod file name is invalid."},
      {url, "Tower.dll.disabled", digest, "The community download does not contain a valid BTD6 mod name."},
      {url, "Tower.zip", digest, "The community download does not contain a valid BTD6 mod name."},
      {url, "BTD6MODHELPER.DLL", digest, "The community download does not contain a valid BTD6 mod name."},
      {url, "Tower.dll", digest.substr(1), "The community mod has no valid SHA-256 identity."},
      {url, "Tower.dll", " " + digest.substr(1), "The community mod has no valid SHA-256 identity."},
      {"not a url", "Tower.dll", digest, "The download URL is invalid."},
      {"http://" + host + "/storage/v1/object/sign/btd6-mod-submissions/x?token=t", "Tower.dll", digest,
       "The download does not come from the approved Kelvo BTD6 storage."},
      {"https://" + host + "/storage/v1/object/sign/btd6-mod-submissions/x", "Tower.dll", digest,
       "The download does not come from the approved Kelvo BTD6 storage."},
      {"https://evil.example/storage/v1/object/sign/btd6-mod-submissions/x?token=t", "Tower.dll", digest,
       "The download does not come from the approved Kelvo BTD6 storage."},
      {FakeSignedStorage::upload_url("x/Tower.dll"), "Tower.dll", digest,
       "The download does not come from the approved Kelvo BTD6 storage."},
      {"https://" + host + "/storage/v1/object/sign/btd6-mod-submissions/../../other/x?token=t", "Tower.dll", digest,
       "The download does not come from the approved Kelvo BTD6 storage."},
  };
  for (const auto& c : cases) {
    auto r = install(c.url, c.name, c.digest);
    // A call that wrongly succeeds shows up as an empty string, which no row expects, and the
    // address and name identify the row.
    EXPECT_EQ(r.has_value() ? "" : r.error().message, c.error) << c.url << " " << c.name;
  }
  // Several rows carry the address of an object that could really be fetched, so a count of zero
  // shows that the name and digest checks come before any request.
  EXPECT_EQ(server->request_count(), 0u);
  // The accepted form is wider than the fake's address: another project host and a path prefix
  // before /storage both pass, as long as the signed bucket path and a token are there.
  EXPECT_TRUE(check_btd6_download_url("https://p.supabase.co/prefix/storage/v1/object/sign/btd6-mod-submissions/a?token=1")
                  .has_value());
}

TEST_F(Btd6Community, DownloadFaultsEachHaveTheirSentenceAndLeaveNothing) {
  const std::string base = "/storage/v1/object/sign/btd6-mod-submissions/";
  auto url_of = [&](const std::string& name) { return FakeSignedStorage::download_url(name); };
  server->route(FakeSignedStorage::kHost, base + "forbidden", Answer::json("{}", 403));
  server->route(FakeSignedStorage::kHost, base + "empty", Answer::text(""));
  Answer huge = Answer::text("MZ");
  // 268435456 bytes are 256 MiB, so this is one byte over the limit. The body itself is only "MZ",
  // so the refusal has to come from the declared length.
  huge.declared_length = 268435457;
  server->route(FakeSignedStorage::kHost, base + "huge", huge);
  // A redirect to another host counts as not reaching the storage, even though the first address
  // was approved.
  server->route(FakeSignedStorage::kHost, base + "away", Answer::redirect("https://elsewhere.example/x.dll"));
  // A well-formed file whose bytes do not belong to the digest, so that only the verification can
  // refuse it.
  server->route(FakeSignedStorage::kHost, base + "changed", Answer::text(mz_file("other bytes")));
  server->route(FakeSignedStorage::kHost, base + "threat", Answer::text(mz_file(testing::kThreatWord)));
  struct Case {
    std::string name, error;
  } cases[] = {
      {"forbidden", "The community mod download returned HTTP 403 Forbidden."},
      {"empty", "The downloaded community mod has an invalid size."},
      {"huge", "The community mod exceeds Kelvo's 256 MB safety limit."},
      {"away", "The community mod download could not reach Kelvo storage."},
      {"changed", "The downloaded mod failed its SHA-256 verification."},
      {"threat", "Security scan blocked this file: "},
  };
  for (const auto& c : cases) {
    // The threat row passes the digest of its own bytes. With the shared digest it would match the
    // "changed" row and stop at the verification, without showing the scanner's refusal.
    auto r = install(url_of(c.name), "Tower.dll", c.name == "threat" ? hash::sha256_hex(mz_file(testing::kThreatWord)) : digest);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Only the beginning is compared, because the scan sentence goes on after the colon.
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.name << ": " << r.error().message;
    // Not even the Mods folder may appear after a failed download; the fixture starts without one.
    EXPECT_FALSE(stdfs::exists(mods_dir())) << c.name;
    EXPECT_THAT(names_in(quarantine()), IsEmpty()) << c.name;
  }
}

class Btd6Submissions : public Btd6Community {
 protected:
  Result<json::Json> prepare(const stdfs::path& source) { return invoke("prepare_btd6_mod_upload", {{"sourcePath", source.string()}}); }
  // The defaults form a valid request, so a test overrides only the part it wants refused. The
  // path and digest come straight from the preparation, which lets a test alter that object first.
  Result<json::Json> upload(const json::Json& preparation, std::string url = FakeSignedStorage::upload_url("me/a.dll"),
                            std::string key = "key", std::string token = "token") {
    return invoke("upload_btd6_mod_submission", {{"stagedPath", preparation["stagedPath"]},
                                                 {"expectedSha256", preparation["sha256"]},
                                                 {"signedUrl", url},
                                                 {"apiKey", key},
                                                 {"accessToken", token}});
  }
  stdfs::path staging() const { return data() / "btd6-submissions"; }
};

TEST_F(Btd6Submissions, APreparationStagesAScannedCopyEachTime) {
  // The upper-case extension is accepted, and the file name keeps its spelling while the display
  // name loses the extension.
  auto source = put(root() / "Work" / "Tool.DLL", mz_file("tool"));
  auto first = prepare(source);
  auto second = prepare(source);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ((*first)["fileName"], "Tool.DLL");
  EXPECT_EQ((*first)["displayName"], "Tool");
  EXPECT_EQ((*first)["sizeBytes"], stdfs::file_size(source));
  EXPECT_EQ((*first)["sha256"], hash::sha256_hex(slurp(source)));
  // Two preparations of one source must not share a staged file, or discarding the first would
  // take away the second's copy.
  EXPECT_NE((*first)["stagedPath"], (*second)["stagedPath"]);
  EXPECT_EQ(names_in(staging()).size(), 2u);
  ASSERT_TRUE(invoke("discard_btd6_mod_upload", {{"stagedPath", (*first)["stagedPath"]}}).has_value());
  // Discarding is not silent when repeated: the second call for the same path reports that the
  // file is gone.
  EXPECT_EQ(invoke("discard_btd6_mod_upload", {{"stagedPath", (*first)["stagedPath"]}}).error().message,
            "The scanned upload file no longer exists.");
}

TEST_F(Btd6Submissions, SourcesThatCannotBeSubmitted) {
  // A folder with a fitting name, to show that the extension alone is not enough.
  stdfs::create_directories(root() / "Work" / "x.dll");
  // In "tool.dll.bak" only the last extension counts. The helper's name is refused in lower case
  // too, so its spelling cannot be used to submit it.
  struct Case {
    stdfs::path path;
    std::string error;
  } cases[] = {
      {put(root() / "Work" / "tool.dll.bak", mz_file()), "Choose a valid BTD6 .dll mod."},
      {root() / "Work" / "x.dll", "Choose a valid BTD6 .dll mod."},
      {put(root() / "Work" / "btd6modhelper.dll", mz_file()),
       "The official BTD6 Mod Helper cannot be submitted as a community mod."},
      {put(root() / "Work" / "bad.dll", mz_file(testing::kThreatWord)), "Security scan blocked this file: "},
  };
  for (const auto& c : cases) {
    auto r = prepare(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.path << ": " << r.error().message;
  }
  // This also covers the threat row: a copy refused by the scan may not stay in staging.
  EXPECT_THAT(names_in(staging()), IsEmpty());
}

TEST_F(Btd6Submissions, AnUploadSendsTheScannedBytesOnceAndRemovesTheCopy) {
  auto prepared = *prepare(put(root() / "Work" / "Tool.dll", mz_file("tool")));
  auto sent = upload(prepared);
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  auto uploads = storage->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, mz_file("tool"));
  // The length is sent up front and equals the size of the scanned bytes.
  EXPECT_EQ(uploads[0].header("content-length"), std::to_string(mz_file("tool").size()));
  // A successful upload uses up the staged copy, so sending the mod again needs a new preparation.
  EXPECT_THAT(names_in(staging()), IsEmpty());
}

TEST_F(Btd6Submissions, NothingIsSentForAChangedCopyAMissingSessionOrAForeignPath) {
  auto prepared = *prepare(put(root() / "Work" / "Tool.dll", mz_file("tool")));
  // A key made only of spaces counts as missing, just like the empty token below.
  EXPECT_EQ(upload(prepared, FakeSignedStorage::upload_url("a"), "   ", "token").error().message,
            "An active Kelvo Social session is required to submit a mod.");
  EXPECT_EQ(upload(prepared, FakeSignedStorage::upload_url("a"), "key", "").error().message,
            "An active Kelvo Social session is required to submit a mod.");
  // The host is right here, but a download address is no upload destination.
  EXPECT_EQ(upload(prepared, FakeSignedStorage::download_url("a")).error().message,
            "The upload destination is not an approved Kelvo BTD6 submission URL.");
  auto foreign = prepared;
  // The bytes and the digest still match, so only the location of the file can cause the refusal.
  foreign["stagedPath"] = put(root() / "Work" / "copy.dll", mz_file("tool")).string();
  EXPECT_EQ(upload(foreign).error().message, "Only BTD6 files prepared by Kelvo can be uploaded.");
  // Being somewhere below the staging folder is not enough; a file in a subfolder is refused as
  // well.
  foreign["stagedPath"] = put(staging() / "sub" / "x.dll", mz_file("tool")).string();
  EXPECT_EQ(upload(foreign).error().message, "Only BTD6 files prepared by Kelvo can be uploaded.");
  // "toom" has the same length as "tool", so the change can be noticed only by hashing the content
  // again, not by its size.
  put(prepared["stagedPath"].get<std::string>(), mz_file("toom"));
  EXPECT_EQ(upload(prepared).error().message, "The mod changed after its security scan. Upload blocked.");
  EXPECT_TRUE(storage->uploads().empty());
}

TEST_F(Btd6Submissions, ARefusedOrRedirectedUploadKeepsTheCopyForAnotherTry) {
  auto prepared = *prepare(put(root() / "Work" / "Tool.dll", mz_file("tool")));
  // One preparation serves all three attempts, which works only if a failed upload leaves the
  // staged copy in place.
  storage->set_upload_status(413);
  EXPECT_EQ(upload(prepared).error().message, "The BTD6 mod submission returned HTTP 413 Payload Too Large.");
  storage->set_upload_status(409);
  EXPECT_EQ(upload(prepared).error().message, "The BTD6 mod submission returned HTTP 409 Conflict.");
  // A 307 asks the client to repeat the same method and body at the new address, so following it
  // would send the mod somewhere that was never checked.
  server->route(FakeSignedStorage::kHost, "/storage/v1/object/upload/sign/btd6-mod-submissions/moved",
                Answer::redirect(FakeSignedStorage::upload_url("elsewhere"), 307));
  EXPECT_EQ(upload(prepared, FakeSignedStorage::upload_url("moved")).error().message,
            "The BTD6 mod submission returned HTTP 307 Temporary Redirect.");
  EXPECT_TRUE(stdfs::exists(prepared["stagedPath"].get<std::string>()));
  // The redirect was not followed.
  for (const auto& r : server->requests()) EXPECT_EQ(r.path.find("elsewhere"), std::string::npos);
}

TEST_F(Btd6Submissions, IconsAreCheckedByExtensionSignatureAndSize) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  // The extension and the leading bytes must agree: JPEG bytes named .PNG are refused. The four
  // bytes between RIFF and WEBP may be anything. The limit is 5 * 1024 * 1024 = 5242880 bytes,
  // itself allowed, while one byte more is not. An empty file gets the size sentence, not the
  // format one.
  struct Case {
    std::string name, content, error;
  } cases[] = {
      {"icon.PNG", png, ""},
      {"icon.jpeg", "\xff\xd8\xff rest", ""},
      {"icon.webp", "RIFF1234WEBPrest", ""},
      {"icon.PNG", "\xff\xd8\xff jpeg inside", "The icon must be a valid PNG, JPG, or WEBP image."},
      {"icon.gif", "GIF89a", "The icon must be a valid PNG, JPG, or WEBP image."},
      {"empty.png", "", "Choose an icon smaller than 5 MB."},
      {"big.png", png + std::string(5242881 - png.size(), 'x'), "Choose an icon smaller than 5 MB."},
      {"limit.png", png + std::string(5242880 - png.size(), 'x'), ""},
  };
  for (const auto& c : cases) {
    auto path = put(root() / "Icons" / c.name, c.content);
    auto r = invoke("upload_btd6_submission_icon", {{"sourcePath", path.string()},
                                                    {"signedUrl", FakeSignedStorage::upload_url("me/icon")},
                                                    {"apiKey", "key"},
                                                    {"accessToken", "token"}});
    EXPECT_EQ(r.has_value() ? "" : r.error().message, c.error) << c.name;
  }
  auto uploads = storage->uploads();
  // Four of the eight rows are accepted, so the refused icons sent nothing. Uploads are recorded
  // in table order, which the indexes below rely on.
  ASSERT_EQ(uploads.size(), 4u);
  EXPECT_EQ(uploads[0].header("content-type"), "image/png");
  EXPECT_EQ(uploads[1].header("content-type"), "image/jpeg");
  EXPECT_EQ(uploads[2].header("content-type"), "image/webp");
}

}  // namespace
}  // namespace kelvo::btd6
