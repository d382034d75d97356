/*
 * Connects to a Unix socket and moves exact byte counts over it without blocking past a caller's
 * limit. Reads and writes try the non-blocking socket first and call wait only when it has no data
 * or room; wait then polls the stream together with an optional doorbell, which another thread can
 * ring to have the interruption test run again. The last part lists the socket paths where Discord
 * may listen, in the order to try them.
 */
#include "platform/local_ipc.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kelvo::platform::local_ipc {

// ---- Doorbell ------------------------------------------------------------------

Doorbell::Doorbell() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Doorbell::~Doorbell() {
  if (fd_ >= 0) ::close(fd_);
}

void Doorbell::ring() const {
  if (fd_ < 0) return;
  // An eventfd takes eight-byte integers and adds them to its counter, so several rings before a
  // take merge into one wake-up.
  const std::uint64_t one = 1;
  // A full counter (2^64 - 2 rings nobody took) already wakes every waiter.
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void Doorbell::take() const {
  if (fd_ < 0) return;
  // One read resets the counter to zero however often it was rung, and returns at once when it was
  // not, as the descriptor is non-blocking.
  std::uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
}

// ---- LocalStream -------------------------------------------------------------

LocalStream::~LocalStream() { close(); }

LocalStream::LocalStream(LocalStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LocalStream& LocalStream::operator=(LocalStream&& other) noexcept {
  // Without this test a self-assignment would close the descriptor and lose the connection.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void LocalStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Leaves one byte for the terminating null; on Linux, where sun_path has 108 bytes, the limit is
// 107.
std::size_t max_endpoint_bytes() { return sizeof(sockaddr_un{}.sun_path) - 1; }

std::optional<LocalStream> LocalStream::open(const std::string& endpoint) {
  // A null byte inside would cut the path short, and a leading one would select Linux's abstract
  // socket names.
  if (endpoint.empty() || endpoint.size() > max_endpoint_bytes() ||
      endpoint.find('\0') != std::string::npos)
    return std::nullopt;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  // Owns the descriptor from here on, so each early return below closes it.
  LocalStream stream(fd);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, endpoint.data(), endpoint.size());
  // A Unix socket connects at once or not at all: a full backlog (EAGAIN) is
  // a busy endpoint, like a pipe with no free instance.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::nullopt;
  // Shared folders such as /tmp let any user put a socket where ours is
  // looked for; only a listener running as this user is talked to.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer ||
      peer.uid != ::geteuid())
    return std::nullopt;
  return std::optional<LocalStream>(std::move(stream));
}

// Any event on the stream ends the wait as done, a hang-up or error too; the caller's next send or
// recv then finds out what happened.
IoEnd LocalStream::wait(short events, const WaitLimit& limit) {
  for (;;) {
    // Tested before each poll, so a ring only has to wake the loop; whoever rings must make the
    // condition true first.
    if (limit.interrupted && limit.interrupted()) return IoEnd::interrupted;
    int timeout_ms = -1;
    if (limit.deadline.has_value()) {
      const auto now = Clock::now();
      if (now >= *limit.deadline) return IoEnd::timed_out;
      // Rounds up so that 0.4 ms left polls for 1 ms instead of spinning with 0. The cap keeps the
      // value within an int: 150 s left is waited as 60, 60 and 30 s.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit.deadline - now).count();
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left, 60'000));
    }
    pollfd fds[2] = {{fd_, events, 0}, {-1, POLLIN, 0}};
    nfds_t count = 1;
    if (limit.doorbell != nullptr && limit.doorbell->native_handle() >= 0) {
      fds[1].fd = limit.doorbell->native_handle();
      count = 2;
    }
    const int n = ::poll(fds, count, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoEnd::failed;
    }
    // Emptied before the next pass, or the poll would keep returning at once for the same ring.
    if (count == 2 && (fds[1].revents & POLLIN) != 0) limit.doorbell->take();
    // The stream first: an answer that is already there wins the race.
    if (fds[0].revents != 0) return IoEnd::done;
    // A ring, a deadline or a long wait's slice: look again.
  }
}

IoEnd LocalStream::write_all(std::span<const std::uint8_t> bytes, const WaitLimit& limit) {
  if (fd_ < 0) return IoEnd::failed;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would by default end
    // the process.
    const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return IoEnd::failed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoEnd::failed;
    // The limit counts only once the socket is full. When the wait ends early, part of the bytes
    // may already be sent, so the message cannot simply be repeated on this stream.
    if (auto end = wait(POLLOUT, limit); end != IoEnd::done) return end;
  }
  return IoEnd::done;
}

IoEnd LocalStream::read_exact(std::span<std::uint8_t> out, const WaitLimit& limit) {
  if (fd_ < 0) return IoEnd::failed;
  std::size_t at = 0;
  while (at < out.size()) {
    const ssize_t n = ::recv(fd_, out.data() + at, out.size() - at, 0);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return IoEnd::failed;  // the other end closed
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoEnd::failed;
    if (auto end = wait(POLLIN, limit); end != IoEnd::done) return end;
  }
  return IoEnd::done;
}

// ---- Where Discord listens ---------------------------------------------------

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::vector<std::string> discord_ipc_endpoints(unsigned index, const EnvLookup& env) {
  std::vector<std::string> folders;
  // Order is priority. With XDG_RUNTIME_DIR=/run/user/1000/, TMPDIR=/tmp and the others unset, the
  // folders become /run/user/1000 and /tmp, giving six paths for index 0, the first being
  // /run/user/1000/discord-ipc-0.
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
    auto value = env(name);
    if (!value.has_value()) continue;
    std::string folder = std::move(*value);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // A relative folder would depend on where the launcher was started.
    if (folder.empty() || folder.front() != '/') continue;
    folders.push_back(std::move(folder));
  }
  folders.emplace_back("/tmp");
  std::vector<std::string> unique;
  for (auto& f : folders)
    if (std::find(unique.begin(), unique.end(), f) == unique.end()) unique.push_back(std::move(f));

  const std::string name = "discord-ipc-" + std::to_string(index);
  std::vector<std::string> out;
  for (const auto& folder : unique) {
    // The root folder becomes empty text, as each sub-path already starts with a slash.
    const std::string base = folder == "/" ? std::string() : folder;
    for (const char* sub : {"/", "/app/com.discordapp.Discord/", "/snap.discord/"}) {
      std::string path = base + sub + name;
      if (path.size() <= max_endpoint_bytes()) out.push_back(std::move(path));
    }
  }
  return out;
}

}  // namespace kelvo::platform::local_ipc
