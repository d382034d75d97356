// CurseForge packs through the commands against the providers' fakes: the
// batch lookups, the download-url lookup, the identical Modrinth copy, the
// manual download queue with a file the player supplies, and where the API
// key travels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "modpacks/install/install.hpp"
#include "modpacks/install/install_manual_queue.hpp"
#include "modpacks/install/staging_folder.hpp"
#include "support/app_world.hpp"
#include "support/fake_catalogue.hpp"
#include "support/fake_https.hpp"
#include "support/fake_packs.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/mod_jars.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::modpacks {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using ::kelvo::testing::Answer;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::FakeCatalogue;
using ::kelvo::testing::FakeHttps;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::kCurseForgeApiHost;
using ::kelvo::testing::kModrinthApiHost;
using ::kelvo::testing::names_in;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;
using ::testing::Contains;
using ::testing::ElementsAre;

// Runs whole CurseForge installs through the launcher's commands while a fake HTTPS server answers
// for the providers. A test publishes files in the fake catalogue, packs a manifest that names
// them, and installs it either with a blocking import or on a second thread. The second thread is
// needed when a required file cannot be fetched: the job then waits with an open request until the
// test provides the file and finishes, cancels, or lets the request expire. Tests then look at the
// instance folder, the progress events and the requests the server saw.
constexpr const char* kKey = "test-curseforge-key";

// Each tuple holds the project id, the file id and whether the file is required. Without overrides
// the member is absent rather than null.
json manifest(std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>> files, bool with_overrides = true) {
  json list = json::array();
  for (const auto& [project, file, required] : files)
    list.push_back({{"projectID", project}, {"fileID", file}, {"required", required}});
  // The extra braces around the loader make modLoaders an array holding one object.
  json m = {{"minecraft", {{"version", "1.20.1"}, {"modLoaders", {{{"id", "forge-47.3.0"}, {"primary", true}}}}}},
            {"manifestType", "minecraftModpack"},
            {"manifestVersion", 1},
            {"name", "Cog Pack"},
            {"version", "1.4"},
            {"author", "someone"},
            {"files", list}};
  if (with_overrides) m["overrides"] = "overrides";
  return m;
}

class CurseForgePacks : public ::kelvo::testing::AppWorldTest {
 protected:
  // Two minutes outlast the 30 seconds wait_for_request polls for, so a request does not expire
  // under a test that is still answering it. Tests about expiry or waiting set their own lifetime.
  void SetUp() override {
    env.set("CURSEFORGE_API_KEY", kKey);
    set_manual_request_lifetime_for_testing(app(), std::chrono::minutes(2));
  }

  stdfs::path instances() const { return data() / "instances"; }
  json metadata(const std::string& id) { return json::parse(slurp(instance(id) / ".kelvo-content.json")); }

