// A deployment install into an empty server folder on a real sshd on
// loopback (root: it starts its own, as the SFTP tests do), interleaved with
// OpenSSH's own client putting the same jars into an empty folder with one
// `put` per file in one `sftp -b` session; and a single large file written
// through the session against `sftp -b` putting it.
//
//   build/bench/deploy_install_bench
//   KELVO_BENCH_JARS=161,539 KELVO_BENCH_ROUNDS=5 KELVO_BENCH_BIG_MIB=150 build/bench/deploy_install_bench
// The goals: the install within 1.3× of `sftp -b` at 161 and at 539 jars
// (about 80 KiB each, as server-side mods spread), with the time per jar the
// same at both counts; the large file within 1.2×.
//
// The install's timed part is install_server_deployment alone (its checks of
// the preview, the local hashes, the staging uploads with their SHA-256
// read back, the record and the swap); the preview it needs and the
// emptying of the folder run before each round, untimed, as do the
// yardstick's.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "counted_session.hpp"
#include "interleaved.hpp"
#include "core/hash.hpp"
#include "deploy/deploy_commands.hpp"
#include "platform/process.hpp"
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

std::vector<int> counts_from_env() {
  const char* v = std::getenv("KELVO_BENCH_JARS");
  std::string text = v && *v ? v : "161,539";
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) out.push_back(std::atoi(part.c_str()));
  return out;
}

// `sftp -b` with the test's client key, reading its batch from `batch`.
bool run_sftp_batch(const SshdServer& sshd, const stdfs::path& batch) {
  kelvo::platform::ProcessOptions o;
  o.program = "/usr/bin/sftp";
  o.args = {"-q", "-b", batch.string(), "-i", sshd.client_key_file().string(), "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-P", std::to_string(sshd.port()),
            SshdServer::plain_user() + "@127.0.0.1"};
  auto r = kelvo::platform::run_captured(o, std::chrono::minutes(10));
  if (!r.has_value() || !r->status.success()) {
    std::fprintf(stderr, "deploy_install_bench: sftp -b failed: %s\n",
                 r.has_value() ? r->err.substr(0, 300).c_str() : r.error().message.c_str());
    return false;
  }
  return true;
}

// The folder emptied and made again, owned by the SFTP user.
void empty_folder(const SshdServer& sshd, const stdfs::path& folder) {
  std::error_code ec;
  stdfs::remove_all(folder, ec);
  stdfs::create_directories(folder);
  sshd.hand_over(folder);
}

}  // namespace

