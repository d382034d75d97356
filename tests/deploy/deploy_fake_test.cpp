// Deployment preview, install, rollback and restore against the in-memory
// SFTP session: the command bodies run on a real application handle with a
// saved server in its store, and the session is the fake.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include <map>
#include <string>

#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "deploy/deploy_commands.hpp"
#include "deploy/deployable_files.hpp"
#include "deploy/deployment.hpp"
#include "servers/remote_files.hpp"
#include "servers/server_store.hpp"
#include "support/app_world.hpp"
#include "support/fake_https.hpp"
#include "support/fake_panel.hpp"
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
  // The fake is held by reference and must outlive the session. A command owns and destroys its
  // session, while the fake's files, request counts and planned failures carry over to the next
  // command of the same test.
  explicit LentSession(FakeSftp& fake) : f_(fake) {}
  servers::SftpResult<servers::RemoteAttributes> lstat(const std::string& p) override { return f_.lstat(p); }
  // Forwarded although the base class has its own version, so the fake answers a group of paths
  // through its own group call.
  void lstat_each(const std::vector<std::string>& paths,
                  const std::function<bool(std::size_t, const servers::SftpResult<servers::RemoteAttributes>&)>& each)
      override {
    f_.lstat_each(paths, each);
  }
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
  // Returning a reference into the map is sound because std::map keeps its elements in place when
  // later ids are inserted.
  static std::map<std::string, std::string> built;
  // try_emplace puts an empty string in for a new id and reports it as fresh, so the jar is built
  // on the first request and later requests get the identical bytes. Tests that expect "unchanged"
  // depend on this.
  auto [it, fresh] = built.try_emplace(id);
  if (fresh) it->second = testing::jar_bytes({{"fabric.mod.json", testing::fabric_mod(id, "1.0.0")}});
  return it->second;
}

class DeployFakeTest : public testing::AppWorldTest {
 protected:
  // Saves one server without a panel link, gives the fake an empty server tree and points the
  // environment at the fake and at a clock the test controls.
  void SetUp() override {
    servers::StoredServer s;
    // The host and fingerprint are not contacted or compared here, because the session opener
    // below ignores the saved server.
    s.connection = servers::ServerConnection{"srv-1", "Survival", "mc-host", 22, "steve", "/srv",
                                             "1.20.1", "Fabric", "SHA256:" + std::string(43, 'A'), std::nullopt};
    s.password = "secret";
    auto path = servers::server_store_path(app());
    ASSERT_THAT(path, HoldsValue());
    ASSERT_THAT(servers::write_server_store(*path, {s}), HoldsValue());
    sftp.add_folder("/srv");
    sftp.add_folder("/srv/mods");
    sftp.add_folder("/srv/config");
    // Each call wraps the same fake in a new session, so a preview, an install and a restore see
    // one continuing server state.
    env.open_session = [this](const servers::StoredServer&) -> Result<std::unique_ptr<servers::SftpSession>> {
      return std::unique_ptr<servers::SftpSession>(std::make_unique<LentSession>(sftp));
    };
    // The lambda reads the member at the time of the call, so a test moves time by assigning to
    // now, even after the environment was handed to a command.
    env.clock = [this] { return now; };
  }

  // Writes a file of the local modpack, creating its folders and replacing earlier content. The
  // temporary stream closes at the end of the statement, so the bytes are on disk before a preview
  // reads them.
  void local(const std::string& rel, const std::string& bytes) {
    const auto p = instance("pack") / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  // The command stores the preview in the application, which is why a later install passes just
  // the preview's id.
  Result<DeploymentPreview> preview() {
    return preview_server_deployment(app(), {"srv-1", "pack", "1.20.1", "fabric", "job-1"}, env);
  }
  // The first flag leaves unselected server mods alone; the second confirms that the server is
  // stopped, which a server without a panel link needs.
  Result<DeploymentResult> install(const DeploymentPreview& p, std::vector<std::string> selected) {
    return install_server_deployment(app(), {p.id, std::move(selected), false, true, "job-2", false}, env);
  }
  // Files marked "skip" cannot be chosen here, but "unchanged" ones stay in the selection.
  static std::vector<std::string> every_file(const DeploymentPreview& p) {
    std::vector<std::string> out;
    for (const auto& f : p.files)
      if (f.action != "skip") out.push_back(f.path);
    return out;
  }
  std::string undone_marker(const std::string& id) { return "/srv/.kelvo-deploy/" + id + "/undone.txt"; }

  FakeSftp sftp;
  DeployEnvironment env;
  // In seconds, like kPreviewLifetimeSeconds. Starting above zero leaves room to set the clock
  // back before a preview's creation.
  std::uint64_t now = 1'000'000;
};

// Covers each action a preview can give in this setup. same.jar is "unchanged" because both sides
// hold the same cached bytes, while changed.jar has the same name on both sides but a different
// mod inside.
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
  // Without saved choices the mods are recommended, the unchanged one included, and the config
  // that would replace a server file is left for the player to decide.
  EXPECT_EQ(p->recommendedFiles, (std::vector<std::string>{"mods/changed.jar", "mods/new.jar", "mods/same.jar"}));
  // The two jars already on the server, same.jar and changed.jar.
  EXPECT_EQ(p->existingMods.size(), 2u);
  EXPECT_EQ(p->notes, kPreviewNotes);
  EXPECT_EQ(p->created, now);
  // Progress 2, 4, one per file from 5, then 100.
  std::vector<std::uint64_t> progress;
  for (const auto& e : events().payloads("server-deploy-progress")) progress.push_back(e["progress"].get<std::uint64_t>());
  // Five files give steps of 18: 5, 23, 41, 59 and 77. The value is reported as a file begins, so
  // 95 does not appear before the final 100.
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{2, 4, 5, 23, 41, 59, 77, 100}));
}

