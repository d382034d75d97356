// Pack installs through the terminal door of the real binary
// (`kelvo-launcher invoke`), pointed at the providers' fakes with the test
// network seam; and a job killed midway, which leaves no instance and whose
// staging folder the next start's sweep removes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "modpacks/install/staging_folder.hpp"
#include "platform/process.hpp"
#include "support/fake_catalogue.hpp"
#include "support/fake_packs.hpp"
#include "support/invoke_run.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::modpacks {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using ::kelvo::testing::Answer;
using ::kelvo::testing::names_in;

// Each test runs the launcher binary as a child process against a local fake HTTPS server. `SetUp`
// puts the server's address, its certificate file and a key into the environment, which a child
// receives at its start, so this comes before any run. Tests publish projects, files and pack
// archives on the server, run the command, then look at the printed JSON lines or at the instances
// folder in the temporary home. The catalogue is built from `server`, so `server` must be declared
// before it.
class PacksThroughTheTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in `SetUp` also keeps the test body from running, so without a binary the tests
    // are skipped instead of failing.
    if (!stdfs::exists(KELVO_BINARY_PATH)) GTEST_SKIP() << "the launcher binary is not built";
    env.set("KELVO_TEST_CONNECT_TO", fmt::format("127.0.0.1:{}", server.port()));
    env.set("KELVO_TEST_CA_FILE", server.ca_file().string());
    env.set("CURSEFORGE_API_KEY", "terminal-key");
  }

  // Builds the options for a child the test starts itself, because the kill needs the process
  // handle, which `run` does not give. The arguments travel as one compact JSON string.
  platform::ProcessOptions invoke_options(const std::string& name, const json& args) {
    platform::ProcessOptions options;
    options.program = KELVO_BINARY_PATH;
    options.args = {"invoke", name, args.dump()};
    return options;
  }
  std::vector<nlohmann::ordered_json> run(const std::string& name, const json& args) {
    auto ran = ::kelvo::testing::invoke_launcher(name, args);
    // EXPECT rather than ASSERT, since a failed ASSERT returns void and this method returns the
    // lines. After a failed run the lines may thus be empty, which is why callers check before
    // using `front` or `back`.
    EXPECT_EQ(ran.status, 0) << ran.err;
    return ran.lines;
  }
  stdfs::path instances() const { return home.launcher_data() / "instances"; }

  ::kelvo::testing::TempHome home;
  ::kelvo::testing::ScopedEnv env;
  ::kelvo::testing::FakeHttps server;
  ::kelvo::testing::FakeCatalogue catalogue{server};
};

TEST_F(PacksThroughTheTerminal, AModrinthAndACurseForgePackInstallFromTheCatalogue) {
  ::kelvo::testing::ModrinthPackBuilder pack(catalogue);
  pack.name("Terminal Pack", "3").mod({.project_id = "AANobbMI", .version_id = "OihdIimA", .title = "Sodium"});
  const auto modrinth = ::kelvo::testing::serve_pack_archive(server, pack.build());
  auto lines = run("install_modpack",
                   {{"instanceId", "term"}, {"provider", "modrinth"}, {"downloadUrl", modrinth}, {"downloadId", "t1"}});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["result"]["name"], "Terminal Pack");
  EXPECT_EQ(lines.back()["result"]["installedFiles"], 1);
  EXPECT_EQ(lines.front()["event"], "download-progress");
  EXPECT_TRUE(stdfs::exists(instances() / "term/mods/OihdIimA.jar"));

  catalogue.publish_curseforge_project(100, "Just Enough Items");
  catalogue.publish({.id = 10, .mod_id = 100});
  const auto curseforge = ::kelvo::testing::serve_pack_archive(
      server,
      ::kelvo::testing::curseforge_pack(
          {{"minecraft", {{"version", "1.20.1"}, {"modLoaders", {{{"id", "forge-47.3.0"}, {"primary", true}}}}}},
           {"name", "Cog"}, {"version", "1"}, {"files", {{{"projectID", 100}, {"fileID", 10}, {"required", true}}}},
           {"overrides", "overrides"}},
          {{"config/a.toml", "a"}}),
      "cog.zip");
  lines = run("install_modpack",
              {{"instanceId", "cog"}, {"provider", "CurseForge"}, {"downloadUrl", curseforge}, {"downloadId", "t2"}});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["result"]["loader"], "Forge");
  // Two files: the jar with file id 10 from the catalogue and `config/a.toml` from the overrides.
  EXPECT_EQ(lines.back()["result"]["installedFiles"], 2);
  EXPECT_EQ(json::parse(::kelvo::testing::slurp(instances() / "cog/kelvo-instance.json"))["provider"], "CurseForge");
}

TEST_F(PacksThroughTheTerminal, AJobKilledMidwayLeavesNoInstanceAndItsStagingFolderIsSwept) {
  ::kelvo::testing::ModrinthPackBuilder pack(catalogue);
  pack.mod({.project_id = "AANobbMI", .version_id = "OihdIimA"})
      .mod({.project_id = "gvQqBUqZ", .version_id = "ZouiUX7t", .bytes = std::string(256 * 1024, 'z')});
  // The second file stalls after some bytes, long enough to be killed.
  Answer stalled{200, {}, std::string(256 * 1024, 'z')};
  // 64 KiB of the 256 KiB body arrive, then nothing for 15 seconds, so the second download is
  // still unfinished when the kill comes.
  stalled.stall_after_body_bytes = 64 * 1024;
  stalled.stall_for = std::chrono::seconds(15);
  server.route(std::string(::kelvo::testing::kModrinthCdnHost), "/data/gvQqBUqZ/versions/ZouiUX7t/ZouiUX7t.jar", stalled);
  const auto address = ::kelvo::testing::serve_pack_archive(server, pack.build());

  auto options = invoke_options(
      "install_modpack", {{"instanceId", "killed"}, {"provider", "modrinth"}, {"downloadUrl", address}, {"downloadId", "k"}});
  // Nothing here reads the child's output, and a pipe nobody empties could fill up and block it.
  options.stdout_mode = platform::Output::discard;
  options.stderr_mode = platform::Output::discard;
  auto child = platform::Process::start(options);
  ASSERT_TRUE(child.has_value());
  // Wait until the first file is in and the second is on its way.
  stdfs::path staging;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // The staging folder's name is not known beforehand, so the listing is searched for a name of
    // that kind which already holds the first jar.
    for (const auto& name : names_in(instances()))
      if (is_staging_folder_name(name) && stdfs::exists(instances() / name / "mods/OihdIimA.jar"))
        staging = instances() / name;
    if (!staging.empty() && server.requests_to(::kelvo::testing::kModrinthCdnHost,
                                               "/data/gvQqBUqZ/versions/ZouiUX7t/ZouiUX7t.jar").size() == 1)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(staging.empty()) << "the job never reached its second file";
  (*child)->kill_tree();
  (*child)->wait();

  EXPECT_FALSE(stdfs::exists(instances() / "killed"));
  EXPECT_TRUE(stdfs::exists(staging)) << "the kill left nothing to sweep";
  // The sweep at start takes only what no job holds: the killed job's hold
  // went with its process.
  EXPECT_EQ(sweep_stale_staging_folders(instances(), std::chrono::seconds(0)), 1u);
  // Zero seconds lets the sweep take a folder made moments ago; its count of 1 and the missing
  // folder together show that this very one was removed.
  EXPECT_FALSE(stdfs::exists(staging));
}

}  // namespace
}  // namespace kelvo::modpacks
