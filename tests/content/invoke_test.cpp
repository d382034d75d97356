// The catalogue through the terminal door of the real binary
// (`kelvo-launcher invoke`), pointed at the providers' fakes with the test
// network seam: a search page, a plan with required dependencies, the plan
// installed and found complete, and every ContentError code with its
// sentence.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/fake_catalogue.hpp"
#include "support/files.hpp"
#include "support/invoke_run.hpp"
#include "support/mod_jars.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::content {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::ordered_json;
using ::kelvo::testing::InvokeRun;
using ::kelvo::testing::Answer;


// Each call runs the launcher binary, so settings reach it through environment variables and
// results come back as lines of JSON. What one command leaves for the next lies in the files under
// the temporary home.
class CatalogueThroughTheTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so an unbuilt binary shows as
    // skipped and not as failed.
    if (!stdfs::exists(KELVO_BINARY_PATH)) GTEST_SKIP() << "the launcher binary is not built";
    // The launcher keeps asking for the providers' real host names; this sends its connections to
    // the fake's port, and the CA file lets it accept the fake's certificates.
    env.set("KELVO_TEST_CONNECT_TO", fmt::format("127.0.0.1:{}", server.port()));
    env.set("KELVO_TEST_CA_FILE", server.ca_file().string());
    // A key set in the environment of whoever runs the tests would otherwise reach the launcher
    // and change the rows that expect curseforge_not_configured.
    env.unset("CURSEFORGE_API_KEY");
    env.unset("KELVO_TEST_FAIL_CONTENT_CLIENT");
  }

  // Gives each run one minute. The returned run holds the exit status, the error output and the
  // printed lines, of which the last carries either "result" or "error".
  InvokeRun invoke(const std::string& name, const ordered_json& args) {
    return ::kelvo::testing::invoke_launcher(name, args, std::chrono::minutes(1));
  }

  ::kelvo::testing::TempHome home;
  ::kelvo::testing::ScopedEnv env;
  ::kelvo::testing::FakeHttps server;
  ::kelvo::testing::FakeCatalogue catalogue{server};
};

TEST_F(CatalogueThroughTheTerminal, SearchResolveInstallAndCheck) {
  using ::kelvo::testing::fabric_mod;
  using ::kelvo::testing::jar_bytes;
  catalogue.modrinth_search(nlohmann::json::array({::kelvo::testing::modrinth_hit("alpha", "alpha-mod", "Alpha")}), 1);
  // Beta is required by the catalogue entry and by the jar's own manifest, so it matters to the
  // plan and again to the compatibility check at the end.
  catalogue.publish({.id = "a1", .project_id = "alpha", .dependencies = {{.project_id = "beta"}},
                     .file_bytes = jar_bytes({{"fabric.mod.json", fabric_mod("alpha", "1.0.0", R"("depends":{"beta":"*"})")}})});
  catalogue.publish({.id = "b1", .project_id = "beta"});

  auto found = invoke("search_content", {{"provider", "modrinth"}, {"contentType", "mods"}, {"query", "alpha"},
                                         {"sort", "relevance"}, {"offset", 0}, {"limit", 20}});
  ASSERT_EQ(found.status, 0) << found.err;
  const auto page = found.last()["result"];
  EXPECT_EQ(page["total"], 1);
  // The keys are collected in the order they were printed, and ElementsAre compares that order
  // too, so moving, adding or dropping a field of a project fails here.
  std::vector<std::string> keys;
  for (auto& [k, v] : page["projects"][0].items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "name", "author", "description", "categories", "downloads", "provider",
                                           "versions", "iconUrl", "projectUrl"));

  auto resolved = invoke("resolve_content_install", {{"provider", "modrinth"}, {"projectId", "alpha"}, {"releaseId", "a1"},
                                                     {"gameVersion", "1.20.1"}, {"loader", "fabric"}});
  ASSERT_EQ(resolved.status, 0) << resolved.err;
  const auto plan = resolved.last()["result"];
  // Two files but a dependency count of 1: the chosen release a1 is in the file list and is not
  // counted as a dependency of itself.
  ASSERT_EQ(plan["files"].size(), 2u);
  EXPECT_EQ(plan["dependencyCount"], 1);

  for (const auto& f : plan["files"]) {
    // Every argument comes from the plan's own fields, which shows that a plan entry is enough to
    // install from. The download id joins a prefix and the release id, as in "dl-a1".
    auto installed = invoke("download_instance_content",
                            {{"instanceId", "demo"}, {"section", "mods"}, {"downloadUrl", f["downloadUrl"]},
                             {"fileName", f["fileName"]}, {"name", f["name"]}, {"version", f["versionNumber"]},
                             {"source", "Modrinth"}, {"projectId", f["projectId"]}, {"releaseId", f["releaseId"]},
                             {"iconUrl", f["iconUrl"]}, {"downloadId", "dl-" + f["releaseId"].get<std::string>()},
                             {"sha1", f["sha1"]}, {"sha512", f["sha512"]}});
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.last()["result"], nullptr);
    // Progress events are printed before the result, so the first line is already an event.
    EXPECT_EQ(installed.lines.front()["event"], "download-progress");
    // The last line is the result, so the last event is the line before it.
    EXPECT_EQ(installed.lines[installed.lines.size() - 2]["payload"]["detail"], "Installed successfully");
  }
  // The install ran in other processes, so the record is read from disk where they left it.
  const auto metadata = nlohmann::json::parse(
      ::kelvo::testing::slurp(home.launcher_data() / "instances" / "demo" / ".kelvo-content.json"));
  EXPECT_EQ(metadata["items"].size(), 2u);

  auto checked = invoke("check_instance_compatibility",
                        {{"instanceId", "demo"}, {"gameVersion", "1.20.1"}, {"loader", "fabric"}});
  ASSERT_EQ(checked.status, 0) << checked.err;
  // With both jars in place, each mod must report an empty list of issues.
  for (const auto& m : checked.last()["result"]["mods"]) EXPECT_EQ(m["issues"], ordered_json::array()) << m.dump();
}