// Checks both sides of the lifetime limit and the two ways an id can be refused.
TEST_F(DeployFakeTest, AStoredPreviewInstallsForThirtyMinutesOnly) {
  local("mods/a.jar", fabric_jar("a"));
  auto p = preview();
  ASSERT_THAT(p, HoldsValue());
  // An age of exactly the lifetime is still accepted; one second more is refused below.
  now += kPreviewLifetimeSeconds;
  EXPECT_THAT(load_deployment_preview(app(), p->id, env.clock), HoldsValue());
  now += 1;
  EXPECT_THAT(load_deployment_preview(app(), p->id, env.clock),
              FailsSaying("This preview expired. Refresh it before installing."));
  // The times are unsigned, so subtracting the creation time 1,000,000 from 0 would wrap to a huge
  // age. This case holds the loader to handling a clock that was set back.
  now = 0;  // a preview from the future counts as new
  EXPECT_THAT(load_deployment_preview(app(), p->id, env.clock), HoldsValue());
  EXPECT_THAT(load_deployment_preview(app(), "abc", env.clock), FailsSaying("Invalid deployment preview."));
  // Without its hyphens the id gets past the form check that refuses "abc", but no preview is
  // found under that text, hence the other message.
  std::string plain = p->id;
  std::erase(plain, '-');
  EXPECT_THAT(load_deployment_preview(app(), plain, env.clock), FailsSaying("The deployment preview is unavailable."));
}

// Five added jars need one rename each, so the failure comes with two jars live and three still
// staged. The rollback has to take those two out again.
TEST_F(DeployFakeTest, AFailedThirdOfFiveRenamesIsRolledBack) {
  for (int i = 0; i < 5; ++i) local("mods/m" + std::to_string(i) + ".jar", fabric_jar("m" + std::to_string(i)));
  auto p = preview();
  ASSERT_THAT(p, HoldsValue());
  // Just the third rename fails, so the renames the rollback makes afterwards can succeed.
  sftp.fail_rename_number(3);
  auto r = install(*p, every_file(*p));
  // The command returns a value although the deployment failed: the caller needs the backup id and
  // the restored flag, which an error could not carry.
  ASSERT_THAT(r, HoldsValue());
  EXPECT_FALSE(r->success);
  EXPECT_TRUE(r->restored);
  // The two jars that were briefly live do not count, since they were taken back.
  EXPECT_EQ(r->changedFiles, 0u);
  ASSERT_TRUE(r->backupId.has_value());
  EXPECT_TRUE(r->message.ends_with(" Original server files were restored.")) << r->message;
  EXPECT_TRUE(r->message.starts_with(std::string(servers::kSftpFailure))) << r->message;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(sftp.exists("/srv/mods/m" + std::to_string(i) + ".jar")) << i;
  // A rolled-back deployment is marked as undone and has no complete.txt, so its backup cannot be
  // restored a second time.
  EXPECT_EQ(sftp.file(undone_marker(*r->backupId)), std::string(kMarkerTag));
  EXPECT_FALSE(sftp.exists("/srv/.kelvo-deploy/" + *r->backupId + "/complete.txt"));
}

