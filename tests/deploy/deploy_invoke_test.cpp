// Deployment through the terminal door of the real binary against a real
// OpenSSH server on loopback: preview, install with its backup on the server,
// and restore of the server's old files byte for byte over a new connection;
// and one-click deployment of a server linked to the fake hosting panel.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <vector>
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

// Fixture for the tests that need a live SSH server. Each test gets its own launcher home and
// environment changes, while the server from SshdServer::shared() is common to them, so each test
// works in its own place there: deploy-world, deploy-killed or the jail's root. Every run() is a
// separate launcher process, so a server id or preview id handed from one call to the next has to
// survive the end of the process that issued it.
class DeployInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and GoogleTest then leaves the test body out, so the bodies
    // can use the server without checking again.
    if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
    env_.unset("DBUS_SESSION_BUS_ADDRESS");
  }

  // Runs one command in a new launcher process and returns its answer. A missing answer is
  // recorded as a non-fatal failure and comes back as null JSON, on which contains("result") is
  // false, so a caller's ASSERT then stops the test. Pass `out` to keep the whole run, for example
  // to search its progress events.
  json run(const std::string& name, const json& args, testing::InvokeRun* out = nullptr) {
    auto r = testing::invoke_launcher(name, args, std::chrono::seconds(90));
    const auto* answer = r.answer();
    EXPECT_NE(answer, nullptr) << r.err;
    // Going through text yields a plain json value that owns its data. It has to happen before r
    // is moved into *out below, because `answer` was obtained from r.
    json parsed = answer ? json::parse(answer->dump()) : json();
    if (out) *out = std::move(r);
    return parsed;
  }

  // Creates missing parent folders and replaces a file that already exists. Binary mode keeps the
  // bytes exact for the later comparisons, and the temporary stream closes at the end of its
  // statement, so the file is complete when this returns.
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
  // No answer becomes null JSON instead of a failure here. Indexing that non-const temporary with
  // "error" gives null, which differs from the busy sentence, so the expectation reports it
  // without an exception.
  auto answer_of = [](const std::string& name, const json& args) {
    auto r = testing::invoke_launcher(name, args, std::chrono::seconds(60));
    const auto* a = r.answer();
    return a ? json::parse(a->dump()) : json();
  };
  // No server with this id is ever saved in this home. The busy answer must therefore come from
  // the guard alone, before the launcher finds out that the server does not exist, and the test
  // needs no SSH server.
  const json restore = {{"serverId", "srv-busy"},
                        {"backupId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                        {"serverStopped", true}};
  const json preview = {{"serverId", "srv-busy"}, {"instanceId", "pack"}, {"gameVersion", "1.20.1"},
                        {"loader", "fabric"}, {"jobId", "job-1"}};
  const std::string busy = "Another operation is already using this server.";
  {
    // The guard is tied to the launcher data folder and the server id, so both must match what the
    // invoked process uses. It is released at the closing brace; both refused calls have to stay
    // inside this block and the last call outside it.
    auto held = servers::lock_server_operation(home.launcher_data(), "srv-busy");
    ASSERT_TRUE(held.has_value()) << held.error().message;
    EXPECT_EQ(answer_of("restore_server_deployment", restore)["error"], busy);
    EXPECT_EQ(answer_of("preview_server_deployment", preview)["error"], busy);
  }
  // The arguments are those of the first refused call, so only the released guard can account for
  // a different error.
  const json free = answer_of("restore_server_deployment", restore);
  ASSERT_TRUE(free.contains("error")) << free;  // no such saved server: but not busy
  EXPECT_NE(free["error"], busy);
}

// A Fabric jar per mod id, built once: a jar carries its build time, so two
// builds a second apart differ.
const std::string& fabric_jar(const std::string& id) {
  // Lives as long as the test process, so an expectation written late in a test gets the same
  // bytes that were put on disk earlier.
  static std::map<std::string, std::string> built;
  // try_emplace inserts an empty string only for a new id, and `fresh` says whether the jar still
  // has to be built. Map nodes do not move, so references returned earlier stay valid when more
  // ids are added.
  auto [it, fresh] = built.try_emplace(id);
  if (fresh) it->second = testing::jar_bytes({{"fabric.mod.json", testing::fabric_mod(id, "1.0.0")}});
  return it->second;
}

TEST_F(DeployInvokeTest, DeploysToTheServerAndRestoresItsOldFilesByteForByte) {
  auto& sshd = SshdServer::shared();
  const auto folder = sshd.files() / "deploy-world";
  // Old and new build are stored under the same path, mods/shared.jar, but differ in mod id and so
  // in bytes; this is what makes the preview say "replace".
  const std::string old_jar = fabric_jar("old-build");
  const std::string old_config = "motd = \"old\"\n";
  write(folder / "mods" / "shared.jar", old_jar);
  write(folder / "config" / "server.toml", old_config);
  // Present only on the server. It must be counted among the existing mods, yet stay out of the
  // file list and survive both install and restore.
  write(folder / "mods" / "other.jar", fabric_jar("other"));
  // The files were created by the test process, while the deployment logs in as another user.
  // hand_over takes a single path, so the folder comes first and the loop covers everything
  // beneath it.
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
  // Checked before indexing, because operator[] on a const json needs the key to exist. The same
  // guard precedes the later reads of "result".
  ASSERT_TRUE(saved.contains("result")) << saved;
  const std::string server = saved["result"]["id"];

  const json preview = run("preview_server_deployment", {{"serverId", server}, {"instanceId", "pack"},
                                                         {"gameVersion", "1.20.1"}, {"loader", "fabric"},
                                                         {"jobId", "job-1"}});
  ASSERT_TRUE(preview.contains("result")) << preview;
  // Collecting into a map makes the check independent of the order of the rows, and comparing
  // whole maps also fails on a row too many, such as one for mods/other.jar.
  std::map<std::string, std::string> actions;
  for (const auto& f : preview["result"]["files"]) actions[f["path"]] = f["action"];
  EXPECT_EQ(actions, (std::map<std::string, std::string>{{"config/client.toml", "skip"},
                                                        {"config/server.toml", "replace"},
                                                        {"mods/added.jar", "add"},
                                                        {"mods/shared.jar", "replace"}}));
  // shared.jar and other.jar, the two jars in the server's mods folder before the install.
  EXPECT_EQ(preview["result"]["existingMods"].size(), 2u);

  // This server has no panel linked and the caller does not confirm that it is stopped, so the
  // install must be refused. The next call uses the same preview id, which means a refusal must
  // not use the preview up.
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
  // Two replaced files, shared.jar and server.toml, plus the new added.jar. client.toml was marked
  // "skip" and is not selected.
  EXPECT_EQ(result["changedFiles"], 3);
  EXPECT_EQ(testing::slurp(folder / "mods" / "shared.jar"), new_jar);
  EXPECT_EQ(testing::slurp(folder / "config" / "server.toml"), "motd = \"new\"\n");
  EXPECT_TRUE(std::filesystem::exists(folder / "mods" / "added.jar"));
  const std::string backup = result["backupId"];
  // The backup id is also the folder name under .kelvo-deploy, and `original` inside it repeats
  // the paths relative to the server folder.
  const auto record = folder / ".kelvo-deploy" / backup;
  EXPECT_EQ(testing::slurp(record / "original" / "mods" / "shared.jar"), old_jar);
  EXPECT_EQ(testing::slurp(record / "complete.txt"), "kelvo-deployment-v1");
  // value() with a default tolerates lines that carry no "event" key, and searching the dumped
  // text avoids depending on which field holds the message.
  EXPECT_TRUE(install_run.find([](const nlohmann::ordered_json& line) {
    return line.value("event", "") == "server-deploy-progress" && line.dump().find("Server operation finished") != std::string::npos;
  }).has_value()) << install_run.err;

  const json restored = run("restore_server_deployment",
                            {{"serverId", server}, {"backupId", backup}, {"serverStopped", true}});
  ASSERT_TRUE(restored.contains("result")) << restored;
  // Success is a "result" key that holds null, which is why the key's presence is asserted
  // separately above.
  EXPECT_EQ(restored["result"], nullptr);
  EXPECT_EQ(testing::slurp(folder / "mods" / "shared.jar"), old_jar);
  EXPECT_EQ(testing::slurp(folder / "config" / "server.toml"), old_config);
  // added.jar had no earlier version to put back, so undoing it means deleting it.
  EXPECT_FALSE(std::filesystem::exists(folder / "mods" / "added.jar"));
  EXPECT_EQ(testing::slurp(folder / "mods" / "other.jar"), fabric_jar("other"));
  // The record folder outlives the restore and is marked as undone instead of being removed.
  EXPECT_EQ(testing::slurp(record / "undone.txt"), "kelvo-deployment-v1");
}

// An install killed while it uploads leaves its partial staging under the
// server's `.kelvo-deploy/<id>/` with no record; the next deployment to that
// server takes every such folder away before it stages anything, keeps its
// own recorded backup, and never touches the server's own files.
TEST_F(DeployInvokeTest, UploadsKilledMidTransferLeaveNothingAfterTheNextDeployment) {
  auto& sshd = SshdServer::shared();
  const auto folder = sshd.files() / "deploy-killed";
  write(folder / "mods" / "kept.jar", fabric_jar("kept"));
  write(folder / "world" / "level.dat", "the server's world");
  sshd.hand_over(folder);
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) sshd.hand_over(e.path());
  // Incompressible, so the upload takes long enough to be cut off.
  std::string noise(48u << 20, '\0');
  // A fixed seed gives the same bytes in every run. The buffer is 48 MiB, a multiple of 8, so the
  // loop's 6,291,456 steps of 8 bytes fill it to the end.
  std::mt19937_64 random(46);
  for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
    const auto v = random();
    std::memcpy(noise.data() + i, &v, 8);
  }
  const std::string big = testing::jar_bytes({{"fabric.mod.json", testing::fabric_mod("big", "1.0.0")},
                                              {"assets/big/noise.bin", noise}});
  const auto instance = home_.launcher_data() / "instances" / "killed";
  write(instance / "mods" / "big.jar", big);

  const json saved = run("save_server_connection",
                         {{"input", {{"name", "Killed"}, {"host", "127.0.0.1"}, {"port", sshd.port()},
                                     {"username", SshdServer::plain_user()}, {"folder", folder.string()},
                                     {"gameVersion", "1.20.1"}, {"loader", "fabric"},
                                     {"fingerprint", sshd.fingerprint()}, {"password", sshd.password()}}}});
  ASSERT_TRUE(saved.contains("result")) << saved;
  const std::string server = saved["result"]["id"];
  const json preview = run("preview_server_deployment", {{"serverId", server}, {"instanceId", "killed"},
                                                         {"gameVersion", "1.20.1"}, {"loader", "fabric"},
                                                         {"jobId", "job-1"}});
  ASSERT_TRUE(preview.contains("result")) << preview;
  // The three killed runs and the final install all send this same request, so the preview must
  // remain usable after a run that never finished.
  const json install = {{"previewId", preview["result"]["id"]}, {"selectedFiles", {"mods/big.jar"}},
                        {"replaceMods", false}, {"serverStopped", true}, {"jobId", "job-2"}};

  const auto backups = folder / ".kelvo-deploy";
  // Counts staging folders without a record. With the error_code overload a missing .kelvo-deploy
  // gives an empty loop and a count of 0 instead of an exception.
  auto unrecorded = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(backups, ec))
      if (!std::filesystem::exists(e.path() / "record.json")) ++n;
    return n;
  };
  // Folder names left by earlier kills. Without them `uploading` could match an old leftover and
  // end the next run before its own upload had begun.
  std::set<std::string> seen;
  // A staging folder that no earlier run made, with its upload begun.
  auto uploading = [&] {
    // The condition may be asked before the launcher has created .kelvo-deploy; the error_code
    // overload then yields no entries and the answer is false.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(backups, ec))
      if (!seen.count(e.path().filename().string()) && !std::filesystem::exists(e.path() / "record.json") &&
          std::filesystem::exists(e.path() / "incoming/mods/big.jar"))
        return true;
    return false;
  };
  for (int kill = 0; kill < 3; ++kill) {
    ASSERT_TRUE(testing::kill_invoke_when("install_server_deployment", install, {}, uploading)) << "kill " << kill;
    // Remember what this kill left before the next run starts.
    for (const auto& e : std::filesystem::directory_iterator(backups)) seen.insert(e.path().filename().string());
  }
  // At least one, not three: each run clears the folders of the runs before it, so after the third
  // kill possibly only its own staging is left.
  ASSERT_GE(unrecorded(), 1u) << "the killed upload left its staging";
  // Links planted among them are never followed: one in place of a staging
  // folder stays, one inside a staging folder goes as a link.
  const std::string planted = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Points at the world folder under a name shaped like a deployment id. A cleanup that followed
  // it would delete level.dat, which the last expectation would catch.
  std::filesystem::create_directory_symlink(folder / "world", backups / planted);
  // A real folder without a record, so the cleanup must remove it, including the link inside,
  // while leaving the file the link points to.
  const auto with_link = backups / "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  std::filesystem::create_directories(with_link);
  sshd.hand_over(with_link);
  std::filesystem::create_symlink(folder / "world" / "level.dat", with_link / "incoming");

  const json installed = run("install_server_deployment", install);
  ASSERT_TRUE(installed.contains("result")) << installed;
  ASSERT_TRUE(installed["result"]["success"].get<bool>()) << installed;
  const std::string backup = installed["result"]["backupId"];
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(backups)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Only the new backup and the planted link may remain. Both lists are sorted because directory
  // iteration has no defined order.
  std::vector<std::string> expected = {backup, planted};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(testing::slurp(folder / "mods" / "big.jar"), big);
  EXPECT_EQ(testing::slurp(folder / "mods" / "kept.jar"), fabric_jar("kept"));
  EXPECT_EQ(testing::slurp(folder / "world" / "level.dat"), "the server's world");
}

