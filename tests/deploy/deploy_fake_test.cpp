// Deployment preview, install, rollback and restore against the in-memory
// SFTP session: the command bodies run on a real application handle with a
// saved server in its store, and the session is the fake.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include <map>
#include <string>

#include "core/hash.hpp"
#include "deploy/deploy_commands.hpp"
#include "deploy/deployable_files.hpp"
#include "deploy/deployment.hpp"
#include "servers/remote_files.hpp"
#include "servers/server_store.hpp"
#include "support/app_world.hpp"
#include "support/fake_sftp.hpp"
#include "support/matchers.hpp"
#include "support/mod_jars.hpp"

namespace kelvo::deploy {
namespace {

using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::FakeSftp;
using ::kelvo::testing::HoldsValue;
using Request = FakeSftp::Request;

// The fixture's fake, lent to one command as its session.
class LentSession final : public servers::SftpSession {
 public:
  explicit LentSession(FakeSftp& fake) : f_(fake) {}
  servers::SftpResult<servers::RemoteAttributes> lstat(const std::string& p) override { return f_.lstat(p); }
  servers::SftpResult<servers::RemoteAttributes> stat(const std::string& p) override { return f_.stat(p); }
  servers::SftpResult<std::string> realpath(const std::string& p) override { return f_.realpath(p); }
  servers::SftpResult<std::unique_ptr<servers::RemoteFile>> open_read(const std::string& p) override {
    return f_.open_read(p);
  }
  servers::SftpResult<std::unique_ptr<servers::RemoteFile>> open_write(const std::string& p) override {
    return f_.open_write(p);
  }
  servers::SftpResult<void> read_folder(const std::string& p,
                                        const std::function<bool(std::string_view)>& each) override {
    return f_.read_folder(p, each);
  }
  servers::SftpResult<void> make_folder(const std::string& p) override { return f_.make_folder(p); }
  servers::SftpResult<void> rename(const std::string& a, const std::string& b) override { return f_.rename(a, b); }
  servers::SftpResult<void> keep_alive() override { return f_.keep_alive(); }

 private:
  FakeSftp& f_;
};

// A Fabric jar per mod id, built once: a jar carries its build time, so two
// builds a second apart differ.
const std::string& fabric_jar(const std::string& id) {
  static std::map<std::string, std::string> built;
  auto [it, fresh] = built.try_emplace(id);
  if (fresh) it->second = testing::jar_bytes({{"fabric.mod.json", testing::fabric_mod(id, "1.0.0")}});
  return it->second;
}

class DeployFakeTest : public testing::AppWorldTest {
 protected:
  void SetUp() override {
    servers::StoredServer s;
    s.connection = servers::ServerConnection{"srv-1", "Survival", "mc-host", 22, "steve", "/srv",
                                             "1.20.1", "Fabric", "SHA256:" + std::string(43, 'A'), std::nullopt};
    s.password = "secret";
    auto path = servers::server_store_path(app());
    ASSERT_THAT(path, HoldsValue());
    ASSERT_THAT(servers::write_server_store(*path, {s}), HoldsValue());
    sftp.add_folder("/srv");
    sftp.add_folder("/srv/mods");
    sftp.add_folder("/srv/config");
    env.open_session = [this](const servers::StoredServer&) -> Result<std::unique_ptr<servers::SftpSession>> {
      return std::unique_ptr<servers::SftpSession>(std::make_unique<LentSession>(sftp));
    };
    env.clock = [this] { return now; };
  }