// Changes are staged and swapped in groups whose path checks go out
// together: folders one path of a group makes are answered missing to the
// others, and a large file goes alone between small ones.
TEST_F(DeployFakeTest, ManyFilesInFoldersTheServerLacksAreDeployedAndRestored) {
  // Relative path to bytes, used both to write the local files and to check the server afterwards.
  // It ends up with 75 entries: 70 small jars, the big one and four configs.
  std::map<std::string, std::string> files;
  for (int i = 0; i < 70; ++i) files["mods/m" + std::to_string(i) + ".jar"] = fabric_jar("m" + std::to_string(i));
  // Random bytes do not compress, so the jar stays at about 3 MiB whichever way it is packed.
  files["mods/big.jar"] = testing::jar_bytes({{"fabric.mod.json", testing::fabric_mod("big", "1.0.0")},
                                              {"blob.bin", hash::random_bytes(3 * 1024 * 1024)}});
  files["config/new/deep/a.toml"] = "a = 1";
  files["config/new/deep/b.toml"] = "b = 2";
  // An empty file must also be uploaded, verified and later removed.
  files["config/new/c.toml"] = "";
  files["config/other/d.json"] = "{}";
  for (const auto& [rel, bytes] : files) local(rel, bytes);
  // The one file that is replaced; the other 74 are additions. It need not be a valid jar to be
  // backed up and put back.
  sftp.add_file("/srv/mods/m5.jar", "an older m5");
  auto p = preview();
  ASSERT_THAT(p, HoldsValue());
  auto r = install_server_deployment(app(), {p->id, every_file(*p), false, true, "job", true}, env);
  ASSERT_THAT(r, HoldsValue());
  ASSERT_TRUE(r->success) << r->message;
  EXPECT_EQ(r->changedFiles, files.size());
  for (const auto& [rel, bytes] : files) EXPECT_EQ(sftp.file("/srv/" + rel), bytes) << rel;
  EXPECT_EQ(sftp.file("/srv/.kelvo-deploy/" + *r->backupId + "/original/mods/m5.jar"), "an older m5");

  ASSERT_THAT(restore_server_deployment(app(), "srv-1", *r->backupId, true, env), HoldsValue());
  EXPECT_EQ(sftp.file("/srv/mods/m5.jar"), "an older m5");
  // Undoing an addition means the file is gone, so each path except m5.jar must be missing.
  for (const auto& [rel, bytes] : files)
    if (rel != "mods/m5.jar") EXPECT_FALSE(sftp.exists("/srv/" + rel)) << rel;
}

// Follows one deployment through install, saved choices, restore and the refusals after it.
// gone.jar is on the server but not in the modpack, which shows what replacing the mods does.
TEST_F(DeployFakeTest, InstallKeepsTheReplacedFilesAndRestorePutsThemBack) {
  local("mods/a.jar", fabric_jar("a2"));
  local("config/s.toml", "new");
  sftp.add_file("/srv/mods/a.jar", fabric_jar("a1"));
  sftp.add_file("/srv/mods/gone.jar", fabric_jar("gone"));
  sftp.add_file("/srv/config/s.toml", "old");
  auto p = preview();
  ASSERT_THAT(p, HoldsValue());
  // The first flag is set here, so server jars outside the selection are moved to the backup as
  // well.
  auto r = install_server_deployment(app(), {p->id, {"mods/a.jar", "config/s.toml"}, true, true, "job", true}, env);
  ASSERT_THAT(r, HoldsValue());
  ASSERT_TRUE(r->success) << r->message;
  EXPECT_EQ(r->message, "Installed. Start your server in its hoster panel.");
  // Two selected files plus gone.jar, which was removed without being selected.
  EXPECT_EQ(r->changedFiles, 3u);
  EXPECT_EQ(sftp.file("/srv/mods/a.jar"), fabric_jar("a2"));
  EXPECT_EQ(sftp.file("/srv/config/s.toml"), "new");
  EXPECT_FALSE(sftp.exists("/srv/mods/gone.jar"));
  // Replaced and removed files keep their relative path under original/, which is where the
  // restore finds them.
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
  // The first restore left its undone marker, which blocks a second one.
  EXPECT_THAT(restore_server_deployment(app(), "srv-1", *r->backupId, true, env),
              FailsSaying("This deployment has already been restored."));
  EXPECT_THAT(restore_server_deployment(app(), "srv-1", "not-a-uuid", true, env),
              FailsSaying("Enter a valid backup UUID before restoring."));
  // The other text forms of the same UUID are refused before any connection.
  std::string upper = *r->backupId;
  // toupper is undefined for negative values, so the char is widened through unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string plain = *r->backupId;
  std::erase(plain, '-');
  int sessions = 0;
  auto counting = env;
  // Counts the sessions opened by the copy and delegates to the untouched env. Calling
  // counting.open_session here would recurse without end.
  counting.open_session = [&](const servers::StoredServer& s) {
    ++sessions;
    return env.open_session(s);
  };
  // Each form names the same UUID, yet the id becomes a folder name on the server, so the command
  // accepts a single spelling and refuses the rest.
  for (const std::string& form : {"urn:uuid:" + *r->backupId, "{" + *r->backupId + "}", upper, plain}) {
    SCOPED_TRACE(form);
    EXPECT_THAT(restore_server_deployment(app(), "srv-1", form, true, counting),
                FailsSaying("Invalid deployment backup path."));
  }
  EXPECT_EQ(sessions, 0);
  EXPECT_FALSE(sftp.exists("/srv/.kelvo-deploy/urn:uuid:" + *r->backupId));
  // This backup was already restored, but the message is about the running server: the
  // confirmation is checked before the markers are read.
  EXPECT_THAT(restore_server_deployment(app(), "srv-1", *r->backupId, false, env),
              FailsSaying("Stop the server before restoring its backup."));
}

