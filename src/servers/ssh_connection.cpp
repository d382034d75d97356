#include "servers/ssh_connection.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <openssl/sha.h>

#include "core/hash.hpp"
#include "core/stopping.hpp"

namespace kelvo::servers {

using Clock = std::chrono::steady_clock;

namespace {

// A fixed order, so that one server always presents the same key (libssh
// would otherwise order by the user's known_hosts).
constexpr const char* kHostKeyOrder =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256";
constexpr std::uint32_t kReadBlock = 64 * 1024;
// A WRITE request with its header stays within 64 KiB: two full channel
// packets at OpenSSH's 32 KiB, and no larger than the writes libssh sends.
constexpr std::size_t kWritePacket = 64 * 1024;
constexpr int kWaitForever = -1;  // libssh's infinite time-out
// The longest answer taken off the channel directly (a STATUS or an ATTRS).
constexpr std::uint32_t kAnswerLimit = 256 * 1024;

std::uint32_t read_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
void put_be32(char*& p, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) *p++ = static_cast<char>((v >> shift) & 0xff);
}
void put_be64(char*& p, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<char>((v >> shift) & 0xff);
}

SftpStatus status_of(std::uint32_t code) {
  switch (code) {
    case SSH_FX_EOF: return SftpStatus::eof;
    case SSH_FX_NO_SUCH_FILE: return SftpStatus::no_such_file;
    case SSH_FX_PERMISSION_DENIED: return SftpStatus::permission_denied;
    case SSH_FX_FAILURE: return SftpStatus::failure;
    case SSH_FX_BAD_MESSAGE: return SftpStatus::bad_message;
    case SSH_FX_NO_CONNECTION:
    case SSH_FX_CONNECTION_LOST: return SftpStatus::connection_lost;
    case SSH_FX_OP_UNSUPPORTED: return SftpStatus::unsupported;
    case SSH_FX_FILE_ALREADY_EXISTS: return SftpStatus::file_exists;
    case SSH_FX_OK: return SftpStatus::failure;  // no status came: a local or protocol failure
    default: return SftpStatus::other_status;
  }
}

constexpr std::string_view kHandshakeFailed =
    "The SFTP handshake failed. Check the address, port and server fingerprint.";

// How often an armed watchdog looks whether the launcher is closing.
constexpr auto kStoppingLook = std::chrono::milliseconds(250);

// Shuts the socket down when an armed deadline passes, so the blocked libssh
// call on the owner's thread returns. It never touches the session itself.
class Watchdog {
 public:
  explicit Watchdog(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  // Wakes the thread only when it would otherwise sleep past the new
  // deadline: one request after another moves the deadline later, and the
  // thread, woken at an older one, just waits on. (A wake-up per request
  // cost two context switches for every SFTP request.)
  void arm(Clock::time_point deadline) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      deadline_ = deadline;
      armed_ = true;
      wake = deadline < sleeping_until_;
    }
    if (wake) changed_.notify_all();
  }
  void arm_for(std::chrono::milliseconds limit) { arm(Clock::now() + limit); }
  void disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
  }
  bool fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (!armed_) {
        sleeping_until_ = Clock::time_point::max();
        changed_.wait(lock);
        continue;
      }
      // A closing launcher ends the request as its deadline would.
      if (Clock::now() >= deadline_ || stopping()) {
        ::shutdown(fd_, SHUT_RDWR);
        fired_ = true;
        armed_ = false;
        continue;
      }
      sleeping_until_ = std::min(deadline_, Clock::now() + kStoppingLook);
      changed_.wait_until(lock, sleeping_until_);
    }
  }

  int fd_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point deadline_{};
  Clock::time_point sleeping_until_ = Clock::time_point::min();  // min: not asleep yet
  bool armed_ = false;
  bool fired_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

// Arms the watchdog for one step and disarms it when the step ends.
class Armed {
 public:
  Armed(Watchdog& dog, Clock::time_point deadline) : dog_(dog) { dog_.arm(deadline); }
  ~Armed() { dog_.disarm(); }

 private:
  Watchdog& dog_;
};

struct Resolution {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  int rc = 0;
  addrinfo* list = nullptr;
  ~Resolution() {
    if (list) ::freeaddrinfo(list);
  }
};

enum class ConnectOutcome { connected, failed, timed_out };

// Resolves on a thread of its own, so a slow resolver counts against the
// handshake limit instead of holding the caller.
std::shared_ptr<Resolution> resolve(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                                    bool& timed_out) {
  auto state = std::make_shared<Resolution>();
  std::thread([state, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    std::lock_guard lock(state->mutex);
    state->rc = rc;
    state->list = rc == 0 ? list : nullptr;
    state->done = true;
    state->done_changed.notify_all();
  }).detach();
  std::unique_lock lock(state->mutex);
  timed_out = !state->done_changed.wait_until(lock, deadline, [&] { return state->done; });
  return state;
}

ConnectOutcome connect_socket(const std::string& host, std::uint16_t port, Clock::time_point deadline, int& out_fd) {
  bool timed_out = false;
  auto names = resolve(host, port, deadline, timed_out);
  if (timed_out) return ConnectOutcome::timed_out;
  std::lock_guard lock(names->mutex);
  if (names->rc != 0 || !names->list) return ConnectOutcome::failed;
  for (addrinfo* a = names->list; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          ::close(fd);
          return ConnectOutcome::timed_out;
        }
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        rc = (n > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
        break;
      }
    }
    if (rc != 0) {
      ::close(fd);
      continue;
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    out_fd = fd;
    return ConnectOutcome::connected;
  }
  return ConnectOutcome::failed;
}

void init_libssh_once() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

}  // namespace

// ---- fingerprints ----------------------------------------------------------

std::string fingerprint_text(std::string_view key_blob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key_blob.data()), key_blob.size(), digest);
  std::string b64 = hash::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

void ObservedFingerprint::store(std::string fingerprint) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return;
  value_ = std::move(fingerprint);
}

Result<std::optional<std::string>> ObservedFingerprint::read() const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return fail("The fingerprint could not be read.");
  return value_;
}

void ObservedFingerprint::poison_for_testing() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

bool PinnedHostKeyHandler::verify_host_key(std::string_view key_blob) const {
  std::string seen = fingerprint_text(key_blob);
  if (observed) observed->store(seen);
  return expected.has_value() && *expected == seen;
}

// ---- the SSH connection ----------------------------------------------------