int main() {
  if (auto why = SshdServer::unavailable()) {
    std::fprintf(stderr, "deploy_install_bench: %s\n", why->c_str());
    return 1;
  }
  const int rounds = from_env("KELVO_BENCH_ROUNDS", 5);
  SshdServer::Options options;
  options.client_key = true;
  SshdServer sshd(options);
  kelvo::testing::AppWorld world(4, 4);
  kelvo::deploy::DeployEnvironment env;
  kelvo::bench::Counts counts;
  bool counting = false;
  env.open_session = [&](const servers::StoredServer& s) -> kelvo::Result<std::unique_ptr<servers::SftpSession>> {
    KELVO_ASSIGN_OR_RETURN(auto real, servers::open_sftp_session(s, env.timings));
    std::unique_ptr<servers::SftpSession> session(std::move(real));
    if (!counting) return session;
    return std::unique_ptr<servers::SftpSession>(std::make_unique<kelvo::bench::CountedSession>(std::move(session), counts));
  };
  const auto scratch = sshd.files() / "bench-put";

  for (const int jars : counts_from_env()) {
    const std::string tag = "install-" + std::to_string(jars);
    const auto remote = sshd.files() / tag;
    const auto instance = world.instance(tag);
    stdfs::create_directories(instance / "mods");
    std::uint64_t bytes = 0;
    std::ostringstream batch;
    batch << "cd " << scratch.string() << "\n";
    for (int i = 0; i < jars; ++i) {
      // 20 KiB to 140 KiB, 80 KiB on average.
      const std::size_t size = 20 * 1024 + static_cast<std::size_t>(i % 13) * 10 * 1024;
      const std::string name = "mod-" + std::to_string(i) + ".jar";
      const std::string jar = kelvo::testing::jar_bytes({{"fabric.mod.json", kelvo::testing::fabric_mod("m" + std::to_string(i), "1.0.0")},
                                                         {"data.bin", kelvo::hash::random_bytes(size)}});
      std::ofstream(instance / "mods" / name, std::ios::binary) << jar;
      bytes += jar.size();
      batch << "put " << (instance / "mods" / name).string() << " " << name << "\n";
    }
    const auto batch_file = world.root() / (tag + ".batch");
    std::ofstream(batch_file) << batch.str();

    servers::StoredServer saved;
    saved.connection = servers::ServerConnection{"srv-" + tag, "Bench", "127.0.0.1", sshd.port(),
                                                 SshdServer::plain_user(), remote.string(), "1.21.1", "Fabric",
                                                 sshd.fingerprint(), std::nullopt};
    saved.password = sshd.password();
    auto store = servers::server_store_path(world.app());
    if (!store.has_value() || !servers::write_server_store(*store, {saved}).has_value()) {
      std::fprintf(stderr, "deploy_install_bench: the server store could not be written\n");
      return 1;
    }

    std::string preview_id;
    std::vector<std::string> selected;
    auto fresh_server = [&] {
      empty_folder(sshd, remote);
      stdfs::create_directories(remote / "mods");
      sshd.hand_over(remote / "mods");
      auto p = kelvo::deploy::preview_server_deployment(world.app(), {"srv-" + tag, tag, "1.21.1", "fabric", "bench"}, env);
      if (!p.has_value() || p->files.size() != static_cast<std::size_t>(jars)) {
        std::fprintf(stderr, "deploy_install_bench: the preview failed: %s\n",
                     p.has_value() ? "wrong file count" : p.error().message.c_str());
        std::abort();
      }
      preview_id = p->id;
      selected.clear();
      for (const auto& f : p->files) selected.push_back(f.path);
    };
    const kelvo::bench::Side yardstick{"sftp -b, one put per jar",
                                       [&] {
                                         if (!run_sftp_batch(sshd, batch_file)) std::abort();
                                       },
                                       [&] { empty_folder(sshd, scratch); }};
    const kelvo::bench::Side ours{"install_server_deployment",
                                  [&] {
                                    auto r = kelvo::deploy::install_server_deployment(
                                        world.app(), {preview_id, selected, false, true, "bench", false}, env);
                                    if (!r.has_value() || !r->success ||
                                        r->changedFiles != static_cast<std::uint64_t>(jars)) {
                                      std::fprintf(stderr, "deploy_install_bench: the install failed: %s\n",
                                                   r.has_value() ? r->message.c_str() : r.error().message.c_str());
                                      std::abort();
                                    }
                                  },
                                  fresh_server};
    std::printf("%d jars: %.1f MiB\n", jars, bytes / 1048576.0);
    const auto outcome = kelvo::bench::interleave("install of " + std::to_string(jars) + " jars", yardstick, ours, rounds, 1);
    std::printf("per jar: sftp -b %.2f ms, install %.2f ms\n", outcome.a * 1e3 / jars, outcome.b * 1e3 / jars);
    // One more install through a counting session.
    fresh_server();
    counts = {};
    counting = true;
    ours.run();
    counting = false;
    std::printf("SFTP requests of one install: %zu, %.1f per jar (", counts.total(), static_cast<double>(counts.total()) / jars);
    const char* sep = "";
    for (const auto& [kind, n] : counts.by_kind) {
      std::printf("%s%s %zu", sep, kind.c_str(), n);
      sep = ", ";
    }
    std::printf(")\n");
    std::printf("RATIO deploy-install-%d-jars-over-sftp-put %.2f goal<=1.30\n", jars, outcome.ratio());
    std::fflush(stdout);
  }

  // One large file: the session's write path (a local file read 64 KiB at a
  // time, as the deployment's upload does, then the close awaited) against
  // `sftp -b` putting it.
  const int big_mib = from_env("KELVO_BENCH_BIG_MIB", 150);
  if (big_mib > 0) {
    const auto local = world.root() / "big.bin";
    {
      std::ofstream out(local, std::ios::binary);
      for (int i = 0; i < big_mib; ++i) out << kelvo::hash::random_bytes(1024 * 1024);
    }
    const auto batch_file = world.root() / "big.batch";
    std::ofstream(batch_file) << "put " << local.string() << " " << (scratch / "big.bin").string() << "\n";
    servers::StoredServer saved;
    saved.connection = servers::ServerConnection{"srv-big", "Bench", "127.0.0.1", sshd.port(), SshdServer::plain_user(),
                                                 scratch.string(), "1.21.1", "Fabric", sshd.fingerprint(), std::nullopt};
    saved.password = sshd.password();
    const kelvo::bench::Side yardstick{"sftp -b put",
                                       [&] {
                                         if (!run_sftp_batch(sshd, batch_file)) std::abort();
                                       },
                                       [&] { empty_folder(sshd, scratch); }};
    const kelvo::bench::Side ours{"session write",
                                  [&] {
                                    auto session = servers::open_sftp_session(saved, env.timings);
                                    if (!session.has_value()) std::abort();
                                    auto file = (*session)->open_write((scratch / "big.bin").string());
                                    if (!file.has_value()) std::abort();
                                    const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
                                    std::vector<char> buffer(64 * 1024);
                                    for (;;) {
                                      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
                                      if (n < 0) std::abort();
                                      if (n == 0) break;
                                      std::string_view rest(buffer.data(), static_cast<std::size_t>(n));
                                      while (!rest.empty()) {
                                        auto w = (*file)->write(rest);
                                        if (!w.has_value() || *w == 0) std::abort();
                                        rest.remove_prefix(*w);
                                      }
                                    }
                                    ::close(fd);
                                    if (!(*file)->close().has_value()) std::abort();
                                  },
                                  [&] { empty_folder(sshd, scratch); }};
    const auto outcome = kelvo::bench::interleave("write of one " + std::to_string(big_mib) + " MiB file", yardstick,
                                                  ours, rounds, 1);
    if (stdfs::file_size(scratch / "big.bin") != stdfs::file_size(local)) {
      std::fprintf(stderr, "deploy_install_bench: the large file arrived with the wrong size\n");
      return 1;
    }
    std::printf("RATIO write-%d-mib-over-sftp-put %.2f goal<=1.20\n", big_mib, outcome.ratio());
  }
  world.shutdown();
  return 0;
}
