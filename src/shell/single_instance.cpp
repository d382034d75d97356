/*
 * Keeps one copy of the program running per folder and passes the command line of later starts to
 * it. SingleInstance::acquire tries a file lock: the holder opens a Unix socket and serves it on
 * its own thread, while a start that finds the lock taken sends its arguments as a length-prefixed
 * JSON frame and waits for one acknowledging byte. The lock alone decides who is the running copy;
 * the socket only carries messages. The destructor stops the thread first and frees the lock last.
 */
#include "shell/single_instance.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/json.hpp"
#include "platform/folders.hpp"

namespace kelvo::shell {

namespace {

// Limits the JSON body, without the four length bytes; serve_ready and decode_command_line both
// apply it.
constexpr std::size_t kMaxFrame = 1u << 20;
constexpr std::string_view kLockName = "dev.kelvo.launcher.lock";
constexpr std::string_view kSocketName = "dev.kelvo.launcher.sock";
constexpr char kAck = 'K';
// A later start has this long to send its command line, and this many are
// read at a time.
constexpr auto kClientDeadline = std::chrono::seconds(5);
constexpr std::size_t kMaxClients = 64;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

std::string errno_text() { return std::strerror(errno); }

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  auto s = path.string();
  // `>=` keeps room for the closing zero byte: with Linux's 108-byte `sun_path`, the longest path
  // that fits has 107 bytes.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the
    // process by default. A send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before everything arrived, which counts as failure just as a
    // timeout does.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One attempt to hand the command line over; true when the running copy
// acknowledged it.
bool try_forward(const std::filesystem::path& socket_path, const std::string& frame) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Bounds each send and receive, so a running copy that accepts but never answers cannot hold
  // this start forever.
  set_timeouts(fd, 5);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            write_all(fd, frame.data(), frame.size());
  char ack = 0;
  ok = ok && read_all(fd, &ack, 1) && ack == kAck;
  ::close(fd);
  return ok;
}

}  // namespace

// The runtime folder is used only when it is an absolute path to an existing directory. Each start
// must arrive at the same folder, since both the lock and the socket lie in it.
Result<std::filesystem::path> single_instance_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    std::error_code ec;
    if (std::filesystem::is_directory(runtime, ec)) return std::filesystem::path(runtime);
  }
  KELVO_ASSIGN_OR_RETURN(auto data, platform::launcher_data_folder());
  KELVO_TRY(platform::ensure_private_folder(data));
  return data;
}

// The length goes first, highest byte first: a body of 300 bytes gets the prefix 0, 0, 1, 44.
// serve_ready reads it back in the same order.
std::string encode_command_line(const std::vector<std::string>& argv) {
  json::Json arr = json::Json::array();
  for (const auto& a : argv) arr.push_back(a);
  std::string body = json::to_compact(arr);
  std::string frame(4, '\0');
  auto n = static_cast<std::uint32_t>(body.size());
  frame[0] = static_cast<char>((n >> 24) & 0xff);
  frame[1] = static_cast<char>((n >> 16) & 0xff);
  frame[2] = static_cast<char>((n >> 8) & 0xff);
  frame[3] = static_cast<char>(n & 0xff);
  return frame + body;
}

Result<std::vector<std::string>> decode_command_line(std::string_view json_text) {
  json::Limits limits;
  limits.max_bytes = kMaxFrame;
  limits.max_depth = 4;
  auto doc = json::parse(json_text, limits);
  if (!doc.has_value()) return fail("The forwarded command line is not valid JSON.");
  auto list = doc->root().as_string_array();
  if (!list.has_value()) return fail("The forwarded command line must be a list of texts.");
  return *list;
}

// Returns the instance when this process took the lock, Forwarded when the running copy
// acknowledged the command line, and an error otherwise. The handler runs on the listener's
// thread, so whatever it shares with other threads needs a lock.
Result<std::variant<std::unique_ptr<SingleInstance>, SingleInstance::Forwarded>>
SingleInstance::acquire(const std::filesystem::path& folder, const std::vector<std::string>& argv,
                        Handler handler) {
  auto lock_path = folder / kLockName;
  auto socket_path = folder / kSocketName;
  sockaddr_un probe;
  if (!fill_address(socket_path, probe))
    return fail(fmt::format("The single-instance socket path {} is too long.", socket_path.string()));

  // O_CLOEXEC matters for the lock as well: a program started from here would otherwise inherit
  // the descriptor and keep the lock held after this process ends.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0)
    return fail(fmt::format("The single-instance lock {} could not be opened: {}", lock_path.string(),
                            errno_text()));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because `close` may change `errno`.
    int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK)
      return fail(fmt::format("The single-instance lock could not be taken: {}", std::strerror(err)));
    // Another copy runs. It may still be starting, before its socket listens.
    std::string frame = encode_command_line(argv);
    // The pauses alone add up to 5 seconds (50 times 100 ms); attempts that connect and then wait
    // for an answer add to that.
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (try_forward(socket_path, frame)) return Forwarded{};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fail("Kelvo Launcher is already running but did not answer.");
  }

  std::unique_ptr<SingleInstance> self(new SingleInstance());
  // From here `self` owns the lock descriptor, so an early return below closes it, and with it the
  // lock, through the destructor.
  self->handler_ = std::move(handler);
  self->socket_path_ = socket_path;
  self->lock_fd_ = lock_fd;

  // The lock is ours, so a socket file left here is stale.
  ::unlink(socket_path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("The single-instance socket could not be made: {}", errno_text()));
  self->listen_fd_ = fd;
  // The folder is private already; the mode is narrowed too, and every
  // connection's peer is checked to be this user.
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe);
  if (rc == 0) ::chmod(socket_path.c_str(), 0600);
  if (rc != 0 || ::listen(fd, SOMAXCONN) != 0)
    return fail(fmt::format("The single-instance socket {} could not listen: {}", socket_path.string(),
                            errno_text()));
  if (::pipe2(self->wake_pipe_, O_CLOEXEC) != 0)
    return fail(fmt::format("The single-instance listener could not start: {}", errno_text()));
  // Started last, when the fields that serve reads are set. The raw pointer stays valid when the
  // unique_ptr is moved, as the object itself stays where it is.
  self->thread_ = std::thread([raw = self.get()] { raw->serve(); });
  return self;
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    char b = 'x';
    (void)!::write(wake_pipe_[1], &b, 1);
    // Waits for a handler call in progress, so the caller must not hold a mutex that the handler
    // takes.
    thread_.join();
  }
  for (int fd : wake_pipe_)
    if (fd >= 0) ::close(fd);
  // The socket file is removed while the lock is still held; after the lock is freed, the same
  // path could already belong to a new copy. The lock file stays, as the lock and not the file
  // marks a running copy.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);  // frees the lock
}