struct SshConnection::Impl {
  int fd = -1;  // ours; libssh holds a duplicate of it
  std::unique_ptr<Watchdog> watchdog;
  ssh_session session = nullptr;
  ServerTimings timings;

  ~Impl() {
    if (session) {
      if (watchdog) watchdog->arm_for(timings.request);
      ssh_disconnect(session);
      ssh_free(session);
    }
    watchdog.reset();
    if (fd >= 0) ::close(fd);
  }
};

SshConnection::SshConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SshConnection::~SshConnection() = default;

Result<std::unique_ptr<SshConnection>> connect_ssh(std::string_view host, std::uint16_t port,
                                                   const PinnedHostKeyHandler& handler,
                                                   const ServerTimings& timings) {
  KELVO_TRY(validate_server_address(host, port));
  init_libssh_once();
  const auto deadline = Clock::now() + timings.handshake;
  auto impl = std::make_unique<SshConnection::Impl>();
  impl->timings = timings;
  const std::string host_text(host);
  switch (connect_socket(host_text, port, deadline, impl->fd)) {
    case ConnectOutcome::connected: break;
    case ConnectOutcome::timed_out: return fail("The SFTP handshake timed out.");
    case ConnectOutcome::failed: return fail(std::string(kHandshakeFailed));
  }
  impl->watchdog = std::make_unique<Watchdog>(impl->fd);
  Armed armed(*impl->watchdog, deadline);

  impl->session = ssh_new();
  if (!impl->session) return fail(std::string(kHandshakeFailed));
  socket_t libssh_fd = ::fcntl(impl->fd, F_DUPFD_CLOEXEC, 0);
  if (libssh_fd < 0) return fail(std::string(kHandshakeFailed));
  bool no = false;
  int quiet = SSH_LOG_NOLOG;
  unsigned int port_number = port;
  long backstop = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(timings.handshake).count()) + 1;
  ssh_session s = impl->session;
  if (ssh_options_set(s, SSH_OPTIONS_FD, &libssh_fd) != 0) {
    ::close(libssh_fd);
    return fail(std::string(kHandshakeFailed));
  }
  // From here libssh owns its duplicate and closes it when it disconnects.
  const bool options_ok =
      ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == 0 &&
      ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &quiet) == 0 &&
      ssh_options_set(s, SSH_OPTIONS_HOST, host_text.c_str()) == 0 &&
      ssh_options_set(s, SSH_OPTIONS_PORT, &port_number) == 0 &&
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == 0 &&
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == 0 &&
      ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, kHostKeyOrder) == 0 &&
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &backstop) == 0;
  if (!options_ok) return fail(std::string(kHandshakeFailed));
  if (ssh_connect(s) != SSH_OK) {
    if (impl->watchdog->fired() || Clock::now() >= deadline) return fail("The SFTP handshake timed out.");
    return fail(std::string(kHandshakeFailed));
  }
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) return fail(std::string(kHandshakeFailed));
  // The key in the SSH public-key format, as the server sent it.
  char* encoded = nullptr;
  const int exported = ssh_pki_export_pubkey_base64(key, &encoded);
  ssh_key_free(key);
  if (exported != SSH_OK || !encoded) return fail(std::string(kHandshakeFailed));
  auto key_blob = hash::base64_decode(encoded);
  ssh_string_free_char(encoded);
  if (!key_blob || !handler.verify_host_key(*key_blob)) return fail(std::string(kHandshakeFailed));
  return std::make_unique<SshConnection>(std::move(impl));
}

// ---- the SFTP session ------------------------------------------------------

namespace {

// A file with requests in flight whose answers are not taken yet.
class RequestsInFlight {
 public:
  // Takes every answer still due off the channel (a read's data is kept for
  // the reader).
  virtual void settle() = 0;

 protected:
  ~RequestsInFlight() = default;
};

}  // namespace

struct SftpConnection::Impl {
  std::unique_ptr<SshConnection> ssh;
  sftp_session sftp = nullptr;
  ServerTimings timings;
  std::size_t read_ahead = kDefaultReadAhead;
  std::size_t write_ahead = kDefaultWriteAhead;
  Clock::time_point last_answer = Clock::now();
  // The one file with requests in flight, if any. Nothing else may be sent
  // or read while it has: libssh's asynchronous read takes one more packet
  // off the channel before it looks in its queue, so an answer that another
  // request's wait already queued is never found; and libssh refuses
  // answers to the writes sent past it. Every other request first settles
  // this file.
  RequestsInFlight* busy = nullptr;
  // The size the last LSTAT or STAT answered for a regular file, for an open
  // of the same path right after it (a hash checks the kind first): its reads
  // in flight end at that size and one more read looks for the end.
  std::optional<std::pair<std::string, std::uint64_t>> last_size;

  void remember_size(const std::string& path, const RemoteAttributes& a) {
    if (a.size && a.permissions && (*a.permissions & 0170000) == 0100000)
      last_size.emplace(path, *a.size);
    else
      last_size.reset();
  }
  std::optional<std::uint64_t> size_for_open(const std::string& path) {
    std::optional<std::uint64_t> out;
    if (last_size && last_size->first == path) out = last_size->second;
    last_size.reset();
    return out;
  }

  SshConnection::Impl& conn() { return ssh->impl(); }
  Watchdog& dog() { return *conn().watchdog; }

  ~Impl() {
    if (sftp) {
      dog().arm_for(timings.request);
      sftp_free(sftp);  // also ends its channel
      dog().disarm();
    }
  }

  // CLOSE requests of files that went without waiting, oldest first: their
  // answers come before any later request's and are taken off unread.
  std::deque<std::uint32_t> closes_due;

  void settle_others(RequestsInFlight* me) {
    if (busy && busy != me) busy->settle();
    take_due_answers();
  }
  void take_due_answers() {
    while (!closes_due.empty()) {
      auto answer = read_answer();
      if (!answer.has_value() || answer->id != closes_due.front()) {
        abandon();
        closes_due.clear();
        return;
      }
      closes_due.pop_front();
    }
  }

  // CLOSE for `file`'s handle put on the channel and the file freed as
  // sftp_close frees it (its name, its handle, itself), so a CLOSE can go
  // right behind a file's last writes, or without waiting at all. The
  // request's id, or nothing when the channel failed.
  std::optional<std::uint32_t> send_close(sftp_file file) {
    const std::size_t handle_length = ssh_string_len(file->handle);
    const std::uint32_t id = ++sftp->id_counter;
    std::string packet(13 + handle_length, '\0');
    char* p = packet.data();
    put_be32(p, static_cast<std::uint32_t>(9 + handle_length));
    *p++ = static_cast<char>(SSH_FXP_CLOSE);
    put_be32(p, id);
    put_be32(p, static_cast<std::uint32_t>(handle_length));
    std::copy_n(static_cast<const char*>(ssh_string_data(file->handle)), handle_length, p);
    std::free(file->name);
    ssh_string_free(file->handle);
    std::free(file);
    if (!send_raw(packet.data(), packet.size())) {
      abandon();
      return std::nullopt;
    }
    return id;
  }

