#include "bridge/server.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "bridge/actions.hpp"
#include "bridge/request.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "instances/instance_dirs.hpp"

namespace kelvo::bridge {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

class Connection;

// What every connection of one server reads, and what outlives the server's
// thread for answers the window sends late.
struct Shared {
  Shared(AppHandle& a, std::shared_ptr<ClientBridgeState> s, BridgeTimings t, std::string k, std::uint16_t p)
      : app(a), state(std::move(s)), timings(t), token(std::move(k)), port(p) {}
  AppHandle& app;
  std::shared_ptr<ClientBridgeState> state;
  BridgeTimings timings;
  std::string token;
  std::uint16_t port;
  std::atomic<std::size_t> open{0};
  // Connections whose request head has not arrived whole and authorised,
  // oldest first; only the server's thread touches it.
  std::map<std::uint64_t, std::weak_ptr<Connection>> unproven;
  std::uint64_t next_connection = 0;
  // The window answers on its own thread; it may post to the server's
  // runtime only while that exists.
  std::mutex post_mutex;
  asio::io_context* io = nullptr;
};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// One connection, one request. Every handler runs on the server's one
// thread, so the members need no lock.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Shared> shared)
      : socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        head_timer_(socket_.get_executor()),
        reply_timer_(socket_.get_executor()),
        shared_(std::move(shared)) {}
  ~Connection() { finish(); }

