// repair_minecraft_mod and undo_minecraft_mod_repair through the command
// table, against the providers' fakes: a missing dependency installed and
// undone to the identical files, a duplicate disabled, a download that
// fails midway, the refusals before any change, the repair guard, and the
// start-up removal of what a killed repair left.

#include "repairs/repair.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cctype>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "diagnostics/repair_guard.hpp"
#include "instances/content_metadata.hpp"
#include "repairs/commands.hpp"
#include "support/app_world.hpp"
#include "support/fake_catalogue.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/mod_jars.hpp"
#include "support/invoke_run.hpp"
#include "support/realdata.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::repairs {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::Answer;
using ::kelvo::testing::fabric_mod;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::FailsWith;
using ::kelvo::testing::FakeCatalogue;
using ::kelvo::testing::FakeHttps;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::names_in;
using ::kelvo::testing::put;
using ::kelvo::testing::put_jar;
using ::kelvo::testing::slurp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = json::Json;
using Files = std::map<std::string, std::string>;

// Each test fills the instance "pack", sends commands through invoke() as the window would, and
// compares live() before and after. The catalogue publishes releases on the fake server, and
// request() turns a fresh compatibility check into the arguments of a repair, so the mods must be
// in place before it is called.
class Repair : public ::kelvo::testing::AppWorldTest {
 protected:
  // GoogleTest runs TearDown before the fixture's members are destroyed, so the world is shut down
  // while the fake server and its seam still exist.
  void TearDown() override { world().shutdown(); }