// One thread waits on the wake pipe, the listening socket and the open clients together. Each
// round drops overdue clients, polls, reads from those that are ready and accepts at most one new
// connection; others stay queued and make the next poll return at once.
void SingleInstance::serve() {
  using Clock = std::chrono::steady_clock;
  // Later starts being read, oldest first. They are served side by side, so
  // a connection that sends nothing only ever costs its own few seconds; at
  // the cap the oldest gives way, as a real start sends its frame at once.
  struct Client {
    int fd;
    Clock::time_point deadline;
    std::string bytes;
  };
  std::deque<Client> clients;
  auto drop = [](Client& c) { ::close(c.fd); };
  Clock::time_point accept_again{};
  for (;;) {
    const auto now = Clock::now();
    std::erase_if(clients, [&](Client& c) {
      if (c.deadline > now) return false;
      drop(c);
      return true;
    });
    const bool accepting = now >= accept_again;
    std::vector<pollfd> fds;
    fds.push_back({wake_pipe_[0], POLLIN, 0});
    // poll ignores a negative descriptor, so during the retry pause the listener is silent while
    // its slot keeps the client indices unchanged.
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    auto next = Clock::time_point::max();
    for (const auto& c : clients) next = std::min(next, c.deadline);
    if (!accepting) next = std::min(next, accept_again);
    int timeout = -1;
    // The cast to milliseconds rounds down, so one is added: with 0.4 ms left the timeout is 1,
    // not 0, and the loop does not spin until the deadline. With no client and no pause it stays
    // -1, which waits without limit.
    if (next != Clock::time_point::max())
      timeout = static_cast<int>(
          std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1));
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;

    // Clients first: their indices follow the poll list built above.
    std::vector<bool> done(clients.size(), false);
    // Two fixed entries precede the clients in the poll list, hence `i + 2`. Nothing may be added
    // to or removed from `clients` between building that list and this loop.
    for (std::size_t i = 0; i < clients.size(); ++i)
      if (fds[i + 2].revents != 0) done[i] = serve_ready(clients[i].fd, clients[i].bytes);
    std::size_t i = 0;
    std::erase_if(clients, [&](Client& c) {
      const bool gone = done[i++];
      if (gone) drop(c);
      return gone;
    });

    if ((fds[1].revents & POLLIN) == 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
      // Out of descriptors (or memory) the connection stays queued and the
      // listener stays readable: wait a moment instead of spinning on it.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
        accept_again = Clock::now() + kAcceptRetry;
      continue;
    }
    // Only the same user may hand over a command line.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(client);
      continue;
    }
    // Clients are appended with equal time limits, so the front one is both the oldest and the
    // nearest to its deadline.
    if (clients.size() >= kMaxClients) {
      drop(clients.front());
      clients.pop_front();
    }
    clients.push_back(Client{client, Clock::now() + kClientDeadline, {}});
  }
  for (auto& c : clients) drop(c);
}

// Returns true when the connection is finished, whether served, refused or broken, and false when
// more bytes must arrive. `bytes` keeps the partial frame between calls, so a frame may come in
// any number of pieces.
bool SingleInstance::serve_ready(int fd, std::string& bytes) {
  char buffer[4096];
  for (;;) {
    std::size_t want = sizeof buffer;
    if (bytes.size() >= 4) {
      const auto* head = reinterpret_cast<const unsigned char*>(bytes.data());
      const std::uint32_t size = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                                 (std::uint32_t(head[2]) << 8) | std::uint32_t(head[3]);
      // Tested as soon as the length is known, so an oversized body is never collected.
      if (size > kMaxFrame) return true;
      const std::size_t total = 4 + static_cast<std::size_t>(size);
      if (bytes.size() >= total) {
        auto argv = decode_command_line(std::string_view(bytes).substr(4, size));
        if (!argv.has_value()) return true;
        // Sent before the handler runs, so the later start can end without waiting for the
        // handler's work.
        const char ack = kAck;
        (void)::send(fd, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (handler_) handler_(std::move(*argv));
        return true;
      }
      // Never asks for more than the frame still lacks: a body of 5000 bytes is read after its
      // prefix as 4096 and then at most 904.
      want = std::min(want, total - bytes.size());
    } else {
      want = 4 - bytes.size();
    }
    const ssize_t n = ::recv(fd, buffer, want, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // No data for now keeps the client until its deadline; other errors end it.
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    if (n == 0) return true;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace kelvo::shell