  // Runs one libssh request under the request limit, on behalf of the file
  // `me` (its own requests in flight stay).
  template <class F>
  auto request(F&& f, RequestsInFlight* me = nullptr) {
    settle_others(me);
    Armed armed(dog(), Clock::now() + timings.request);
    sftp->errnum = 0;
    return f();
  }
  template <class F>
  auto request_until(Clock::time_point deadline, F&& f) {
    settle_others(nullptr);
    Armed armed(dog(), deadline);
    sftp->errnum = 0;
    return f();
  }

  // ---- the channel directly, for writes in flight ----

  SftpError transport_error() const {
    return {ssh->impl().watchdog->fired() ? SftpStatus::timed_out : SftpStatus::connection_lost};
  }
  // A channel whose next bytes may no longer start an answer cannot carry
  // another request: shutting the socket fails every later one.
  void abandon() { ::shutdown(ssh->impl().fd, SHUT_RDWR); }

  bool send_raw(const char* data, std::size_t n) {
    Armed armed(dog(), Clock::now() + timings.request);
    while (n > 0) {
      const int sent = ssh_channel_write(sftp->channel, data, static_cast<std::uint32_t>(n));
      if (sent <= 0) return false;
      data += sent;
      n -= static_cast<std::size_t>(sent);
    }
    return true;
  }
  // Waits as long as the watchdog lets it (libssh's own time-out would end
  // the wait early and look like the end of the channel).
  bool read_raw(unsigned char* out, std::size_t n) {
    while (n > 0) {
      const int got = ssh_channel_read_timeout(sftp->channel, out, static_cast<std::uint32_t>(n), 0, kWaitForever);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  struct Answer {
    unsigned char type = 0;
    std::uint32_t id = 0;
    std::vector<unsigned char> body;  // after the type and the id
  };
  // The next answer on the channel, whatever it is.
  SftpResult<Answer> read_answer() {
    Armed armed(dog(), Clock::now() + timings.request);
    unsigned char head[4];
    if (!read_raw(head, sizeof head)) {
      abandon();
      return std::unexpected(transport_error());
    }
    const std::uint32_t length = read_be32(head);
    if (length < 5 || length > kAnswerLimit) {
      abandon();
      return sftp_error(SftpStatus::bad_message);
    }
    std::vector<unsigned char> packet(length);
    if (!read_raw(packet.data(), packet.size())) {
      abandon();
      return std::unexpected(transport_error());
    }
    Answer out;
    out.type = packet[0];
    out.id = read_be32(packet.data() + 1);
    out.body.assign(packet.begin() + 5, packet.end());
    return out;
  }
  struct StatusAnswer {
    std::uint32_t id;
    std::uint32_t code;
  };
  // The next answer for a request that waits, which must be a STATUS.
  SftpResult<StatusAnswer> read_status_answer() {
    take_due_answers();
    auto read = read_answer();
    if (!read.has_value()) return std::unexpected(read.error());
    const Answer& answer = *read;
    if (answer.type != SSH_FXP_STATUS || answer.body.size() < 4) {
      abandon();
      return sftp_error(SftpStatus::bad_message);
    }
    return StatusAnswer{answer.id, read_be32(answer.body.data())};
  }

  void answered() { last_answer = Clock::now(); }

  SftpError last_error() const {
    if (ssh->impl().watchdog->fired()) return {SftpStatus::timed_out};
    if (!ssh_is_connected(ssh->impl().session) || ssh_channel_is_closed(sftp->channel)) return {SftpStatus::connection_lost};
    return {status_of(static_cast<std::uint32_t>(sftp_get_error(sftp)))};
  }
  bool transport_failed() const {
    return ssh->impl().watchdog->fired() || !ssh_is_connected(ssh->impl().session) ||
           ssh_channel_is_closed(sftp->channel);
  }
  std::unexpected<SftpError> error() const { return std::unexpected(last_error()); }

  static RemoteAttributes attributes_of(sftp_attributes a) {
    RemoteAttributes out;
    if (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) out.permissions = a->permissions;
    if (a->flags & SSH_FILEXFER_ATTR_SIZE) out.size = a->size;
    return out;
  }
};

namespace {

// A remote file whose reads run `read_ahead` requests ahead of the reader
// and whose writes keep up to `write_ahead` requests in flight.
//
// Reads go through libssh's asynchronous reads. libssh has no asynchronous
// write, so WRITE requests are put on the channel here and their STATUS
// answers taken off it here, in the order sent; libssh never sees them.
// Either works only while no other request is due on the channel, which the
// connection keeps (see Impl::busy): before another request, a reading file
// collects its reads in flight into blocks it hands out later, and a writing
// file takes the answers of its writes.
class SshRemoteFile final : public RemoteFile, private RequestsInFlight {
 public:
  SshRemoteFile(SftpConnection::Impl& conn, sftp_file file, std::size_t read_ahead, std::size_t write_ahead,
                std::optional<std::uint64_t> expected_size = std::nullopt)
      : conn_(conn),
        file_(file),
        read_ahead_(std::max<std::size_t>(1, read_ahead)),
        write_ahead_(std::max<std::size_t>(1, write_ahead)),
        expected_size_(expected_size) {}

  // Closed without waiting: the answer is taken off before the session's
  // next request reads anything.
  ~SshRemoteFile() override {
    if (!file_) return;
    drain();
    settle_writes();
    conn_.settle_others(self());
    if (auto id = conn_.send_close(std::exchange(file_, nullptr))) conn_.closes_due.push_back(*id);
  }

  SftpResult<std::size_t> read(std::span<char> buffer) override {
    for (;;) {
      if (block_pos_ < block_len_) return take(buffer);
      if (!ready_.empty()) {
        if (block_.bytes) spare_.push_back(std::move(block_));
        block_ = std::move(ready_.front());
        ready_.pop_front();
        block_pos_ = 0;
        block_len_ = block_.size;
        continue;
      }
      if (read_failure_) return std::unexpected(*read_failure_);
      if (at_end_) return std::size_t{0};
      while (pending_.size() < read_ahead_) {
        std::uint32_t length = kReadBlock;
        if (expected_size_) {
          // Reads up to the size seen, then one that should answer the end;
          // a file that grew meanwhile is read on as any other.
          if (probing_) break;
          if (next_offset_ < *expected_size_)
            length = static_cast<std::uint32_t>(std::min<std::uint64_t>(kReadBlock, *expected_size_ - next_offset_));
          else
            probing_ = true;
        }
        if (sftp_seek64(file_, next_offset_) != 0) return conn_.error();
        int id = conn_.request([&] { return sftp_async_read_begin(file_, length); }, self());
        if (id < 0) return conn_.error();
        pending_.push_back({static_cast<std::uint32_t>(id), next_offset_, length});
        conn_.busy = self();
        next_offset_ += length;
      }
      collect_read();
    }
  }

  SftpResult<std::size_t> write(std::string_view bytes) override {
    if (write_failure_) return std::unexpected(*write_failure_);
    if (bytes.empty()) return std::size_t{0};
    drain();
    if (write_ahead_ == 1) return write_waiting(bytes);
    conn_.settle_others(self());
    while (writes_.size() >= write_ahead_) {
      if (auto taken = take_write_answer(); !taken.has_value()) {
        settle_writes();
        return std::unexpected(taken.error());
      }
    }
    const std::size_t handle_length = ssh_string_len(file_->handle);
    const std::size_t header = 4 + 1 + 4 + 4 + handle_length + 8 + 4;
    if (header >= kWritePacket) return sftp_error(SftpStatus::bad_message);
    const std::size_t n = std::min(bytes.size(), kWritePacket - header);
    const std::uint32_t id = ++conn_.sftp->id_counter;
    packet_.resize(header + n);
    char* p = packet_.data();
    put_be32(p, static_cast<std::uint32_t>(packet_.size() - 4));
    *p++ = static_cast<char>(SSH_FXP_WRITE);
    put_be32(p, id);
    put_be32(p, static_cast<std::uint32_t>(handle_length));
    std::copy_n(static_cast<const char*>(ssh_string_data(file_->handle)), handle_length, p);
    p += handle_length;
    put_be64(p, write_offset_);
    put_be32(p, static_cast<std::uint32_t>(n));
    std::copy_n(bytes.data(), n, p);
    if (!conn_.send_raw(packet_.data(), packet_.size())) {
      // Part of a request may be on the channel: nothing after it can be read.
      conn_.abandon();
      writes_.clear();
      idle();
      write_failure_ = conn_.transport_error();
      return std::unexpected(*write_failure_);
    }
    writes_.push_back(id);
    conn_.busy = self();
    write_offset_ += n;
    return n;
  }

  // The CLOSE goes right behind the writes still in flight; their answers
  // and then its own are taken in order.
  SftpResult<void> close() override {
    drain();
    conn_.settle_others(self());
    auto id = conn_.send_close(std::exchange(file_, nullptr));
    if (!id) {
      writes_.clear();
      idle();
      return std::unexpected(write_failure_.value_or(conn_.transport_error()));
    }
    settle_writes();
    auto answer = conn_.read_status_answer();
    if (answer.has_value() && answer->id != *id) {
      conn_.abandon();
      answer = sftp_error(SftpStatus::bad_message);
    }
    // A write the server refused fails the file, also when the close worked.
    if (write_failure_) return std::unexpected(*write_failure_);
    if (!answer.has_value()) return std::unexpected(answer.error());
    conn_.answered();
    if (answer->code != SSH_FX_OK) return sftp_error(status_of(answer->code));
    return {};
  }

 private:
  struct Pending {
    std::uint32_t id;
    std::uint64_t offset;
    std::uint32_t length;
  };

  RequestsInFlight* self() { return this; }
  void idle() {
    if (pending_.empty() && writes_.empty() && conn_.busy == self()) conn_.busy = nullptr;
  }

  std::size_t take(std::span<char> buffer) {
    std::size_t n = std::min(buffer.size(), block_len_ - block_pos_);
    std::copy_n(block_.bytes.get() + block_pos_, n, buffer.data());
    block_pos_ += n;
    return n;
  }

  // The answer of the oldest read in flight, into the blocks ready for the
  // reader; the end, a failure or a short answer ends the reads ahead.
  void collect_read() {
    Pending front = pending_.front();
    pending_.pop_front();
    Block block = spare_block();
    int n = conn_.request([&] { return sftp_async_read(file_, block.bytes.get(), kReadBlock, front.id); }, self());
    if (n < 0) {
      read_failure_ = conn_.last_error();
      if (conn_.transport_failed()) {
        pending_.clear();
        idle();
      } else {
        drain();
      }
      return;
    }
    conn_.answered();
    if (n == 0) {
      at_end_ = true;
      drain();
      return;
    }
    block.size = static_cast<std::size_t>(n);
    ready_.push_back(std::move(block));
    const bool short_answer = static_cast<std::uint32_t>(n) < front.length;
    if (short_answer || (expected_size_ && front.offset >= *expected_size_)) {
      // The size seen no longer holds.
      expected_size_.reset();
      probing_ = false;
    }
    if (short_answer) {
      // A short answer leaves a gap before the reads already in flight: drop
      // them and go on right after what came.
      drain();
      next_offset_ = front.offset + static_cast<std::uint64_t>(n);
    }
    idle();
  }

  // Collects and drops the answers of the reads still in flight: libssh
  // keeps each answer in the session's queue until it is collected, and
  // every later request walks that queue.
  void drain() {
    if (pending_.empty()) {
      idle();
      return;
    }
    Block scratch = spare_block();
    while (!pending_.empty()) {
      Pending p = pending_.front();
      pending_.pop_front();
      // Once libssh has seen the end of a file it answers 0 at once and
      // leaves the answer queued; the answers due still have to be taken.
      file_->eof = 0;
      int n = conn_.request([&] { return sftp_async_read(file_, scratch.bytes.get(), kReadBlock, p.id); }, self());
      if (n < 0 && conn_.transport_failed()) pending_.clear();
    }
    file_->eof = at_end_ ? 1 : 0;
    spare_.push_back(std::move(scratch));
    idle();
  }

  // Before another request: reads in flight become blocks for the reader,
  // writes in flight are answered.
  void settle() override {
    while (!pending_.empty()) collect_read();
    settle_writes();
  }

  // One write through libssh, awaited.
  SftpResult<std::size_t> write_waiting(std::string_view bytes) {
    settle_writes();
    if (write_failure_) return std::unexpected(*write_failure_);
    if (sftp_seek64(file_, write_offset_) != 0) return conn_.error();
    const std::size_t n = std::min(bytes.size(), kWritePacket);
    ssize_t written = conn_.request([&] { return sftp_write(file_, bytes.data(), n); }, self());
    if (written < 0) return conn_.error();
    conn_.answered();
    write_offset_ += static_cast<std::uint64_t>(written);
    return static_cast<std::size_t>(written);
  }

  // The answer to the oldest write in flight.
  SftpResult<void> take_write_answer() {
    auto answer = conn_.read_status_answer();
    if (!answer.has_value() || answer->id != writes_.front()) {
      // The channel no longer matches the requests: none of the answers due
      // can be told apart any more.
      conn_.abandon();
      writes_.clear();
      idle();
      if (!write_failure_) write_failure_ = answer.has_value() ? SftpError{SftpStatus::bad_message} : answer.error();
      return std::unexpected(*write_failure_);
    }
    writes_.pop_front();
    idle();
    conn_.answered();
    if (answer->code != SSH_FX_OK) {
      if (!write_failure_) write_failure_ = SftpError{status_of(answer->code)};
      return std::unexpected(*write_failure_);
    }
    return {};
  }

  void settle_writes() {
    while (!writes_.empty()) (void)take_write_answer();
  }

  SftpConnection::Impl& conn_;
  sftp_file file_;
  std::size_t read_ahead_;
  std::size_t write_ahead_;
  std::optional<std::uint64_t> expected_size_;
  bool probing_ = false;  // the read at the expected size is in flight
  std::deque<Pending> pending_;
  // A read's bytes, allocated once per file and reused (not zero-filled).
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
  };
  Block spare_block() {
    if (spare_.empty()) return Block{std::unique_ptr<char[]>(new char[kReadBlock]), 0};
    Block b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  std::deque<Block> ready_;  // answered reads not handed out yet
  std::vector<Block> spare_;
  std::uint64_t next_offset_ = 0;
  Block block_;
  std::size_t block_pos_ = 0;
  std::size_t block_len_ = 0;
  bool at_end_ = false;
  std::optional<SftpError> read_failure_;
  std::deque<std::uint32_t> writes_;  // ids of the writes in flight, oldest first
  std::uint64_t write_offset_ = 0;
  std::vector<char> packet_;
  std::optional<SftpError> write_failure_;  // the first write the server refused or that was lost
};

}  // namespace

SftpConnection::SftpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SftpConnection::~SftpConnection() = default;

void SftpConnection::set_read_ahead(std::size_t requests) { impl_->read_ahead = std::max<std::size_t>(1, requests); }
void SftpConnection::set_write_ahead(std::size_t requests) { impl_->write_ahead = std::max<std::size_t>(1, requests); }

std::size_t SftpConnection::queued_answers() const {
  std::size_t n = 0;
  for (sftp_request_queue q = impl_->sftp->queue; q; q = q->next) ++n;
  return n;
}

SftpResult<RemoteAttributes> SftpConnection::lstat(const std::string& path) {
  sftp_attributes a = impl_->request([&] { return sftp_lstat(impl_->sftp, path.c_str()); });
  if (!a) return impl_->error();
  impl_->answered();
  auto out = Impl::attributes_of(a);
  sftp_attributes_free(a);
  impl_->remember_size(path, out);
  return out;
}

SftpResult<RemoteAttributes> SftpConnection::stat(const std::string& path) {
  sftp_attributes a = impl_->request([&] { return sftp_stat(impl_->sftp, path.c_str()); });
  if (!a) return impl_->error();
  impl_->answered();
  auto out = Impl::attributes_of(a);
  sftp_attributes_free(a);
  impl_->remember_size(path, out);
  return out;
}

void SftpConnection::lstat_each(
    const std::vector<std::string>& paths,
    const std::function<bool(std::size_t index, const SftpResult<RemoteAttributes>&)>& each) {
  // Built here for protocol version 3 (what OpenSSH speaks); anything else,
  // or a path too long for one request, goes one LSTAT at a time.
  const bool fits = std::all_of(paths.begin(), paths.end(), [](const std::string& p) { return p.size() < 32 * 1024; });
  if (impl_->sftp->version != 3 || !fits || paths.size() < 2) return SftpSession::lstat_each(paths, each);
  if (impl_->busy) impl_->busy->settle();
  std::vector<std::uint32_t> ids;
  std::string requests;
  for (const auto& path : paths) {
    const std::uint32_t id = ++impl_->sftp->id_counter;
    ids.push_back(id);
    const std::size_t at = requests.size();
    requests.resize(at + 13 + path.size());
    char* p = requests.data() + at;
    put_be32(p, static_cast<std::uint32_t>(9 + path.size()));
    *p++ = static_cast<char>(SSH_FXP_LSTAT);
    put_be32(p, id);
    put_be32(p, static_cast<std::uint32_t>(path.size()));
    std::copy_n(path.data(), path.size(), p);
  }
  std::vector<SftpResult<RemoteAttributes>> answers;
  if (!impl_->send_raw(requests.data(), requests.size())) {
    impl_->abandon();
    answers.assign(paths.size(), std::unexpected(impl_->transport_error()));
  }
  // The answers of CLOSEs sent earlier come first.
  if (answers.empty()) impl_->take_due_answers();
  while (answers.size() < paths.size()) {
    auto answer = impl_->read_answer();
    if (!answer.has_value() || answer->id != ids[answers.size()]) {
      // Out of step with the requests: nothing more can be read.
      impl_->abandon();
      const SftpError why = answer.has_value() ? SftpError{SftpStatus::bad_message} : answer.error();
      answers.resize(paths.size(), std::unexpected(why));
      break;
    }
    impl_->answered();
    const auto& b = answer->body;
    if (answer->type == SSH_FXP_STATUS && b.size() >= 4) {
      answers.push_back(sftp_error(status_of(read_be32(b.data()))));
      continue;
    }
    if (answer->type != SSH_FXP_ATTRS || b.size() < 4) {
      answers.push_back(sftp_error(SftpStatus::bad_message));
      continue;
    }
    // Version 3 attributes: flags, then size, owner and group, permissions.
    const std::uint32_t flags = read_be32(b.data());
    std::size_t at = 4;
    RemoteAttributes attrs;
    bool whole = true;
    if (flags & SSH_FILEXFER_ATTR_SIZE) {
      if (b.size() < at + 8) whole = false;
      else attrs.size = (std::uint64_t{read_be32(b.data() + at)} << 32) | read_be32(b.data() + at + 4);
      at += 8;
    }
    if (flags & SSH_FILEXFER_ATTR_UIDGID) at += 8;
    if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
      if (b.size() < at + 4) whole = false;
      else attrs.permissions = read_be32(b.data() + at);
    }
    if (whole) answers.push_back(attrs);
    else answers.push_back(sftp_error(SftpStatus::bad_message));
  }
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (!each(i, answers[i])) return;
}

namespace {

// One request built for the channel: length, type, id, then its fields.
class Packet {
 public:
  Packet(unsigned char type, std::uint32_t id) {
    bytes_.resize(4);
    bytes_.push_back(static_cast<char>(type));
    u32(id);
  }
  void u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }
  void text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes_.append(s);
  }
  // The whole request, its length filled in.
  const std::string& done() {
    char* p = bytes_.data();
    put_be32(p, static_cast<std::uint32_t>(bytes_.size() - 4));
    return bytes_;
  }