  void local(const std::string& rel, const std::string& bytes) {
    const auto p = instance("pack") / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  Result<DeploymentPreview> preview() {
    return preview_server_deployment(app(), {"srv-1", "pack", "1.20.1", "fabric", "job-1"}, env);
  }
  Result<DeploymentResult> install(const DeploymentPreview& p, std::vector<std::string> selected) {
    return install_server_deployment(app(), {p.id, std::move(selected), false, true, "job-2", false}, env);
  }
  static std::vector<std::string> every_file(const DeploymentPreview& p) {
    std::vector<std::string> out;
    for (const auto& f : p.files)
      if (f.action != "skip") out.push_back(f.path);
    return out;
  }
  std::string undone_marker(const std::string& id) { return "/srv/.kelvo-deploy/" + id + "/undone.txt"; }

  FakeSftp sftp;
  DeployEnvironment env;
  std::uint64_t now = 1'000'000;
};

TEST_F(DeployFakeTest, PreviewListsAddReplaceUnchangedAndSkip) {
  local("mods/new.jar", fabric_jar("newmod"));
  local("mods/same.jar", fabric_jar("samemod"));
  local("mods/changed.jar", fabric_jar("changed2"));
  local("config/client.toml", "client only");
  local("config/server.toml", "a = 1");
  sftp.add_file("/srv/mods/same.jar", fabric_jar("samemod"));
  sftp.add_file("/srv/mods/changed.jar", fabric_jar("changed1"));
  sftp.add_file("/srv/config/server.toml", "a = 0");
  auto p = preview();
  ASSERT_THAT(p, HoldsValue());
  std::map<std::string, std::string> actions;
  for (const auto& f : p->files) actions[f.path] = f.action;
  EXPECT_EQ(actions, (std::map<std::string, std::string>{{"config/client.toml", "skip"},
                                                        {"config/server.toml", "replace"},
                                                        {"mods/changed.jar", "replace"},
                                                        {"mods/new.jar", "add"},
                                                        {"mods/same.jar", "unchanged"}}));
  EXPECT_TRUE(p->needsReview);  // nothing saved yet
  EXPECT_EQ(p->recommendedFiles, (std::vector<std::string>{"mods/changed.jar", "mods/new.jar", "mods/same.jar"}));
  EXPECT_EQ(p->existingMods.size(), 2u);
  EXPECT_EQ(p->notes, kPreviewNotes);
  EXPECT_EQ(p->created, now);
  // Progress 2, 4, one per file from 5, then 100.
  std::vector<std::uint64_t> progress;
  for (const auto& e : events().payloads("server-deploy-progress")) progress.push_back(e["progress"].get<std::uint64_t>());
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{2, 4, 5, 23, 41, 59, 77, 100}));
}

TEST_F(DeployFakeTest, AStoredPreviewInstallsForThirtyMinutesOnly) {
  local("mods/a.jar", fabric_jar("a"));
  auto p = preview();
  ASSERT_THAT(p, HoldsValue());
  now += kPreviewLifetimeSeconds;
  EXPECT_THAT(load_deployment_preview(app(), p->id, env.clock), HoldsValue());
  now += 1;
  EXPECT_THAT(load_deployment_preview(app(), p->id, env.clock),
              FailsSaying("This preview expired. Refresh it before installing."));
  now = 0;  // a preview from the future counts as new
  EXPECT_THAT(load_deployment_preview(app(), p->id, env.clock), HoldsValue());
  EXPECT_THAT(load_deployment_preview(app(), "abc", env.clock), FailsSaying("Invalid deployment preview."));
  std::string plain = p->id;
  std::erase(plain, '-');
  EXPECT_THAT(load_deployment_preview(app(), plain, env.clock), FailsSaying("The deployment preview is unavailable."));
}

TEST_F(DeployFakeTest, AFailedThirdOfFiveRenamesIsRolledBack) {
  for (int i = 0; i < 5; ++i) local("mods/m" + std::to_string(i) + ".jar", fabric_jar("m" + std::to_string(i)));
  auto p = preview();
  ASSERT_THAT(p, HoldsValue());
  sftp.fail_rename_number(3);
  auto r = install(*p, every_file(*p));
  ASSERT_THAT(r, HoldsValue());
  EXPECT_FALSE(r->success);
  EXPECT_TRUE(r->restored);
  EXPECT_EQ(r->changedFiles, 0u);
  ASSERT_TRUE(r->backupId.has_value());
  EXPECT_TRUE(r->message.ends_with(" Original server files were restored.")) << r->message;
  EXPECT_TRUE(r->message.starts_with(std::string(servers::kSftpFailure))) << r->message;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(sftp.exists("/srv/mods/m" + std::to_string(i) + ".jar")) << i;
  EXPECT_EQ(sftp.file(undone_marker(*r->backupId)), std::string(kMarkerTag));
  EXPECT_FALSE(sftp.exists("/srv/.kelvo-deploy/" + *r->backupId + "/complete.txt"));
}

TEST_F(DeployFakeTest, InstallKeepsTheReplacedFilesAndRestorePutsThemBack) {
  local("mods/a.jar", fabric_jar("a2"));
  local("config/s.toml", "new");
  sftp.add_file("/srv/mods/a.jar", fabric_jar("a1"));
  sftp.add_file("/srv/mods/gone.jar", fabric_jar("gone"));
  sftp.add_file("/srv/config/s.toml", "old");
  auto p = preview();
  ASSERT_THAT(p, HoldsValue());
  auto r = install_server_deployment(app(), {p->id, {"mods/a.jar", "config/s.toml"}, true, true, "job", true}, env);
  ASSERT_THAT(r, HoldsValue());
  ASSERT_TRUE(r->success) << r->message;
  EXPECT_EQ(r->message, "Installed. Start your server in its hoster panel.");
  EXPECT_EQ(r->changedFiles, 3u);
  EXPECT_EQ(sftp.file("/srv/mods/a.jar"), fabric_jar("a2"));
  EXPECT_EQ(sftp.file("/srv/config/s.toml"), "new");
  EXPECT_FALSE(sftp.exists("/srv/mods/gone.jar"));
  const std::string backup = "/srv/.kelvo-deploy/" + *r->backupId;
  EXPECT_EQ(sftp.file(backup + "/original/mods/a.jar"), fabric_jar("a1"));
  EXPECT_EQ(sftp.file(backup + "/original/mods/gone.jar"), fabric_jar("gone"));
  EXPECT_EQ(sftp.file(backup + "/complete.txt"), std::string(kMarkerTag));
  // The choices were saved: the next preview needs no review.
  auto again = preview();
  ASSERT_THAT(again, HoldsValue());
  EXPECT_FALSE(again->needsReview);
  EXPECT_TRUE(again->replaceMods);

  ASSERT_THAT(restore_server_deployment(app(), "srv-1", *r->backupId, true, env), HoldsValue());
  EXPECT_EQ(sftp.file("/srv/mods/a.jar"), fabric_jar("a1"));
  EXPECT_EQ(sftp.file("/srv/mods/gone.jar"), fabric_jar("gone"));
  EXPECT_EQ(sftp.file("/srv/config/s.toml"), "old");
  EXPECT_THAT(restore_server_deployment(app(), "srv-1", *r->backupId, true, env),
              FailsSaying("This deployment has already been restored."));
  EXPECT_THAT(restore_server_deployment(app(), "srv-1", "not-a-uuid", true, env),
              FailsSaying("Enter a valid backup UUID before restoring."));
  EXPECT_THAT(restore_server_deployment(app(), "srv-1", *r->backupId, false, env),
              FailsSaying("Stop the server before restoring its backup."));
}

TEST_F(DeployFakeTest, ARestoreNeverOverwritesAFileEditedAfterTheDeployment) {
  local("config/a.toml", "deployed");
  sftp.add_file("/srv/config/a.toml", "original");
  auto p = preview();
  ASSERT_THAT(p, HoldsValue());
  auto r = install(*p, {"config/a.toml"});
  ASSERT_THAT(r, HoldsValue());
  ASSERT_TRUE(r->success) << r->message;
  sftp.add_file("/srv/config/a.toml", "edited by the player");
  EXPECT_THAT(restore_server_deployment(app(), "srv-1", *r->backupId, true, env),
              FailsSaying("Server files changed after this deployment. Restore is blocked to preserve those changes."));
  EXPECT_EQ(sftp.file("/srv/config/a.toml"), "edited by the player");
  // A backup id without a backup creates nothing on the server.
  const std::string unknown = hash::uuid_v4();
  EXPECT_THAT(restore_server_deployment(app(), "srv-1", unknown, true, env),
              FailsSaying(std::string(servers::kSftpFailure)));
  EXPECT_FALSE(sftp.exists("/srv/.kelvo-deploy/" + unknown));
}

TEST_F(DeployFakeTest, ServerChangesAfterThePreviewOrDuringTheUploadStopTheInstall) {
  local("mods/a.jar", fabric_jar("a"));
  local("config/s.toml", "mine");
  sftp.add_file("/srv/config/s.toml", "theirs");
  auto p = preview();
  ASSERT_THAT(p, HoldsValue());

  sftp.add_file("/srv/config/s.toml", "edited after the preview");
  EXPECT_THAT(install(*p, {"config/s.toml"}),
              FailsSaying("Server config changed after the preview. Refresh it before installing."));
  sftp.add_file("/srv/config/s.toml", "theirs");

  bool added = false;
  sftp.on_request(Request::close, [&](const std::string&) {
    if (!added) {
      added = true;
      sftp.add_file("/srv/mods/sneaky.jar", "added meanwhile");
    }
  });
  EXPECT_THAT(install(*p, {"mods/a.jar", "config/s.toml"}),
              FailsSaying("Server mods changed during the upload. No live files were changed."));
  EXPECT_FALSE(sftp.exists("/srv/mods/a.jar"));
  EXPECT_EQ(sftp.file("/srv/config/s.toml"), "theirs");
  sftp.on_request(Request::close, {});
  EXPECT_THAT(install(*p, {"mods/a.jar"}),
              FailsSaying("Server mods changed after the preview. Refresh it before installing."));
}

TEST_F(DeployFakeTest, AFifoInTheConfigFolderIsRefusedWithoutHanging) {
  local("mods/a.jar", fabric_jar("a"));
  std::filesystem::create_directories(instance("pack") / "config");
  ASSERT_EQ(::mkfifo((instance("pack") / "config" / "pipe.toml").c_str(), 0600), 0);
  EXPECT_THAT(preview(), FailsSaying("A modpack file cannot be opened."));
  EXPECT_EQ(sftp.total_requests(), 0u);
}

TEST(DeployPaths, RelativePathRules) {
  for (std::string_view bad : {"", "/mods/a.jar", "mods//a.jar", "mods/../a.jar", "mods/.a.jar", "mods\\a.jar",
                               "c:/a", "config/a\x01"})
    EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
  EXPECT_TRUE(is_safe_relative_path("config/with space.toml"));
  EXPECT_TRUE(is_deployable_path("mods/a.JAR"));
  EXPECT_TRUE(is_deployable_path("defaultconfigs/x/y/z.json"));
  for (std::string_view no : {"mods", "config", "mods/sub/a.jar", "resourcepacks/a.zip", "mods/a.txt"})
    EXPECT_FALSE(is_deployable_path(no)) << no;
  EXPECT_EQ(join_remote_path("/srv/game//", "mods/a.jar"), "/srv/game/mods/a.jar");
  EXPECT_EQ(join_remote_path("", "a"), "/a");
  EXPECT_EQ(join_remote_path("/", "mods/a.jar"), "/mods/a.jar");
}

}  // namespace
}  // namespace kelvo::deploy
