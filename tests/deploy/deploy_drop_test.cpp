// Connections that drop in the middle of a deployment, against a real
// OpenSSH server on loopback: the session serving the launcher is killed
// right before a chosen request, as a hoster's network or a restart of the
// SFTP service would end it. A drop before the swap leaves every live file as
// it was; a drop during the swap or during a restore leaves the server
// restorable by its backup id over a new connection, byte for byte.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "deploy/deploy_commands.hpp"
#include "servers/remote_files.hpp"
#include "servers/server_store.hpp"
#include "servers/ssh_connection.hpp"
#include "support/app_world.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/mod_jars.hpp"
#include "support/sshd_server.hpp"

namespace kelvo::deploy {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::SshdServer;

// The real session, with the server's side of the connection killed right
// before the `drop_at`-th request of one kind is sent (counting only
// requests on paths that end in `suffix`).
class DroppingSession final : public servers::SftpSession {
 public:
  enum class Kind { open_write, write, rename };
  DroppingSession(std::unique_ptr<servers::SftpSession> real, Kind kind, std::size_t drop_at, std::string suffix)
      : real_(std::move(real)), kind_(kind), drop_at_(drop_at), suffix_(std::move(suffix)) {}

  servers::SftpResult<servers::RemoteAttributes> lstat(const std::string& p) override { return real_->lstat(p); }
  servers::SftpResult<servers::RemoteAttributes> stat(const std::string& p) override { return real_->stat(p); }
  servers::SftpResult<std::string> realpath(const std::string& p) override { return real_->realpath(p); }
  servers::SftpResult<std::unique_ptr<servers::RemoteFile>> open_read(const std::string& p) override {
    return real_->open_read(p);
  }
  servers::SftpResult<std::unique_ptr<servers::RemoteFile>> open_write(const std::string& p) override {
    count(Kind::open_write, p);
    auto file = real_->open_write(p);
    if (!file.has_value()) return file;
    return std::unique_ptr<servers::RemoteFile>(std::make_unique<File>(std::move(*file), *this, p));
  }
  servers::SftpResult<void> read_folder(const std::string& p,
                                        const std::function<bool(std::string_view)>& each) override {
    return real_->read_folder(p, each);
  }
  servers::SftpResult<void> make_folder(const std::string& p) override { return real_->make_folder(p); }
  servers::SftpResult<void> rename(const std::string& a, const std::string& b) override {
    count(Kind::rename, a);
    return real_->rename(a, b);
  }
  servers::SftpResult<void> keep_alive() override { return real_->keep_alive(); }

 private:
  // A file being written, whose writes count too.
  class File final : public servers::RemoteFile {
   public:
    File(std::unique_ptr<servers::RemoteFile> real, DroppingSession& owner, std::string path)
        : real_(std::move(real)), owner_(owner), path_(std::move(path)) {}
    servers::SftpResult<std::size_t> read(std::span<char> buffer) override { return real_->read(buffer); }
    servers::SftpResult<std::size_t> write(std::string_view bytes) override {
      owner_.count(Kind::write, path_);
      return real_->write(bytes);
    }
    servers::SftpResult<void> close() override { return real_->close(); }

   private:
    std::unique_ptr<servers::RemoteFile> real_;
    DroppingSession& owner_;
    std::string path_;
  };

  void count(Kind kind, const std::string& path) {
    if (kind == kind_ && path.ends_with(suffix_) && ++seen_ == drop_at_) SshdServer::shared().kill_sessions();
  }
  std::unique_ptr<servers::SftpSession> real_;
  Kind kind_;
  std::size_t drop_at_;
  std::string suffix_;
  std::size_t seen_ = 0;
};

// A Fabric jar per mod id, built once: a jar carries its build time.
const std::string& fabric_jar(const std::string& id) {
  static std::map<std::string, std::string> built;
  auto [it, fresh] = built.try_emplace(id);
  if (fresh) it->second = testing::jar_bytes({{"fabric.mod.json", testing::fabric_mod(id, "1.0.0")}});
  return it->second;
}

class DeployDropTest : public testing::AppWorldTest {
 protected:
  void SetUp() override {
    if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
    auto& sshd = SshdServer::shared();
    folder_ = sshd.files() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    put(folder_ / "mods" / "shared.jar", fabric_jar("old-build"));
    put(folder_ / "mods" / "other.jar", fabric_jar("other"));
    put(folder_ / "config" / "server.toml", old_config_);
    sshd.hand_over(folder_);
    for (const auto& e : stdfs::recursive_directory_iterator(folder_)) sshd.hand_over(e.path());
    before_ = snapshot();

    put(instance("pack") / "mods" / "shared.jar", fabric_jar("new-build"));
    put(instance("pack") / "mods" / "added.jar", fabric_jar("added"));
    put(instance("pack") / "config" / "server.toml", "motd = \"new\"\n");

    servers::StoredServer s;
    s.connection = servers::ServerConnection{"srv-1", "Survival", "127.0.0.1", sshd.port(), SshdServer::plain_user(),
                                             folder_.string(), "1.20.1", "Fabric", sshd.fingerprint(), std::nullopt};
    s.password = sshd.password();
    auto path = servers::server_store_path(app());
    ASSERT_THAT(path, HoldsValue());
    ASSERT_THAT(servers::write_server_store(*path, {s}), HoldsValue());
  }