 private:
  std::string bytes_;
};

// The string at the start of an answer's body (a handle, a read's data).
std::optional<std::string_view> leading_string(const std::vector<unsigned char>& body) {
  if (body.size() < 4) return std::nullopt;
  const std::uint32_t n = read_be32(body.data());
  if (n > body.size() - 4) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(body.data()) + 4, n);
}

std::optional<std::uint32_t> status_code(const std::vector<unsigned char>& body) {
  if (body.size() < 4) return std::nullopt;
  return read_be32(body.data());
}

}  // namespace

// The requests of several files in flight on the channel at once, their
// answers taken in the order sent (as OpenSSH's server answers them). Used
// by write_each and read_each: nothing else is sent or read while a batch
// runs, and none of its answers is left on the channel when it ends.
struct SftpConnection::Batch {
  using Answer = Impl::Answer;
  enum class Kind { open, write, read, close };
  struct Sent {
    std::uint32_t id;
    std::size_t file;
    Kind kind;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
  };

  Impl& conn;
  std::deque<Sent> in_flight;
  std::string outgoing;  // requests built and not yet put on the channel
  std::size_t queued = 0;
  std::optional<SftpError> broken;  // the channel failed or went out of step

  explicit Batch(Impl& c) : conn(c) { conn.settle_others(nullptr); }

