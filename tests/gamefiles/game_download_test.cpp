// Game file downloads: the address check, bounded fetches, verified files
// and the relative-path check, against the loopback fake.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/hash.hpp"
#include "gamefiles/game_download.hpp"
#include "support/fake_https.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::gamefiles {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::Answer;
using ::kelvo::testing::FailsWith;
using ::kelvo::testing::FakeHttps;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::TempDir;

// Most routes and addresses below use this host. It has to be on the list from `hosts()`, since a
// fetch refuses any other name before it reaches the fake server.
constexpr const char* kData = "piston-data.mojang.com";

// Built from default endpoints, as the fixture's client is, so the table tests and the network
// tests check against the same list.
std::vector<std::string> hosts() { return trusted_game_hosts(endpoints::Endpoints{}); }

// Files in `folder` (names only), to see that nothing half-written stayed.
std::vector<std::string> listing(const stdfs::path& folder) {
  // A folder that does not exist sets `ec` and gives an end iterator instead of throwing, so it
  // lists as empty. An empty listing therefore means "no folder or nothing in it", and both
  // satisfy the tests that want no leftovers.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, and the callers compare with `ElementsAre`, which
  // does.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TrustedHosts, TenHostsOneForEachRole) {
  const auto h = hosts();
  // The size and the loop work together: ten different names all found in a list of ten leave no
  // room for an extra host or a duplicate.
  EXPECT_EQ(h.size(), 10u);
  for (const char* host :
       {"piston-meta.mojang.com", "piston-data.mojang.com", "launchermeta.mojang.com",
        "launcher.mojang.com", "libraries.minecraft.net", "resources.download.minecraft.net",
        "meta.fabricmc.net", "maven.fabricmc.net", "maven.minecraftforge.net",
        "maven.neoforged.net"}) {
    EXPECT_NE(std::find(h.begin(), h.end(), host), h.end()) << host;
  }
}