  static void put(const stdfs::path& path, const std::string& bytes) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // The live files of the server folder (the backups left out), path → bytes.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (auto it = stdfs::recursive_directory_iterator(folder_); it != stdfs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".kelvo-deploy") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) out[stdfs::relative(it->path(), folder_).string()] = testing::slurp(it->path());
    }
    return out;
  }

  struct Drop {
    DroppingSession::Kind kind;
    std::size_t at;
    std::string suffix;
  };
  // Sessions that drop at the given request; without one, plain sessions.
  DeployEnvironment environment(std::optional<Drop> drop = std::nullopt) {
    DeployEnvironment env;
    env.open_session = [drop](const servers::StoredServer& saved) -> Result<std::unique_ptr<servers::SftpSession>> {
      KELVO_ASSIGN_OR_RETURN(auto real, servers::open_sftp_session(saved, servers::ServerTimings{}));
      std::unique_ptr<servers::SftpSession> session(std::move(real));
      if (!drop) return session;
      return std::unique_ptr<servers::SftpSession>(
          std::make_unique<DroppingSession>(std::move(session), drop->kind, drop->at, drop->suffix));
    };
    return env;
  }

  Result<DeploymentResult> install(const DeployEnvironment& env) {
    auto preview = preview_server_deployment(app(), {"srv-1", "pack", "1.20.1", "fabric", "job-1"}, environment());
    if (!preview.has_value()) return std::unexpected(preview.error());
    const std::vector<std::string> selected{"config/server.toml", "mods/added.jar", "mods/shared.jar"};
    return install_server_deployment(app(), {preview->id, selected, false, true, "job-2", false}, env);
  }

  // The backup folders on the server that hold a deployment record.
  std::size_t records() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(folder_ / ".kelvo-deploy", ec))
      n += stdfs::exists(e.path() / "record.json") ? 1 : 0;
    return n;
  }

  const std::string old_config_ = "motd = \"old\"\n";
  stdfs::path folder_;
  std::map<std::string, std::string> before_;
};

TEST_F(DeployDropTest, ADropWhileUploadingChangesNoLiveFile) {
  // The second upload's open is the first request on a dead connection.
  auto installed = install(environment(Drop{DroppingSession::Kind::open_write, 2, ""}));
  EXPECT_THAT(installed, FailsSaying(std::string(servers::kSftpFailure)));
  EXPECT_EQ(snapshot(), before_);
  EXPECT_EQ(records(), 0u);
}

TEST_F(DeployDropTest, ADropDuringTheSwapIsRestoredOverANewConnection) {
  // Renames of the swap: config out and in, the added jar in, the old jar out
  // and the new one in. The drop comes before the last, with the live jar
  // already moved away.
  auto installed = install(environment(Drop{DroppingSession::Kind::rename, 5, ""}));
  ASSERT_THAT(installed, HoldsValue());
  EXPECT_FALSE(installed->success);
  EXPECT_FALSE(installed->restored);
  ASSERT_TRUE(installed->backupId.has_value());
  const std::string id = *installed->backupId;
  EXPECT_EQ(installed->message, std::string(servers::kSftpFailure) + " Reconnect and restore backup " + id +
                                    " before restarting the server.");
  EXPECT_FALSE(stdfs::exists(folder_ / "mods" / "shared.jar"));
  EXPECT_TRUE(stdfs::exists(folder_ / "mods" / "added.jar"));

  ASSERT_THAT(restore_server_deployment(app(), "srv-1", id, true, environment()), HoldsValue());
  EXPECT_EQ(snapshot(), before_);
  EXPECT_EQ(testing::slurp(folder_ / ".kelvo-deploy" / id / "undone.txt"), "kelvo-deployment-v1");
}

TEST_F(DeployDropTest, ADropWhileTheCompletionMarkerIsWrittenIsRestoredOverANewConnection) {
  // complete.txt is opened (made empty) after every live file was swapped;
  // the connection drops before its bytes are written.
  auto installed = install(environment(Drop{DroppingSession::Kind::write, 1, "/complete.txt"}));
  ASSERT_THAT(installed, HoldsValue());
  EXPECT_FALSE(installed->success);
  ASSERT_TRUE(installed->backupId.has_value());
  const std::string id = *installed->backupId;
  EXPECT_EQ(testing::slurp(folder_ / ".kelvo-deploy" / id / "complete.txt"), "");
  EXPECT_EQ(testing::slurp(folder_ / "mods" / "shared.jar"), fabric_jar("new-build"));

  ASSERT_THAT(restore_server_deployment(app(), "srv-1", id, true, environment()), HoldsValue());
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(DeployDropTest, ARestoreCutOffByADropCanBeRepeated) {
  auto installed = install(environment());
  ASSERT_THAT(installed, HoldsValue());
  ASSERT_TRUE(installed->success) << installed->message;
  const std::string id = *installed->backupId;
  ASSERT_NE(snapshot(), before_);

  // The restore undoes the last change first: the new jar goes to a discarded
  // area (rename 1) and the verified copy would come in (rename 2). The drop
  // leaves the jar missing from the live tree while the rest is still deployed.
  EXPECT_THAT(restore_server_deployment(app(), "srv-1", id, true,
                                        environment(Drop{DroppingSession::Kind::rename, 2, ""})),
              FailsSaying(std::string(servers::kSftpFailure)));
  EXPECT_FALSE(stdfs::exists(folder_ / "mods" / "shared.jar"));
  EXPECT_TRUE(stdfs::exists(folder_ / "mods" / "added.jar"));

  ASSERT_THAT(restore_server_deployment(app(), "srv-1", id, true, environment()), HoldsValue());
  EXPECT_EQ(snapshot(), before_);
  EXPECT_THAT(restore_server_deployment(app(), "srv-1", id, true, environment()),
              FailsSaying("This deployment has already been restored."));
}

}  // namespace
}  // namespace kelvo::deploy