  std::uint32_t next_id() { return ++conn.sftp->id_counter; }

  void add(Packet& packet, Sent sent) {
    outgoing += packet.done();
    in_flight.push_back(sent);
    ++queued;
  }
  // Puts the requests built so far on the channel in one write.
  bool flush() {
    if (broken) return false;
    if (outgoing.empty()) return true;
    if (!conn.send_raw(outgoing.data(), outgoing.size())) {
      conn.abandon();
      broken = conn.transport_error();
      return false;
    }
    outgoing.clear();
    queued = 0;
    return true;
  }
  // The answer to the oldest request in flight, with what it answered.
  std::optional<std::pair<Sent, Answer>> take() {
    if (broken || in_flight.empty()) return std::nullopt;
    if (!flush()) return std::nullopt;
    auto answer = conn.read_answer();
    if (!answer.has_value() || answer->id != in_flight.front().id) {
      conn.abandon();
      broken = answer.has_value() ? SftpError{SftpStatus::bad_message} : answer.error();
      return std::nullopt;
    }
    conn.answered();
    Sent sent = in_flight.front();
    in_flight.pop_front();
    return std::pair{sent, std::move(*answer)};
  }

  void send_open(std::size_t file, const std::string& path, std::uint32_t flags) {
    Packet p(SSH_FXP_OPEN, next_id());
    p.text(path);
    p.u32(flags);
    if (flags & SSH_FXF_CREAT) {
      // 0666, narrowed by the server's umask, as libssh's own OPEN sends.
      p.u32(SSH_FILEXFER_ATTR_PERMISSIONS);
      p.u32(0666);
    } else {
      p.u32(0);
    }
    add(p, {conn.sftp->id_counter, file, Kind::open});
  }
  void send_close(std::size_t file, std::string_view handle) {
    Packet p(SSH_FXP_CLOSE, next_id());
    p.text(handle);
    add(p, {conn.sftp->id_counter, file, Kind::close});
  }
  // OPEN of every file at once; each handle, or why there is none.
  std::vector<SftpResult<std::string>> open_all(const std::vector<std::string>& paths, std::uint32_t flags) {
    std::vector<SftpResult<std::string>> handles(paths.size(), sftp_error(SftpStatus::failure));
    for (std::size_t i = 0; i < paths.size(); ++i) send_open(i, paths[i], flags);
    while (!in_flight.empty()) {
      auto got = take();
      if (!got) break;
      const auto& [sent, answer] = *got;
      if (answer.type == SSH_FXP_HANDLE) {
        auto handle = leading_string(answer.body);
        if (handle && !handle->empty() && handle->size() <= 256)
          handles[sent.file] = std::string(*handle);
        else
          handles[sent.file] = sftp_error(SftpStatus::bad_message);
      } else if (answer.type == SSH_FXP_STATUS && status_code(answer.body)) {
        handles[sent.file] = sftp_error(status_of(*status_code(answer.body)));
      } else {
        handles[sent.file] = sftp_error(SftpStatus::bad_message);
      }
    }
    if (broken)
      for (auto& h : handles)
        if (h.has_value() || h.error().status == SftpStatus::failure) h = std::unexpected(*broken);
    return handles;
  }
  // Keeps at most `limit` requests in flight before building another;
  // `on_answer` sees each answer taken meanwhile.
  template <class F>
  bool room(std::size_t limit, F&& on_answer) {
    while (in_flight.size() >= limit) {
      // Requests built but not sent cannot be answered: send them first.
      auto got = take();
      if (!got) return false;
      on_answer(got->first, got->second);
    }
    return !broken;
  }
  template <class F>
  void finish(F&& on_answer) {
    while (!in_flight.empty()) {
      auto got = take();
      if (!got) return;
      on_answer(got->first, got->second);
    }
  }
};