  stdfs::path pack() { return instance("pack"); }
  // A snapshot of names and full bytes, so two equal snapshots mean identical files. The content
  // metadata is entered only if it exists, which keeps an absent file apart from an empty one. The
  // repair backup folder is left out, so it may remain after an undo without breaking the
  // comparison.
  Files live() {
    Files out;
    for (const auto& name : names_in(pack() / "mods")) out["mods/" + name] = slurp(pack() / "mods" / name);
    if (stdfs::exists(pack() / ".kelvo-content.json")) out[".kelvo-content.json"] = slurp(pack() / ".kelvo-content.json");
    return out;
  }
  Json report() {
    auto r = invoke("check_instance_compatibility", {{"instanceId", "pack"}, {"gameVersion", "1.20.1"}, {"loader", "fabric"}});
    EXPECT_THAT(r, HoldsValue());
    // A failed check is recorded by the expectation above, and the caller gets a null value in
    // place of a report.
    return r.has_value() ? *r : Json();
  }
  // The request for the first warning of `kind` on `file` in a fresh check.
  Json request(const std::string& file, const std::string& kind, const std::string& action, Json extra = Json::object()) {
    // Index 0 and an empty summary are what remains if the search below finds nothing. The
    // provider fields start as null, which is how a disable request is sent.
    Json a = {{"instanceId", "pack"}, {"gameVersion", "1.20.1"}, {"loader", "fabric"}, {"fileName", file},
              {"issueIndex", 0},      {"issueSummary", ""},      {"action", action},   {"provider", nullptr},
              {"projectId", nullptr}, {"releaseId", nullptr},    {"downloadId", "mod-repair-1"}};
    const Json scanned = report();
    for (const auto& m : scanned["mods"]) {
      if (m["fileName"] != file) continue;
      for (std::size_t i = 0; i < m["issues"].size(); ++i) {
        if (m["issues"][i]["kind"] == kind) {
          // The index is the position among all issues of the file, and it must go together with
          // the summary, since a repair is refused when the two no longer agree with a new scan.
          a["issueIndex"] = i;
          a["issueSummary"] = m["issues"][i]["summary"];
          break;
        }
      }
    }
    // A summary that is still empty shows that the search found no such warning.
    EXPECT_NE(a["issueSummary"], "") << "no " << kind << " warning on " << file;
    // The extra fields are applied last and can replace those just found. A test can therefore
    // send a summary of "stale" or another instance id with an otherwise valid request, without
    // upsetting the check above.
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  // Downloads are staged in folders beside the instances, not inside them. An empty list after a
  // command shows that it cleared its own staging, whether it succeeded or failed.
  std::vector<std::string> staging_folders() {
    std::vector<std::string> out;
    for (const auto& n : names_in(data() / "instances"))
      if (n.starts_with("repair-download-")) out.push_back(n);
    return out;
  }
  Result<Json> undo(const std::string& backup_id) {
    return invoke("undo_minecraft_mod_repair",
                  {{"instanceId", "pack"}, {"backupId", backup_id}, {"gameVersion", "1.20.1"}, {"loader", "fabric"}});
  }

  // The order of these three members matters: the seam and the catalogue are both built from the
  // server, and destruction in reverse order takes them away before it.
  FakeHttps server;
  ::kelvo::testing::SeamGuard seam = server.install_seam();
  FakeCatalogue catalogue{server};
};

TEST_F(Repair, AMissingDependencyIsInstalledVerifiedRecordedAndUndone) {
  // Only beta is missing at first. Gamma becomes necessary through beta, so the repair has to
  // install two files for one warning.
  put_jar(pack() / "mods" / "app.jar", {{"fabric.mod.json", fabric_mod("app", "1.0.0", R"("depends":{"beta":">=1.0.0"})")}});
  // With a metadata file present from the start, the undo has to restore its exact text as well as
  // the mods folder.
  put(pack() / ".kelvo-content.json", R"({"version":1,"items":[]})");
  // Gamma is named twice, in the release's dependency list and in the jar's own metadata. With b1
  // alone in the pack, the scan would show a new missing dependency.
  catalogue.publish({.id = "b1", .project_id = "beta", .dependencies = {{.project_id = "gamma"}},
                     .file_bytes = ::kelvo::testing::jar_bytes(
                         {{"fabric.mod.json", fabric_mod("beta", "1.0.0", R"("depends":{"gamma":"*"})")}})});
  catalogue.publish({.id = "g1", .project_id = "gamma"});
  const Files before = live();

  // The provider in any letter case; the source recorded is the provider's name.
  auto repaired = invoke("repair_minecraft_mod", request("app.jar", "dependency", "install",
                                                         {{"provider", "Modrinth"}, {"projectId", "beta"}, {"releaseId", "b1"}}));
  ASSERT_THAT(repaired, HoldsValue());
  // Only the files that the repair added are listed; app.jar was not touched.
  EXPECT_EQ((*repaired)["changedFiles"], Json::array({"b1.jar", "g1.jar"}));
  for (const auto& m : (*repaired)["report"]["mods"]) EXPECT_EQ(m["issues"], Json::array()) << m.dump();
  EXPECT_THAT(names_in(pack() / "mods"), ElementsAre("app.jar", "b1.jar", "g1.jar"));
  EXPECT_EQ(slurp(pack() / "mods" / "b1.jar"), catalogue.file_bytes(catalogue.modrinth_file_url("b1")));
  auto metadata = instances::load_content_metadata(pack());
  ASSERT_EQ(metadata.items.size(), 2u);
  EXPECT_EQ(metadata.items[0].source, "Modrinth");
  // Beta is the second item because a dependency is placed before the release that needs it, so
  // gamma comes first.
  EXPECT_EQ(metadata.items[1].projectId, "beta");
  // Progress is reported under the downloadId that the request carried.
  EXPECT_EQ(events().progress_details("mod-repair-1").back(), "Installed successfully");
  EXPECT_THAT(staging_folders(), IsEmpty());

  auto undone = undo((*repaired)["backupId"].get<std::string>());
  ASSERT_THAT(undone, HoldsValue());
  // An undo returns the report itself, while a repair wraps it in "report" next to the backup id.
  // The one mod left is app.jar.
  EXPECT_EQ((*undone)["mods"].size(), 1u);
  EXPECT_EQ(live(), before);
  // The backup id is still recognised after the undo, so a second attempt gets a refusal of its
  // own and does not restore the files again.
  EXPECT_THAT(undo((*repaired)["backupId"].get<std::string>()), FailsSaying("This repair has already been undone."));
}

TEST_F(Repair, ADuplicateIsSettledByDisablingOneFile) {
  put_jar(pack() / "mods" / "lib-a.jar", {{"fabric.mod.json", fabric_mod("examplelib", "1.0.0")}});
  put_jar(pack() / "mods" / "lib-b.jar", {{"fabric.mod.json", fabric_mod("examplelib", "1.0.1")}});
  const std::string original = slurp(pack() / "mods" / "lib-b.jar");
  auto repaired = invoke("repair_minecraft_mod", request("lib-b.jar", "duplicate", "disable"));
  ASSERT_THAT(repaired, HoldsValue());
  // Disabling is a rename, so both the name that went and the name that appeared count as changed.
  EXPECT_EQ((*repaired)["changedFiles"], Json::array({"lib-b.jar", "lib-b.jar.disabled"}));
  EXPECT_THAT(names_in(pack() / "mods"), ElementsAre("lib-a.jar", "lib-b.jar.disabled"));
  EXPECT_EQ(slurp(pack() / "mods" / "lib-b.jar.disabled"), original);
  // The scan does not count the .disabled file as a mod, and that is why the duplicate warning
  // goes away.
  ASSERT_EQ((*repaired)["report"]["mods"].size(), 1u);
  EXPECT_EQ((*repaired)["report"]["mods"][0]["issues"], Json::array());
  // A disable needs no provider, so nothing may be requested from the server.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_THAT(staging_folders(), IsEmpty());
}

TEST_F(Repair, ADownloadThatFailsMidwayLeavesTheInstanceUnchanged) {
  put_jar(pack() / "mods" / "app.jar", {{"fabric.mod.json", fabric_mod("app", "1.0.0", R"("depends":{"alpha":"*"})")}});
  // Alpha needs beta and beta needs gamma, so the plan has three files and a failure can fall
  // between two of them.
  catalogue.publish({.id = "a1", .project_id = "alpha", .dependencies = {{.project_id = "beta"}}});
  catalogue.publish({.id = "b1", .project_id = "beta", .dependencies = {{.project_id = "gamma"}}});
  catalogue.publish({.id = "g1", .project_id = "gamma"});
  // The plan lists gamma, beta, alpha; the second download is refused.
  const std::string url = catalogue.modrinth_file_url("b1");
  // The route takes host and path separately, so the path is cut from the file's URL at "/data/".
  // It answers 500 for b1 alone; gamma has been staged by then, which gives the clean-up something
  // to remove.
  server.route(std::string(::kelvo::testing::kModrinthCdnHost), url.substr(url.find("/data/")), Answer::empty(500));
  const Files before = live();
  auto repaired = invoke("repair_minecraft_mod", request("app.jar", "dependency", "install",
                                                         {{"provider", "modrinth"}, {"projectId", "alpha"}, {"releaseId", "a1"}}));
  EXPECT_THAT(repaired, FailsSaying("The content provider rejected the download."));
  EXPECT_EQ(live(), before);
  // Not even an empty backup folder may appear, because nothing in the instance was about to
  // change yet.
  EXPECT_FALSE(stdfs::exists(pack() / ".kelvo-repair-backups"));
  EXPECT_THAT(staging_folders(), IsEmpty());
}

TEST_F(Repair, ADigestThatDoesNotMatchRefusesTheCandidate) {
  put_jar(pack() / "mods" / "app.jar", {{"fabric.mod.json", fabric_mod("app", "1.0.0", R"("depends":{"alpha":"*"})")}});
  catalogue.publish({.id = "a1", .project_id = "alpha"});
  const std::string url = catalogue.modrinth_file_url("a1");
  // The published digest still belongs to the original a1 file, while the URL now serves another
  // valid jar. That jar is alpha at 6.6.6 and would satisfy the "*" range, so only the digest can
  // tell that it is wrong.
  server.route(std::string(::kelvo::testing::kModrinthCdnHost), url.substr(url.find("/data/")),
               Answer::text(::kelvo::testing::jar_bytes({{"fabric.mod.json", fabric_mod("alpha", "6.6.6")}})));
  const Files before = live();
  EXPECT_THAT(invoke("repair_minecraft_mod", request("app.jar", "dependency", "install",
                                                     {{"provider", "modrinth"}, {"projectId", "alpha"}, {"releaseId", "a1"}})),
              FailsSaying("The downloaded file failed its integrity check."));
  EXPECT_EQ(live(), before);
}

TEST_F(Repair, APlanFileThatIsNotALowerCaseJarIsRefusedBeforeItsDownload) {
  put_jar(pack() / "mods" / "app.jar", {{"fabric.mod.json", fabric_mod("app", "1.0.0", R"("depends":{"alpha":"*"})")}});
  // The name differs from an accepted one only in its letter case, so this shows that the .jar
  // ending is compared exactly.
  catalogue.publish({.id = "a1", .project_id = "alpha", .file_name = "ALPHA.JAR"});
  const Files before = live();
  EXPECT_THAT(invoke("repair_minecraft_mod", request("app.jar", "dependency", "install",
                                                     {{"provider", "modrinth"}, {"projectId", "alpha"}, {"releaseId", "a1"}})),
              FailsSaying("The candidate contains duplicate or non-JAR files."));
  // The refusal has to come from the plan alone, so the file's own path must not have been
  // requested.
  EXPECT_TRUE(server.requests_to(std::string(::kelvo::testing::kModrinthCdnHost), "/data/alpha/versions/a1/ALPHA.JAR").empty());
  EXPECT_EQ(live(), before);
  EXPECT_THAT(staging_folders(), IsEmpty());
}

TEST_F(Repair, RefusalsComeBeforeAnyChange) {
  put_jar(pack() / "mods" / "app.jar", {{"fabric.mod.json", fabric_mod("app", "1.0.0", R"("depends":{"alpha":"*"})")}});
  put_jar(pack() / "mods" / "lib-a.jar", {{"fabric.mod.json", fabric_mod("examplelib", "1.0.0")}});
  put_jar(pack() / "mods" / "lib-b.jar", {{"fabric.mod.json", fabric_mod("examplelib", "1.0.1")}});
  const Files before = live();
  // The length cases come in pairs around each limit: a game version of 80 passes and 81 fails, a
  // loader of 30 passes and 31 fails, a summary of 2000 passes and 2001 fails. The passing ones
  // still end in a refusal, but a later one, which shows that the length check let them through.
  // All requests are built before the loop, from the same unchanged pack.
  struct Case {
    Json request;
    std::string sentence;
  } cases[] = {
      {request("app.jar", "dependency", "disable", {{"instanceId", "kelvo-1-20-1"}}),
       "The official Kelvo profile is protected. Use a separate modpack for other mods."},
      {request("app.jar", "dependency", "disable", {{"gameVersion", std::string(81, '1')}}), "Invalid repair request."},
      {request("app.jar", "dependency", "disable", {{"loader", std::string(31, 'f')}}), "Invalid repair request."},
      {request("app.jar", "dependency", "disable", {{"issueSummary", std::string(2001, 's')}}), "Invalid repair request."},
      // At the limits the request goes on, to the stale warning.
      {request("app.jar", "dependency", "disable", {{"gameVersion", std::string(80, '1')}, {"issueSummary", "stale"}}),
       "This warning has changed. Refresh the modpack first."},
      {request("app.jar", "dependency", "disable", {{"loader", std::string(30, 'f')}, {"issueSummary", "stale"}}),
       "This warning has changed. Refresh the modpack first."},
      {request("app.jar", "dependency", "disable", {{"issueSummary", std::string(2000, 's')}}),
       "This warning has changed. Refresh the modpack first."},
      {request("app.jar", "dependency", "Disable"), "Unknown repair action."},
      {request("lib-a.jar", "duplicate", "install", {{"provider", "modrinth"}, {"projectId", "alpha"}, {"releaseId", "a1"}}),
       "This warning has no verified automatic install solution."},
      {request("app.jar", "dependency", "install", {{"projectId", "alpha"}, {"releaseId", "a1"}}),
       "This content provider is not supported."},
      {request("app.jar", "dependency", "install", {{"provider", "modrinth"}, {"projectId", "alpha"}}),
       "The selected content release is invalid."},
      {request("app.jar", "dependency", "disable", {{"instanceId", "missing"}}), "The instance folder is unavailable."},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(invoke("repair_minecraft_mod", c.request), FailsSaying(c.sentence)) << c.request.dump();
  }
  // The install cases are refused as well before the provider is asked for anything.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(live(), before);
  EXPECT_FALSE(stdfs::exists(pack() / ".kelvo-repair-backups"));
  EXPECT_THAT(staging_folders(), IsEmpty());
}

TEST_F(Repair, TheGuardKeepsRepairsAndActivitiesApart) {
  put_jar(pack() / "mods" / "lib-a.jar", {{"fabric.mod.json", fabric_mod("examplelib", "1.0.0")}});
  put_jar(pack() / "mods" / "lib-b.jar", {{"fabric.mod.json", fabric_mod("examplelib", "1.0.1")}});
  // Built once and sent three times. The two refusals change nothing in the pack, so its index and
  // summary still hold for the last attempt.
  const Json disable = request("lib-b.jar", "duplicate", "disable");
  const auto folder = stdfs::canonical(pack());
  {
    // The returned value is the hold of a running game and lasts until the block ends, so it has
    // to be kept in a variable while the commands are tried.
    auto game = diagnostics::ensure_no_repair_running(folder);
    ASSERT_THAT(game, HoldsValue());
    EXPECT_THAT(invoke("repair_minecraft_mod", disable),
                FailsSaying("Close Minecraft and stop its host server before repairing mods."));
    // No repair made this backup id. The answer about the running game shows that the guard is
    // asked before the backup is looked up.
    EXPECT_THAT(undo("00000000-0000-4000-8000-000000000000"),
                FailsSaying("Close Minecraft and stop its host server before repairing mods."));
  }
  {
    // This hold is a repair's own, and the refusal differs from the one for a game, so the user
    // learns what to wait for.
    auto other = diagnostics::begin_instance_repair(folder);
    ASSERT_THAT(other, HoldsValue());
    EXPECT_THAT(invoke("repair_minecraft_mod", disable), FailsSaying("Another repair is already running for this modpack."));
  }
  // Both holds ended with their blocks, and the same request now goes through.
  auto repaired = invoke("repair_minecraft_mod", disable);
  ASSERT_THAT(repaired, HoldsValue());
  // Released at the end: a launch may use the folder again.
  EXPECT_THAT(diagnostics::ensure_no_repair_running(folder), HoldsValue());
}

TEST_F(Repair, StartRemovesTheStagingFoldersAKilledRepairLeft) {
  const auto instances = data() / "instances";
  // A staging name is the prefix followed by 32 lower-case hex digits. This one fits and nobody
  // holds it, so the start removes it together with its partial file.
  put(instances / "repair-download-0123456789abcdef0123456789abcdef" / "mods" / "half.jar", "partial");
  // It has the prefix but no hex digits after it, so it is not taken for a staging folder and must
  // survive.
  put(instances / "repair-download-notahexname" / "keep", "x");
  put_jar(pack() / "mods" / "a.jar", {{"x", "y"}});
  // One a repair of another launcher process holds stays.
  const std::string held_name = "repair-download-fedcba9876543210fedcba9876543210";
  put(instances / held_name / "mods" / "coming.jar", "partial");
  // The hold is placed on an open descriptor of the folder itself. It stays open until the test
  // ends, so it is still in force when start() looks through the instances.
  fs::UniqueFd held(::open((instances / held_name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  ASSERT_THAT(fs::hold_temporary(held.get()), HoldsValue());
  ASSERT_THAT(start(app()), HoldsValue());
  // Only the unheld folder with a proper name is gone. The ordinary instance, the held folder and
  // the one with the odd name all remain.
  EXPECT_THAT(names_in(instances), ElementsAre("pack", held_name, "repair-download-notahexname"));
  EXPECT_TRUE(is_repair_staging_name("repair-download-0123456789abcdef0123456789abcdef"));
  // Upper-case digits make the name foreign, although its length and prefix are right.
  EXPECT_FALSE(is_repair_staging_name("repair-download-0123456789ABCDEF0123456789abcdef"));
}

// A jar around a real published fabric.mod.json: the bundled jars it
// declares are there too, each with the metadata its build tool gives a
// bundled library (its id and version from its file name).
std::string real_jar(const std::string& metadata) {
  ::kelvo::testing::JarEntries entries = {{"fabric.mod.json", metadata}};
  // Metadata that does not parse, or that has no "jars" array, gives a jar with the single
  // fabric.mod.json entry.
  auto doc = json::parse(metadata);
  if (doc.has_value()) {
    if (auto jars = doc->root().member("jars"); jars && jars->is_array()) {
      const auto list = jars->as_array();
      for (const auto& j : *list) {
        auto file = j.member("file")->as_string();
        // The stem drops both the folders and the .jar ending, so only the bare file name is split
        // into id and version.
        std::string stem = stdfs::path(*file).stem().string();
        std::size_t cut = stem.size();
        // Searches from the right for a hyphen followed by a digit. For "core-lib-1.2.0" it stops
        // at i = 9, where stem[8] is the hyphen and stem[9] is '1', so cut is 8, the id "core-lib"
        // and the version "1.2.0". The hyphen inside the id is passed over because a letter
        // follows it. The index never goes below 1, which keeps stem[i - 1] in range.
        for (std::size_t i = stem.size(); i-- > 1;) {
          // The cast is needed because std::isdigit is undefined for negative values, which a
          // plain char can have.
          if (stem[i - 1] == '-' && std::isdigit(static_cast<unsigned char>(stem[i]))) {
            cut = i - 1;
            break;
          }
        }
        const std::string id = stem.substr(0, cut);
        // Without such a hyphen, cut stays at the end of the stem: the whole stem becomes the id
        // and the version falls back to 1.0.0.
        const std::string version = cut < stem.size() ? stem.substr(cut + 1) : "1.0.0";
        // The entry keeps the full path from the metadata, so the bundled jar lies exactly where
        // its parent declares it.
        entries.emplace_back(*file, ::kelvo::testing::jar_bytes({{"fabric.mod.json", fabric_mod(id, version)}}));
      }
    }
  }
  return ::kelvo::testing::jar_bytes(entries);
}

// An instance made of real published mod metadata: Iris' and Lithium's
// Fabric builds, Lithium twice. The duplicate is disabled; Iris' missing
// Sodium is installed from the catalogue.
TEST_F(Repair, WarningsOfRealModMetadataAreSettledAndUndone) {
  KELVO_REQUIRE_REALDATA();
  const auto jars = ::kelvo::testing::realdata_path("modmeta/built-in-jars");
  // The stored metadata files are named after the jar they came from, with "__fabric.mod.json" in
  // place of the .jar ending.
  auto real = [&](const std::string& name) { return real_jar(slurp(jars / (name + "__fabric.mod.json"))); };
  put(pack() / "mods" / "lithium-fabric-mc1.20.1-0.11.3.jar", real("lithium-fabric-mc1.20.1-0.11.3"));
  // The same metadata under a second file name gives two providers of one mod id, which makes the
  // duplicate.
  put(pack() / "mods" / "lithium-copy.jar", real("lithium-fabric-mc1.20.1-0.11.3"));
  put(pack() / "mods" / "iris-1.7.6+mc1.20.1.jar", real("iris-1.7.6+mc1.20.1"));
  catalogue.publish({.id = "sodium0513", .project_id = "AANobbMI", .name = "Sodium", .version_number = "0.5.13+mc1.20.1",
                     .file_name = "sodium-fabric-0.5.13+mc1.20.1.jar", .file_bytes = real("sodium-fabric-0.5.13+mc1.20.1")});
  // Taken before both repairs, so it can be matched again only when both of them have been undone.
  const Files before = live();

  auto disabled = invoke("repair_minecraft_mod", request("lithium-copy.jar", "duplicate", "disable"));
  ASSERT_THAT(disabled, HoldsValue());
  // This request scans the pack again after the disable, so its index and summary describe the
  // folder as the first repair left it.
  auto installed = invoke("repair_minecraft_mod",
                          request("iris-1.7.6+mc1.20.1.jar", "dependency", "install",
                                  {{"provider", "modrinth"}, {"projectId", "AANobbMI"}, {"releaseId", "sodium0513"}}));
  ASSERT_THAT(installed, HoldsValue());
  // The report follows the second repair, so it covers both: no enabled mod may have a warning
  // left.
  for (const auto& m : (*installed)["report"]["mods"]) EXPECT_EQ(m["issues"], Json::array()) << m.dump();
  EXPECT_THAT(names_in(pack() / "mods"),
              ElementsAre("iris-1.7.6+mc1.20.1.jar", "lithium-copy.jar.disabled",
                          "lithium-fabric-mc1.20.1-0.11.3.jar", "sodium-fabric-0.5.13+mc1.20.1.jar"));

  // Undone newest first, back to the identical files.
  ASSERT_THAT(undo((*installed)["backupId"].get<std::string>()), HoldsValue());
  ASSERT_THAT(undo((*disabled)["backupId"].get<std::string>()), HoldsValue());
  EXPECT_EQ(live(), before);
}

}  // namespace
}  // namespace kelvo::repairs

namespace kelvo::repairs {
namespace {

// The same repairs from a terminal: each command a process of its own, so
// the backup id is all that carries a repair to its undo.
class RepairThroughTheTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp keeps the test body from running at all, so a build without the launcher
    // binary is reported as skipped and not as failed.
    if (!stdfs::exists(KELVO_BINARY_PATH)) GTEST_SKIP() << "the launcher binary is not built";
    // An in-process seam cannot reach a launcher that runs as its own process, so the fake
    // server's port and CA file are handed over through the environment.
    env.set("KELVO_TEST_CONNECT_TO", fmt::format("127.0.0.1:{}", server.port()));
    env.set("KELVO_TEST_CA_FILE", server.ca_file().string());
  }
  stdfs::path pack() const { return home.launcher_data() / "instances" / "pack"; }
  // The same byte-for-byte snapshot as in the window's fixture, read from the folders of the
  // temporary home.
  Files live() const {
    Files out;
    for (const auto& name : names_in(pack() / "mods")) out["mods/" + name] = slurp(pack() / "mods" / name);
    if (stdfs::exists(pack() / ".kelvo-content.json")) out[".kelvo-content.json"] = slurp(pack() / ".kelvo-content.json");
    return out;
  }
  // For commands that are expected to succeed. The answer is the "result" of the last line
  // printed; a failure shows the error output and that line. Commands that should fail call
  // invoke_launcher directly.
  nlohmann::ordered_json run(const std::string& name, const nlohmann::ordered_json& args) {
    auto r = ::kelvo::testing::invoke_launcher(name, args, std::chrono::minutes(1));
    EXPECT_EQ(r.status, 0) << name << ": " << r.err << " " << r.last().dump();
    return r.last()["result"];
  }
  // The request for the first warning of `kind` on `file`, from a check run in the terminal.
  nlohmann::ordered_json request(const std::string& file, const std::string& kind, const std::string& action) {
    // The check is a process of its own as well, so the index and summary travel to the repair
    // only as arguments.
    const auto report =
        run("check_instance_compatibility", {{"instanceId", "pack"}, {"gameVersion", "1.20.1"}, {"loader", "fabric"}});
    for (const auto& m : report["mods"]) {
      if (m["fileName"] != file) continue;
      for (std::size_t i = 0; i < m["issues"].size(); ++i) {
        if (m["issues"][i]["kind"] != kind) continue;
        // The provider fields are sent with every action. A disable carries them too and still
        // succeeds, as the test below shows.
        return {{"instanceId", "pack"}, {"gameVersion", "1.20.1"}, {"loader", "fabric"}, {"fileName", file},
                {"issueIndex", i},      {"issueSummary", m["issues"][i]["summary"]},   {"action", action},
                {"provider", "modrinth"}, {"projectId", "AANobbMI"}, {"releaseId", "sodium0513"},
                {"downloadId", "mod-repair-cli"}};
      }
    }
    ADD_FAILURE() << "no " << kind << " warning on " << file << ": " << report.dump();
    return {};
  }

  ::kelvo::testing::TempHome home;
  ::kelvo::testing::ScopedEnv env;
  // Declared before the catalogue, which is built from it.
  FakeHttps server;
  FakeCatalogue catalogue{server};
};

// Real published metadata, as in the window's test above: Iris without its
// Sodium, Lithium twice.
TEST_F(RepairThroughTheTerminal, AMissingDependencyAndADuplicateAreRepairedAndUndone) {
  KELVO_REQUIRE_REALDATA();
  const auto jars = ::kelvo::testing::realdata_path("modmeta/built-in-jars");
  auto real = [&](const std::string& name) { return real_jar(slurp(jars / (name + "__fabric.mod.json"))); };
  put(pack() / "mods" / "iris-1.7.6+mc1.20.1.jar", real("iris-1.7.6+mc1.20.1"));
  put(pack() / "mods" / "lithium-a.jar", real("lithium-fabric-mc1.20.1-0.11.3"));
  put(pack() / "mods" / "lithium-b.jar", real("lithium-fabric-mc1.20.1-0.11.3"));
  catalogue.publish({.id = "sodium0513", .project_id = "AANobbMI", .name = "Sodium", .version_number = "0.5.13+mc1.20.1",
                     .file_name = "sodium-fabric-0.5.13+mc1.20.1.jar", .file_bytes = real("sodium-fabric-0.5.13+mc1.20.1")});
  const Files before = live();

  // Started directly and not through run(), because the lines printed before the last one are
  // needed for the progress check below.
  auto install = ::kelvo::testing::invoke_launcher("repair_minecraft_mod", request("iris-1.7.6+mc1.20.1.jar", "dependency", "install"));
  ASSERT_EQ(install.status, 0) << install.err << " " << install.last().dump();
  // Progress events come out as lines of their own, marked with the downloadId from the request.
  // One such line is enough.
  EXPECT_TRUE(install.find([](const nlohmann::ordered_json& l) {
    return l.value("event", "") == "download-progress" && l["payload"]["id"] == "mod-repair-cli";
  }).has_value());
  const auto installed = install.last()["result"];
  EXPECT_EQ(installed["changedFiles"], nlohmann::ordered_json::array({"sodium-fabric-0.5.13+mc1.20.1.jar"}));
  // The second repair changes lithium-b.jar, a file that the first one had no part in. That
  // matters for the blocked undo below.
  const auto disabled = run("repair_minecraft_mod", request("lithium-b.jar", "duplicate", "disable"));
  EXPECT_THAT(names_in(pack() / "mods"), ElementsAre("iris-1.7.6+mc1.20.1.jar", "lithium-a.jar", "lithium-b.jar.disabled",
                                                     "sodium-fabric-0.5.13+mc1.20.1.jar"));
  for (const auto& m : disabled["report"]["mods"]) EXPECT_EQ(m["issues"], nlohmann::ordered_json::array()) << m.dump();

  // The older repair cannot be undone over the newer one's change.
  auto blocked = ::kelvo::testing::invoke_launcher(
      "undo_minecraft_mod_repair",
      {{"instanceId", "pack"}, {"backupId", installed["backupId"]}, {"gameVersion", "1.20.1"}, {"loader", "fabric"}});
  // A refused command ends with status 1 and puts its sentence in "error" on the last line, so
  // run(), which expects 0, would not do here.
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.last()["error"],
            "The modpack changed after this repair. Undo is blocked to preserve your later changes. The original files "
            "remain in the repair backup folder.");
  // Newest first: undoing the disable brings the pack back to the state the install left, and only
  // then can the install be undone. The refused attempt above has not used up its backup.
  for (const auto& id : {disabled["backupId"], installed["backupId"]}) {
    run("undo_minecraft_mod_repair", {{"instanceId", "pack"}, {"backupId", id}, {"gameVersion", "1.20.1"}, {"loader", "fabric"}});
  }
  EXPECT_EQ(live(), before);
}

}  // namespace
}  // namespace kelvo::repairs