  // Blocks until the job ends, so it suits packs that need no answer from the player. The id names
  // the zip, the instance and the download, which keeps several imports in one test apart.
  Result<::kelvo::json::Json> import_pack(const std::string& id, const std::string& bytes) {
    const auto picked = put(root() / (id + ".zip"), bytes);
    return invoke("import_modpack", {{"instanceId", id}, {"sourcePath", picked.string()}, {"downloadId", "dl-" + id}});
  }
  // Starts the job on its own thread, for tests that answer the queue.
  std::future<Result<::kelvo::json::Json>> start_install(const std::string& id, const std::string& bytes) {
    const std::string address = ::kelvo::testing::serve_pack_archive(server, bytes, id + ".zip");
    // The id and address are captured by value because the caller's strings may be gone before the
    // thread reads them. The future comes from std::async, so destroying it waits for the job; a
    // test that stops early is held until the request is answered or expires.
    return std::async(std::launch::async, [this, id, address] {
      return invoke("install_modpack",
                    {{"instanceId", id}, {"provider", "curseforge"}, {"downloadUrl", address}, {"downloadId", "dl-" + id}});
    });
  }
  // The open requests once one is there.
  json wait_for_request() {
    // 600 tries of 50 ms give the install about 30 seconds to reach its wait.
    for (int i = 0; i < 600; ++i) {
      auto listed = invoke("list_curseforge_manual_downloads");
      if (listed.has_value() && !listed->empty()) return json::parse(listed->dump());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // ASSERT macros need a void function, so the failure is recorded here and an empty list is
    // returned.
    ADD_FAILURE() << "no manual download request appeared";
    return json::array();
  }
  Result<::kelvo::json::Json> provide(const std::string& request, std::uint64_t file, const stdfs::path& source) {
    return invoke("provide_curseforge_manual_file",
                  {{"requestId", request}, {"fileId", file}, {"sourcePath", source.string()}});
  }
  // With cancel set the waiting install ends as cancelled. Otherwise it goes on, provided that the
  // requested files are ready.
  Result<::kelvo::json::Json> finish(const std::string& request, bool cancel) {
    return invoke("finish_curseforge_manual_downloads", {{"requestId", request}, {"cancel", cancel}});
  }
  void expect_no_requests() {
    auto listed = invoke("list_curseforge_manual_downloads");
    ASSERT_THAT(listed, HoldsValue());
    EXPECT_TRUE(listed->empty()) << listed->dump();
  }
  // Any staging folder counts, whichever install made it, so call this when no other install is
  // running.
  void expect_nothing_left(const std::string& id) {
    for (const auto& name : names_in(instances())) {
      EXPECT_FALSE(is_staging_folder_name(name)) << name;
      EXPECT_NE(name, id);
    }
  }
  // A file CurseForge withholds (no address, no copy on Modrinth), and the
  // bytes the player downloads for it.
  std::string withhold(std::uint64_t mod, std::uint64_t file, std::string bytes = "") {
    // The default content carries both ids, such as "400-40", so two withheld files differ in
    // their bytes and in their SHA-1.
    if (bytes.empty()) bytes = ::kelvo::testing::jar_bytes({{"withheld.txt", fmt::format("{}-{}", mod, file)}});
    catalogue.publish({.id = file, .mod_id = mod, .file_name = fmt::format("withheld-{}.jar", file),
                       .automatic_download = false, .file_bytes = bytes});
    return bytes;
  }

  ::kelvo::testing::ScopedEnv env;
  // Must stay above the seam and the catalogue: both are initialised from it, and members are
  // destroyed in reverse order, so the server outlives them.
  FakeHttps server;
  ::kelvo::testing::SeamGuard seam = server.install_seam();
  FakeCatalogue catalogue{server};
};

// The four required files each arrive by a different route: a listed address, the download-url
// lookup, an identical Modrinth file, and the player's hand. The fifth is optional and must leave
// no trace.
TEST_F(CurseForgePacks, APackInstallsWithAWithheldFileSuppliedByTheTwinOrByHand) {
  // Projects 100 and 400 get names here while 200 and 300 stay unknown, which the item names
  // further down depend on.
  catalogue.publish_curseforge_project(100, "Just Enough Items");
  catalogue.publish_curseforge_project(400, "Hand Made");
  catalogue.publish({.id = 10, .mod_id = 100, .file_name = "jei-1.20.1-forge.jar"});
  // No address in the record; the download-url lookup gives one.
  catalogue.publish({.id = 20, .mod_id = 200, .automatic_download = false});
  server.route(std::string(kCurseForgeApiHost), "/v1/mods/200/files/20/download-url",
               Answer::json(R"({"data":"https://edge.forgecdn.net/files/0/20/200-20.jar"})"));
  // No address anywhere, but the same bytes are a Modrinth release.
  const std::string twin = ::kelvo::testing::jar_bytes({{"twin.txt", "same bytes on both"}});
  catalogue.publish({.id = 30, .mod_id = 300, .automatic_download = false, .file_bytes = twin});
  catalogue.publish({.id = "TwinVer1", .project_id = "TwinProj", .game_versions = {"1.20.1"}, .loaders = {"forge"},
                     .file_name = "twin-modrinth.jar", .file_bytes = twin});
  catalogue.serve_version_file("TwinVer1");
  const std::string by_hand = withhold(400, 40);
  catalogue.publish({.id = 50, .mod_id = 500});  // not required: never asked for

  // Has to run on its own thread, because the install stops at file 40 until this test answers.
  auto job = start_install("cog", ::kelvo::testing::curseforge_pack(
                                      manifest({{100, 10, true}, {200, 20, true}, {300, 30, true}, {400, 40, true},
                                                {500, 50, false}}),
                                      {{"config/jei.toml", "a=1"}}));
  const json requests = wait_for_request();
  ASSERT_EQ(requests.size(), 1u);
  const json request = requests[0];
  EXPECT_EQ(request["downloadId"], "dl-cog");
  EXPECT_EQ(request["title"], "Cog Pack");
  // Files 10, 20 and 30 were settled without the player, so one entry is left to ask for.
  ASSERT_EQ(request["files"].size(), 1u);
  // The whole entry is compared as text, so an extra member would fail too. Its size and SHA-1 are
  // what a supplied file is measured against below.
  EXPECT_EQ(request["files"][0].dump(),
            json::object({{"projectId", 400},
                          {"fileId", 40},
                          {"name", "Hand Made"},
                          {"fileName", "withheld-40.jar"},
                          {"bytes", by_hand.size()},
                          {"sha1", hash::sha1_hex(by_hand)},
                          {"pageUrl", "https://www.curseforge.com/minecraft/mc-mods/400/files/40"},
                          {"ready", false}})
                .dump());
  // The bar rests at 94 during the wait; 96 and 100 follow once the request is finished.
  EXPECT_EQ(events().progress("dl-cog").back(), 94);
  EXPECT_THAT(events().names(), Contains("curseforge-manual-changed"));

  const std::string id = request["id"];
  // Finishing early is refused but keeps the request open, as the later calls with the same id
  // show.
  EXPECT_THAT(finish(id, false), FailsSaying("Select every missing file before continuing."));
  std::string wrong = by_hand;
  // Flipping one bit keeps the length, so the size check passes and the checksum has to catch it.
  wrong.back() ^= 1;
  EXPECT_THAT(provide(id, 40, put(root() / "Downloads/wrong.jar", wrong)),
              FailsSaying("Wrong file or version: the CurseForge checksum does not match."));
  // One byte short fails the checksum as well, so this sentence shows that the size is compared
  // first.
  EXPECT_THAT(provide(id, 40, put(root() / "Downloads/short.jar", by_hand.substr(1))),
              FailsSaying("Wrong file size. Download the exact version linked here."));
  const auto right = put(root() / "Downloads/withheld-40.jar", by_hand);
  // The link leads to the correct bytes and is still refused: what counts is the kind of file
  // picked, not what it resolves to.
  stdfs::create_symlink(right, root() / "Downloads/link.jar");
  EXPECT_THAT(provide(id, 40, root() / "Downloads/link.jar"), FailsSaying("Select a regular downloaded file."));
  // Opening a FIFO for reading normally blocks until a writer appears, so a pipe has to be turned
  // away without hanging the command.
  ASSERT_EQ(::mkfifo((root() / "Downloads/fifo.jar").c_str(), 0600), 0);
  EXPECT_THAT(provide(id, 40, root() / "Downloads/fifo.jar"), FailsSaying("Select a regular downloaded file."));
  EXPECT_THAT(provide(id, 41, right), FailsSaying("Unknown CurseForge file."));
  EXPECT_THAT(provide("no-such-request", 40, right), FailsSaying("This manual download request expired."));
  ASSERT_THAT(provide(id, 40, right), HoldsValue());
  // Supplying the file marks it ready but does not resume the install; the request stays listed
  // until it is finished.
  EXPECT_EQ(wait_for_request()[0]["files"][0]["ready"], true);
  ASSERT_THAT(finish(id, false), HoldsValue());

  auto summary = job.get();
  ASSERT_THAT(summary, HoldsValue());
  EXPECT_EQ(summary->dump(), ::kelvo::json::Json({{"name", "Cog Pack"},
                                         {"version", "1.4"},
                                         {"gameVersion", "1.20.1"},
                                         {"loader", "Forge"},
                                         {"loaderVersion", "47.3.0"},
                                         {"installedFiles", 5}})
                                 .dump());
  // An exact list, so the optional file 50 must be absent. The twin is stored under its Modrinth
  // file name, not as 300-30.jar.
  EXPECT_THAT(names_in(instance("cog") / "mods"),
              ElementsAre("200-20.jar", "jei-1.20.1-forge.jar", "twin-modrinth.jar", "withheld-40.jar"));
  EXPECT_EQ(slurp(instance("cog") / "mods/withheld-40.jar"), by_hand);
  EXPECT_EQ(slurp(right), by_hand) << "the player's file was changed";
  EXPECT_EQ(slurp(instance("cog") / "config/jei.toml"), "a=1");
  EXPECT_EQ(json::parse(slurp(instance("cog") / "kelvo-instance.json"))["provider"], "curseforge");
  expect_no_requests();

  // Items follow the manifest's order, not the order of names on disk, and the file from the
  // overrides gets no entry.
  const json items = metadata("cog")["items"];
  ASSERT_EQ(items.size(), 4u);
  // CurseForge items use the file id, as text, for both the version and the release id.
  EXPECT_EQ(items[0], json({{"section", "mods"}, {"fileName", "jei-1.20.1-forge.jar"}, {"name", "Just Enough Items"},
                            {"version", "10"}, {"source", "CurseForge"}, {"projectId", "100"}, {"releaseId", "10"},
                            {"iconUrl", "https://media.forgecdn.net/avatars/thumbnails/1/logo.png"}, {"hidden", false}}));
  EXPECT_EQ(items[1]["name"], "200 20") << "an unknown project is named after its file";
  // The version, project and release ids come from Modrinth, where the bytes were found, while the
  // name is still built from the CurseForge ids.
  EXPECT_EQ(items[2], json({{"section", "mods"}, {"fileName", "twin-modrinth.jar"}, {"name", "300 30"},
                            {"version", "TwinVer1"}, {"source", "Modrinth"}, {"projectId", "TwinProj"},
                            {"releaseId", "TwinVer1"}, {"iconUrl", nullptr}, {"hidden", false}}));
  EXPECT_EQ(items[3]["source"], "CurseForge");
  EXPECT_EQ(items[3]["name"], "Hand Made");

  // The count says 4, not 5, because the optional file is dropped before the downloads. Project
  // 300 has no known name, so its message shows the file name instead.
  const auto details = events().progress_details("dl-cog");
  EXPECT_THAT(details, Contains("Installing file 3 of 4 (identical Modrinth fallback)"));
  EXPECT_THAT(details, Contains("Checking Modrinth for an identical copy of 300-30.jar"));
  EXPECT_THAT(details, Contains("Checking Modrinth for an identical copy of Hand Made"));
  EXPECT_THAT(events().progress("dl-cog"), ElementsAre(2, 12, 34, 54, 54, 73, 73, 94, 96, 100));

  // The key went to the three CurseForge API calls and nowhere else; the
  // bodies are compact and hold only the required ids.
  for (const auto& r : server.requests())
    EXPECT_EQ(r.header("x-api-key").has_value(), r.host == kCurseForgeApiHost) << r.host << r.target;
  const auto mods = server.requests_to(kCurseForgeApiHost, "/v1/mods");
  const auto files = server.requests_to(kCurseForgeApiHost, "/v1/mods/files");
  ASSERT_EQ(mods.size(), 1u);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(mods[0].body, R"({"modIds":[100,200,300,400]})");
  EXPECT_EQ(files[0].body, R"({"fileIds":[10,20,30,40]})");
  EXPECT_EQ(mods[0].header("x-api-key"), kKey);
  EXPECT_EQ(files[0].header("content-type"), "application/json");
}

TEST_F(CurseForgePacks, CancelExpiryAndAFailingInstallLeaveNothingBehind) {
  const std::string bytes = withhold(400, 40);
  const std::string pack = ::kelvo::testing::curseforge_pack(manifest({{400, 40, true}}), {});

  auto cancelled = start_install("one", pack);
  const std::string id = wait_for_request()[0]["id"];
  ASSERT_THAT(finish(id, true), HoldsValue());
  EXPECT_THAT(cancelled.get(), FailsSaying(std::string(kInstallCancelled)));
  expect_nothing_left("one");
  // A cancelled request is forgotten, so its id gets the same answer as one that never existed.
  EXPECT_THAT(finish(id, false), FailsSaying("This manual download request expired."));

  // Applies to the next install. Nobody answers that one, so the wait has to end by itself after
  // 300 ms.
  set_manual_request_lifetime_for_testing(app(), std::chrono::milliseconds(300));
  auto expired = start_install("two", pack);
  EXPECT_THAT(expired.get(), FailsSaying(std::string(kManualExpired)));
  expect_nothing_left("two");
  expect_no_requests();
}

TEST_F(CurseForgePacks, TenWaitingInstallsLeaveEveryCommandAnsweringAndTheStopCancelsThem) {
  // The world has two workers: before a wait gave its worker back, two
  // waiting installs left nothing for the others or for the queue's own
  // commands, and the rest could only end at the expiry.
  set_manual_request_lifetime_for_testing(app(), std::chrono::seconds(20));
  const std::string bytes = withhold(400, 40);
  const std::string pack = ::kelvo::testing::curseforge_pack(manifest({{400, 40, true}}), {});
  // Five times the number of workers, so an install that held its worker while waiting would keep
  // the rest from getting this far.
  constexpr int kWaits = 10;
  std::vector<std::future<Result<::kelvo::json::Json>>> jobs;
  // The number in each id comes back in the downloadId, which is how a request is matched to its
  // job later.
  for (int i = 0; i < kWaits; ++i) jobs.push_back(start_install(fmt::format("wait{}", i), pack));
  json requests = json::array();
  for (int i = 0; i < 400 && requests.size() < kWaits; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The listing is itself a command, so it too has to be answered while installs are waiting.
    requests = json::parse(invoke("list_curseforge_manual_downloads")->dump());
  }
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kWaits)) << "only some installs reached their wait";
  // Requests may be listed in another order than the jobs were started. The number after "dl-wait"
  // is the index, so "dl-wait7" leads to jobs[7]. It returns a reference because a future cannot
  // be copied.
  auto job_of = [&](const json& request) -> auto& {
    const std::string download = request["downloadId"];
    return jobs[std::stoul(download.substr(std::string("dl-wait").size()))];
  };

  // With all ten waiting, provide, finish and cancel answer at once.
  const std::string done = requests[0]["id"];
  ASSERT_THAT(provide(done, 40, put(root() / "Downloads/withheld-40.jar", bytes)), HoldsValue());
  ASSERT_THAT(finish(done, false), HoldsValue());
  EXPECT_THAT(job_of(requests[0]).get(), HoldsValue());
  const std::string cancelled = requests[1]["id"];
  ASSERT_THAT(finish(cancelled, true), HoldsValue());
  EXPECT_THAT(job_of(requests[1]).get(), FailsSaying(std::string(kInstallCancelled)));
  // The path does not exist either, yet the answer is about the request, which shows that the
  // request is looked up first.
  EXPECT_THAT(invoke("provide_curseforge_manual_file",
                     {{"requestId", "no-such-request"}, {"fileId", 40}, {"sourcePath", "/nowhere.jar"}}),
              FailsSaying("This manual download request expired."));

  // The launcher stops: every other waiting install ends as cancelled and
  // leaves no staging folder; a wait begun after the stop ends at once.
  close_manual_download_queue(app());
  // Starts at 2 because the first two futures were already read, and a future gives its result
  // once.
  for (std::size_t i = 2; i < requests.size(); ++i)
    EXPECT_THAT(job_of(requests[i]).get(), FailsSaying(std::string(kInstallCancelled)));
  EXPECT_THAT(start_install("late", pack).get(), FailsSaying(std::string(kInstallCancelled)));
  expect_no_requests();
  for (const auto& name : names_in(instances())) EXPECT_FALSE(is_staging_folder_name(name)) << name;
}

// Here no request is open: the stop arrives while a file is still being downloaded, and the job
// must notice it before fetching the next one.
TEST_F(CurseForgePacks, AStopDuringTheDownloadsEndsTheInstallBeforeItsNextFile) {
  const std::string first = ::kelvo::testing::jar_bytes({{"first.txt", "1"}});
  catalogue.publish({.id = 10, .mod_id = 100, .file_bytes = first});
  catalogue.publish({.id = 11, .mod_id = 101});
  // The first file takes a moment to come, long enough to stop meanwhile.
  Answer slow{200, {}, first};
  // The server holds back the headers for 1.5 seconds, which leaves time to stop the queue while
  // the first file is on its way.
  slow.delay_before_headers = std::chrono::milliseconds(1500);
  server.route(std::string(::kelvo::testing::kCurseForgeCdnHost), "/files/0/10/100-10.jar", slow);
  auto job = start_install("cog", ::kelvo::testing::curseforge_pack(manifest({{100, 10, true}, {101, 11, true}}), {}));
  // Waits up to 4 seconds (400 tries of 10 ms) until the server has seen the first request.
  // Stopping sooner could end the job before any download, which would not test this case.
  for (int i = 0; i < 400 && server.requests_to(::kelvo::testing::kCurseForgeCdnHost, "/files/0/10/100-10.jar").empty();
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  close_manual_download_queue(app());
  EXPECT_THAT(job.get(), FailsSaying(std::string(kInstallCancelled)));
  // The job's error alone would not show when it stopped; the server's record proves that the
  // second file was not asked for.
  EXPECT_TRUE(server.requests_to(::kelvo::testing::kCurseForgeCdnHost, "/files/0/11/101-11.jar").empty())
      << "the pack's next file was fetched after the stop";
  expect_nothing_left("cog");
}

TEST_F(CurseForgePacks, FinishingChecksTheStagedCopiesAgainAndAVanishedOneMayBeSuppliedAgain) {
  const std::string bytes = withhold(400, 40);
  const auto picked = put(root() / "Downloads/withheld-40.jar", bytes);
  auto job = start_install("cog", ::kelvo::testing::curseforge_pack(manifest({{400, 40, true}}), {}));
  const std::string id = wait_for_request()[0]["id"];
  ASSERT_THAT(provide(id, 40, picked), HoldsValue());
  // Run on the spot to find the folder the waiting install is using. It gives an empty path when
  // there is none, which the next assertion catches.
  const auto staging = [&] {
    for (const auto& name : names_in(instances()))
      if (is_staging_folder_name(name)) return instances() / name;
    return stdfs::path();
  }();
  ASSERT_FALSE(staging.empty());
  // The supplied copy already sits under its final name in the staging folder's mods, before the
  // request is finished.
  const auto staged = staging / "mods/withheld-40.jar";
  EXPECT_EQ(slurp(staged), bytes);
  EXPECT_THAT(provide(id, 40, root() / "does-not-exist.jar"), HoldsValue()) << "a ready file is not read again";

  std::string changed = bytes;
  // The size stays the same, so noticing the change means reading the staged copy again.
  changed[0] ^= 1;
  put(staged, changed);
  EXPECT_THAT(finish(id, false), FailsSaying("A verified file changed. Retry the installation."));
  // A missing copy has its own sentence, and the request survives both refusals.
  stdfs::remove(staged);
  EXPECT_THAT(finish(id, false), FailsSaying("A verified file is missing. Select it again."));
  // Earlier a ready file was accepted without being read. Once its copy is gone, the ready mark
  // must not stop a real one from being stored.
  ASSERT_THAT(provide(id, 40, picked), HoldsValue()) << "a vanished copy could not be supplied again";
  ASSERT_THAT(finish(id, false), HoldsValue());
  ASSERT_THAT(job.get(), HoldsValue());
  EXPECT_EQ(slurp(instance("cog") / "mods/withheld-40.jar"), bytes);
  // Names with this prefix must not reach the finished instance.
  for (const auto& name : names_in(instance("cog") / "mods")) EXPECT_FALSE(name.starts_with(".kelvo-manual-")) << name;
}

TEST_F(CurseForgePacks, ANameAlreadyTakenInModsIsNeverReplaced) {
  // The pack downloads a file under the very name the withheld one needs.
  catalogue.publish({.id = 41, .mod_id = 401, .file_name = "withheld-40.jar", .file_bytes = "downloaded"});
  const std::string bytes = withhold(400, 40);
  auto job = start_install("cog", ::kelvo::testing::curseforge_pack(manifest({{401, 41, true}, {400, 40, true}}), {}));
  const std::string id = wait_for_request()[0]["id"];
  // The bytes are the right ones, so the refusal is about the name alone.
  EXPECT_THAT(provide(id, 40, put(root() / "withheld-40.jar", bytes)),
              FailsSaying("The staging file already exists. No existing file was replaced."));
  for (const auto& name : names_in(instances()))
    if (is_staging_folder_name(name)) {
      EXPECT_EQ(slurp(instances() / name / "mods/withheld-40.jar"), "downloaded");
      // The refused attempt must not leave a partial or renamed copy beside the existing file.
      for (const auto& inner : names_in(instances() / name / "mods"))
        EXPECT_FALSE(inner.starts_with(".kelvo-manual-")) << inner;
    }
  // Ends the waiting job now; otherwise reading its future would last until the request expired.
  ASSERT_THAT(finish(id, true), HoldsValue());
  EXPECT_THAT(job.get(), FailsSaying(std::string(kInstallCancelled)));
}

TEST_F(CurseForgePacks, ProviderAnswersAreCheckedAndCappedBeforeTheyAreRead) {
  catalogue.publish({.id = 10, .mod_id = 100});
  const std::string one = ::kelvo::testing::curseforge_pack(manifest({{100, 10, true}}), {});
  // 17 MiB of blanks, or 17,825,792 bytes. Between brackets it is still well-formed JSON, just
  // very long.
  const std::string big(17u * 1024u * 1024u, ' ');
  struct Case {
    std::string what;
    std::string path;
    Answer answer;
    std::optional<std::string> sentence;  // none: the install succeeds
  };
  // The two lookups are not equal. Without the file list nothing can be fetched, so a refusal, an
  // oversized body, a negative length or a missing file ends the install. The project lookup
  // supplies names, so its failure is tolerated.
  const std::vector<Case> cases = {
      {"a refused file list", "/v1/mods/files", Answer::text("no", 403), "CurseForge rejected the file list (HTTP 403)."},
      {"an oversized file list", "/v1/mods/files", Answer::json("[" + big + "]"), "CurseForge returned an invalid file list."},
      {"a file list of the wrong shape", "/v1/mods/files", Answer::json(R"({"data":[{"id":10,"fileName":"a.jar","fileLength":-1}]})"),
       "CurseForge returned an invalid file list."},
      {"a file list without the file", "/v1/mods/files", Answer::json(R"({"data":[]})"),
       "CurseForge did not return a required modpack file."},
      {"a failed project lookup", "/v1/mods", Answer::text("down", 500), std::nullopt},
      {"an oversized project lookup", "/v1/mods", Answer::json("[" + big + "]"), std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own server and catalogue, so an answer routed for one case cannot carry
    // over into the next.
    FakeHttps own;
    auto own_seam = own.install_seam();
    FakeCatalogue fresh(own);
    fresh.publish({.id = 10, .mod_id = 100});
    own.route(std::string(kCurseForgeApiHost), c.path, c.answer);
    const std::string id = fmt::format("pack{}", n++);
    auto answer = import_pack(id, one);
    if (c.sentence) {
      EXPECT_THAT(answer, FailsSaying(*c.sentence)) << c.what;
      expect_nothing_left(id);
    } else {
      ASSERT_THAT(answer, HoldsValue()) << c.what;
      // With no project record the name falls back to the two ids, project first.
      EXPECT_EQ(metadata(id)["items"][0]["name"], "100 10") << c.what;
    }
  }
}

// The pack's overrides cannot replace the content list the job wrote for
// the files it fetched (hiding one from the window), nor the instance record.
TEST_F(CurseForgePacks, OverridesCannotRewriteTheLaunchersFiles) {
  catalogue.publish_curseforge_project(100, "Just Enough Items");
  catalogue.publish({.id = 10, .mod_id = 100});
  // Names the same jar the job downloads, but marks it hidden and calls it "x", so either value
  // showing up later would reveal that the override had won.
  const json hiding = {{"version", 1},
                       {"items", json::array({{{"section", "mods"}, {"fileName", "100-10.jar"}, {"name", "x"},
                                               {"version", "1"}, {"source", "CurseForge"}, {"projectId", "100"},
                                               {"releaseId", "10"}, {"iconUrl", nullptr}, {"hidden", true}}})}};
  const std::string pack = ::kelvo::testing::curseforge_pack(
      manifest({{100, 10, true}}),
      {{".kelvo-content.json", hiding.dump()}, {"kelvo-instance.json", R"({"provider":"Elsewhere"})"}});
  // The pack still installs; carrying such files is not an error.
  ASSERT_THAT(import_pack("cog", pack), HoldsValue());
  const json items = metadata("cog")["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["fileName"], "100-10.jar");
  EXPECT_EQ(items[0]["name"], "Just Enough Items");
  EXPECT_EQ(items[0]["hidden"], false);
}

TEST_F(CurseForgePacks, BatchesOfFiftyAndTheKeyIsRequired) {
  std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>> files;
  // 51 files are one more than a batch holds. With 1 + i % 3 they belong to projects 1, 2 and 3 in
  // turn, so the project ids repeat.
  for (std::uint64_t i = 0; i < 51; ++i) {
    catalogue.publish({.id = 1000 + i, .mod_id = 1 + i % 3});
    files.emplace_back(1 + i % 3, 1000 + i, true);
  }
  const std::string pack = ::kelvo::testing::curseforge_pack(manifest(files, false), {});
  ASSERT_THAT(import_pack("many", pack), HoldsValue());
  const auto lookups = server.requests_to(kCurseForgeApiHost, "/v1/mods/files");
  // Fifty ids go in the first lookup and the remaining one, 1000 + 50 = 1050, in the second.
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(json::parse(lookups[0].body)["fileIds"].size(), 50u);
  EXPECT_EQ(json::parse(lookups[1].body)["fileIds"], json({1050}));
  const auto projects = server.requests_to(kCurseForgeApiHost, "/v1/mods");
  ASSERT_EQ(projects.size(), 1u);
  // The 51 entries shrink to three distinct project ids, so one project lookup is enough.
  EXPECT_EQ(projects[0].body, R"({"modIds":[1,2,3]})");

  env.unset("CURSEFORGE_API_KEY");
  // The file list is empty, so the key is demanded even when there is nothing to look up.
  EXPECT_THAT(import_pack("keyless", ::kelvo::testing::curseforge_pack(manifest({}), {})),
              FailsSaying("CurseForge installation needs an API key. Add it as \"curseforgeApiKey\" to the launcher "
                          "settings file kelvo-settings.json in the launcher's data folder, or set "
                          "CURSEFORGE_API_KEY."));
  expect_nothing_left("keyless");
}

// Calls the record builder and the name check directly, with no server or launcher around them.
TEST(ManualFileRecords, IntegrityDataAndNamesAreChecked) {
  // Capital letters are valid hex digits, and they must come back unchanged.
  const std::string sha1(40, 'A');
  auto record = build_manual_curseforge_file(123, 456, "Name", "mod.jar", 1, sha1);
  ASSERT_THAT(record, HoldsValue());
  EXPECT_EQ(record->pageUrl, "https://www.curseforge.com/minecraft/mc-mods/123/files/456");
  EXPECT_EQ(record->sha1, sha1) << "the SHA-1 keeps its case";
  EXPECT_FALSE(record->ready);
  // 2,147,483,648 bytes, exactly 2 GiB, is the largest size accepted; the list below refuses one
  // byte more, and zero.
  EXPECT_THAT(build_manual_curseforge_file(1, 2, "n", "mod.jar", 2'147'483'648ull, sha1), HoldsValue());
  // The digest must be exactly 40 hex digits: 39 and 41 fail, and so does a 40-character one that
  // ends in "g".
  for (auto [bytes, digest] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, sha1}, {2'147'483'649ull, sha1}, {1, std::string(39, 'a')}, {1, std::string(41, 'a')},
           {1, std::string(39, 'a') + "g"}})
    EXPECT_THAT(build_manual_curseforge_file(1, 2, "n", "mod.jar", bytes, digest),
                FailsSaying("CurseForge did not provide valid integrity data for a required file."))
        << bytes << " " << digest;
  // Besides separators and control characters, this refuses names that Windows treats specially: a
  // colon, a trailing dot or space, and device names in either case, with or without an extension.
  for (const char* name : {"", "a/b.jar", "a\\b.jar", "a:b.jar", "mod.", "mod ", "a\tb.jar", "COM1.jar", "aux"})
    EXPECT_THAT(validate_curseforge_file_name(name), FailsSaying("A CurseForge file has an unsafe filename.")) << name;
  EXPECT_THAT(validate_curseforge_file_name(std::string(241, 'a')), FailsSaying("A CurseForge file has an unsafe filename."));
  // COM10 is not a reserved device name, so the check must not stop at the "COM1" it begins with.
  // A leading dot is allowed.
  for (const char* name : {"mod.jar", "COM10.jar", ".jar"}) EXPECT_THAT(validate_curseforge_file_name(name), HoldsValue()) << name;
}

}  // namespace
}  // namespace kelvo::modpacks