  // The whole request head must come within the head deadline, the answer
  // within the connection deadline. Until its head is in and authorised the
  // connection is unproven, and gives way to a newer one at the cap.
  void start() {
    id_ = shared_->next_connection++;
    shared_->unproven.emplace(id_, weak_from_this());
    deadline_.expires_after(shared_->timings.connection_deadline);
    deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->finish();
    });
    head_timer_.expires_after(shared_->timings.head_deadline);
    head_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec && !self->header_end_) self->finish();
    });
    read();
  }

  // Ends the handling on every path: the pending entry goes, the timers stop
  // and the stream closes.
  void finish() {
    if (finished_) return;
    finished_ = true;
    waiting_ = false;
    drop_pending();
    mark_proven();
    deadline_.cancel();
    head_timer_.cancel();
    reply_timer_.cancel();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    shared_->open.fetch_sub(1);
  }

 private:
  void read() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      self->on_read(ec, n);
    });
  }

  void on_read(const error_code& ec, std::size_t n) {
    if (finished_) return;
    // A read error or the end of the stream before the request is whole.
    if (ec) return finish();
    buffer_.append(chunk_.data(), n);
    advance();
  }

  void advance() {
    if (!header_end_) {
      const auto scan = scan_header_block(buffer_);
      if (scan.progress == HeaderProgress::need_more) return read();
      if (scan.progress == HeaderProgress::too_large) return finish();
      header_end_ = scan.end;
      const std::string decoded = decode_header_block(std::string_view(buffer_).substr(0, scan.end));
      if (!check_bridge_request_line(decoded) ||
          !check_bridge_request_headers(decoded, shared_->token, shared_->port))
        return respond(403, error_body("Unauthorized client connection."));
      mark_proven();
      head_timer_.cancel();
      const auto length = find_content_length(decoded);
      if (!length || *length > kMaxContentLength) return respond(400, error_body("Invalid request."));
      content_length_ = static_cast<std::size_t>(*length);
    }
    switch (scan_body(buffer_.size() - *header_end_, content_length_)) {
      case BodyProgress::too_large: return finish();
      case BodyProgress::need_more: return read();
      case BodyProgress::complete: break;
    }
    handle(std::string_view(buffer_).substr(*header_end_, content_length_));
  }

  void handle(std::string_view body) {
    auto request = parse_api_request(body);
    if (!request.has_value()) return respond(400, error_body("Invalid request."));
    auto outcome = decide_bridge_action(*request, [this] { return shared_->app.resolve_launcher_data_folder(); });
    std::visit(Overloaded{
                   [this](BridgeAnswer& answer) { respond(answer.status, answer.body); },
                   [this](ForwardToWindow& forward) { forward_to_window(std::move(forward)); },
                   [this](CloseWithoutAnswer&) { finish(); },
               },
               outcome);
  }

  ClientBridgeState::ReplySender make_sender() {
    return [weak = weak_from_this(), shared = shared_](json::Json value) {
      std::lock_guard lock(shared->post_mutex);
      if (shared->io == nullptr) return;
      asio::post(*shared->io, [weak, value = std::move(value)]() mutable {
        if (auto self = weak.lock()) self->on_reply(std::move(value));
      });
    };
  }

  void forward_to_window(ForwardToWindow forward) {
    ClientBridgeState& state = *shared_->state;
    if (!state.ready()) return respond(503, error_body("Open Kelvo Launcher to connect Socials."));
    std::string id = hash::uuid_v4();
    if (!state.insert(id, make_sender())) return respond(429, error_body("Please try again shortly."));
    pending_id_ = id;
    json::Json event = json::Json::object();
    event["id"] = id;
    event["action"] = std::move(forward.action);
    event["payload"] = std::move(forward.payload);
    if (!shared_->app.emit_event(kClientRequestEvent, event).has_value()) {
      drop_pending();
      return respond(503, error_body("Kelvo Launcher is unavailable."));
    }
    // The answer is posted to this thread, so it cannot overtake this wait.
    waiting_ = true;
    reply_timer_.expires_after(shared_->timings.reply_wait);
    reply_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->on_reply_timeout();
    });
  }

  void on_reply(json::Json value) {
    if (finished_ || !waiting_) return;
    waiting_ = false;
    reply_timer_.cancel();
    drop_pending();
    respond(200, value);
  }

  void on_reply_timeout() {
    if (finished_ || !waiting_) return;
    waiting_ = false;
    drop_pending();
    respond(503, error_body("The launcher did not respond. Try again."));
  }

  void respond(int status, const json::Json& body) {
    out_ = format_bridge_response(status, body);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const error_code&, std::size_t) { self->finish(); });
  }

  void drop_pending() {
    if (pending_id_) shared_->state->remove(*pending_id_);
    pending_id_.reset();
  }

  void mark_proven() {
    if (proven_) return;
    proven_ = true;
    shared_->unproven.erase(id_);
  }

  tcp::socket socket_;
  asio::steady_timer deadline_;
  asio::steady_timer head_timer_;
  asio::steady_timer reply_timer_;
  std::shared_ptr<Shared> shared_;
  std::array<char, kReadChunkBytes> chunk_{};
  std::string buffer_;
  std::optional<std::size_t> header_end_;
  std::size_t content_length_ = 0;
  std::optional<std::string> pending_id_;
  std::string out_;
  std::uint64_t id_ = 0;
  bool proven_ = false;
  bool waiting_ = false;
  bool finished_ = false;
};

}  // namespace

Result<fs::UniqueFd> config_folder_of(const stdfs::path& profile, bool create) {
  auto folder = fs::open_folder_beneath(profile, "config", create);
  if (folder.has_value()) return std::move(*folder);
  if (folder.error().kind == fs::BeneathFailure::unsafe || folder.error().kind == fs::BeneathFailure::not_folder)
    return fail(std::string(kConfigFolderLinked));
  return fail(fmt::format("The Kelvo Client config folder could not be created: {}", folder.error().detail));
}

namespace {

std::string hex_of_uuid(std::string uuid) {
  std::erase(uuid, '-');
  return uuid;
}

}  // namespace

std::string make_bridge_token() { return hex_of_uuid(hash::uuid_v4()) + hex_of_uuid(hash::uuid_v4()); }

std::string announcement_text(std::string_view token, std::uint16_t port) {
  json::Json out = json::Json::object();
  out["token"] = std::string(token);
  out["url"] = fmt::format("http://127.0.0.1:{}/api", port);
  return json::to_compact(out);
}