// A restore compares the live file with what was deployed and stops at a difference, because
// moving the original back would lose the player's edit.
TEST_F(DeployFakeTest, ARestoreNeverOverwritesAFileEditedAfterTheDeployment) {
  local("config/a.toml", "deployed");
  sftp.add_file("/srv/config/a.toml", "original");
  auto p = preview();
  ASSERT_THAT(p, HoldsValue());
  auto r = install(*p, {"config/a.toml"});
  ASSERT_THAT(r, HoldsValue());
  ASSERT_TRUE(r->success) << r->message;
  // add_file replaces the content, standing for an edit made on the server after the install.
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

// The markers beside a deployment's record: the whole marker text sets its
// state; what a write cut off by a dropped connection leaves (nothing, or
// the text's beginning) in complete.txt leaves the deployment unfinished and
// restorable; anything else stops the restore.
TEST_F(DeployFakeTest, TheStatusMarkersDecideWhetherARestoreRuns) {
  struct Case {
    std::string marker;
    std::string content;
    std::string error;  // empty: the restore runs
  };
  const std::string tag(kMarkerTag);
  const std::string incomplete =
      "The backup status marker is incomplete. Keep the server stopped and inspect its backup folder.";
  // The prefixes are "kelvo-d" and "kel". They are tolerated in complete.txt and restoring.txt,
  // but not in undone.txt, where a partial marker stops the restore. Text after the tag, even one
  // newline or space, counts as foreign content.
  const std::vector<Case> cases = {
      {"complete.txt", tag + "\n", incomplete},
      {"complete.txt", "done", incomplete},
      {"complete.txt", "", ""},
      {"complete.txt", tag.substr(0, 7), ""},
      {"undone.txt", tag, "This deployment has already been restored."},
      {"undone.txt", tag.substr(0, 7), incomplete},
      {"restoring.txt", tag.substr(0, 3), ""},
      {"restoring.txt", tag + " ", incomplete},
  };
  local("config/a.toml", "deployed");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker + " holding '" + c.content + "'");
    // An earlier case may have left "deployed" here. Putting the original back gives each case a
    // real replacement to install and to undo.
    sftp.add_file("/srv/config/a.toml", "original");
    auto p = preview();
    ASSERT_THAT(p, HoldsValue());
    auto r = install(*p, {"config/a.toml"});
    ASSERT_THAT(r, HoldsValue());
    ASSERT_TRUE(r->success) << r->message;
    const std::string folder = "/srv/.kelvo-deploy/" + *r->backupId + "/";
    // For complete.txt this overwrites the marker the install just wrote. In the other cases that
    // marker stays whole and the extra one is added beside it.
    sftp.add_file(folder + c.marker, c.content);
    auto restored = restore_server_deployment(app(), "srv-1", *r->backupId, true, env);
    if (c.error.empty()) {
      EXPECT_THAT(restored, HoldsValue());
      EXPECT_EQ(sftp.file("/srv/config/a.toml"), "original");
    } else {
      EXPECT_THAT(restored, FailsSaying(c.error));
      // A refused restore must leave the deployed file as it is.
      EXPECT_EQ(sftp.file("/srv/config/a.toml"), "deployed");
    }
  }
}

