// Deployment through the terminal door of the real binary against a real
// OpenSSH server on loopback: preview, install with its backup on the server,
// and restore of the server's old files byte for byte over a new connection;
// and one-click deployment of a server linked to the fake hosting panel.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "servers/server_lock.hpp"
#include "support/fake_https.hpp"
#include "support/fake_panel.hpp"
#include "support/files.hpp"
#include "support/invoke_run.hpp"
#include "support/mod_jars.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::deploy {
namespace {

using nlohmann::json;
using ::kelvo::testing::SshdServer;

class DeployInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
    env_.unset("DBUS_SESSION_BUS_ADDRESS");
  }

  json run(const std::string& name, const json& args, testing::InvokeRun* out = nullptr) {
    auto r = testing::invoke_launcher(name, args, std::chrono::seconds(90));
    const auto* answer = r.answer();
    EXPECT_NE(answer, nullptr) << r.err;
    json parsed = answer ? json::parse(answer->dump()) : json();
    if (out) *out = std::move(r);
    return parsed;
  }

  void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  testing::TempHome home_;
  testing::ScopedEnv env_;
};

// The window and the terminal are two processes: while one of them works
// on a server (here this test process, holding the server's guard as the
// window's upload would), a restore or a preview from `invoke` is refused
// with the busy sentence, and runs once the server is free again.
TEST(DeployAcrossProcesses, TheTerminalIsRefusedWhileAnotherProcessUsesTheServer) {
  if (!std::filesystem::exists(KELVO_BINARY_PATH)) GTEST_SKIP() << "the launcher binary is not built";
  testing::TempHome home;
  auto answer_of = [](const std::string& name, const json& args) {
    auto r = testing::invoke_launcher(name, args, std::chrono::seconds(60));
    const auto* a = r.answer();
    return a ? json::parse(a->dump()) : json();
  };
  const json restore = {{"serverId", "srv-busy"},
                        {"backupId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                        {"serverStopped", true}};
  const json preview = {{"serverId", "srv-busy"}, {"instanceId", "pack"}, {"gameVersion", "1.20.1"},
                        {"loader", "fabric"}, {"jobId", "job-1"}};
  const std::string busy = "Another operation is already using this server.";
  {
    auto held = servers::lock_server_operation(home.launcher_data(), "srv-busy");
    ASSERT_TRUE(held.has_value()) << held.error().message;
    EXPECT_EQ(answer_of("restore_server_deployment", restore)["error"], busy);
    EXPECT_EQ(answer_of("preview_server_deployment", preview)["error"], busy);
  }
  const json free = answer_of("restore_server_deployment", restore);
  ASSERT_TRUE(free.contains("error")) << free;  // no such saved server: but not busy
  EXPECT_NE(free["error"], busy);
}

// A Fabric jar per mod id, built once: a jar carries its build time, so two
// builds a second apart differ.
const std::string& fabric_jar(const std::string& id) {
  static std::map<std::string, std::string> built;
  auto [it, fresh] = built.try_emplace(id);
  if (fresh) it->second = testing::jar_bytes({{"fabric.mod.json", testing::fabric_mod(id, "1.0.0")}});
  return it->second;
}

TEST_F(DeployInvokeTest, DeploysToTheServerAndRestoresItsOldFilesByteForByte) {
  auto& sshd = SshdServer::shared();
  const auto folder = sshd.files() / "deploy-world";
  const std::string old_jar = fabric_jar("old-build");
  const std::string old_config = "motd = \"old\"\n";
  write(folder / "mods" / "shared.jar", old_jar);
  write(folder / "config" / "server.toml", old_config);
  write(folder / "mods" / "other.jar", fabric_jar("other"));
  sshd.hand_over(folder);
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) sshd.hand_over(e.path());

  const auto instance = home_.launcher_data() / "instances" / "pack";
  const std::string new_jar = fabric_jar("new-build");
  write(instance / "mods" / "shared.jar", new_jar);
  write(instance / "mods" / "added.jar", fabric_jar("added"));
  write(instance / "config" / "server.toml", "motd = \"new\"\n");
  write(instance / "config" / "client.toml", "client only");

  const json saved = run("save_server_connection",
                         {{"input", {{"name", "Deploy"}, {"host", "127.0.0.1"}, {"port", sshd.port()},
                                     {"username", SshdServer::plain_user()}, {"folder", folder.string()},
                                     {"gameVersion", "1.20.1"}, {"loader", "fabric"},
                                     {"fingerprint", sshd.fingerprint()}, {"password", sshd.password()}}}});
  ASSERT_TRUE(saved.contains("result")) << saved;
  const std::string server = saved["result"]["id"];

  const json preview = run("preview_server_deployment", {{"serverId", server}, {"instanceId", "pack"},
                                                         {"gameVersion", "1.20.1"}, {"loader", "fabric"},
                                                         {"jobId", "job-1"}});
  ASSERT_TRUE(preview.contains("result")) << preview;
  std::map<std::string, std::string> actions;
  for (const auto& f : preview["result"]["files"]) actions[f["path"]] = f["action"];
  EXPECT_EQ(actions, (std::map<std::string, std::string>{{"config/client.toml", "skip"},
                                                        {"config/server.toml", "replace"},
                                                        {"mods/added.jar", "add"},
                                                        {"mods/shared.jar", "replace"}}));
  EXPECT_EQ(preview["result"]["existingMods"].size(), 2u);

  const json refused = run("install_server_deployment",
                           {{"previewId", preview["result"]["id"]},
                            {"selectedFiles", {"mods/shared.jar"}},
                            {"replaceMods", false},
                            {"serverStopped", false},
                            {"jobId", "job-2"}});
  EXPECT_EQ(refused["error"],
            "Connect the panel API for automatic stop/start, or stop the server in its panel and confirm.");

  testing::InvokeRun install_run;
  const json installed = run("install_server_deployment",
                             {{"previewId", preview["result"]["id"]},
                              {"selectedFiles", {"mods/shared.jar", "mods/added.jar", "config/server.toml"}},
                              {"replaceMods", false},
                              {"serverStopped", true},
                              {"jobId", "job-2"},
                              {"includeConfigs", true}},
                             &install_run);
  ASSERT_TRUE(installed.contains("result")) << installed;
  const auto& result = installed["result"];
  ASSERT_TRUE(result["success"].get<bool>()) << result;
  EXPECT_EQ(result["changedFiles"], 3);
  EXPECT_EQ(testing::slurp(folder / "mods" / "shared.jar"), new_jar);
  EXPECT_EQ(testing::slurp(folder / "config" / "server.toml"), "motd = \"new\"\n");
  EXPECT_TRUE(std::filesystem::exists(folder / "mods" / "added.jar"));
  const std::string backup = result["backupId"];
  const auto record = folder / ".kelvo-deploy" / backup;
  EXPECT_EQ(testing::slurp(record / "original" / "mods" / "shared.jar"), old_jar);
  EXPECT_EQ(testing::slurp(record / "complete.txt"), "kelvo-deployment-v1");
  EXPECT_TRUE(install_run.find([](const nlohmann::ordered_json& line) {
    return line.value("event", "") == "server-deploy-progress" && line.dump().find("Server operation finished") != std::string::npos;
  }).has_value()) << install_run.err;

  const json restored = run("restore_server_deployment",
                            {{"serverId", server}, {"backupId", backup}, {"serverStopped", true}});
  ASSERT_TRUE(restored.contains("result")) << restored;
  EXPECT_EQ(restored["result"], nullptr);
  EXPECT_EQ(testing::slurp(folder / "mods" / "shared.jar"), old_jar);
  EXPECT_EQ(testing::slurp(folder / "config" / "server.toml"), old_config);
  EXPECT_FALSE(std::filesystem::exists(folder / "mods" / "added.jar"));
  EXPECT_EQ(testing::slurp(folder / "mods" / "other.jar"), fabric_jar("other"));
  EXPECT_EQ(testing::slurp(record / "undone.txt"), "kelvo-deployment-v1");
}

// A panel's SFTP login is jailed in the server's folder, so a linked server
// deploys to the SFTP root "/".
TEST_F(DeployInvokeTest, OneClickDeploysThroughThePanelOnceAReviewedInstallSavedTheChoices) {
  auto& sshd = SshdServer::shared();
  testing::FakeHttps https;
  testing::FakePanel panel(https);
  panel.set_sftp("127.0.0.1", sshd.port());
  env_.set("KELVO_TEST_CONNECT_TO", "127.0.0.1:" + std::to_string(https.port()));
  env_.set("KELVO_TEST_CA_FILE", https.ca_file().string());
  // The jail's root belongs to root; a hoster's SFTP root is the user's own.
  const auto root = sshd.chroot_root();
  for (auto sub : {"mods", "config", ".kelvo-deploy"}) {
    std::filesystem::create_directories(root / sub);
    sshd.hand_over(root / sub);
  }
  write(root / "mods" / "kept.jar", fabric_jar("kept"));
  sshd.hand_over(root / "mods" / "kept.jar");
  write(home_.launcher_data() / "instances" / "linked" / "mods" / "first.jar", fabric_jar("first"));

  const json saved = run("save_server_connection",
                         {{"input", {{"name", "Hosted"}, {"host", "127.0.0.1"}, {"port", sshd.port()},
                                     {"username", SshdServer::chroot_user()}, {"folder", "/data"},
                                     {"gameVersion", "1.20.1"}, {"loader", "Fabric"},
                                     {"fingerprint", sshd.fingerprint()}, {"password", sshd.password()}}}});
  ASSERT_TRUE(saved.contains("result")) << saved;
  const std::string server = saved["result"]["id"];
  const json linked = run("configure_server_panel",
                          {{"serverId", server},
                           {"input", {{"serverUrl", panel.server_page()}, {"apiKey", testing::FakePanel::kApiKey},
                                      {"serverFolder", "/"}}}});
  ASSERT_EQ(linked["result"]["folder"], "/") << linked;
  const json request = {{"serverId", server}, {"instanceId", "linked"}, {"gameVersion", "1.20.1"},
                        {"loader", "fabric"}, {"jobId", "one-click"}};

  // Nothing reviewed yet: the preview comes back alone and the server is untouched.
  const json unreviewed = run("deploy_server_modpack", request);
  ASSERT_TRUE(unreviewed.contains("result")) << unreviewed;
  EXPECT_EQ(unreviewed["result"]["result"], nullptr);
  EXPECT_TRUE(unreviewed["result"]["preview"]["needsReview"].get<bool>());
  EXPECT_TRUE(panel.signals().empty());
  EXPECT_TRUE(std::filesystem::is_empty(root / ".kelvo-deploy"));

  // The reviewed install stops the server, deploys, starts it and saves the choices.
  const json reviewed = run("install_server_deployment", {{"previewId", unreviewed["result"]["preview"]["id"]},
                                                          {"selectedFiles", {"mods/first.jar"}},
                                                          {"replaceMods", false},
                                                          {"serverStopped", false},
                                                          {"jobId", "review"}});
  ASSERT_TRUE(reviewed.contains("result")) << reviewed;
  EXPECT_EQ(reviewed["result"]["message"], "Installed. The panel confirms the server is running.");
  EXPECT_EQ(testing::slurp(root / "mods" / "first.jar"), fabric_jar("first"));
  EXPECT_EQ(panel.signals(), (std::vector<std::string>{"stop", "start"}));

  write(home_.launcher_data() / "instances" / "linked" / "mods" / "second.jar", fabric_jar("second"));
  const json deployed = run("deploy_server_modpack", request);
  ASSERT_TRUE(deployed.contains("result")) << deployed;
  const auto& result = deployed["result"]["result"];
  ASSERT_TRUE(result.is_object()) << deployed;
  EXPECT_TRUE(result["success"].get<bool>()) << result;
  EXPECT_EQ(result["message"], "Installed. The panel confirms the server is running.");
  EXPECT_EQ(result["changedFiles"], 1);
  EXPECT_EQ(testing::slurp(root / "mods" / "second.jar"), fabric_jar("second"));
  EXPECT_EQ(testing::slurp(root / "mods" / "kept.jar"), fabric_jar("kept"));
  EXPECT_EQ(panel.signals(), (std::vector<std::string>{"stop", "start", "stop", "start"}));
  EXPECT_EQ(panel.state(), "running");

  // Its restore stops and starts the server too.
  const json restored = run("restore_server_deployment",
                            {{"serverId", server}, {"backupId", result["backupId"]}, {"serverStopped", false}});
  EXPECT_EQ(restored["result"], nullptr) << restored;
  EXPECT_FALSE(std::filesystem::exists(root / "mods" / "second.jar"));
  EXPECT_EQ(testing::slurp(root / "mods" / "first.jar"), fabric_jar("first"));
  EXPECT_EQ(panel.signals().size(), 6u);
}

}  // namespace
}  // namespace kelvo::deploy