namespace {

// Built here for protocol version 3 (what OpenSSH speaks); one file, or a
// path too long for one request, goes the plain way.
bool batchable(int version, const auto& files) {
  return version == 3 && files.size() >= 2 &&
         std::all_of(files.begin(), files.end(), [](const auto& f) { return f.path.size() < 32 * 1024; });
}

}  // namespace

std::vector<SftpResult<void>> SftpConnection::write_each(const std::vector<FileToWrite>& files) {
  if (!batchable(impl_->sftp->version, files)) return SftpSession::write_each(files);
  Batch batch(*impl_);
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  auto handles = batch.open_all(paths, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC);
  std::vector<SftpResult<void>> out(files.size());
  std::vector<bool> closed(files.size(), false);
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!handles[i].has_value()) {
      out[i] = std::unexpected(handles[i].error());
      closed[i] = true;
    }
  // A refused write fails its file; the file's later writes still go (they
  // are cheaper than a round trip to stop them) and its CLOSE frees the
  // handle.
  auto on_answer = [&](const Batch::Sent& sent, const Batch::Answer& answer) {
    auto code = answer.type == SSH_FXP_STATUS ? status_code(answer.body) : std::nullopt;
    SftpResult<void>& result = out[sent.file];
    if (!code) {
      if (result.has_value()) result = sftp_error(SftpStatus::bad_message);
    } else if (*code != SSH_FX_OK && result.has_value()) {
      result = sftp_error(status_of(*code));
    }
    if (sent.kind == Batch::Kind::close) closed[sent.file] = true;
  };
  const std::size_t limit = std::max<std::size_t>(impl_->write_ahead, 2);
  for (std::size_t i = 0; i < files.size() && !batch.broken; ++i) {
    if (!handles[i].has_value()) continue;
    const std::string& handle = *handles[i];
    const std::size_t header = 4 + 1 + 4 + 4 + handle.size() + 8 + 4;
    std::string_view rest = files[i].bytes;
    std::uint64_t offset = 0;
    while (!rest.empty()) {
      if (!batch.room(limit, on_answer)) break;
      const std::size_t n = std::min(rest.size(), kWritePacket - header);
      Packet p(SSH_FXP_WRITE, batch.next_id());
      p.text(handle);
      p.u64(offset);
      p.text(rest.substr(0, n));
      batch.add(p, {impl_->sftp->id_counter, i, Batch::Kind::write, offset, static_cast<std::uint32_t>(n)});
      // A write's bytes go at once rather than piling up in memory.
      if (!batch.flush()) break;
      rest.remove_prefix(n);
      offset += n;
    }
    if (!batch.room(limit, on_answer)) break;
    batch.send_close(i, handle);
  }
  batch.finish(on_answer);
  if (batch.broken)
    for (std::size_t i = 0; i < files.size(); ++i)
      if (!closed[i] && out[i].has_value()) out[i] = std::unexpected(*batch.broken);
  return out;
}

