// Saved servers through the terminal door of the real binary, one
// `kelvo-launcher invoke NAME JSON` per command as a script would run them:
// probe, save after confirming the fingerprint, refusal after the host key
// changed (no password sent), the panel link against the fake panel, and
// removal.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_https.hpp"
#include "support/fake_panel.hpp"
#include "support/invoke_run.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::servers {
namespace {

using nlohmann::json;
using ::kelvo::testing::SshdServer;

// Holds the real sshd, the fake HTTPS server and a temporary home for one test. State passes
// between commands through what the launcher stored, since each command is a run of its own.
class ServerInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the bodies may use sshd_ without
    // checking that it was created.
    if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
    sshd_.emplace();
    // The launcher is another process, so a seam inside the test would not reach it. The
    // environment tells it where the fake server listens and which certificate authority to
    // accept.
    env_.set("KELVO_TEST_CONNECT_TO", "127.0.0.1:" + std::to_string(https_.port()));
    env_.set("KELVO_TEST_CA_FILE", https_.ca_file().string());
    env_.unset("DBUS_SESSION_BUS_ADDRESS");
  }

  // The command's answer line: {"result": …} or {"error": …}.
  json run(const std::string& name, const json& args) {
    auto r = testing::invoke_launcher(name, args, std::chrono::seconds(90));
    const auto* answer = r.answer();
    // An EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one. The null JSON given back then fails the callers' check for a
    // result.
    EXPECT_NE(answer, nullptr) << r.err;
    return answer ? json::parse(answer->dump()) : json();
  }

  json new_server(const std::string& user, const std::string& folder, const std::string& fingerprint) {
    // Several fields are given in the untidy form a user may type. The name has outer spaces, and
    // the host carries a scheme and its own port, which must win over the separate port 22.
    return {{"name", "  Survival  "},       {"host", "sftp://127.0.0.1:" + std::to_string(sshd_->port())},
            {"port", 22},                   {"username", user},
            {"folder", folder},             {"gameVersion", "1.20.1"},
            {"loader", "Fabric"},           {"fingerprint", fingerprint},
            {"password", sshd_->password()}};
  }

  // Members are destroyed in reverse order, so the SSH server stops first and the temporary home
  // goes last.
  testing::TempHome home_;
  testing::ScopedEnv env_;
  testing::FakeHttps https_;
  std::optional<SshdServer> sshd_;
};

TEST_F(ServerInvokeTest, SavesAfterConfirmingTheFingerprintAndRefusesAChangedKey) {
  const json probe = run("probe_server_fingerprint", {{"host", "127.0.0.1"}, {"port", sshd_->port()}});
  ASSERT_TRUE(probe.contains("result")) << probe;
  const std::string fingerprint = probe["result"];
  EXPECT_EQ(fingerprint, sshd_->fingerprint());

  const auto folder = sshd_->files() / "world";
  std::filesystem::create_directories(folder / "mods");
  sshd_->hand_over(folder);
  // The folder is sent with a trailing slash and must come back without it, so the saved value is
  // the resolved path and not the typed one.
  const json saved = run("save_server_connection", {{"input", new_server(SshdServer::plain_user(),
                                                                         folder.string() + "/", fingerprint)}});
  ASSERT_TRUE(saved.contains("result")) << saved;
  EXPECT_EQ(saved["result"]["name"], "Survival");
  EXPECT_EQ(saved["result"]["host"], "127.0.0.1");
  EXPECT_EQ(saved["result"]["port"], sshd_->port());
  EXPECT_EQ(saved["result"]["folder"], folder.string());
  EXPECT_EQ(saved["result"]["loader"], "Fabric");
  EXPECT_EQ(saved["result"]["panelUrl"], nullptr);
  EXPECT_FALSE(saved.dump().contains(sshd_->password()));

  // Without the slash this is the same folder, which shows that duplicates are found by the
  // resolved path.
  const json again = run("save_server_connection",
                         {{"input", new_server(SshdServer::plain_user(), folder.string(), fingerprint)}});
  EXPECT_EQ(again["error"], "This server folder is already connected.") << again;
  // The mods folder really exists, so this refusal comes from its name and not from a failed SFTP
  // check.
  const json mods = run("save_server_connection",
                        {{"input", new_server(SshdServer::plain_user(), (folder / "mods").string(), fingerprint)}});
  EXPECT_EQ(mods["error"],
            "Use the server root folder (usually '/'), not '/mods'. Kelvo manages mods and config together.");

  const json list = run("list_server_connections", json::object());
  ASSERT_EQ(list["result"].size(), 1u) << list;
  EXPECT_EQ(list["result"][0]["id"], saved["result"]["id"]);
  // Looks for the word itself, so even an empty or masked password field in the list would fail.
  EXPECT_FALSE(list.dump().contains("password"));

  // The server is replaced: its new key is refused before any login.
  sshd_->restart_with_new_host_keys();
  // Taken after the restart, so the logins of the earlier saves are cut off and only the refused
  // attempt is searched.
  const auto before = sshd_->log().size();
  // The folder is \"/\", which is not saved yet, so the duplicate check cannot be what refuses it.
  const json refused = run("save_server_connection",
                           {{"input", new_server(SshdServer::plain_user(), "/", fingerprint)}});
  EXPECT_EQ(refused["error"], "The SFTP handshake failed. Check the address, port and server fingerprint.") << refused;
  const auto log = sshd_->log().substr(before);
  // The connection line has to be there first. Without it the missing login request below would
  // prove nothing, as the launcher might not have connected at all.
  EXPECT_NE(log.find("Connection from 127.0.0.1"), std::string::npos) << log;
  EXPECT_EQ(log.find("userauth-request"), std::string::npos) << log;
  EXPECT_EQ(run("list_server_connections", json::object())["result"].size(), 1u);

  // Removal answers with a null result, so the empty list read next is what shows that the entry
  // is gone.
  EXPECT_EQ(run("remove_server_connection", {{"serverId", saved["result"]["id"]}})["result"], nullptr);
  EXPECT_EQ(run("list_server_connections", json::object())["result"], json::array());
}