// A panel's SFTP login is jailed in the server's folder, so a linked server
// deploys to the SFTP root "/".
TEST_F(DeployInvokeTest, OneClickDeploysThroughThePanelOnceAReviewedInstallSavedTheChoices) {
  auto& sshd = SshdServer::shared();
  testing::FakeHttps https;
  testing::FakePanel panel(https);
  panel.set_sftp("127.0.0.1", sshd.port());
  // Both variables must be set before the first launcher run that talks to the panel, since each
  // run is a new process started from this environment.
  env_.set("KELVO_TEST_CONNECT_TO", "127.0.0.1:" + std::to_string(https.port()));
  env_.set("KELVO_TEST_CA_FILE", https.ca_file().string());
  // The jail's root belongs to root; a hoster's SFTP root is the user's own.
  const auto root = sshd.chroot_root();
  // The login cannot create entries directly in a root owned by someone else, so the folders the
  // deployment writes to, including the one for its backups, are made here and handed over.
  for (auto sub : {"mods", "config", ".kelvo-deploy"}) {
    std::filesystem::create_directories(root / sub);
    sshd.hand_over(root / sub);
  }
  write(root / "mods" / "kept.jar", fabric_jar("kept"));
  sshd.hand_over(root / "mods" / "kept.jar");
  write(home_.launcher_data() / "instances" / "linked" / "mods" / "first.jar", fabric_jar("first"));

  // Saved with folder "/data" and loader "Fabric". Linking the panel below must change the folder
  // to "/", and the later requests that say "fabric" must still succeed.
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
  // Sent twice unchanged: first it yields only a preview, later it deploys. The reviewed install
  // in between makes the difference.
  const json request = {{"serverId", server}, {"instanceId", "linked"}, {"gameVersion", "1.20.1"},
                        {"loader", "fabric"}, {"jobId", "one-click"}};

  // Nothing reviewed yet: the preview comes back alone and the server is untouched.
  const json unreviewed = run("deploy_server_modpack", request);
  ASSERT_TRUE(unreviewed.contains("result")) << unreviewed;
  EXPECT_EQ(unreviewed["result"]["result"], nullptr);
  EXPECT_TRUE(unreviewed["result"]["preview"]["needsReview"].get<bool>());
  EXPECT_TRUE(panel.signals().empty());
  // An empty folder shows that neither staging nor a backup was begun.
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

  // Added after the review, so the one-click run must also pick up a file that was not among the
  // selected ones.
  write(home_.launcher_data() / "instances" / "linked" / "mods" / "second.jar", fabric_jar("second"));
  const json deployed = run("deploy_server_modpack", request);
  ASSERT_TRUE(deployed.contains("result")) << deployed;
  const auto& result = deployed["result"]["result"];
  ASSERT_TRUE(result.is_object()) << deployed;
  EXPECT_TRUE(result["success"].get<bool>()) << result;
  EXPECT_EQ(result["message"], "Installed. The panel confirms the server is running.");
  // Only second.jar counts; first.jar is already on the server with the same bytes from the
  // reviewed install.
  EXPECT_EQ(result["changedFiles"], 1);
  EXPECT_EQ(testing::slurp(root / "mods" / "second.jar"), fabric_jar("second"));
  EXPECT_EQ(testing::slurp(root / "mods" / "kept.jar"), fabric_jar("kept"));
  // signals() keeps the whole history, so the second deployment adds another stop and start to the
  // first pair.
  EXPECT_EQ(panel.signals(), (std::vector<std::string>{"stop", "start", "stop", "start"}));
  EXPECT_EQ(panel.state(), "running");

  // Its restore stops and starts the server too.
  const json restored = run("restore_server_deployment",
                            {{"serverId", server}, {"backupId", result["backupId"]}, {"serverStopped", false}});
  EXPECT_EQ(restored["result"], nullptr) << restored;
  EXPECT_FALSE(std::filesystem::exists(root / "mods" / "second.jar"));
  EXPECT_EQ(testing::slurp(root / "mods" / "first.jar"), fabric_jar("first"));
  // Three stop and start pairs: reviewed install, one-click deployment and restore.
  EXPECT_EQ(panel.signals().size(), 6u);
}

}  // namespace
}  // namespace kelvo::deploy