// The server is compared with the preview twice, before the upload and again before the swap, and
// each check has its own message.
TEST_F(DeployFakeTest, ServerChangesAfterThePreviewOrDuringTheUploadStopTheInstall) {
  local("mods/a.jar", fabric_jar("a"));
  local("config/s.toml", "mine");
  sftp.add_file("/srv/config/s.toml", "theirs");
  auto p = preview();
  ASSERT_THAT(p, HoldsValue());

  sftp.add_file("/srv/config/s.toml", "edited after the preview");
  EXPECT_THAT(install(*p, {"config/s.toml"}),
              FailsSaying("Server config changed after the preview. Refresh it before installing."));
  // With the previewed bytes back, the same preview passes the first check again, so the next
  // install gets as far as the upload.
  sftp.add_file("/srv/config/s.toml", "theirs");

  // The hook runs at each closed file; the flag limits it to one added jar.
  bool added = false;
  sftp.on_request(Request::close, [&](const std::string&) {
    if (!added) {
      added = true;
      sftp.add_file("/srv/mods/sneaky.jar", "added meanwhile");
    }
  });
  EXPECT_THAT(install(*p, {"mods/a.jar", "config/s.toml"}),
              FailsSaying("Server mods changed during the upload. No live files were changed."));
  // The change was noticed before the swap, so neither selected file went live.
  EXPECT_FALSE(sftp.exists("/srv/mods/a.jar"));
  EXPECT_EQ(sftp.file("/srv/config/s.toml"), "theirs");
  // An empty function removes the hook. sneaky.jar stays on the server, so the next install
  // already fails at the first check.
  sftp.on_request(Request::close, {});
  EXPECT_THAT(install(*p, {"mods/a.jar"}),
              FailsSaying("Server mods changed after the preview. Refresh it before installing."));
}

// A plain open of a FIFO for reading blocks until a writer appears, so the scan has to refuse it
// without waiting.
TEST_F(DeployFakeTest, AFifoInTheConfigFolderIsRefusedWithoutHanging) {
  local("mods/a.jar", fabric_jar("a"));
  std::filesystem::create_directories(instance("pack") / "config");
  ASSERT_EQ(::mkfifo((instance("pack") / "config" / "pipe.toml").c_str(), 0600), 0);
  EXPECT_THAT(preview(), FailsSaying("A modpack file cannot be opened."));
  // The local files are scanned before anything is asked of the server.
  EXPECT_EQ(sftp.total_requests(), 0u);
}

TEST_F(DeployFakeTest, OneClickNeedsAPanelLink) {
  local("mods/a.jar", fabric_jar("a"));
  EXPECT_THAT(deploy_server_modpack(app(), {"srv-1", "pack", "1.20.1", "fabric", "job"}, env),
              FailsSaying("Connect the panel API first for one-click installation."));
  // The missing link is found first, before a request is sent or progress is reported.
  EXPECT_EQ(sftp.total_requests(), 0u);
  EXPECT_TRUE(events().payloads("server-deploy-progress").empty());
}

// The saved server linked to the fake hosting panel, which stops and starts
// it around every install and restore.
class DeployPanelTest : public DeployFakeTest {
 protected:
  void SetUp() override {
    // The base fixture saves the server without a panel; link() then overwrites that store, so the
    // order matters.
    DeployFakeTest::SetUp();
    link("1.20.1", "Fabric", "/srv");
    // The same address as in the saved connection, so the panel's server and the SFTP server
    // agree.
    panel.set_sftp("mc-host", 22);
    // Polling every 5 ms with a limit of 400 ms keeps the tests that wait for a state that never
    // comes short.
    env.timings.panel_poll = std::chrono::milliseconds(5);
    env.timings.panel_stop = std::chrono::milliseconds(400);
    env.timings.panel_start = std::chrono::milliseconds(400);
  }

  // Writes a store holding just this server, so a second call replaces the earlier link along with
  // its version, loader and folder.
  void link(const std::string& version, const std::string& loader, const std::string& folder) {
    servers::StoredServer s;
    s.connection = servers::ServerConnection{"srv-1", "Survival", "mc-host", 22, "steve.95dd8701", folder,
                                             version, loader, "SHA256:" + std::string(43, 'A'), panel.origin()};
    s.password = "secret";
    s.panel = servers::PanelCredentials{panel.origin(), "95dd8701", std::string(testing::FakePanel::kApiKey)};
    ASSERT_THAT(servers::write_server_store(*servers::server_store_path(app()), {s}), HoldsValue());
  }

  // Passes false for the "stopped" confirmation, because the command stops a linked server itself.
  Result<DeploymentResult> install_with_panel(const DeploymentPreview& p, std::vector<std::string> selected) {
    return install_server_deployment(app(), {p.id, std::move(selected), false, false, "job-2", false}, env);
  }
  Result<OneClickDeploymentResult> one_click() {
    return deploy_server_modpack(app(), {"srv-1", "pack", "1.20.1", "fabric", "job-3"}, env);
  }
  // Events pile up over the whole test, so they are filtered by job id; two commands sharing an id
  // appear one after the other.
  std::vector<std::uint64_t> progress_of(std::string_view job) {
    std::vector<std::uint64_t> out;
    for (const auto& e : events().payloads("server-deploy-progress"))
      if (e["id"] == job) out.push_back(e["progress"].get<std::uint64_t>());
    return out;
  }

