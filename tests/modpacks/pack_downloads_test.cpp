// Pack downloads: the trusted-host check (with the real pack addresses),
// files streamed and verified before they reach their target, one job's
// files over one connection, redirects held to https on the trusted hosts.
#include "modpacks/pack_downloads.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "modpacks/install/modrinth_index.hpp"
#include "modpacks/pack_limits.hpp"
#include "modpacks/pack_paths.hpp"
#include "support/fake_https.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/realdata.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::modpacks {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::Answer;
using ::kelvo::testing::slurp;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::FakeHttps;
using ::kelvo::testing::HoldsValue;

constexpr const char* kModrinthCdn = "cdn.modrinth.com";
constexpr const char* kForgeEdge = "edge.forgecdn.net";
constexpr const char* kForgeFiles = "mediafilez.forgecdn.net";

TEST(PackDownloadAddresses, OnlyHttpsBelowTheFileDomainsIsTrusted) {
  // The host is compared without regard to letter case, may sit several levels below a file
  // domain, and may spell out the default port 443.
  for (const char* trusted :
       {"https://cdn.modrinth.com/data/P/versions/V/a.jar", "https://CDN.Modrinth.COM/a.jar",
        "https://edge.forgecdn.net/files/1/2/a.jar", "https://mediafilez.forgecdn.net/files/1/2/a.jar",
        "https://www.curseforge.com/api/v1/mods/1/files/2/download", "https://a.b.modrinth.com/x",
        "https://cdn.modrinth.com:443/a.jar"})
    EXPECT_THAT(validate_modpack_download_url(trusted), HoldsValue()) << trusted;
  // The bare domains are refused, since a subdomain is required. "evilmodrinth.com" shows that the
  // match includes the dot before the domain, and "cdn.modrinth.com.evil.net" that it is made at
  // the end of the host. User names, IP addresses, other ports and other schemes are refused even
  // where the rest looks right.
  for (const char* untrusted :
       {"http://cdn.modrinth.com/a.jar", "https://modrinth.com/a.jar", "https://forgecdn.net/a.jar",
        "https://curseforge.com/a", "https://user:pw@cdn.modrinth.com/a.jar", "https://user@cdn.modrinth.com/a.jar",
        "https://185.199.108.153/a.jar", "https://[::1]/a.jar", "https://cdn.modrinth.com.evil.net/a.jar",
        "https://evilmodrinth.com/a.jar", "https://example.com/a.jar", "ftp://cdn.modrinth.com/a.jar",
        "https://cdn.modrinth.com:8443/a.jar"})
    EXPECT_THAT(validate_modpack_download_url(untrusted),
                FailsSaying("A modpack file uses an untrusted download host."))
        << untrusted;
  // These get a different sentence because they do not form a usable address at all. The raw space
  // is refused and not escaped on the caller's behalf.
  for (const char* invalid : {"", "cdn.modrinth.com/a.jar", "/data/a.jar", "https://", "https://cdn.modrinth.com/a b"})
    EXPECT_THAT(validate_modpack_download_url(invalid), FailsSaying("A modpack download URL is invalid.")) << invalid;
}

TEST(PackFilePaths, PlainPathsOnly) {
  for (const char* ok : {"mods/a.jar", "mods/./a.jar", "mods\\a.jar", "config//x.toml", "a"})
    EXPECT_TRUE(is_plain_pack_path(ok)) << ok;
  // Stricter than resolve_entry_path, which resolves "..": here any ".." is refused, even in
  // "mods/..", which stays inside. A "." is accepted in the middle of a path but not at its start.
  for (const char* refused : {"", "../a.jar", "mods/../../a.jar", "/mods/a.jar", "\\\\server\\share\\a", "C:/a.jar",
                              "C:a.jar", "./a.jar", ".\\a.jar", "mods/a:b.jar", "mods/.."})
    EXPECT_FALSE(is_plain_pack_path(refused)) << refused;
}

TEST(PackDownloadAddresses, EveryRealPackAddressPassesWithItsEscapesKept) {
  KELVO_REQUIRE_REALDATA();
  std::size_t escaped = 0, addresses = 0;
  for (const auto& path : ::kelvo::testing::realdata_files("modpacks/modrinth", "modrinth.index.json")) {
    auto index = read_modrinth_index(slurp(path));
    ASSERT_THAT(index, HoldsValue()) << path;
    for (const auto& file : index->files) {
      EXPECT_TRUE(is_plain_pack_path(file.path)) << file.path;
      for (const auto& address : file.downloads) {
        ++addresses;
        auto checked = validate_modpack_download_url(address);
        ASSERT_THAT(checked, HoldsValue()) << address;
        // Requested exactly as written: %2B stays %2B, %5B…%5D are not
        // decoded nor encoded again.
        EXPECT_EQ(checked->text, address);
        // Counted so that the check at the end can show that the comparison above really met
        // escaped addresses.
        if (address.find("%2B") != std::string::npos || address.find("%5B") != std::string::npos) ++escaped;
      }
    }
  }
  // Guards against a pass on missing or thinned-out data, where the loops would have little or
  // nothing to check.
  EXPECT_GT(addresses, 500u);
  EXPECT_GT(escaped, 0u) << "the real addresses hold escapes";
}

