// Saving a server: every check runs over SSH and SFTP on the real sshd
// before the store is touched.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "servers/server_connections.hpp"
#include "support/app_world.hpp"
#include "support/matchers.hpp"
#include "support/sshd_server.hpp"

namespace kelvo::servers {
namespace {

using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::SshdServer;

// Calls the save function in the test's own process, with the application and its data folder from
// the base fixture and a real sshd behind it.
class SaveServerTest : public testing::AppWorldTest {
 protected:
  void SetUp() override {
    if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
    sshd_ = &SshdServer::shared();
    // The sshd is shared between tests, so each works in a folder named after itself and does not
    // meet another's files.
    world_folder_ = sshd_->files() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(world_folder_ / "mods" / "world");
    // On a case-sensitive file system this is a second folder beside \"mods\", needed to show that
    // the refusal looks at the exact name.
    std::filesystem::create_directories(world_folder_ / "Mods");
    sshd_->hand_over(world_folder_);
  }
  NewServer input(std::string folder) const {
    // The fields are filled by position, so a change to their order in NewServer has to be
    // followed here.
    return NewServer{"  Survival  ", "127.0.0.1",           sshd_->port(),          SshdServer::plain_user(),
                     std::move(folder), "1.20.1",           "NeoForge",             sshd_->fingerprint(),
                     sshd_->password()};
  }
  std::size_t stored() const {
    // Reads the file again on each call, so the count is what reached the disk.
    return read_server_store(data() / "server-connections.bin")->size();
  }

  // Not owned: it points at the shared server, which outlives this fixture.
  SshdServer* sshd_ = nullptr;
  std::filesystem::path world_folder_;
};

TEST_F(SaveServerTest, StoresTheResolvedFolderAndTheTrimmedName) {
  auto saved = save_server_connection(app(), input(world_folder_.string() + "//"));
  ASSERT_THAT(saved, HoldsValue());
  EXPECT_EQ(saved->folder, world_folder_.string());
  EXPECT_EQ(saved->name, "Survival");
  EXPECT_EQ(saved->loader, "NeoForge");
  EXPECT_EQ(saved->id.size(), 36u);
  // The id has the form of a UUID in groups of 8-4-4-4-12. Index 14 follows 8 + 1 + 4 + 1
  // characters, where the version digit stands, and 4 marks a random one.
  EXPECT_EQ(saved->id[14], '4');
  EXPECT_FALSE(saved->panelUrl.has_value());
  auto root = save_server_connection(app(), input("/"));
  ASSERT_THAT(root, HoldsValue());
  EXPECT_EQ(root->folder, "/");
  // Another login to the same folder is another server.
  auto other_user = input("/");
  other_user.username = SshdServer::chroot_user();
  EXPECT_THAT(save_server_connection(app(), other_user), HoldsValue());
  // Three entries: the test's folder, the root for the plain user, and the root for the other
  // user. The username is part of what makes a server distinct.
  EXPECT_EQ(stored(), 3u);
  auto entry = load_saved_server(app(), saved->id);
  EXPECT_EQ(entry->password, sshd_->password());
}

TEST_F(SaveServerTest, RefusesModsFoldersFilesAndDuplicatesAfterTheirSftpCheck) {
  const std::string base = world_folder_.string();
  std::ofstream(world_folder_ / "file.txt") << "x";
  // The last two rows differ in what is missing. If only the final part is absent, the path still
  // resolves and the inspection fails; if its parent is absent too, resolving already fails.
  const std::pair<std::string, std::string> refused[] = {
      {base + "/mods", "Use the server root folder (usually '/'), not '/mods'. Kelvo manages mods and config together."},
      {base + "/mods/", "Use the server root folder (usually '/'), not '/mods'. Kelvo manages mods and config together."},
      {base + "/file.txt", "The server folder is not a directory."},
      {base + "/missing", "The server folder cannot be inspected."},
      {base + "/none/missing", "The server folder could not be opened."},
  };
  for (const auto& [folder, sentence] : refused)
    EXPECT_THAT(save_server_connection(app(), input(folder)), FailsSaying(sentence)) << folder;
  // Accepted because the name is compared with its case. The next line is accepted because only
  // the last part of the path is judged, so a folder below mods is allowed.
  EXPECT_THAT(save_server_connection(app(), input(base + "/Mods")), HoldsValue());
  EXPECT_THAT(save_server_connection(app(), input(base + "/mods/world")), HoldsValue());
  // The same folder again, entered another way and as an sftp:// address.
  auto again = input(base + "/mods/world/");
  again.host = "sftp://127.0.0.1:" + std::to_string(sshd_->port());
  EXPECT_THAT(save_server_connection(app(), again), FailsSaying("This server folder is already connected."));
  // The two accepted saves are the whole content, so neither the refused rows nor the duplicate
  // left an entry.
  EXPECT_EQ(stored(), 2u);
}

TEST_F(SaveServerTest, AWrongFingerprintOrPasswordStoresNothing) {
  auto wrong = input("/");
  // 32 digest bytes take 43 characters in base64 without padding, so the value is well formed and
  // fails only by not matching the host key.
  wrong.fingerprint = "SHA256:" + std::string(43, 'A');
  EXPECT_THAT(save_server_connection(app(), wrong),
              FailsSaying("The SFTP handshake failed. Check the address, port and server fingerprint."));
  auto rejected = input("/");
  rejected.password = "wrong";
  EXPECT_THAT(save_server_connection(app(), rejected),
              FailsSaying("SFTP login was rejected. Check the username/password; SSH-key-only logins are not "
                          "supported yet."));
  // The store file does not exist at all, so a failed save does not even create an empty one.
  EXPECT_FALSE(std::filesystem::exists(data() / "server-connections.bin"));
}

TEST_F(SaveServerTest, FiftyServersAreTheLimitEvenForADuplicate) {
  std::vector<StoredServer> full;
  for (int i = 0; i < 50; ++i) {
    StoredServer s;
    // Each entry has the same address, login and folder as the input below, which makes that input
    // a duplicate as well. The sentence about the maximum shows that the limit is checked first.
    s.connection = ServerConnection{"id-" + std::to_string(i), "n", "127.0.0.1", sshd_->port(),
                                    SshdServer::plain_user(),  "/", "1.20.1",   "fabric",
                                    sshd_->fingerprint(),      std::nullopt};
    s.password = "p";
    full.push_back(s);
  }
  // Written straight to the store, as the save function would refuse these repeated entries.
  ASSERT_THAT(write_server_store(data() / "server-connections.bin", full), HoldsValue());
  EXPECT_THAT(save_server_connection(app(), input("/")),
              FailsSaying("A maximum of 50 server connections can be saved."));
  EXPECT_EQ(stored(), 50u);
}

}  // namespace
}  // namespace kelvo::servers