  // The order of these members matters: the seam and the panel are built on https, and being
  // declared after it they are destroyed before it.
  testing::FakeHttps https;
  testing::SeamGuard seam = https.install_seam();
  testing::FakePanel panel{https};
};

TEST_F(DeployPanelTest, AnInstallStopsDeploysAndStartsTheServer) {
  local("mods/a.jar", fabric_jar("a"));
  auto p = preview();
  ASSERT_THAT(p, HoldsValue());
  auto r = install_with_panel(*p, {"mods/a.jar"});  // no "stopped" confirmation needed
  ASSERT_THAT(r, HoldsValue());
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->message, "Installed. The panel confirms the server is running.");
  EXPECT_EQ(sftp.file("/srv/mods/a.jar"), fabric_jar("a"));
  EXPECT_EQ(panel.signals(), (std::vector<std::string>{"stop", "start"}));
  EXPECT_EQ(panel.state(), "running");
  // The preview reported under job-1, so these are the install's steps alone.
  EXPECT_EQ(progress_of("job-2"), (std::vector<std::uint64_t>{3, 5, 9, 90, 94, 100}));

  // The restore stops the server itself, and starts it again.
  ASSERT_THAT(restore_server_deployment(app(), "srv-1", *r->backupId, false, env), HoldsValue());
  EXPECT_FALSE(sftp.exists("/srv/mods/a.jar"));
  EXPECT_EQ(panel.signals(), (std::vector<std::string>{"stop", "start", "stop", "start"}));
  // A broken record is found before the server is stopped.
  EXPECT_THAT(restore_server_deployment(app(), "srv-1", hash::uuid_v4(), false, env),
              FailsSaying(std::string(servers::kSftpFailure)));
  // Still four signals, so the failed restore did not stop the running server.
  EXPECT_EQ(panel.signals().size(), 4u);
}

TEST_F(DeployPanelTest, AServerThatDoesNotStopOrStartIsReported) {
  local("mods/a.jar", fabric_jar("a"));
  auto p = preview();
  ASSERT_THAT(p, HoldsValue());

  // Something started the server again right after it stopped.
  panel.on_signal("stop", {"stopping", "offline", "starting"});
  // The stop is confirmed by "offline", but the state then moves on to "starting". The install
  // must look again after the stop and give up before it writes anything.
  EXPECT_THAT(install_with_panel(*p, {"mods/a.jar"}),
              FailsSaying("The server restarted before deployment. No files were changed."));
  // Not even the backup folder was created.
  EXPECT_FALSE(sftp.exists("/srv/.kelvo-deploy"));
  EXPECT_EQ(panel.signals(), std::vector<std::string>{"stop"});

  // A failure after the stop leaves the server stopped and says so.
  panel.set_state("running");
  panel.on_signal("stop", {"stopping", "offline"});
  // This makes the preview stale, so the install fails after the server has already been stopped.
  sftp.add_file("/srv/mods/sneaky.jar", "added after the preview");
  EXPECT_THAT(install_with_panel(*p, {"mods/a.jar"}),
              FailsSaying("Server mods changed after the preview. Refresh it before installing. Kelvo did not "
                          "restart the server. Check the panel before continuing."));
  EXPECT_EQ(panel.state(), "offline");
  // The recorder keeps the signal of the first attempt too: one stop per attempt and no start.
  EXPECT_EQ(panel.signals(), (std::vector<std::string>{"stop", "stop"}));

  // Files in place, but the panel never reports "running".
  auto fresh = preview();
  // A new preview is needed because sneaky.jar has made the old one unusable.
  ASSERT_THAT(fresh, HoldsValue());
  // The state stays at "starting", so the wait for "running" runs into its 400 ms limit.
  panel.on_signal("start", {"starting"});
  auto r = install_with_panel(*fresh, {"mods/a.jar"});
  ASSERT_THAT(r, HoldsValue());
  // Not a success, yet nothing is rolled back: the files are in place and the backup id is
  // returned so the player can decide.
  EXPECT_FALSE(r->success);
  EXPECT_TRUE(r->message.starts_with("Files installed and backed up, but startup was not confirmed: The panel did "
                                     "not confirm 'running' in time."))
      << r->message;
  EXPECT_TRUE(r->message.ends_with(" Check the panel console before restoring.")) << r->message;
  EXPECT_TRUE(r->backupId.has_value());
  EXPECT_EQ(r->changedFiles, 1u);
  EXPECT_EQ(sftp.file("/srv/mods/a.jar"), fabric_jar("a"));
  // The choices were still saved.
  auto again = preview();
  ASSERT_THAT(again, HoldsValue());
  EXPECT_FALSE(again->needsReview);
}