std::vector<SftpResult<std::string>> SftpConnection::read_each(const std::vector<FileToRead>& files,
                                                               std::uint64_t limit) {
  if (!batchable(impl_->sftp->version, files)) return SftpSession::read_each(files, limit);
  std::vector<SftpResult<std::string>> out(files.size());
  // A file read on its own after the batch: its size is unknown or above the
  // limit, or it changed while the batch read it.
  std::vector<bool> alone(files.size(), false);
  std::vector<std::size_t> batched;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].size && *files[i].size <= limit) batched.push_back(i);
    else alone[i] = true;
  }
  if (batched.size() >= 2) {
    Batch batch(*impl_);
    std::vector<std::string> paths;
    for (auto i : batched) paths.push_back(files[i].path);
    auto handles = batch.open_all(paths, SSH_FXF_READ);
    // Whether a batched file's last answer came (its end, or its failure).
    std::vector<bool> finished(files.size(), false);
    for (std::size_t k = 0; k < batched.size(); ++k) {
      if (handles[k].has_value()) out[batched[k]]->resize(*files[batched[k]].size);
      else {
        out[batched[k]] = std::unexpected(handles[k].error());
        finished[batched[k]] = true;
      }
    }
    auto on_answer = [&](const Batch::Sent& sent, const Batch::Answer& answer) {
      const std::size_t i = batched[sent.file];
      if (sent.kind == Batch::Kind::close) return;
      const std::uint64_t size = *files[i].size;
      const bool probe = sent.offset >= size;
      if (probe) finished[i] = true;
      if (!out[i].has_value() || alone[i]) return;
      if (answer.type == SSH_FXP_DATA) {
        auto data = leading_string(answer.body);
        if (!data || data->size() > sent.length) {
          out[i] = sftp_error(SftpStatus::bad_message);
        } else if (probe || data->size() < sent.length) {
          alone[i] = true;  // it grew, or a short answer left a gap: read it again whole
        } else {
          std::copy(data->begin(), data->end(), out[i]->begin() + static_cast<std::ptrdiff_t>(sent.offset));
        }
        return;
      }
      auto code = answer.type == SSH_FXP_STATUS ? status_code(answer.body) : std::nullopt;
      if (!code) out[i] = sftp_error(SftpStatus::bad_message);
      else if (*code == SSH_FX_EOF) {
        if (!probe) alone[i] = true;  // it shrank
      } else {
        out[i] = sftp_error(status_of(*code));
      }
    };
    const std::size_t in_flight = std::max<std::size_t>(impl_->read_ahead, 2);
    for (std::size_t k = 0; k < batched.size() && !batch.broken; ++k) {
      if (!handles[k].has_value()) continue;
      const std::uint64_t size = *files[batched[k]].size;
      // Reads up to the size seen, then one that should answer the end.
      for (std::uint64_t offset = 0;; offset += kReadBlock) {
        if (!batch.room(in_flight, on_answer)) break;
        const std::uint32_t length =
            offset < size ? static_cast<std::uint32_t>(std::min<std::uint64_t>(kReadBlock, size - offset)) : kReadBlock;
        Packet p(SSH_FXP_READ, batch.next_id());
        p.text(*handles[k]);
        p.u64(std::min(offset, size));
        p.u32(length);
        batch.add(p, {impl_->sftp->id_counter, k, Batch::Kind::read, std::min(offset, size), length});
        if (offset >= size) break;
      }
      if (!batch.room(in_flight, on_answer)) break;
      batch.send_close(k, *handles[k]);
    }
    batch.finish(on_answer);
    if (batch.broken) {
      // Nothing more can be read: every file without its answers fails.
      for (std::size_t i = 0; i < files.size(); ++i)
        if ((alone[i] || !finished[i]) && out[i].has_value()) out[i] = std::unexpected(*batch.broken);
      return out;
    }
  } else {
    for (auto i : batched) alone[i] = true;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!alone[i] || !out[i].has_value()) continue;
    auto again = SftpSession::read_each({FileToRead{files[i].path, std::nullopt}}, limit);
    out[i] = std::move(again.front());
  }
  return out;
}

