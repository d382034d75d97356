/*
 * Plays the desktop client's end of a Unix socket, with one thread accepting connections and one
 * more serving each connection. A serving thread records the handshake, answers it by script, then
 * loops over the client's frames and takes a reply script for each SET_ACTIVITY. Scripts, recorded
 * frames and counters are shared under `mutex_`, and changes to what was seen are announced on
 * `changed_`, which wait_until sleeps on. The accessors return copies, so tests can inspect them
 * while threads run. start and stop can alternate on the same object; records and counters carry
 * over from one run to the next.
 */
#include "support/fake_discord.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kelvo::testing {

// The descriptor is used from two sides: stop() shuts it down while the serving thread may be
// closing it. The mutex and the -1 mark keep shut() from touching a number the system has already
// given to another file.
struct FakeDiscord::Connection {
  int id = 0;
  std::mutex mutex;
  int fd = -1;

  // Shutting down wakes a serving thread blocked in recv but leaves the descriptor open, so that
  // thread still does the closing.
  void shut() {
    std::lock_guard lock(mutex);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void close() {
    std::lock_guard lock(mutex);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

namespace {

// A stream socket may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
// peer into a false result instead of a SIGPIPE that would end the test process.
bool send_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// False also when the peer closes midway. A size of 0 succeeds without reading, which lets frames
// with an empty payload through.
bool recv_all(int fd, char* out, std::size_t size) {
  std::size_t at = 0;
  while (at < size) {
    const ssize_t n = ::recv(fd, out + at, size - at, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Two little-endian 32-bit numbers, opcode first. Opcode 1 with length 300 (0x12C) gives the bytes
// 01 00 00 00 2C 01 00 00.
std::string header(std::uint32_t opcode, std::uint32_t length) {
  std::string out(8, '\0');
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>((opcode >> (8 * i)) & 0xff);
    out[4 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
  }
  return out;
}

bool send_frame(int fd, std::uint32_t opcode, const std::string& payload) {
  return send_all(fd, header(opcode, static_cast<std::uint32_t>(payload.size())) + payload);
}

bool send_json(int fd, const json::Json& doc) { return send_frame(fd, 1, doc.dump()); }

// Exceptions are off, so malformed text yields a discarded value, for which the callers'
// is_object() checks are false.
json::Json parse_or_null(const std::string& text) { return json::Json::parse(text, nullptr, false); }

// The `args.activity` of an update (null when it has none).
json::Json activity_of(const json::Json& update) {
  if (!update.is_object() || !update.contains("args") || !update["args"].is_object()) return nullptr;
  return update["args"].value("activity", json::Json());
}

json::Json ready_event() {
  return {{"cmd", "DISPATCH"},
          {"data", {{"v", 1}, {"user", {{"id", "1"}, {"username", "kelvo-tester"}}}}},
          {"evt", "READY"},
          {"nonce", nullptr}};
}

json::Json reply_to(const std::string& nonce) {
  return {{"cmd", "SET_ACTIVITY"}, {"data", json::Json::object()}, {"evt", nullptr}, {"nonce", nonce}};
}

}  // namespace

FakeDiscord::FakeDiscord(std::filesystem::path socket) : socket_(std::move(socket)) {
  std::filesystem::create_directories(socket_.parent_path());
  start();
}

FakeDiscord::~FakeDiscord() { stop(); }

bool FakeDiscord::listening() const {
  std::lock_guard lock(mutex_);
  return listen_fd_ >= 0;
}

void FakeDiscord::start() {
  std::lock_guard lock(mutex_);
  if (listen_fd_ >= 0) return;
  std::error_code ec;
  // A socket file left at the path would make bind fail, even with nobody listening on it.
  std::filesystem::remove(socket_, ec);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake Discord: no socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_.string();
  // `>=` keeps one byte for the terminating zero that the cleared `address` supplies.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("fake Discord: socket path too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("fake Discord: cannot listen at " + path + ": " + std::strerror(errno));
  }
  listen_fd_ = fd;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // The new thread first locks `mutex_`, which is held here, so it cannot read the descriptors
  // before start() is done.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: end the acceptor, so no connection can be added; take over the lists; shut
// every connection; then join the serving threads. Both joins happen without `mutex_`, because the
// threads being joined need it to finish.
void FakeDiscord::stop() {
  std::thread acceptor;
  {
    std::lock_guard lock(mutex_);
    if (listen_fd_ < 0) return;
    const std::uint64_t one = 1;
    // Makes the eventfd readable, which ends the acceptor's endless poll.
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    acceptor = std::move(acceptor_);
  }
  if (acceptor.joinable()) acceptor.join();
  std::vector<std::shared_ptr<Connection>> connections;
  std::vector<std::thread> servers;
  {
    std::lock_guard lock(mutex_);
    ::close(listen_fd_);
    ::close(wake_fd_);
    listen_fd_ = -1;
    wake_fd_ = -1;
    std::error_code ec;
    std::filesystem::remove(socket_, ec);
    connections.swap(connections_);
    servers.swap(servers_);
  }
  // All connections are shut before the first join, since a thread waiting in recv for a quiet
  // client would otherwise never return.
  for (auto& c : connections) c->shut();
  for (auto& t : servers)
    if (t.joinable()) t.join();
  changed();
}

// Works on copies of the descriptors; they stay valid because stop() closes them only after
// joining this thread.
void FakeDiscord::accept_loop() {
  int listen_fd, wake_fd;
  {
    std::lock_guard lock(mutex_);
    listen_fd = listen_fd_;
    wake_fd = wake_fd_;
  }
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so a client arriving together with the stop request is not
    // accepted.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    // Id, counters, list entry and thread are set under one lock, so stop() finds a connection and
    // its thread together.
    std::lock_guard lock(mutex_);
    connection->id = ++accepted_;
    ++open_;
    connections_.push_back(connection);
    servers_.emplace_back([this, connection] { serve(connection); });
    changed_.notify_all();
  }
}

// The lock ends before changed(), which locks the same non-recursive mutex.
void FakeDiscord::record(DiscordFrameSeen frame) {
  {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
  }
  changed();
}

void FakeDiscord::changed() const {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

DiscordHandshake FakeDiscord::next_handshake() {
  std::lock_guard lock(mutex_);
  if (handshake_scripts_.empty()) return DiscordHandshake::ready;
  auto s = handshake_scripts_.front();
  handshake_scripts_.pop_front();
  return s;
}

DiscordReply FakeDiscord::next_reply() {
  std::lock_guard lock(mutex_);
  if (reply_scripts_.empty()) return DiscordReply::acknowledge;
  auto s = reply_scripts_.front();
  reply_scripts_.pop_front();
  return s;
}

// Replaces whatever is still queued; it does not append.
void FakeDiscord::script_handshakes(std::vector<DiscordHandshake> scripts) {
  std::lock_guard lock(mutex_);
  handshake_scripts_.assign(scripts.begin(), scripts.end());
}

void FakeDiscord::script_replies(std::vector<DiscordReply> scripts) {
  std::lock_guard lock(mutex_);
  reply_scripts_.assign(scripts.begin(), scripts.end());
}

// Runs on the connection's own thread, the only one that closes `fd`, so the copied number stays
// valid throughout.
void FakeDiscord::serve(std::shared_ptr<Connection> connection) {
  const int fd = connection->fd;
  const int id = connection->id;
  // The payload is recorded before it is sent, so a pong can never be seen before its ping is in
  // pings(). The counter runs on across connections.
  const auto ping = [&] {
    std::string payload;
    {
      std::lock_guard lock(mutex_);
      payload = "{\"ping\":" + std::to_string(++ping_counter_) + ",\"from\":\"fake discord\"}";
      pings_.push_back(payload);
    }
    return send_frame(fd, 3, payload);
  };
  const auto read_frame = [&](DiscordFrameSeen& out) {
    std::array<char, 8> head{};
    if (!recv_all(fd, head.data(), head.size())) return false;
    std::uint32_t opcode = 0, length = 0;
    for (int i = 0; i < 4; ++i) {
      // Without the unsigned cast a byte of 0x80 or more would be sign-extended and set all the
      // higher bits.
      opcode |= std::uint32_t(static_cast<unsigned char>(head[i])) << (8 * i);
      length |= std::uint32_t(static_cast<unsigned char>(head[4 + i])) << (8 * i);
    }
    // Checked before the payload is allocated; exactly 1,048,576 bytes still passes.
    if (length > 1024u * 1024u) return false;
    std::string payload(length, '\0');
    if (!recv_all(fd, payload.data(), payload.size())) return false;
    out = {id, opcode, std::move(payload)};
    return true;
  };

  bool open = true;
  DiscordFrameSeen frame;
  if (!read_frame(frame)) open = false;
  if (open) {
    // The first frame must have opcode 0. Another one is recorded too, but the connection then
    // closes without using up a handshake script.
    const bool is_handshake = frame.opcode == 0;
    record(frame);
    if (!is_handshake) open = false;
  }
  if (open) {
    switch (next_handshake()) {
      case DiscordHandshake::ready:
        open = send_json(fd, ready_event());
        break;
      case DiscordHandshake::wrong_event:
        open = send_json(fd, {{"cmd", "DISPATCH"},
                              {"data", {{"code", 4000}, {"message", "Invalid client id"}}},
                              {"evt", "ERROR"},
                              {"nonce", nullptr}});
        break;
      // The connection stays open, so later frames are still read and updates still answered.
      case DiscordHandshake::silent:
        break;
      case DiscordHandshake::ping_then_ready:
        // The pong is not awaited here; the loop below reads and records it.
        open = ping() && send_json(fd, ready_event());
        break;
      case DiscordHandshake::eight_pings:
        for (int i = 0; i < 8 && open; ++i) open = ping();
        break;
      case DiscordHandshake::hang_up:
        open = false;
        break;
    }
  }
  while (open && read_frame(frame)) {
    record(frame);
    // Pongs and other opcodes are only recorded. Like commands other than SET_ACTIVITY, they use
    // up no reply script.
    if (frame.opcode != 1) continue;
    const json::Json doc = parse_or_null(frame.payload);
    if (!doc.is_object() || doc.value("cmd", "") != "SET_ACTIVITY") continue;
    const std::string nonce = doc.value("nonce", "");
    // Only a reply that was sent in full counts as acknowledged. The client may hold it a moment
    // before acknowledged() shows it, so tests should wait with wait_until.
    const auto acknowledge = [&] {
      if (!send_json(fd, reply_to(nonce))) return false;
      {
        std::lock_guard lock(mutex_);
        acknowledged_.push_back(activity_of(doc));
      }
      changed();
      return true;
    };
    switch (next_reply()) {
      case DiscordReply::acknowledge:
        open = acknowledge();
        break;
      case DiscordReply::silent:
        break;
      case DiscordReply::reject:
        open = send_json(fd, {{"cmd", "SET_ACTIVITY"},
                              {"data", {{"code", 4000}, {"message", "Activity refused"}}},
                              {"evt", "ERROR"},
                              {"nonce", nonce}});
        break;
      case DiscordReply::ping_then_acknowledge:
        open = ping() && acknowledge();
        break;
      case DiscordReply::other_nonce_then_acknowledge:
        open = send_json(fd, reply_to("00000000-0000-4000-8000-000000000000")) && acknowledge();
        break;
      case DiscordReply::eight_other_nonces:
        for (int i = 0; i < 8 && open; ++i)
          open = send_json(fd, {{"cmd", "DISPATCH"}, {"evt", "ACTIVITY_JOIN"}, {"nonce", nullptr}});
        if (open) open = acknowledge();
        break;
      case DiscordReply::oversized_frame:
        // Only the 8-byte header goes out and the connection stays open, so the client has just
        // the announced length to judge by.
        open = send_all(fd, header(1, 65537));
        break;
      case DiscordReply::close_frame:
        send_frame(fd, 2, R"({"code":1000,"message":"Discord is closing"})");
        open = false;
        break;
      case DiscordReply::hang_up:
        open = false;
        break;
    }
  }
  // Closed before the count drops, so a lower connections_open() means the descriptor is already
  // gone.
  connection->close();
  {
    std::lock_guard lock(mutex_);
    --open_;
  }
  changed();
}

std::vector<DiscordFrameSeen> FakeDiscord::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

// Built from all frames received, so it includes updates that were rejected or left unanswered.
std::vector<json::Json> FakeDiscord::activities() const {
  std::vector<json::Json> out;
  for (const auto& f : frames()) {
    if (f.opcode != 1) continue;
    const json::Json doc = parse_or_null(f.payload);
    if (doc.is_object() && doc.value("cmd", "") == "SET_ACTIVITY") out.push_back(activity_of(doc));
  }
  return out;
}

std::vector<json::Json> FakeDiscord::acknowledged() const {
  std::lock_guard lock(mutex_);
  return acknowledged_;
}

// A malformed handshake still adds an entry, a discarded value, so the count matches the opcode 0
// frames.
std::vector<json::Json> FakeDiscord::handshakes() const {
  std::vector<json::Json> out;
  for (const auto& f : frames())
    if (f.opcode == 0) out.push_back(parse_or_null(f.payload));
  return out;
}

std::vector<std::string> FakeDiscord::pings() const {
  std::lock_guard lock(mutex_);
  return pings_;
}

std::vector<std::string> FakeDiscord::pongs() const {
  std::vector<std::string> out;
  for (const auto& f : frames())
    if (f.opcode == 4) out.push_back(f.payload);
  return out;
}

int FakeDiscord::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

int FakeDiscord::connections_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

// `ready()` is called without `mutex_`, because predicates use accessors such as frames() that
// lock it themselves.
bool FakeDiscord::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ready()) return true;
    std::unique_lock lock(mutex_);
    // A change between the `ready()` call and this lock goes unnoticed, so the sleep is cut into
    // 50 ms slices. A 120 ms timeout without changes asks again after about 50, 100 and 120 ms.
    if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      // One last look, so a change that arrives right at the deadline still counts.
      return ready();
    }
  }
}

// Looks at the newest acknowledgement only: after a clearing it gives "", even if an earlier
// activity had details.
std::string FakeDiscord::last_details() const {
  auto all = acknowledged();
  if (all.empty() || !all.back().is_object()) return "";
  return all.back().value("details", "");
}

std::string FakeDiscord::last_state() const {
  auto all = acknowledged();
  if (all.empty() || !all.back().is_object()) return "";
  return all.back().value("state", "");
}

}  // namespace kelvo::testing