// One click installs nothing until the player has reviewed a preview. After a reviewed install the
// saved choices let it run through without asking.
TEST_F(DeployPanelTest, OneClickAnswersThePreviewUntilAReviewedInstallSavedTheChoices) {
  local("mods/a.jar", fabric_jar("a"));
  auto first = one_click();
  ASSERT_THAT(first, HoldsValue());
  ASSERT_TRUE(first->preview.has_value());
  EXPECT_TRUE(first->preview->needsReview);
  EXPECT_FALSE(first->result.has_value());
  EXPECT_TRUE(panel.signals().empty());
  EXPECT_FALSE(sftp.exists("/srv/.kelvo-deploy"));

  // The preview from the one-click answer is stored like an ordinary one, so it can be installed
  // by its id.
  ASSERT_THAT(install_with_panel(*first->preview, {"mods/a.jar"}), HoldsValue());
  local("mods/b.jar", fabric_jar("b"));
  local("config/unreviewed.toml", "x = 1");  // a config without a choice stays out
  auto second = one_click();
  ASSERT_THAT(second, HoldsValue());
  ASSERT_TRUE(second->result.has_value());
  EXPECT_TRUE(second->result->success) << second->result->message;
  EXPECT_EQ(second->result->message, "Installed. The panel confirms the server is running.");
  // a.jar is recommended again but is already on the server with the same bytes, so b.jar is the
  // one change.
  EXPECT_EQ(second->result->changedFiles, 1u);
  EXPECT_EQ(second->preview->recommendedFiles, (std::vector<std::string>{"mods/a.jar", "mods/b.jar"}));
  EXPECT_EQ(sftp.file("/srv/mods/b.jar"), fabric_jar("b"));
  EXPECT_FALSE(sftp.exists("/srv/config/unreviewed.toml"));
  // The first pair comes from the reviewed install, the second from the one-click run.
  EXPECT_EQ(panel.signals(), (std::vector<std::string>{"stop", "start", "stop", "start"}));
  // The preview's progress reaches 100, then the install's starts again.
  const auto progress = progress_of("job-3");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100u);
  // A preview reports 2, 4 and then 5 upwards, so a 3 can only come from the install phase.
  EXPECT_NE(std::find(progress.begin(), progress.end(), 3u), progress.end());
}