// Scheme and host compare without regard to case, and the explicit port 443 is accepted for https.
// The host must match as a whole: a subdomain, the bare parent domain or the right name inside the
// path does not count. Text with no scheme and host gets the "invalid" sentence, while a
// well-formed address with the wrong scheme or host gets the "untrusted" one.
TEST(ValidateGameDownloadUrl, SchemeAndExactHost) {
  struct Case {
    const char* url;
    const char* sentence;  // null: accepted
  } cases[] = {
      {"https://piston-data.mojang.com/v1/objects/x/client.jar", nullptr},
      {"HTTPS://PISTON-DATA.MOJANG.COM/v1/objects/x/client.jar", nullptr},
      {"https://piston-data.mojang.com:443/x", nullptr},
      {"http://piston-data.mojang.com/x", "A game file uses an untrusted download host."},
      {"https://evil.piston-data.mojang.com/x", "A game file uses an untrusted download host."},
      {"https://mojang.com/x", "A game file uses an untrusted download host."},
      {"https://example.com/piston-data.mojang.com", "A game file uses an untrusted download host."},
      {"ftp://libraries.minecraft.net/x", "A game file uses an untrusted download host."},
      {"not a url", "A game download URL is invalid."},
      {"/relative/path", "A game download URL is invalid."},
      {"", "A game download URL is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = validate_game_download_url(c.url, hosts());
    if (c.sentence) {
      EXPECT_THAT(r, FailsWith(c.sentence));
    } else {
      EXPECT_THAT(r, HoldsValue());
    }
  }
}

// Accepted paths come back with backslashes turned into slashes and are otherwise left alone:
// inner "." parts, doubled slashes and a trailing slash stay. A ".." part is refused anywhere, a
// "." part only at the front. A colon is refused as the second character after a letter, so
// "ab:c/d" passes and "a:b/c" does not.
TEST(SanitizeGameRelativePath, Table) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {
      {"net\\minecraft\\client.jar", "net/minecraft/client.jar"},
      {"a/./b", "a/./b"},
      {"a//b", "a//b"},
      {"a/b/", "a/b/"},
      {"ab:c/d", "ab:c/d"},
      {"a:b/c", nullptr},  // drive-relative on Windows
      {"./a", nullptr},
      {"../a", nullptr},
      {"..", nullptr},
      {"a/../b", nullptr},
      {"a\\..\\b", nullptr},
      {"/a", nullptr},
      {"\\a", nullptr},
      {"//server/share", nullptr},
      {"C:a", nullptr},
      {"c:\\a", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = sanitize_game_relative_path(c.in);
    if (c.out) {
      ASSERT_THAT(r, HoldsValue());
      EXPECT_EQ(*r, c.out);
    } else {
      EXPECT_THAT(r, FailsWith("A game file path is unsafe."));
    }
  }
  // The length is passed explicitly because a string built from the bare literal would stop at the
  // NUL and become "a", an ordinary path. With length 3 the NUL is part of the input and must
  // cause the refusal.
  EXPECT_THAT(sanitize_game_relative_path(std::string("a\0b", 3)), FailsWith("unsafe"));
}

// Size and digest are separate conditions, and each applies only when given. "hello" has 5 bytes,
// so an expected size of 6 fails even with the right digest.
TEST(MatchesExpectedSha1, SizeThenHash) {
  const std::string data = "hello";
  const std::string h = hash::sha1_hex(data);
  std::string upper = h;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(matches_expected_sha1(data, h, 5));
  EXPECT_TRUE(matches_expected_sha1(data, upper, std::nullopt));
  // A digest one digit short is a mismatch. It is treated neither as a prefix to compare nor as a
  // missing digest.
  EXPECT_FALSE(matches_expected_sha1(data, h.substr(0, 39), std::nullopt));
  EXPECT_FALSE(matches_expected_sha1(data, h, 6));
  EXPECT_TRUE(matches_expected_sha1(data, std::string(), std::nullopt));
  EXPECT_TRUE(matches_expected_sha1(data, std::nullopt, std::nullopt));
  // An empty digest turns off only the hash comparison; the size still decides, and 5 bytes
  // against 4 fails.
  EXPECT_FALSE(matches_expected_sha1(data, std::string(), 4));
  EXPECT_FALSE(matches_expected_sha1(data, hash::sha1_hex("other"), 5));
}

// Member order matters here. The server exists before the seam that routes connections to it, and
// the client is made after the seam is installed. Destruction runs in reverse, so the client and
// the seam are gone before the server they depend on.
class GameDownloadOverNetwork : public ::testing::Test {
 protected:
  FakeHttps server;
  ::kelvo::testing::SeamGuard seam = server.install_seam();
  GameDownloadClient client = make_game_download_client(endpoints::Endpoints{});
  TempDir dir;

  std::string url(const std::string& path) { return FakeHttps::url(kData, path); }
};

TEST_F(GameDownloadOverNetwork, FetchAnswersTheBodyAndRejectsBadStatuses) {
  server.route(kData, "/ok", Answer::text("body"));
  server.route(kData, "/missing", Answer::empty(404));
  // The cap is an argument of each fetch. These tests pass the metadata cap where size is not the
  // point, and a small number where it is.
  auto body = fetch_game_download(client, url("/ok"), kMetadataCap);
  ASSERT_THAT(body, HoldsValue());
  EXPECT_EQ(*body, "body");
  EXPECT_THAT(fetch_game_download(client, url("/missing"), kMetadataCap),
              FailsWith("Minecraft rejected a download (HTTP 404)."));
}

TEST_F(GameDownloadOverNetwork, UntrustedAddressIsNeverRequested) {
  EXPECT_THAT(fetch_game_download(client, "https://downloads.example.com/x", kMetadataCap),
              FailsWith("A game file uses an untrusted download host."));
  EXPECT_THAT(fetch_game_download(client, "http://piston-data.mojang.com/x", kMetadataCap),
              FailsWith("A game file uses an untrusted download host."));
  // The count proves the address check comes before any connection, which the error sentence alone
  // would not show.
  EXPECT_EQ(server.request_count(), 0u);
}

// The cap is inclusive and enforced twice. With a cap of 1000, a body of exactly 1000 bytes
// passes. A declared length of 5000 is refused although only 5 bytes are sent, so the header alone
// is enough. The 1001-byte body that ends with the connection announces no length, so it has to be
// caught by counting what arrives.
TEST_F(GameDownloadOverNetwork, SizeCapOnDeclaredAndReceivedLengths) {
  const std::string at_cap(1000, 'x');
  server.route(kData, "/exact", Answer::text(at_cap));
  Answer declared = Answer::text("small");
  declared.declared_length = 5000;
  server.route(kData, "/declared", declared);
  Answer unframed = Answer::text(at_cap + "y");
  unframed.framing = Answer::Framing::close;
  server.route(kData, "/unframed", unframed);

  EXPECT_THAT(fetch_game_download(client, url("/exact"), 1000), HoldsValue());
  EXPECT_THAT(fetch_game_download(client, url("/declared"), 1000),
              FailsWith("A game download exceeds its safety limit."));
  EXPECT_THAT(fetch_game_download(client, url("/unframed"), 1000),
              FailsWith("A game download exceeds its safety limit."));
}

// The two sentences separate the stages of a failure: a connection dropped before the headers
// means the service was not reached, while a body cut after 100 of its 10000 bytes means the
// answer began but could not be read to its end.
TEST_F(GameDownloadOverNetwork, TransportFailuresHaveTheirSentences) {
  Answer drop = Answer::text("x");
  drop.drop_before_headers = true;
  server.route(kData, "/drop", drop);
  Answer cut = Answer::text(std::string(10000, 'x'));
  cut.drop_after_body_bytes = 100;
  server.route(kData, "/cut", cut);
  EXPECT_THAT(fetch_game_download(client, url("/drop"), kMetadataCap),
              FailsWith("Minecraft download services could not be reached."));
  EXPECT_THAT(fetch_game_download(client, url("/cut"), kMetadataCap),
              FailsWith("A game download could not be read."));
}

TEST_F(GameDownloadOverNetwork, RedirectsAreFollowedOnlyToTrustedHosts) {
  server.route(kData, "/moved", Answer::redirect(FakeHttps::url("piston-meta.mojang.com", "/new")));
  server.route("piston-meta.mojang.com", "/new", Answer::text("moved body"));
  server.route(kData, "/away", Answer::redirect("https://downloads.example.com/x"));
  auto moved = fetch_game_download(client, url("/moved"), kMetadataCap);
  ASSERT_THAT(moved, HoldsValue());
  EXPECT_EQ(*moved, "moved body");
  EXPECT_THAT(fetch_game_download(client, url("/away"), kMetadataCap),
              FailsWith("A game file uses an untrusted download host."));
  // The redirect target goes through the same host check as the first address, and it does so
  // before the request is sent: the refused host never sees one.
  EXPECT_TRUE(server.requests_to("downloads.example.com", "/x").empty());
}

TEST_F(GameDownloadOverNetwork, PresentValidFileIsKeptWithoutARequest) {
  const std::string bytes = "client jar";
  const auto target = dir.write("versions/1.20.1/1.20.1.jar", bytes);
  const auto before = stdfs::last_write_time(target);
  GameFileDownload job{url("/client.jar"), target, hash::sha1_hex(bytes), bytes.size()};
  // Lets the clock move on, so a rewrite of the file with identical bytes would show as a later
  // modification time in the check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_THAT(download_verified_game_file(client, job), HoldsValue());
  EXPECT_EQ(stdfs::last_write_time(target), before);
  EXPECT_EQ(server.request_count(), 0u);

  // Without any check, any present file is kept.
  GameFileDownload unchecked{url("/other"), dir.write("libraries/x.jar", "anything"), {}, {}};
  EXPECT_THAT(download_verified_game_file(client, unchecked), HoldsValue());
  EXPECT_EQ(server.request_count(), 0u);
}

// Right and wrong content are both 15 bytes long, so the size check passes and only the digest
// reveals the damage. The listing at the end shows that the replacement left no temporary file
// beside the target.
TEST_F(GameDownloadOverNetwork, DamagedFileIsReplaced) {
  const std::string bytes = "the right bytes";
  server.route(kData, "/f", Answer::text(bytes));
  const auto target = dir.write("a/f.jar", "the wrong bytes");
  GameFileDownload job{url("/f"), target, hash::sha1_hex(bytes), bytes.size()};
  EXPECT_THAT(download_verified_game_file(client, job), HoldsValue());
  EXPECT_EQ(dir.read("a/f.jar"), bytes);
  EXPECT_THAT(listing(dir / "a"), ::testing::ElementsAre("f.jar"));
}

// The two jobs fail by different checks. The first has only a digest. The second has only a size:
// the 3-byte "old" does not match 4, which forces a download, and the 16-byte answer is then too
// long. Its error is the integrity sentence, not the one for the safety limit.
TEST_F(GameDownloadOverNetwork, HashOrSizeMismatchLeavesNothing) {
  server.route(kData, "/bad", Answer::text("tampered content"));
  const auto missing = dir / "objects/ab/abcdef";
  GameFileDownload by_hash{url("/bad"), missing, hash::sha1_hex("original"), std::nullopt};
  EXPECT_THAT(download_verified_game_file(client, by_hash),
              FailsWith("A downloaded Minecraft file failed its integrity check."));
  EXPECT_FALSE(stdfs::exists(missing));
  EXPECT_TRUE(listing(dir / "objects/ab").empty());

  // Longer than its expected size: refused, and an older file stays as it was.
  const auto present = dir.write("lib/x.jar", "old");
  GameFileDownload by_size{url("/bad"), present, std::nullopt, 4};
  EXPECT_THAT(download_verified_game_file(client, by_size),
              FailsWith("A downloaded Minecraft file failed its integrity check."));
  EXPECT_EQ(dir.read("lib/x.jar"), "old");
  EXPECT_THAT(listing(dir / "lib"), ::testing::ElementsAre("x.jar"));
}

// The served bytes would match the 39 digits as far as they go. No request is made, so the
// malformed digest is detected before downloading rather than by comparing afterwards.
TEST_F(GameDownloadOverNetwork, MalformedExpectedHashNeverMatchesAndIsNotFetched) {
  server.route(kData, "/f", Answer::text("bytes"));
  const std::string short_hash = hash::sha1_hex("bytes").substr(0, 39);
  GameFileDownload job{url("/f"), dir / "f", short_hash, std::nullopt};
  EXPECT_THAT(download_verified_game_file(client, job), FailsWith("integrity check"));
  EXPECT_EQ(server.request_count(), 0u);
}

// One byte over the cap is enough. The expected size alone decides, before any request, so a huge
// file is not downloaded up to the limit first.
TEST_F(GameDownloadOverNetwork, ExpectedSizeOverTheCapIsRefused) {
  GameFileDownload job{url("/huge"), dir / "huge", std::nullopt, kGameFileCap + 1};
  EXPECT_THAT(download_verified_game_file(client, job),
              FailsWith("A game download exceeds its safety limit."));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(GameDownloadOverNetwork, FilesDifferingOnlyInExtensionDownloadTogether) {
  // Named after the extension rule, these two would share one temporary.
  std::vector<GameFileDownload> jobs;
  for (const char* name : {"1.20.1.jar", "1.20.1.json", "1.20.1"}) {
    const std::string bytes = std::string("content of ") + name + std::string(200000, 'z');
    Answer a = Answer::text(bytes);
    // About 200000 bytes in pieces of 4096 make some 49 chunks per file, which gives the three
    // transfers time to overlap.
    a.chunk_size = 4096;
    a.framing = Answer::Framing::chunked;
    server.route(kData, std::string("/") + name, a);
    jobs.push_back({url(std::string("/") + name), dir / "v" / name, hash::sha1_hex(bytes),
                    bytes.size()});
  }
  // The callback appends without a lock, so this test relies on calls to it not overlapping. Files
  // finish in no fixed order, hence the sort before comparing indexes.
  std::vector<std::size_t> done;
  EXPECT_THAT(download_verified_game_files(client, jobs, 12,
                                           [&](std::size_t i) { done.push_back(i); }),
              HoldsValue());
  std::sort(done.begin(), done.end());
  EXPECT_THAT(done, ::testing::ElementsAre(0, 1, 2));
  EXPECT_THAT(listing(dir / "v"), ::testing::ElementsAre("1.20.1", "1.20.1.jar", "1.20.1.json"));
  for (const auto& j : jobs) EXPECT_TRUE(matches_expected_sha1(dir.read(j.path), j.sha1, j.size));
}

TEST_F(GameDownloadOverNetwork, ParallelBatchReportsTheFirstFailureAndKeepsFinishedFiles) {
  std::vector<GameFileDownload> jobs;
  for (int i = 0; i < 30; ++i) {
    const std::string bytes = "object " + std::to_string(i);
    const std::string path = "/o/" + std::to_string(i);
    // Only number 17 gets bytes that do not fit its digest and size. How many others finish before
    // the failure stops the batch depends on timing, so the test compares counts instead of
    // expecting a fixed number.
    server.route(kData, path, Answer::text(i == 17 ? "corrupted" : bytes));
    jobs.push_back({url(path), dir / "o" / std::to_string(i), hash::sha1_hex(bytes),
                    bytes.size()});
  }
  std::size_t done = 0;
  EXPECT_THAT(download_verified_game_files(client, jobs, 12, [&](std::size_t) { ++done; }),
              FailsWith("A downloaded Minecraft file failed its integrity check."));
  EXPECT_FALSE(stdfs::exists(dir / "o/17"));
  // Each finished file was reported once and is still there, and nothing else is: a leftover
  // temporary or an unreported file would make the listing longer than `done`.
  EXPECT_EQ(listing(dir / "o").size(), done);
  EXPECT_LE(server.peak_in_flight(), 12u);
}

TEST_F(GameDownloadOverNetwork, AFailedFileCancelsTheRestOfItsBatchAndIsNamedInTheError) {
  using namespace std::chrono_literals;
  std::vector<GameFileDownload> jobs;
  for (int i = 0; i < 20; ++i) {
    const std::string bytes = "object " + std::to_string(i);
    const std::string path = "/slow/" + std::to_string(i);
    Answer a = Answer::text(i == 0 ? "corrupted" : bytes);
    if (i != 0) a.delay_before_headers = 20s;  // long after the first failed, unless cancelled
    server.route(kData, path, a);
    // No size is given, so the 9 bytes of "corrupted" against the 8 of "object 0" are not refused
    // by length. The digest has to find the mismatch, and the error can then carry both digests.
    jobs.push_back({url(path), dir / "slow" / std::to_string(i), hash::sha1_hex(bytes), std::nullopt});
  }
  const auto started = std::chrono::steady_clock::now();
  auto r = download_verified_game_files(client, jobs, 4);
  // Had the batch waited for even one delayed answer it would have taken 20 seconds, so staying
  // under 15 shows that running transfers are interrupted, not just that no new ones start.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  ASSERT_THAT(r, FailsWith("A downloaded Minecraft file failed its integrity check."));
  const ErrorFields& f = r.error().fields;
  EXPECT_EQ(f.path, (dir / "slow" / "0").string());
  EXPECT_EQ(f.url, url("/slow/0"));
  EXPECT_EQ(f.expected_digest, "sha1:" + hash::sha1_hex("object 0"));
  EXPECT_EQ(f.actual_digest, "sha1:" + hash::sha1_hex("corrupted"));
  // Four jobs run at once. The limit leaves room for one more, started around the moment of the
  // failure, while the other fifteen must never be requested.
  EXPECT_LE(server.request_count(), 5u);
  EXPECT_TRUE(listing(dir / "slow").empty());

  // A batch cancelled by its caller asks for nothing. The requests the
  // first batch sent just before it cancelled them can reach the fake after
  // the batch answered (its threads lag on a busy machine): they are let in
  // before counting starts again.
  for (std::size_t seen = server.request_count();;) {
    // The count must stay the same over a full 100 ms pause before the loop ends; any late arrival
    // starts another round.
    std::this_thread::sleep_for(100ms);
    const std::size_t now = server.request_count();
    if (now == seen) break;
    seen = now;
  }
  server.clear_requests();
  GameFilesBatch batch;
  // Cancelled before the call. None of the job files exists on disk, as the empty listing above
  // showed, so the missing requests are due to the cancellation and not to files already present.
  batch.cancel.cancel();
  EXPECT_THAT(download_verified_game_files(client, jobs, batch),
              ::kelvo::testing::FailsSaying("The game download was cancelled."));
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace kelvo::gamefiles