class PackDownloads : public ::testing::Test {
 protected:
  // Builds a request for a target inside the staging folder, without digests or a declared size.
  // Tests set those fields afterwards where they matter; without them the cap is the check on the
  // body.
  PackFileDownload file(std::string host, std::string path, std::uint64_t cap, std::string name = "mods/a.jar") {
    return PackFileDownload{staging() / name, FakeHttps::url(host, path), cap, std::nullopt, std::nullopt, staging()};
  }
  stdfs::path staging() const { return dir / "staging"; }

  void SetUp() override { stdfs::create_directories(staging()); }

  std::vector<std::string> names(const stdfs::path& folder) const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(folder)) out.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  ::kelvo::testing::TempDir dir;
  FakeHttps server;
  ::kelvo::testing::SeamGuard seam = server.install_seam();
  // This has to stay below server and seam. Members are initialised in the order they are
  // declared, so the seam is in place when the client is built, and destruction in reverse order
  // ends the client first.
  PackDownloadClient client = build_modpack_download_client().value();
};

TEST_F(PackDownloads, AFileReachesItsTargetOnlyWhenBothDigestsMatch) {
  const std::string body = "a mod's bytes";
  server.route(kModrinthCdn, "/a.jar", Answer::text(body));
  // A file already at the target does not block the download; a verified body replaces it.
  dir.write(staging() / "mods/a.jar", "an older file");
  auto f = file(kModrinthCdn, "/a.jar", body.size());
  f.sha1 = hash::sha1_hex(body);
  f.sha512 = hash::sha512_hex(body);
  // Digests are compared without regard to letter case, so one written in capitals still matches.
  for (auto& c : *f.sha512) c = static_cast<char>(std::toupper(c));
  auto got = download_modpack_file(client, f);
  ASSERT_THAT(got, HoldsValue());
  EXPECT_EQ(*got, body.size());
  EXPECT_EQ(dir.read(staging() / "mods/a.jar"), body);
  EXPECT_EQ(server.requests().back().header("user-agent"), "KelvoLauncher/0.5.1");

  const std::string sha512_wrong(128, 'a');
  // Each change spoils one digest and leaves the other correct, so a single match is not enough.
  // The last one cuts a SHA-1 to 39 characters: a digest of the wrong length has to fail and not
  // be skipped.
  for (auto change : std::vector<std::function<void(PackFileDownload&)>>{
           [&](auto& d) { d.sha512 = sha512_wrong; },
           [&](auto& d) { d.sha1 = hash::sha1_hex("other"); },
           [&](auto& d) { d.sha1 = hash::sha1_hex(body).substr(1); },
       }) {
    // Written anew for each round, so that the check below shows that this failed download left
    // the target alone.
    dir.write(staging() / "mods/a.jar", "kept");
    auto bad = file(kModrinthCdn, "/a.jar", body.size());
    bad.sha1 = hash::sha1_hex(body);
    bad.sha512 = hash::sha512_hex(body);
    change(bad);
    EXPECT_THAT(download_modpack_file(client, bad), FailsSaying("A downloaded modpack file failed its integrity check."));
    EXPECT_EQ(dir.read(staging() / "mods/a.jar"), "kept");
    EXPECT_EQ(names(staging() / "mods"), std::vector<std::string>{"a.jar"}) << "a temporary stayed";
  }
}