TEST_F(CatalogueThroughTheTerminal, EveryContentErrorCodeCarriesItsSentence) {
  // Alpha needs beta, whose one release is for forge. Asking for alpha with fabric therefore finds
  // the dependency but no release that fits, which is incompatible_dependency.
  catalogue.publish({.id = "a1", .project_id = "alpha", .dependencies = {{.project_id = "beta"}}});
  catalogue.publish({.id = "b1", .project_id = "beta", .loaders = {"forge"}});
  // A release without a file cannot be installed, and the table expects invalid_dependency for it
  // even though it is the chosen release itself.
  catalogue.publish({.id = "n1", .project_id = "nofile", .with_file = false});
  catalogue.publish({.id = "c0", .project_id = "chainroot", .dependencies = {{.version_id = "c1"}}});
  // Builds a chain in which c0 requires c1, c1 requires c2 and so on up to c64: the root and 64
  // releases below it. The last one requires nothing, so the chain ends cleanly and the failure is
  // the limit, not a missing release.
  for (int i = 1; i <= 64; ++i) {
    std::vector<::kelvo::testing::FakeModrinthDependency> next;
    if (i < 64) next.push_back({.version_id = "c" + std::to_string(i + 1)});
    catalogue.publish({.id = "c" + std::to_string(i), .project_id = "chain" + std::to_string(i), .dependencies = next});
  }
  // Two files that may not be downloaded automatically. They differ in what the download-url
  // address answers: a 404 leads to curseforge_manual_required, while a number where the address
  // should be leads to curseforge_download.
  catalogue.publish({.id = 10, .mod_id = 100, .automatic_download = false});
  catalogue.publish({.id = 11, .mod_id = 101, .automatic_download = false});
  server.route(std::string(::kelvo::testing::kCurseForgeApiHost), "/v1/mods/100/files/10/download-url", Answer::empty(404));
  server.route(std::string(::kelvo::testing::kCurseForgeApiHost), "/v1/mods/101/files/11/download-url",
               Answer::json(R"({"data":7})"));
  // No response at all gives offline, in contrast to the 404 for "gone", which is an answer and
  // gives provider_error.
  Answer dropped = Answer::empty(200);
  dropped.drop_before_headers = true;
  server.route(std::string(::kelvo::testing::kModrinthApiHost), "/v2/project/offline", dropped);
  // Valid JSON of the wrong shape, so the reading of the record fails and not the parsing.
  server.route(std::string(::kelvo::testing::kModrinthApiHost), "/v2/project/broken", Answer::json(R"({"id":1})"));
  server.route(std::string(::kelvo::testing::kModrinthApiHost), "/v2/project/gone", Answer::empty(404));

  auto detail = [](std::string provider, std::string id) {
    return ordered_json{{"provider", provider}, {"projectId", id}};
  };
  // The loader defaults to fabric. The two rows that must get as far as the download address pass
  // forge instead, since file 10 with fabric already stops at incompatible_release.
  auto resolve = [](std::string provider, std::string project, std::string release, std::string loader = "fabric") {
    return ordered_json{{"provider", provider}, {"projectId", project}, {"releaseId", release},
                        {"gameVersion", "1.20.1"}, {"loader", loader}};
  };
  // The two flags choose the environment of the row's run: with_key supplies a CurseForge key, and
  // failing_client makes the building of the HTTP client fail.
  struct Case {
    std::string command;
    ordered_json args;
    std::string code;
    std::string message;
    bool with_key = false;
    bool failing_client = false;
  };
  // Some rows differ in a single point. Mod 100, file 10 with fabric gives
  // curseforge_not_configured without a key and incompatible_release with one, so the key is
  // looked at first. A malformed project id is invalid_project when asking for details but
  // invalid_release when resolving an install.
  const std::vector<Case> cases = {
      {"get_content_project_detail", detail("modrinth", "offline"), "offline",
       "The content provider could not be reached. Check your connection."},
      {"get_content_project_detail", detail("modrinth", "x"), "internal",
       "The content browser could not prepare its request.", false, true},
      {"get_content_project_detail", detail("other", "x"), "invalid_provider", "This content provider is not supported."},
      {"get_content_project_detail", detail("modrinth", "a/b"), "invalid_project", "The selected project is invalid."},
      {"open_content_project", {{"projectUrl", "https://example.com/mod"}}, "invalid_project_url",
       "Only official Modrinth and CurseForge project links can be opened."},
      {"get_content_releases", {{"provider", "modrinth"}, {"projectId", "x"}, {"contentType", "skins"}, {"offset", 0}, {"limit", 1}},
       "invalid_content_type", "This content type is not supported."},
      {"resolve_content_install", resolve("modrinth", "a.b", "a1"), "invalid_release",
       "The selected content release is invalid."},
      {"resolve_content_install", resolve("curseforge", "100", "10", "fabric"), "incompatible_release",
       "The selected CurseForge file is not compatible with Minecraft 1.20.1 and fabric. Choose a matching build.", true},
      {"resolve_content_install", resolve("modrinth", "nofile", "n1"), "invalid_dependency",
       "A required dependency returned incomplete provider metadata."},
      {"resolve_content_install", resolve("modrinth", "alpha", "a1"), "incompatible_dependency",
       "A required dependency has no release for this Minecraft version and mod loader."},
      {"resolve_content_install", resolve("modrinth", "chainroot", "c0"), "dependency_limit",
       "This mod has more than 64 nested dependencies."},
      {"get_content_project_detail", detail("curseforge", "100"), "curseforge_not_configured",
       "CurseForge browsing needs an API key. Add it as \"curseforgeApiKey\" to the launcher settings file "
       "kelvo-settings.json in the launcher's data folder, or set CURSEFORGE_API_KEY. Modrinth is available now."},
      {"resolve_content_install", resolve("curseforge", "100", "10"), "curseforge_not_configured",
       "CurseForge dependency downloads need an API key. Add it as \"curseforgeApiKey\" to the launcher settings "
       "file kelvo-settings.json in the launcher's data folder, or set CURSEFORGE_API_KEY."},
      {"resolve_content_install", resolve("curseforge", "100", "10", "forge"), "curseforge_manual_required",
       "CurseForge does not provide an automatic download for this exact file. Download it from its CurseForge page "
       "and add the file to your instance.", true},
      {"resolve_content_install", resolve("curseforge", "101", "11", "forge"), "curseforge_download",
       "CurseForge returned an invalid download URL.", true},
      {"get_content_project_detail", detail("modrinth", "broken"), "invalid_response",
       "Modrinth returned an unexpected response."},
      {"get_content_project_detail", detail("modrinth", "gone"), "provider_error", "Modrinth could not complete the search."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Both variables are set or unset for every row, because a value left over from the row before
    // would reach the next run.
    if (c.with_key) {
      env.set("CURSEFORGE_API_KEY", "cf-key");
    } else {
      env.unset("CURSEFORGE_API_KEY");
    }
    if (c.failing_client) {
      env.set("KELVO_TEST_FAIL_CONTENT_CLIENT", "1");
    } else {
      env.unset("KELVO_TEST_FAIL_CONTENT_CLIENT");
    }
    auto run = invoke(c.command, c.args);
    // Compares the whole error object, so an additional field fails as surely as a wrong code or
    // sentence.
    EXPECT_EQ(run.last()["error"], (ordered_json{{"code", c.code}, {"message", c.message}})) << run.err;
  }

  // An accepted project page goes to the system's handler in its normalised
  // form; a handler that refuses it is "open_failed".
  const auto log = home.root() / "opened.log";
  // With this variable set, the accepted address is written to a log file, which lets the test
  // read what would have been opened.
  env.set("KELVO_TEST_OPEN_LOG", log.string());
  auto opened = invoke("open_content_project", {{"projectUrl", "HTTPS://Modrinth.com/mod/sodium"}});
  EXPECT_EQ(opened.last()["result"], nullptr) << opened.err;
  // Scheme and host come out in lower case and the path is unchanged. The exact text also shows
  // that the page was handed over once.
  EXPECT_EQ(::kelvo::testing::slurp(log), "https://modrinth.com/mod/sodium\n");
  // The log's folder does not exist, so the handler cannot write there, which stands in for a
  // system that refuses to open the page.
  env.set("KELVO_TEST_OPEN_LOG", (home.root() / "no" / "such" / "folder.log").string());
  // The link is an accepted one, so the error comes from the opening step and not from the address
  // check.
  auto refused = invoke("open_content_project", {{"projectUrl", "https://www.curseforge.com/minecraft/mc-mods/jei"}});
  EXPECT_EQ(refused.last()["error"],
            (ordered_json{{"code", "open_failed"}, {"message", "The project page could not be opened."}}));
}

}  // namespace
}  // namespace kelvo::content