TEST_F(ServerInvokeTest, LinksAPanelServerAndReadsItsState) {
  testing::FakePanel panel(https_);
  // The panel reports the same SFTP host and port that the server is saved with below.
  panel.set_sftp("127.0.0.1", sshd_->port());
  // Saving accepts any suitable folder. The demand for the root belongs to linking a panel, which
  // is why \"/data\" passes here and is refused in the next step.
  const json saved = run("save_server_connection",
                         {{"input", new_server(SshdServer::chroot_user(), "/data", sshd_->fingerprint())}});
  ASSERT_TRUE(saved.contains("result")) << saved;
  EXPECT_EQ(saved["result"]["folder"], "/data");
  const std::string id = saved["result"]["id"];

  // No serverFolder is given, so the saved \"/data\" applies and the link is refused.
  const json wrong_root = run("configure_server_panel",
                              {{"serverId", id}, {"input", {{"serverUrl", panel.server_page()},
                                                            {"apiKey", testing::FakePanel::kApiKey}}}});
  EXPECT_EQ(wrong_root["error"], "Automatic panel deployment uses the server's SFTP root. Set the folder to '/'.");

  // The new folder travels with the link request and replaces the saved one. The address has
  // spaces and a trailing slash around it, which must be removed before it is understood.
  const json linked = run("configure_server_panel",
                          {{"serverId", id},
                           {"input", {{"serverUrl", " " + panel.server_page() + "/ "},
                                      {"apiKey", testing::FakePanel::kApiKey},
                                      {"serverFolder", "/"}}}});
  ASSERT_TRUE(linked.contains("result")) << linked;
  // Only the origin is kept as the panel address, not the page of the server that was entered.
  EXPECT_EQ(linked["result"]["panelUrl"], panel.origin());
  EXPECT_EQ(linked["result"]["folder"], "/");
  EXPECT_FALSE(linked.dump().contains(testing::FakePanel::kApiKey));
  // The link read the server record and its state with the key.
  auto record = https_.requests_to(testing::FakePanel::kHost, "/api/client/servers/95dd8701");
  ASSERT_FALSE(record.empty());
  // The key is sent as a bearer token to the panel, while the answer to the caller must not
  // contain it.
  EXPECT_EQ(record.back().header("authorization"), "Bearer " + std::string(testing::FakePanel::kApiKey));
  EXPECT_GE(panel.state_readings(), 2u);

  const json unlinked = run("disconnect_server_panel", {{"serverId", id}});
  // Unlinking clears the panel address and answers with the connection itself, which stays saved.
  EXPECT_EQ(unlinked["result"]["panelUrl"], nullptr) << unlinked;
}

}  // namespace
}  // namespace kelvo::servers
