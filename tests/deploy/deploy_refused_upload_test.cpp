// A deployment whose upload the server refuses part way (its folder is on a
// small file system that fills up), through the terminal door of the real
// binary against a real OpenSSH server: the refusal is reported as the
// install's failure, and no live file is added, torn or changed.

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "support/files.hpp"
#include "support/invoke_run.hpp"
#include "support/mod_jars.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::deploy {
namespace {

using nlohmann::json;
using ::kelvo::testing::SshdServer;

json run(const std::string& name, const json& args) {
  auto r = testing::invoke_launcher(name, args, std::chrono::seconds(90));
  const auto* answer = r.answer();
  EXPECT_NE(answer, nullptr) << r.err;
  return answer ? json::parse(answer->dump()) : json();
}

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(DeployRefusedUpload, AServerThatRunsOutOfSpaceMidFileGetsNoLiveFile) {
  if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
  testing::TempHome home;
  testing::ScopedEnv env;
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  auto& sshd = SshdServer::shared();
  const auto folder = sshd.files() / "full-world";
  std::filesystem::create_directories(folder);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0777") != 0)
    GTEST_SKIP() << "a tmpfs could not be mounted here";
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{folder};

  const std::string kept = testing::jar_bytes({{"fabric.mod.json", testing::fabric_mod("kept", "1.0.0")}});
  write(folder / "mods" / "kept.jar", kept);
  sshd.hand_over(folder / "mods");
  sshd.hand_over(folder / "mods" / "kept.jar");
  const auto instance = home.launcher_data() / "instances" / "pack";
  write(instance / "mods" / "kept.jar", kept);
  write(instance / "mods" / "small.jar", testing::jar_bytes({{"fabric.mod.json", testing::fabric_mod("small", "1.0.0")}}));
  // Random bytes stay their size in the jar: more than the server has room for.
  write(instance / "mods" / "big.jar", testing::jar_bytes({{"fabric.mod.json", testing::fabric_mod("big", "1.0.0")},
                                                          {"data.bin", hash::random_bytes(3 * 1024 * 1024)}}));

  const json saved = run("save_server_connection",
                         {{"input", {{"name", "Full"}, {"host", "127.0.0.1"}, {"port", sshd.port()},
                                     {"username", SshdServer::plain_user()}, {"folder", folder.string()},
                                     {"gameVersion", "1.20.1"}, {"loader", "fabric"},
                                     {"fingerprint", sshd.fingerprint()}, {"password", sshd.password()}}}});
  ASSERT_TRUE(saved.contains("result")) << saved;
  const json preview = run("preview_server_deployment", {{"serverId", saved["result"]["id"]}, {"instanceId", "pack"},
                                                         {"gameVersion", "1.20.1"}, {"loader", "fabric"},
                                                         {"jobId", "job-1"}});
  ASSERT_TRUE(preview.contains("result")) << preview;

  const json installed = run("install_server_deployment", {{"previewId", preview["result"]["id"]},
                                                           {"selectedFiles", {"mods/small.jar", "mods/big.jar"}},
                                                           {"replaceMods", false},
                                                           {"serverStopped", true},
                                                           {"jobId", "job-2"}});
  // The refused write is the failure, not a file that later fails its hash.
  EXPECT_EQ(installed["error"], "An SFTP file operation failed. Check connectivity and folder permissions.") << installed;
  EXPECT_FALSE(std::filesystem::exists(folder / "mods" / "big.jar"));
  EXPECT_FALSE(std::filesystem::exists(folder / "mods" / "small.jar"));
  EXPECT_EQ(testing::slurp(folder / "mods" / "kept.jar"), kept);
}

}  // namespace
}  // namespace kelvo::deploy