SftpResult<std::string> SftpConnection::realpath(const std::string& path) {
  char* name = impl_->request([&] { return sftp_canonicalize_path(impl_->sftp, path.c_str()); });
  if (!name) return impl_->error();
  impl_->answered();
  std::string out(name);
  ssh_string_free_char(name);
  return out;
}

SftpResult<std::unique_ptr<RemoteFile>> SftpConnection::open_read(const std::string& path) {
  const auto expected = impl_->size_for_open(path);
  sftp_file f = impl_->request([&] { return sftp_open(impl_->sftp, path.c_str(), O_RDONLY, 0); });
  if (!f) return impl_->error();
  impl_->answered();
  return std::unique_ptr<RemoteFile>(
      std::make_unique<SshRemoteFile>(*impl_, f, impl_->read_ahead, impl_->write_ahead, expected));
}

SftpResult<std::unique_ptr<RemoteFile>> SftpConnection::open_write(const std::string& path) {
  // libssh sends permissions with OPEN: 0666, narrowed by the server's umask.
  sftp_file f = impl_->request([&] { return sftp_open(impl_->sftp, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666); });
  if (!f) return impl_->error();
  impl_->answered();
  return std::unique_ptr<RemoteFile>(std::make_unique<SshRemoteFile>(*impl_, f, impl_->read_ahead, impl_->write_ahead));
}

SftpResult<void> SftpConnection::read_folder(const std::string& path,
                                             const std::function<bool(std::string_view name)>& each) {
  sftp_dir dir = impl_->request([&] { return sftp_opendir(impl_->sftp, path.c_str()); });
  if (!dir) return impl_->error();
  impl_->answered();
  SftpResult<void> result;
  for (;;) {
    sftp_attributes a = impl_->request([&] { return sftp_readdir(impl_->sftp, dir); });
    if (!a) {
      if (!sftp_dir_eof(dir)) result = impl_->error();
      break;
    }
    impl_->answered();
    const bool more = each(a->name ? std::string_view(a->name) : std::string_view());
    sftp_attributes_free(a);
    if (!more) break;
  }
  impl_->request([&] { return sftp_closedir(dir); });
  return result;
}

SftpResult<void> SftpConnection::make_folder(const std::string& path) {
  // libssh sends permissions with MKDIR: 0777, narrowed by the server's umask.
  int rc = impl_->request([&] { return sftp_mkdir(impl_->sftp, path.c_str(), 0777); });
  if (rc != 0) return impl_->error();
  impl_->answered();
  return {};
}

SftpResult<void> SftpConnection::rename(const std::string& from, const std::string& to) {
  int rc = impl_->request([&] { return sftp_rename(impl_->sftp, from.c_str(), to.c_str()); });
  if (rc != 0) return impl_->error();
  impl_->answered();
  return {};
}

SftpResult<void> SftpConnection::remove_file(const std::string& path) {
  int rc = impl_->request([&] { return sftp_unlink(impl_->sftp, path.c_str()); });
  if (rc != 0) return impl_->error();
  impl_->answered();
  return {};
}

SftpResult<void> SftpConnection::remove_folder(const std::string& path) {
  int rc = impl_->request([&] { return sftp_rmdir(impl_->sftp, path.c_str()); });
  if (rc != 0) return impl_->error();
  impl_->answered();
  return {};
}

SftpResult<void> SftpConnection::keep_alive() {
  const auto deadline = std::max(impl_->last_answer + impl_->timings.inactivity, Clock::now() + impl_->timings.keep_alive);
  char* name = impl_->request_until(deadline, [&] { return sftp_canonicalize_path(impl_->sftp, "."); });
  if (!name) return impl_->error();
  impl_->answered();
  ssh_string_free_char(name);
  return {};
}

// ---- opening ---------------------------------------------------------------

Status login_with_password(SshConnection& ssh, std::string_view username, std::string_view password) {
  auto& c = ssh.impl();
  Armed armed(*c.watchdog, Clock::now() + c.timings.login);
  const std::string user(username), secret(password);
  int rc = ssh_userauth_password(c.session, user.c_str(), secret.c_str());
  if (rc == SSH_AUTH_SUCCESS) return ok();
  if (c.watchdog->fired()) return fail("SFTP authentication timed out.");
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL)
    return fail("SFTP login was rejected. Check the username/password; SSH-key-only logins are not supported yet.");
  return fail("SFTP authentication failed.");
}

Result<std::unique_ptr<SftpConnection>> start_sftp_subsystem(std::unique_ptr<SshConnection> ssh) {
  auto& c = ssh->impl();
  auto impl = std::make_unique<SftpConnection::Impl>();
  impl->timings = c.timings;
  {
    Armed armed(*c.watchdog, Clock::now() + c.timings.open_sftp);
    auto timed_out = [&] { return c.watchdog->fired(); };
    ssh_channel channel = ssh_channel_new(c.session);
    if (!channel || ssh_channel_open_session(channel) != SSH_OK) {
      if (channel) ssh_channel_free(channel);
      if (timed_out()) return fail("Opening SFTP timed out.");
      return fail("The SSH session could not be opened.");
    }
    if (ssh_channel_request_subsystem(channel, "sftp") != SSH_OK) {
      ssh_channel_free(channel);
      if (timed_out()) return fail("Opening SFTP timed out.");
      return fail("This server does not provide an SFTP subsystem.");
    }
    sftp_session sftp = sftp_new_channel(c.session, channel);
    if (!sftp) {
      ssh_channel_free(channel);
      return fail("The SFTP subsystem could not be initialized.");
    }
    if (sftp_init(sftp) != SSH_OK) {
      sftp_free(sftp);
      if (timed_out()) return fail("Opening SFTP timed out.");
      return fail("The SFTP subsystem could not be initialized.");
    }
    impl->sftp = sftp;
  }
  impl->ssh = std::move(ssh);
  impl->last_answer = Clock::now();
  return std::make_unique<SftpConnection>(std::move(impl));
}

Result<std::unique_ptr<SftpConnection>> open_sftp_session(const StoredServer& server, const ServerTimings& timings) {
  PinnedHostKeyHandler handler{server.connection.fingerprint};
  KELVO_ASSIGN_OR_RETURN(auto ssh, connect_ssh(server.connection.host, server.connection.port, handler, timings));
  KELVO_TRY(login_with_password(*ssh, server.connection.username, server.password));
  return start_sftp_subsystem(std::move(ssh));
}

}  // namespace kelvo::servers