constexpr std::chrono::milliseconds kAcceptRetry{100};

struct BridgeServer::Impl {
  // Declared first so it goes last, after everything bound to it.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  std::shared_ptr<Shared> shared;
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // A client that gave up before its connection was taken is no
        // failure of the listener.
        if (ec == asio::error::connection_aborted) return accept();
        // Out of descriptors (or memory) for a moment: the connection stays
        // queued, so accepting again at once would spin, and giving up would
        // end the in-game features until a restart. Try again shortly.
        retry.expires_after(kAcceptRetry);
        retry.async_wait([this](const error_code& wait_ec) {
          if (!wait_ec) accept();
        });
        return;
      }
      if (shared->open.load() >= kMaxOpenConnections) {
        // At the cap the oldest connection still without its request head
        // gives way; when every one has sent its head the newcomer is shut.
        std::shared_ptr<Connection> oldest;
        while (!oldest && !shared->unproven.empty()) {
          oldest = shared->unproven.begin()->second.lock();
          if (!oldest) shared->unproven.erase(shared->unproven.begin());
        }
        if (oldest) oldest->finish();
      }
      if (shared->open.load() >= kMaxOpenConnections) {
        error_code ignored;
        socket.close(ignored);
      } else {
        shared->open.fetch_add(1);
        std::make_shared<Connection>(std::move(socket), shared)->start();
      }
      accept();
    });
  }
};

BridgeServer::BridgeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BridgeServer::~BridgeServer() {
  {
    std::lock_guard lock(impl_->shared->post_mutex);
    impl_->shared->io = nullptr;
  }
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The io_context goes with `impl_`, and with it every connection still
  // open (each removes its pending entry as it goes).
}

std::uint16_t BridgeServer::port() const { return impl_->shared->port; }
const std::string& BridgeServer::token() const { return impl_->shared->token; }
std::size_t BridgeServer::open_connections() const { return impl_->shared->open.load(); }

Result<std::unique_ptr<BridgeServer>> BridgeServer::start(AppHandle& app, std::shared_ptr<ClientBridgeState> state,
                                                          BridgeTimings timings) {
  auto impl = std::make_unique<Impl>();
  error_code ec;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  auto listen_failed = [&ec] {
    return fail(fmt::format("The client bridge could not listen on 127.0.0.1: {}", ec.message()));
  };
  if (impl->acceptor.open(loopback.protocol(), ec); ec) return listen_failed();
  if (impl->acceptor.bind(loopback, ec); ec) return listen_failed();
  if (impl->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return listen_failed();
  const auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return listen_failed();
  std::string token = make_bridge_token();

  // The managed profile as the instance commands resolve it, and its config
  // folder opened without following a link: a link planted there must not
  // take the token, or the narrowing of the folder's mode, anywhere else.
  auto profile = instances::resolve_checked_instance_dir(app, instances::kManagedProfileId, true);
  if (!profile.has_value())
    return fail(fmt::format("The Kelvo Client config folder could not be created: {}", profile.error().message));
  auto folder = config_folder_of(*profile, true);
  if (!folder.has_value()) return fail(folder.error());
  // The token lets any local process act as the player: the folder and the
  // file are the user's alone.
  if (::fchmod(folder->get(), 0700) != 0)
    return fail(fmt::format("The Kelvo Client config folder could not be made private: {}", std::strerror(errno)));
  const stdfs::path config = *profile / "config";
  if (auto written = fs::write_atomic(config / std::string(kAnnouncementFile), announcement_text(token, local.port()),
                                      stdfs::perms::owner_read | stdfs::perms::owner_write);
      !written.has_value())
    return fail(fmt::format("The client bridge could not be announced: {}", written.error().message));

  impl->shared = std::make_shared<Shared>(app, std::move(state), timings, std::move(token), local.port());
  impl->shared->io = &impl->io;
  impl->accept();
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
}

}  // namespace kelvo::bridge
