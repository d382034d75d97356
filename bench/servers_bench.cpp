// Hashing a remote file over SFTP: one read request at a time (serial)
// against reads kept in flight ahead of the hash (pipelined), on a real
// sshd on loopback, directly and through a relay that holds every chunk
// 25 ms in each direction (a 50 ms round trip, as to a hosted server); and
// OpenSSH's own `sftp -b` piped to `sha256sum` as the yardstick.
//
//   build/bench/servers_bench              (needs root: it starts its sshd)
//   KELVO_BENCH_REMOTE_MIB=256 KELVO_BENCH_RELAY_MIB=16 build/bench/servers_bench
// The goals: pipelined at least 8× serial through the relay, and directly
// within 1.5× of `sftp -b | sha256sum`. The relay's serial run pays one
// round trip per 64 KiB, so it hashes a smaller file (RELAY_MIB).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/hash.hpp"
#include "platform/process.hpp"
#include "servers/remote_files.hpp"
#include "servers/ssh_connection.hpp"
#include "support/sshd_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kelvo::testing::SshdServer;

std::size_t mib_from_env(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

// A loopback TCP relay to a target port that delivers every chunk `delay`
// after it arrived, in each direction.
class DelayRelay {
 public:
  DelayRelay(std::uint16_t target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 16);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~DelayRelay() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    acceptor_.join();
    for (auto& t : pumps_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  struct Pipe {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<Clock::time_point, std::string>> chunks;
    bool closed = false;
  };

  void accept_loop() {
    for (;;) {
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      direction(client, server);
      direction(server, client);
    }
  }

  void direction(int from, int to) {
    auto pipe = std::make_shared<Pipe>();
    pumps_.emplace_back([this, pipe, from] {
      std::vector<char> buf(256 * 1024);
      for (;;) {
        ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
        std::lock_guard lock(pipe->mutex);
        if (n <= 0) {
          pipe->closed = true;
          pipe->changed.notify_all();
          return;
        }
        pipe->chunks.emplace_back(Clock::now() + delay_, std::string(buf.data(), static_cast<std::size_t>(n)));
        pipe->changed.notify_all();
      }
    });
    pumps_.emplace_back([pipe, to, from] {
      for (;;) {
        std::unique_lock lock(pipe->mutex);
        pipe->changed.wait(lock, [&] { return pipe->closed || !pipe->chunks.empty(); });
        if (pipe->chunks.empty()) {
          ::shutdown(to, SHUT_WR);
          ::shutdown(from, SHUT_RD);
          return;
        }
        auto due = pipe->chunks.front().first;
        if (Clock::now() < due) {
          pipe->changed.wait_until(lock, due);
          continue;
        }
        std::string chunk = std::move(pipe->chunks.front().second);
        pipe->chunks.pop_front();
        lock.unlock();
        for (std::size_t sent = 0; sent < chunk.size();) {
          ssize_t n = ::send(to, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) return;
          sent += static_cast<std::size_t>(n);
        }
      }
    });
  }

  std::uint16_t target_;
  std::chrono::milliseconds delay_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // joined at the end (the sockets close with the sessions)
};

struct World {
  SshdServer sshd{SshdServer::Options{.client_key = true}};
  DelayRelay relay{sshd.port(), std::chrono::milliseconds(25)};
  std::string big = (sshd.files() / "big.bin").string();
  std::string small = (sshd.files() / "small.bin").string();
  std::string big_sha, small_sha;

  World() {
    auto write = [&](const std::string& path, std::size_t mib) {
      std::ofstream out(path, std::ios::binary);
      std::string block = kelvo::hash::random_bytes(1024 * 1024);
      kelvo::hash::Hasher sha(kelvo::hash::Algorithm::sha256);
      for (std::size_t i = 0; i < mib; ++i) {
        out << block;
        sha.update(block);
      }
      sshd.hand_over(path);
      return sha.final_hex();
    };
    big_sha = write(big, mib_from_env("KELVO_BENCH_REMOTE_MIB", 256));
    small_sha = write(small, mib_from_env("KELVO_BENCH_RELAY_MIB", 16));
  }

  kelvo::servers::StoredServer server(std::uint16_t port) const {
    kelvo::servers::StoredServer s;
    s.connection.host = "127.0.0.1";
    s.connection.port = port;
    s.connection.username = SshdServer::plain_user();
    s.connection.fingerprint = sshd.fingerprint();
    s.password = sshd.password();
    return s;
  }
};

// Made on first use, and stopped and removed (sshd, files) at exit.
World& world() {
  static World w;
  return w;
}

void hash_remote(benchmark::State& state, bool through_relay, std::size_t read_ahead) {
  if (auto why = SshdServer::unavailable()) {
    state.SkipWithError(why->c_str());
    return;
  }
  auto& w = world();
  auto session = kelvo::servers::open_sftp_session(w.server(through_relay ? w.relay.port() : w.sshd.port()));
  if (!session.has_value()) {
    state.SkipWithError(session.error().message.c_str());
    return;
  }
  (*session)->set_read_ahead(read_ahead);
  const std::string& path = through_relay ? w.small : w.big;
  const std::string& want = through_relay ? w.small_sha : w.big_sha;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto digest = kelvo::servers::hash_remote_file(**session, path);
    if (!digest.has_value() || !*digest || **digest != want) {
      state.SkipWithError("the remote hash is wrong");
      return;
    }
    bytes += std::filesystem::file_size(path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void HashDirectSerial(benchmark::State& s) { hash_remote(s, false, 1); }
void HashDirectPipelined(benchmark::State& s) {
  hash_remote(s, false, kelvo::servers::SftpConnection::kDefaultReadAhead);
}
void HashRelaySerial(benchmark::State& s) { hash_remote(s, true, 1); }
void HashRelayPipelined(benchmark::State& s) {
  hash_remote(s, true, kelvo::servers::SftpConnection::kDefaultReadAhead);
}

// OpenSSH's client fetching the same file, then sha256sum over it: the
// yardstick for the direct runs. sftp cannot write into a pipe (it seeks and
// truncates its local file), so the file lands in memory (/dev/shm) first.
void OpenSshSftpBatchDirect(benchmark::State& state) {
  if (auto why = SshdServer::unavailable()) {
    state.SkipWithError(why->c_str());
    return;
  }
  auto& w = world();
  const std::string local = "/dev/shm/kelvo-bench-" + std::to_string(::getpid());
  const std::string command =
      "echo 'get " + w.big + " " + local + "' | sftp -q -b - -i " + w.sshd.client_key_file().string() +
      " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -P " +
      std::to_string(w.sshd.port()) + " " + SshdServer::plain_user() + "@127.0.0.1 >/dev/null && sha256sum " + local +
      "; rm -f " + local;
  kelvo::platform::ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", command};
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto r = kelvo::platform::run_captured(o, std::chrono::minutes(5));
    if (!r.has_value() || !r->status.success() || r->out.substr(0, 64) != w.big_sha) {
      const std::string why = "sftp -b | sha256sum did not give the file's digest: " +
                              (r.has_value() ? r->err.substr(0, 300) : r.error().message);
      state.SkipWithError(why.c_str());
      return;
    }
    bytes += std::filesystem::file_size(w.big);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK(HashDirectSerial)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(HashDirectPipelined)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(OpenSshSftpBatchDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(HashRelaySerial)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(HashRelayPipelined)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