TEST_F(PackDownloads, TheCapIsTheLongestBodyDeclaredOrCounted) {
  const std::string body(1000, 'x');
  // A chunked answer declares no length up front. Here the body comes in chunks of 100, so the cap
  // can be enforced only by counting what arrives.
  Answer chunked = Answer::text(body);
  chunked.framing = Answer::Framing::chunked;
  chunked.chunk_size = 100;
  server.route(kModrinthCdn, "/declared", Answer::text(body));
  server.route(kModrinthCdn, "/chunked", chunked);
  server.route(kModrinthCdn, "/missing", Answer::text("gone", 404));
  // A body exactly as long as the cap is accepted in both framings. One byte less of cap, below,
  // refuses both.
  EXPECT_THAT(download_modpack_file(client, file(kModrinthCdn, "/declared", 1000)), HoldsValue());
  EXPECT_THAT(download_modpack_file(client, file(kModrinthCdn, "/chunked", 1000)), HoldsValue());
  constexpr const char* kLimit = "A downloaded modpack file exceeds the safety limit.";
  EXPECT_THAT(download_modpack_file(client, file(kModrinthCdn, "/declared", 999)), FailsSaying(kLimit));
  EXPECT_THAT(download_modpack_file(client, file(kModrinthCdn, "/chunked", 999)), FailsSaying(kLimit));
  // The error page is 4 bytes long and the cap is 10, so it is the status that ends this download
  // and not the size.
  EXPECT_THAT(download_modpack_file(client, file(kModrinthCdn, "/missing", 10)),
              FailsSaying("The content provider rejected a download (HTTP 404)."));
  EXPECT_THAT(download_modpack_file(client, file("example.com", "/declared", 1000)),
              FailsSaying("A modpack file uses an untrusted download host."));
}

TEST_F(PackDownloads, AHostAskingForABriefPauseIsWaitedFor) {
  // A wait of zero seconds sends the client through its retry path without slowing the test. The
  // second request gets the second answer.
  server.route_sequence(kModrinthCdn, "/busy.jar",
                        {Answer::text("slow down", 429).header("Retry-After", "0"), Answer::text("finally")});
  auto got = download_modpack_file(client, file(kModrinthCdn, "/busy.jar", 100));
  ASSERT_THAT(got, HoldsValue());
  EXPECT_EQ(dir.read(staging() / "mods/a.jar"), "finally");
  EXPECT_EQ(server.requests_to(kModrinthCdn, "/busy.jar").size(), 2u);
}

TEST_F(PackDownloads, OneJobsFilesTravelOverOneConnection) {
  for (int i = 0; i < 5; ++i) server.route(kModrinthCdn, fmt::format("/f{}.jar", i), Answer::text(std::string(100, 'a' + i)));
  server.reset_peaks();
  // The server's count runs on over its lifetime, so the test looks at the difference from here.
  const auto before = server.connections_accepted();
  for (int i = 0; i < 5; ++i) {
    auto f = file(kModrinthCdn, fmt::format("/f{}.jar", i), 100, fmt::format("mods/f{}.jar", i));
    ASSERT_THAT(download_modpack_file(client, f), HoldsValue());
  }
  // Five downloads in a row through one client add a single connection, so each has to leave it
  // open for the next one.
  EXPECT_EQ(server.connections_accepted() - before, 1u);
}

TEST_F(PackDownloads, APacksFilesGoInPackOrderAndTheFirstFailureEndsThem) {
  server.route(kModrinthCdn, "/1.jar", Answer::text("one"));
  server.route(kModrinthCdn, "/2.jar", Answer::text("gone", 404));
  server.route(kModrinthCdn, "/3.jar", Answer::text("three"));
  // The caps equal the body lengths, including the 4 bytes of the error page, so the status is the
  // sole reason for the failure.
  std::vector<PackFileDownload> files = {file(kModrinthCdn, "/1.jar", 3, "mods/1.jar"),
                                         file(kModrinthCdn, "/2.jar", 4, "mods/2.jar"),
                                         file(kModrinthCdn, "/3.jar", 5, "mods/3.jar")};
  files[2].declared_size = kPackSizeLimit;  // would cross the total, but comes after the failure
  PackSizeTotal total;
  std::vector<std::size_t> done;
  auto record = [&](std::size_t i, std::uint64_t) -> Status {
    done.push_back(i);
    return ok();
  };
  EXPECT_THAT(download_pack_files(client, files, total, record),
              FailsSaying("The content provider rejected a download (HTTP 404)."));
  // The callback runs after a file has succeeded, so it saw index 0 and neither the failed file
  // nor the one after it.
  EXPECT_EQ(done, std::vector<std::size_t>{0});
  EXPECT_TRUE(server.requests_to(kModrinthCdn, "/3.jar").empty());

  // The declared sizes count before a file is fetched: the one that crosses
  // 12 GiB is never asked for.
  files[1] = file(kModrinthCdn, "/1.jar", 3, "mods/again.jar");
  // The first file counts 3, this one the limit minus 6, and the third 3, which together is
  // exactly the limit. Both declared numbers differ from the bodies served, so the total shows
  // that the declared size is what counts.
  files[1].declared_size = kPackSizeLimit - 6;
  PackSizeTotal exact;
  done.clear();
  files[2].declared_size = 3;
  ASSERT_THAT(download_pack_files(client, files, exact, record), HoldsValue());
  EXPECT_EQ(exact.bytes(), kPackSizeLimit);
  // One byte more than in the run before, so the sum passes the limit at the third file.
  files[2].declared_size = 4;
  PackSizeTotal over;
  EXPECT_THAT(download_pack_files(client, files, over, record),
              FailsSaying("The installed modpack exceeds the 12 GB safety limit."));
  // The one request comes from the run that ended exactly on the limit. The run that crossed it
  // added none.
  EXPECT_EQ(server.requests_to(kModrinthCdn, "/3.jar").size(), 1u) << "the crossing file was fetched";
}

