// A deployment preview of a 300-mod instance against a server that holds 300
// jars, on a real sshd on loopback (root: it starts its own, as the SFTP tests
// do), interleaved with its yardstick: one SHA-256 pass over the instance's
// files plus one pipelined SHA-256 pass over the server's jars through one
// new SFTP session, the least work that can compare the two sides. Half the
// server's jars equal the instance's, half differ. Also counted: the SFTP
// requests the preview sends per remote file (a pipelined 64 KiB read is one
// request).
//
//   build/bench/deploy_bench
//   KELVO_BENCH_ROUNDS=7 KELVO_BENCH_MODS=300 build/bench/deploy_bench
// The goal: the preview within 1.5× of the yardstick.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "counted_session.hpp"
#include "interleaved.hpp"
#include "core/hash.hpp"
#include "deploy/deploy_commands.hpp"
#include "deploy/deployable_files.hpp"
#include "servers/remote_files.hpp"
#include "servers/server_store.hpp"
#include "servers/ssh_connection.hpp"
#include "support/app_world.hpp"
#include "support/mod_jars.hpp"
#include "support/sshd_server.hpp"

namespace {

namespace stdfs = std::filesystem;
using kelvo::testing::SshdServer;
namespace servers = kelvo::servers;
using kelvo::bench::from_env;

}  // namespace

int main() {
  if (auto why = SshdServer::unavailable()) {
    std::fprintf(stderr, "deploy_bench: %s\n", why->c_str());
    return 1;
  }
  const int mods = from_env("KELVO_BENCH_MODS", 300);
  const int rounds = from_env("KELVO_BENCH_ROUNDS", 5);
  SshdServer sshd;
  kelvo::testing::AppWorld world(4, 4);
  const auto remote = sshd.files() / "bench-world";
  const auto instance = world.instance("bench");
  stdfs::create_directories(remote / "mods");
  stdfs::create_directories(instance / "mods");
  std::uint64_t local_bytes = 0, remote_bytes = 0;
  for (int i = 0; i < mods; ++i) {
    // Sizes from 16 KiB to about 1.2 MiB, as real mods spread.
    const std::size_t size = 16 * 1024 + static_cast<std::size_t>(i % 25) * 48 * 1024;
    const std::string name = "mod-" + std::to_string(i) + ".jar";
    const std::string id = "m" + std::to_string(i);
    const std::string mine = kelvo::testing::jar_bytes(
        {{"fabric.mod.json", kelvo::testing::fabric_mod(id, "2.0.0")}, {"data.bin", kelvo::hash::random_bytes(size)}});
    const std::string theirs = i % 2 == 0 ? mine
                                          : kelvo::testing::jar_bytes({{"fabric.mod.json", kelvo::testing::fabric_mod(id, "1.0.0")},
                                                                      {"data.bin", kelvo::hash::random_bytes(size)}});
    std::ofstream(instance / "mods" / name, std::ios::binary) << mine;
    std::ofstream(remote / "mods" / name, std::ios::binary) << theirs;
    local_bytes += mine.size();
    remote_bytes += theirs.size();
  }
  sshd.hand_over(remote);
  for (const auto& e : stdfs::recursive_directory_iterator(remote)) sshd.hand_over(e.path());

  servers::StoredServer saved;
  saved.connection = servers::ServerConnection{"srv-bench", "Bench", "127.0.0.1", sshd.port(), SshdServer::plain_user(),
                                               remote.string(), "1.21.1", "Fabric", sshd.fingerprint(), std::nullopt};
  saved.password = sshd.password();
  auto store = servers::server_store_path(world.app());
  if (!store.has_value() || !servers::write_server_store(*store, {saved}).has_value()) {
    std::fprintf(stderr, "deploy_bench: the server store could not be written\n");
    return 1;
  }

  kelvo::bench::Counts counts;
  bool counting = false;
  kelvo::deploy::DeployEnvironment env;
  env.open_session = [&](const servers::StoredServer& s) -> kelvo::Result<std::unique_ptr<servers::SftpSession>> {
    KELVO_ASSIGN_OR_RETURN(auto real, servers::open_sftp_session(s, env.timings));
    std::unique_ptr<servers::SftpSession> session(std::move(real));
    if (!counting) return session;
    return std::unique_ptr<servers::SftpSession>(std::make_unique<kelvo::bench::CountedSession>(std::move(session), counts));
  };
  const kelvo::deploy::PreviewRequest request{"srv-bench", "bench", "1.21.1", "fabric", "bench"};
  std::size_t previews = 0;

  const kelvo::bench::Side yardstick{"sha256 local + pipelined remote", [&] {
    for (const auto& e : stdfs::directory_iterator(instance / "mods"))
      if (!kelvo::deploy::hash_deployable_file(e.path()).has_value()) std::abort();
    auto session = servers::open_sftp_session(saved, env.timings);
    if (!session.has_value()) std::abort();
    for (int i = 0; i < mods; ++i) {
      auto digest = servers::hash_remote_file(**session, (remote / "mods" / ("mod-" + std::to_string(i) + ".jar")).string());
      if (!digest.has_value() || !*digest) std::abort();
    }
  }};
  const kelvo::bench::Side ours{"preview_server_deployment", [&] {
    auto p = kelvo::deploy::preview_server_deployment(world.app(), request, env);
    if (!p.has_value() || p->files.size() != static_cast<std::size_t>(mods)) {
      std::fprintf(stderr, "deploy_bench: the preview failed: %s\n", p.has_value() ? "wrong file count" : p.error().message.c_str());
      std::abort();
    }
    ++previews;
  }};

  std::printf("%d mods: %.1f MiB in the instance, %.1f MiB on the server\n", mods, local_bytes / 1048576.0,
              remote_bytes / 1048576.0);
  const auto outcome = kelvo::bench::interleave("preview of " + std::to_string(mods) + " mods", yardstick, ours, rounds, 1);

  counting = true;
  ours.run();
  std::printf("SFTP requests of one preview: %zu, %.1f per remote file (", counts.total(),
              static_cast<double>(counts.total()) / mods);
  const char* sep = "";
  for (const auto& [kind, n] : counts.by_kind) {
    std::printf("%s%s %zu", sep, kind.c_str(), n);
    sep = ", ";
  }
  std::printf(")\n");
  std::printf("RATIO deploy-preview-%d-mods-over-sha256-both-sides %.2f goal<=1.50 (%.1f SFTP requests per remote file)\n",
              mods, outcome.ratio(), static_cast<double>(counts.total()) / mods);
  world.shutdown();
  std::error_code ec;
  stdfs::remove_all(remote, ec);
  return 0;
}
