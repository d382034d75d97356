// download_instance_content against the file hosts' fakes: an install plan
// downloaded file by file into an instance, recorded and found complete by
// the compatibility check; the trust, size, digest and name refusals; the
// progress events; two downloads of one file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "content/download.hpp"
#include "core/hash.hpp"
#include "instances/content_metadata.hpp"
#include "core/text.hpp"
#include "support/app_world.hpp"
#include "support/files.hpp"
#include "support/fake_catalogue.hpp"
#include "support/matchers.hpp"
#include "support/mod_jars.hpp"

namespace kelvo::content {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::Answer;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::FakeCatalogue;
using ::kelvo::testing::FakeHttps;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::kModrinthCdnHost;
using Json = json::Json;

// Gives the digest test a capital-letter copy of a hex string. The argument is taken by value, so
// the caller's string stays as it was.
std::string upper(std::string s) {
  // std::toupper is undefined for negative values, and char may be signed, so each character
  // passes through unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Runs commands in-process against an app world whose network calls end at the fake servers held
// here.
class Download : public ::kelvo::testing::AppWorldTest {
 protected:
  // TearDown runs before the fixture's members are destroyed, so the app is shut down while the
  // fake server and its seam still exist.
  void TearDown() override { world().shutdown(); }

  // Builds a complete, acceptable argument set with no sha1 or sha512. Entries in extra are
  // written last and replace defaults of the same key, so a test names just what differs:
  // {"section", "skins"} overrides "mods".
  Json args(std::string url, std::string file_name = "mod.jar", Json extra = Json::object()) {
    Json a = {{"instanceId", "pack"},  {"section", "mods"},      {"downloadUrl", url}, {"fileName", file_name},
              {"name", "Mod"},         {"version", "1.0.0"},     {"source", "Modrinth"}, {"projectId", "p1"},
              {"releaseId", "r1"},     {"iconUrl", nullptr},     {"downloadId", "dl-1"}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  // Lists bare names, so an exact comparison also catches a stray partial file. The iterator
  // throws when the folder does not exist, which means an empty result proves that the folder is
  // there.
  std::vector<std::string> folder(const stdfs::path& p) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(p)) names.push_back(e.path().filename().string());
    // Directory iteration has no specified order; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared first because seam and catalogue are both built from it, and members are destroyed in
  // reverse order, so the server outlives them.
  FakeHttps server;
  ::kelvo::testing::SeamGuard seam = server.install_seam();
  FakeCatalogue catalogue{server};
};

TEST_F(Download, AnInstallPlanLandsInTheInstanceRecordedAndComplete) {
  using ::kelvo::testing::fabric_mod;
  using ::kelvo::testing::jar_bytes;
  // The dependency on beta is stated twice: in the catalogue entry, which the plan is resolved
  // from, and in the jar's own fabric.mod.json, next to a Minecraft range that covers 1.20.1.
  catalogue.publish({.id = "a1", .project_id = "alpha", .dependencies = {{.project_id = "beta"}},
                     .file_bytes = jar_bytes({{"fabric.mod.json",
                                               fabric_mod("alpha", "1.0.0", R"("depends":{"beta":"*","minecraft":"1.20.x"})")}})});
  catalogue.publish({.id = "b1", .project_id = "beta"});
  auto plan = invoke("resolve_content_install", {{"provider", "modrinth"}, {"projectId", "alpha"}, {"releaseId", "a1"},
                                                 {"gameVersion", "1.20.1"}, {"loader", "fabric"}});
  ASSERT_THAT(plan, HoldsValue());
  ASSERT_EQ((*plan)["files"].size(), 2u);
  // Gives every file its own download id, install-0 and then install-1, so the progress events of
  // the two downloads can be read apart.
  int n = 0;
  for (const auto& f : (*plan)["files"]) {
    const std::string id = "install-" + std::to_string(n++);
    auto done = invoke("download_instance_content",
                       {{"instanceId", "pack"},       {"section", "mods"},          {"downloadUrl", f["downloadUrl"]},
                        {"fileName", f["fileName"]},  {"name", f["name"]},          {"version", f["versionNumber"]},
                        {"source", "Modrinth"},       {"projectId", f["projectId"]}, {"releaseId", f["releaseId"]},
                        {"iconUrl", f["iconUrl"]},    {"downloadId", id},           {"sha1", f["sha1"]},
                        {"sha512", f["sha512"]}});
    ASSERT_THAT(done, HoldsValue());
    EXPECT_EQ(*done, Json(nullptr));
    auto values = events().progress(id);
    // The first value is 2 and the last is 100, so three or more values means at least one step
    // was reported in between.
    ASSERT_GE(values.size(), 3u);
    EXPECT_EQ(values.front(), 2);
    EXPECT_EQ(values.back(), 100);
    EXPECT_EQ(events().progress_details(id).front(), "Connecting to provider");
    EXPECT_EQ(events().progress_details(id).back(), "Installed successfully");
  }
  const auto mods = instance("pack") / "mods";
  EXPECT_THAT(folder(mods), ::testing::ElementsAre("a1.jar", "b1.jar"));
  EXPECT_EQ(::kelvo::testing::slurp(mods / "a1.jar"), catalogue.file_bytes(catalogue.modrinth_file_url("a1")));
  auto recorded = instances::load_content_metadata(instance("pack"));
  ASSERT_EQ(recorded.items.size(), 2u);
  // Records are compared by position, with the dependency b1.jar ahead of a1.jar, so a change in
  // the order of writing fails here.
  EXPECT_EQ(recorded.items[0].fileName, "b1.jar");
  EXPECT_EQ(recorded.items[1], (instances::InstalledContentMetadata{"mods", "a1.jar", "alpha 1.0.0", "1.0.0", "Modrinth",
                                                                   "alpha", "a1", std::nullopt, false}));
  auto report = invoke("check_instance_compatibility", {{"instanceId", "pack"}, {"gameVersion", "1.20.1"}, {"loader", "fabric"}});
  ASSERT_THAT(report, HoldsValue());
  ASSERT_EQ((*report)["mods"].size(), 2u);
  // Issues must be present as an empty array; a missing or null field would not compare equal.
  for (const auto& m : (*report)["mods"]) EXPECT_EQ(m["issues"], Json::array()) << m.dump();
}

// The jar on disk holds other content than the published file, and the arguments carry no digest,
// so it is the presence of a1.jar under that name that makes the download unnecessary.
TEST_F(Download, AFileAlreadyThereIsRecordedAgainAndNotFetched) {
  catalogue.publish({.id = "a1", .project_id = "alpha"});
  const auto url = catalogue.modrinth_file_url("a1");
  ::kelvo::testing::put_jar(instance("pack") / "mods" / "a1.jar", {{"x", "y"}});
  ASSERT_THAT(invoke("download_instance_content", args(url, "a1.jar", {{"iconUrl", "https://cdn.modrinth.com/i.png"}})),
              HoldsValue());
  EXPECT_EQ(server.request_count(), 0u);
  // The whole list is compared: one event, with no connecting or downloading step before it.
  EXPECT_EQ(events().progress_details("dl-1"), std::vector<std::string>{"Already installed"});
  auto recorded = instances::load_content_metadata(instance("pack"));
  // The jar was put there by hand without a record, so this item and its icon address come from
  // the command's arguments.
  ASSERT_EQ(recorded.items.size(), 1u);
  EXPECT_EQ(recorded.items[0].iconUrl, "https://cdn.modrinth.com/i.png");
}

TEST_F(Download, RefusalsComeBeforeAnyRequestInTheirOrder) {
  // An acceptable address, so the rows that use it are refused for the one argument they change.
  const std::string ok = "https://cdn.modrinth.com/data/x/a.jar";
  struct Case {
    Json args;
    const char* sentence;
  };
  // The host rows are near misses. "evilmodrinth.com" would pass a bare suffix test and
  // "cdn.modrinth.com.evil.test" a prefix test; plain "modrinth.com" is the website, not a file
  // host. An http address on the right host gets the host sentence, not the invalid URL one. The
  // digest "abc" has 3 characters where a SHA-1 in hex has 40.
  const std::vector<Case> cases = {
      {args(ok, "../a.jar"), "The content file name is invalid."},
      {args(ok, "C:a.jar"), "The content file name is invalid."},
      {args(ok, ".."), "The content file name is invalid."},
      {args(ok, ""), "The content file name is invalid."},
      {args(ok, "a.zip"), "The download file type does not match this content section."},
      {args(ok, "a.jar", {{"section", "skins"}}), "The download file type does not match this content section."},
      {args(ok, "a.jar", {{"instanceId", "kelvo-1-20-1"}}),
       "The Kelvo profile contains only Kelvo Client. Use a separate modpack for other mods."},
      {args("not a url"), "The content download URL is invalid."},
      {args("http://cdn.modrinth.com/a.jar"), "The content download host is not trusted."},
      {args("https://modrinth.com/a.jar"), "The content download host is not trusted."},
      {args("https://evilmodrinth.com/a.jar"), "The content download host is not trusted."},
      {args("https://cdn.modrinth.com.evil.test/a.jar"), "The content download host is not trusted."},
      {args(ok, "a.jar", {{"sha1", "abc"}}), "The content file digest is invalid."},
      {args(ok, "a.jar", {{"instanceId", "../x"}}), "The instance folder name is invalid."},
  };
  for (const auto& c : cases) EXPECT_THAT(invoke("download_instance_content", c.args), FailsSaying(c.sentence)) << c.args.dump();
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(events().progress("dl-1").empty());
  // Capitals in the scheme or host are the same address; other sections keep their own rules.
  server.route(std::string(kModrinthCdnHost), "/p.zip", Answer{200, {}, "zip"});
  // Both the .zip name and this instance id were refused above for the mods section; with
  // resourcepacks the same two are accepted.
  EXPECT_THAT(invoke("download_instance_content",
                     args("HTTPS://CDN.Modrinth.com/p.zip", "p.zip", {{"section", "resourcepacks"}, {"instanceId", "kelvo-1-20-1"}})),
              HoldsValue());
  EXPECT_TRUE(stdfs::exists(instance("kelvo-1-20-1") / "resourcepacks" / "p.zip"));
}

TEST_F(Download, RedirectsStayOnTrustedHttpsHostsOnEveryHop) {
  // Moves from one trusted host to another, which is allowed. The file is later saved under the
  // requested name hop.jar, not under m.jar from the final address.
  server.route(std::string(kModrinthCdnHost), "/hop", Answer::redirect("https://edge.forgecdn.net/files/1/2/m.jar"));
  server.route("edge.forgecdn.net", "/files/1/2/m.jar", Answer{200, {}, "jar bytes"});
  // The host is a trusted one and just the scheme drops to http, so this hop fails on the scheme
  // alone.
  server.route(std::string(kModrinthCdnHost), "/to-http", Answer::redirect("http://cdn.modrinth.com/m.jar"));
  server.route(std::string(kModrinthCdnHost), "/away", Answer::redirect("https://files.example.test/m.jar"));
  server.route(std::string(kModrinthCdnHost), "/missing", Answer::empty(404));
  ASSERT_THAT(invoke("download_instance_content", args("https://cdn.modrinth.com/hop", "hop.jar")), HoldsValue());
  EXPECT_EQ(::kelvo::testing::slurp(instance("pack") / "mods" / "hop.jar"), "jar bytes");
  EXPECT_THAT(invoke("download_instance_content", args("https://cdn.modrinth.com/to-http", "h.jar")),
              FailsSaying("The content download host is not trusted."));
  EXPECT_THAT(invoke("download_instance_content", args("https://cdn.modrinth.com/away", "w.jar")),
              FailsSaying("The content download host is not trusted."));
  // The refusal must come before the hop is followed: no request may have reached the untrusted
  // host.
  EXPECT_TRUE(server.requests_to("files.example.test", "/m.jar").empty());
  EXPECT_THAT(invoke("download_instance_content", args("https://cdn.modrinth.com/missing", "m.jar")),
              FailsSaying("The content provider rejected the download."));
  // Three of the four downloads failed, and none of them may leave a file, not even an empty one.
  EXPECT_THAT(folder(instance("pack") / "mods"), ::testing::ElementsAre("hop.jar"));
}

TEST_F(Download, LengthsDigestsAndCutOffBodiesLeaveNothingBehind) {
  // Five bytes arrive where the header promises 5000, so the transfer ends early and must not pass
  // as a complete file.
  Answer lying{200, {}, "short"};
  lying.declared_length = 5000;
  server.route(std::string(kModrinthCdnHost), "/lying.jar", lying);
  Answer huge{200, {}, "x"};
  // One byte over the limit, with a body of a single byte. The size sentence expected below can
  // therefore come just from the declared length, not from counting what arrived.
  huge.declared_length = kMaxContentFileBytes + 1;
  server.route(std::string(kModrinthCdnHost), "/huge.jar", huge);
  Answer dropped = Answer::empty(200);
  // The connection closes before any response, which is reported as an unreachable provider,
  // unlike a body that stops halfway.
  dropped.drop_before_headers = true;
  server.route(std::string(kModrinthCdnHost), "/gone.jar", dropped);
  server.route(std::string(kModrinthCdnHost), "/good.jar", Answer{200, {}, "good bytes"});

  EXPECT_THAT(invoke("download_instance_content", args("https://cdn.modrinth.com/lying.jar", "l.jar")),
              FailsSaying("The downloaded content could not be read."));
  EXPECT_THAT(invoke("download_instance_content", args("https://cdn.modrinth.com/huge.jar", "h.jar")),
              FailsSaying("The selected content file is larger than 512 MB."));
  EXPECT_THAT(invoke("download_instance_content", args("https://cdn.modrinth.com/gone.jar", "g.jar")),
              FailsSaying("The content provider could not be reached."));
  // Forty hex digits are a well-formed SHA-1, so the argument check lets it through and the
  // mismatch shows after the body has been read.
  EXPECT_THAT(invoke("download_instance_content",
                     args("https://cdn.modrinth.com/good.jar", "d.jar", {{"sha1", std::string(40, 'a')}})),
              FailsSaying("The downloaded file failed its integrity check."));
  EXPECT_THAT(invoke("download_instance_content",
                     args("https://cdn.modrinth.com/good.jar", "e.jar", {{"sha512", std::string(128, 'b')}})),
              FailsSaying("The downloaded file failed its integrity check."));
  // The SHA-512 is right and the SHA-1 is wrong: when both are given, both have to match, and the
  // stronger one does not excuse the other.
  EXPECT_THAT(invoke("download_instance_content",
                     args("https://cdn.modrinth.com/good.jar", "both.jar",
                          {{"sha1", std::string(40, 'c')}, {"sha512", hash::sha512_hex("good bytes")}})),
              FailsSaying("The downloaded file failed its integrity check."));
  EXPECT_TRUE(folder(instance("pack") / "mods").empty());
  // Failed downloads must not be recorded either, or the instance would list content it does not
  // have.
  EXPECT_TRUE(instances::load_content_metadata(instance("pack")).items.empty());

  // Digests are compared without regard to letter case, so the same good.jar now installs with a
  // capital SHA-1.
  ASSERT_THAT(invoke("download_instance_content",
                     args("https://cdn.modrinth.com/good.jar", "ok.jar",
                          {{"sha1", upper(hash::sha1_hex("good bytes"))},
                           {"sha512", hash::sha512_hex("good bytes")}})),
              HoldsValue());
  EXPECT_THAT(folder(instance("pack") / "mods"), ::testing::ElementsAre("ok.jar"));
}

TEST_F(Download, TwoDownloadsOfOneFileTakeTurnsAndTheSecondFindsItInstalled) {
  Answer slow{200, {}, "the one file"};
  // Holds the first response back for 300 ms so that the other call is likely to start while the
  // download is still running.
  slow.delay_before_headers = std::chrono::milliseconds(300);
  server.route(std::string(kModrinthCdnHost), "/slow.jar", slow);
  // Each thread has a harness of its own over the one shared app, and its own download id, so the
  // two calls meet inside the app while their events stay separate.
  auto one = std::async(std::launch::async, [&] {
    ::kelvo::testing::CommandHarness h(app());
    return h.invoke("download_instance_content", args("https://cdn.modrinth.com/slow.jar", "s.jar", {{"downloadId", "one"}}));
  });
  auto two = std::async(std::launch::async, [&] {
    ::kelvo::testing::CommandHarness h(app());
    return h.invoke("download_instance_content", args("https://cdn.modrinth.com/slow.jar", "s.jar", {{"downloadId", "two"}}));
  });
  // Waiting for both results first makes sure that both calls have finished before the events,
  // requests and files are examined.
  EXPECT_THAT(one.get(), HoldsValue());
  EXPECT_THAT(two.get(), HoldsValue());
  EXPECT_EQ(server.requests_to(kModrinthCdnHost, "/slow.jar").size(), 1u);
  auto last_one = events().progress_details("one").back();
  auto last_two = events().progress_details("two").back();
  // Either thread may win, so the test requires that exactly one of the two ended with "Already
  // installed"; the comparison of two booleans acts as an exclusive or.
  EXPECT_TRUE((last_one == "Already installed") != (last_two == "Already installed")) << last_one << " / " << last_two;
  EXPECT_THAT(folder(instance("pack") / "mods"), ::testing::ElementsAre("s.jar"));
  EXPECT_EQ(instances::load_content_metadata(instance("pack")).items.size(), 1u);
}

TEST(StreamProgress, PercentSizeSpeedAndTimeLeft) {
  // A quarter of the body in 2 s: 2500000 / 1048576 is 2.38, shown as 2.4 MB; 1250000 B/s is 1.19
  // MB/s, shown as 1.2; the remaining 7500000 bytes take 6 s. The percentages here fit 3 + 94 ×
  // share, rounded down: 3 + 23.5 gives 26.
  auto p = stream_progress(2500000, 10000000, 2.0);
  EXPECT_EQ(p.progress, 26);
  EXPECT_EQ(p.detail, "Downloading 2.4 MB");
  EXPECT_EQ(p.speed, "1.2 MB/s");
  EXPECT_EQ(p.remaining, "6 sec");
  // Units are binary and change exactly at 1024 and 1048576 bytes. KB is shown whole, MB with one
  // decimal.
  EXPECT_EQ(stream_progress(1023, 0, 1).detail, "Downloading 1023 B");
  EXPECT_EQ(stream_progress(1024, 0, 1).detail, "Downloading 1 KB");
  EXPECT_EQ(stream_progress(1048576, 0, 1).detail, "Downloading 1.0 MB");
  EXPECT_EQ(stream_progress(1048576, 0, 1).speed, "1.0 MB/s");
  // 1024 bytes over 0.05 s are 20480 B/s, or 20 KB/s; the raw 0.001 s would have given 1000 KB/s.
  EXPECT_EQ(stream_progress(1024, 0, 0.001).speed, "20 KB/s");  // elapsed counts as at least 0.05 s
  // A total of 0 stands for an unknown length: the percentage stays at a fixed 45 and no time left
  // is offered.
  EXPECT_EQ(stream_progress(10, 0, 1).progress, 45);
  EXPECT_EQ(stream_progress(10, 0, 1).remaining, std::nullopt);
  EXPECT_EQ(stream_progress(1, 1000000, 1).progress, 3);
  // One byte short of the end still rounds down to 96, and 97 is the ceiling, so 100 is left for
  // the finished install.
  EXPECT_EQ(stream_progress(999999, 1000000, 1).progress, 96);
  EXPECT_EQ(stream_progress(2000000, 1000000, 1).progress, 97);  // a body longer than declared
  // Nothing is left to fetch, so there is no value at all instead of "0 sec".
  EXPECT_EQ(stream_progress(1000, 1000, 1).remaining, std::nullopt);
  // The unit is chosen before rounding up: 59500 bytes at 1000 B/s are 59.5 s, below a minute, and
  // so become "60 sec" and not "1 min".
  EXPECT_EQ(stream_progress(1000, 60500, 1).remaining, "60 sec");   // 59.5 s left
  EXPECT_EQ(stream_progress(1000, 61000, 1).remaining, "1 min");    // 60 s left
  // 199 s are 3.3 minutes, rounded up to 4.
  EXPECT_EQ(stream_progress(1000, 200000, 1).remaining, "4 min");   // 199 s left
}

}  // namespace
}  // namespace kelvo::content