// A linked NeoForge server must already run the instance's NeoForge: its
// library folder holds the version's unix_args.txt naming the Minecraft
// version.
TEST_F(DeployPanelTest, ANeoForgeServerNeedsTheMatchingRuntime) {
  struct Case {
    std::string game;
    std::optional<std::string> loader_version;  // in kelvo-instance.json
    std::map<std::string, std::string> server;  // relative path → bytes; a path ending in '/' is a folder
    std::string error;                          // empty: the install proceeds
  };
  // Minecraft 1.20.1 uses the forge folder with the game version in front of the loader version;
  // the 1.21.1 cases use the neoforge folder with the loader version alone.
  const std::string forge = "libraries/net/neoforged/forge/";
  const std::string neo = "libraries/net/neoforged/neoforge/";
  const std::string args_1201 = "--launchTarget forgeserver\n--fml.mcVersion 1.20.1 --fml.forgeVersion 47.1.3\n";
  const std::string args_211 = "--fml.neoForgeVersion 21.1.77\n--fml.mcVersion 1.21.1\n";
  const std::string missing =
      "Install matching NeoForge once in your panel's Version Manager first. Kelvo will not reinstall the server or "
      "overwrite worlds.";
  const std::string not_found =
      "Matching NeoForge runtime files were not found. Set the modpack's Minecraft/NeoForge version in the panel first.";
  // "missing" is expected when the library folder for that game version is not there, "not_found"
  // when it exists but no fitting unix_args.txt is inside. A loader version that already starts
  // with "1.20.1-" is not prefixed twice, and without one, 21.1.77 is chosen over 20.9.9. The
  // padded file puts its arguments after 131,073 spaces and is refused, and "1.21" does not pass
  // for 1.21.1.
  const std::vector<Case> cases = {
      {"1.20.1", "47.1.3", {{forge + "1.20.1-47.1.3/unix_args.txt", args_1201}}, ""},
      {"1.20.1", "1.20.1-47.1.3", {{forge + "1.20.1-47.1.3/unix_args.txt", args_1201}}, ""},
      {"1.20.1", "47.1.3", {{neo + "47.1.3/unix_args.txt", args_1201}}, missing},
      {"1.21.1", std::nullopt, {{neo + "20.9.9/", ""}, {neo + "21.1.77/unix_args.txt", args_211}}, ""},
      {"1.21.1", "21.1.78", {{neo + "21.1.77/unix_args.txt", args_211}}, not_found},
      {"1.21.1", "21.1.77", {{neo + "21.1.77/unix_args.txt", std::string(131073, ' ') + args_211}}, not_found},
      {"1.21.1", "21.1.77", {{neo + "21.1.77/unix_args.txt", "--fml.mcVersion 1.21"}}, not_found},
      {"1.21.1", std::nullopt, {{"libraries/net/neoforged/neoforge", "a file"}}, missing},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.game + " " + c.loader_version.value_or("-") + " " + c.server.begin()->first);
    const std::string root = "/neo" + std::to_string(++n);  // a fresh server folder per case
    sftp.add_folder(root);
    // Clears the previous case's record, so a loader version from there cannot carry over.
    std::filesystem::remove_all(instance("pack"));
    link(c.game, "NeoForge", root);
    local("config/server.toml", "a = 1");
    json::Json record = {{"name", "Pack"}, {"gameVersion", c.game}, {"loader", "neoforge"}};
    // Left out of the record entirely when the case has none, instead of being written as null.
    if (c.loader_version) record["loaderVersion"] = *c.loader_version;
    local("kelvo-instance.json", json::to_compact(record));
    for (const auto& [rel, bytes] : c.server) {
      std::string path = root;
      const auto parts = text::split(rel, "/");
      // Creates each parent folder in turn. The last part is the file name, or empty for a path
      // ending in '/': "a/b/" splits into "a", "b" and "", which makes two folders and no file.
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        path += "/" + std::string(parts[i]);
        // Two entries of one case can share parents, so existing folders are left alone.
        if (!sftp.exists(path)) sftp.add_folder(path);
      }
      if (!parts.back().empty()) sftp.add_file(path + "/" + std::string(parts.back()), bytes);
    }
    panel.set_state("running");
    // Called directly because preview() is fixed to 1.20.1 and fabric.
    auto p = preview_server_deployment(app(), {"srv-1", "pack", c.game, "neoforge", "job-1"}, env);
    ASSERT_THAT(p, HoldsValue());
    // Signals add up over the cases, so a refusal is checked against the count just before the
    // install.
    const auto signals = panel.signals().size();
    auto r = install_with_panel(*p, {"config/server.toml"});
    if (c.error.empty()) {
      ASSERT_THAT(r, HoldsValue());
      EXPECT_TRUE(r->success) << r->message;
      EXPECT_EQ(sftp.file(root + "/config/server.toml"), "a = 1");
    } else {
      EXPECT_THAT(r, FailsSaying(c.error));
      EXPECT_EQ(panel.signals().size(), signals);  // refused before the stop
      // The root was created without a config folder, so its absence shows that nothing was
      // uploaded into place.
      EXPECT_FALSE(sftp.exists(root + "/config"));
    }
  }
}

TEST(DeployPaths, RelativePathRules) {
  // One sample per rule: empty, absolute, empty segment, parent segment, segment starting with a
  // dot, backslash, drive colon and control character.
  for (std::string_view bad : {"", "/mods/a.jar", "mods//a.jar", "mods/../a.jar", "mods/.a.jar", "mods\\a.jar",
                               "c:/a", "config/a\x01"})
    EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
  EXPECT_TRUE(is_safe_relative_path("config/with space.toml"));
  // The extension is compared without regard to case.
  EXPECT_TRUE(is_deployable_path("mods/a.JAR"));
  EXPECT_TRUE(is_deployable_path("defaultconfigs/x/y/z.json"));
  // A bare folder is not a file, mods takes jars directly inside it but not in subfolders, other
  // top folders are not deployed, and the extension must fit the folder.
  for (std::string_view no : {"mods", "config", "mods/sub/a.jar", "resourcepacks/a.zip", "mods/a.txt"})
    EXPECT_FALSE(is_deployable_path(no)) << no;
  // Trailing slashes of the folder are dropped before joining, so an empty folder and "/" both
  // yield a path with a single leading slash.
  EXPECT_EQ(join_remote_path("/srv/game//", "mods/a.jar"), "/srv/game/mods/a.jar");
  EXPECT_EQ(join_remote_path("", "a"), "/a");
  EXPECT_EQ(join_remote_path("/", "mods/a.jar"), "/mods/a.jar");
}

}  // namespace
}  // namespace kelvo::deploy