TEST_F(PackDownloads, RedirectsStayOnHttpsAndOnTheTrustedHosts) {
  const std::string body = "redirected";
  // An allowed redirect: from one trusted host to another, over https.
  server.route(kForgeEdge, "/files/1/a.jar", Answer::redirect("https://mediafilez.forgecdn.net/files/1/a.jar"));
  server.route(kForgeFiles, "/files/1/a.jar", Answer::text(body));
  server.route(kForgeEdge, "/plain", Answer::redirect("http://mediafilez.forgecdn.net/files/1/a.jar"));
  server.route(kForgeEdge, "/away", Answer::redirect("https://example.com/a.jar"));
  server.route(kForgeEdge, "/loop", Answer::redirect("https://edge.forgecdn.net/loop"));
  auto f = file(kForgeEdge, "/files/1/a.jar", 100);
  // The digest is checked against the body at the end of the redirect.
  f.sha1 = hash::sha1_hex(body);
  ASSERT_THAT(download_modpack_file(client, f), HoldsValue());
  EXPECT_EQ(dir.read(staging() / "mods/a.jar"), body);
  // A step down to http, a host that is not trusted and a redirect to itself all end with the same
  // sentence. It differs from the one for an address that is untrusted from the start.
  for (const char* path : {"/plain", "/away", "/loop"})
    EXPECT_THAT(download_modpack_file(client, file(kForgeEdge, path, 100, "mods/b.jar")),
                FailsSaying("The content provider could not be reached."))
        << path;
  EXPECT_FALSE(stdfs::exists(staging() / "mods/b.jar"));
}

TEST_F(PackDownloads, TargetsAreCheckedAndNoLinkIsFollowed) {
  server.route(kModrinthCdn, "/a.jar", Answer::text("x"));
  auto relative = file(kModrinthCdn, "/a.jar", 1);
  // Set directly because file() would put the staging folder in front and make the path absolute.
  relative.target = "../a.jar";
  EXPECT_THAT(download_modpack_file(client, relative), FailsSaying("The modpack contains an unsafe file path."));
  auto empty = file(kModrinthCdn, "/a.jar", 1);
  empty.target.clear();
  EXPECT_THAT(download_modpack_file(client, empty), FailsSaying("The modpack contains an unsafe file path."));
  stdfs::create_directories(dir / "outside");
  // The target's text lies inside the staging folder, but its parent is a link that leads out.
  // Checking the path's text alone would not notice this.
  stdfs::create_directory_symlink(dir / "outside", staging() / "config");
  EXPECT_THAT(download_modpack_file(client, file(kModrinthCdn, "/a.jar", 1, "config/a.jar")),
              FailsSaying("The modpack contains an unsafe file path."));
  EXPECT_TRUE(stdfs::is_empty(dir / "outside"));
  // A regular file where a folder is needed is a different failure from a link: the path itself is
  // fine, but its directory cannot be made.
  dir.write(staging() / "blocked", "a file");
  EXPECT_THAT(download_modpack_file(client, file(kModrinthCdn, "/a.jar", 1, "blocked/a.jar")),
              FailsSaying("A modpack directory could not be created."));
}

TEST_F(PackDownloads, ThePackArchiveStreamsToTheJobsArchiveFile) {
  const std::string body(300000, 'z');
  server.route(kModrinthCdn, "/pack.mrpack", Answer::text(body));
  // This takes a target, an address and the staging folder, with no digest or cap from the caller.
  // The file name is the one that extraction refuses to write over.
  auto got = download_modpack_archive(client, staging() / ".kelvo-modpack-download",
                                      FakeHttps::url(kModrinthCdn, "/pack.mrpack"), staging());
  ASSERT_THAT(got, HoldsValue());
  // The result is the number of bytes written, as it is for a single file.
  EXPECT_EQ(*got, body.size());
  EXPECT_EQ(dir.read(staging() / ".kelvo-modpack-download"), body);
}

}  // namespace
}  // namespace kelvo::modpacks
