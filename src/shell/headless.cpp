#include "shell/headless.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/folders.hpp"
#include "shell/assets.hpp"
#include "shell/content_policy.hpp"
#include "shell/protocol.hpp"

namespace kelvo::shell {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// ---- HeadlessHost ----------------------------------------------------------

HeadlessHost::HeadlessHost(std::unique_ptr<ScriptedDialogs> scripted) : scripted_(std::move(scripted)) {}

// Commands are matched by exact name, and one in none of the groups is an error, so the page
// learns that it had no effect.
Result<json::Json> HeadlessHost::window_command(std::string_view command) {
  // There is no window: the title bar's operations change nothing, and the
  // queries describe a normal, visible window.
  if (command == "minimize" || command == "toggle_maximize" || command == "internal_toggle_maximize" ||
      command == "close" || command == "start_dragging")
    return json::Json(nullptr);
  if (command == "title") return json::Json(std::string(kProductName));
  if (command == "is_visible" || command == "is_enabled" || command == "is_resizable" ||
      command == "is_maximizable" || command == "is_minimizable" || command == "is_closable")
    return json::Json(true);
  if (command == "is_maximized" || command == "is_minimized" || command == "is_fullscreen" ||
      command == "is_decorated" || command == "is_always_on_top" || command == "is_focused")
    return json::Json(false);
  if (command == "scale_factor") return json::Json(1.0);
  return fail(fmt::format("The shell command plugin:window|{} is not available in headless mode.", command));
}

// Calls `done` before returning, on the caller's thread, so a caller must not hold a lock that
// `done` takes.
void HeadlessHost::file_dialog(DialogKind kind, DialogOptions options,
                               std::function<void(Result<DialogAnswer>)> done) {
  if (scripted_) {
    done(scripted_->answer(kind, options));
    return;
  }
  done(fail("File dialogs are not available in headless mode."));
}

// ---- The server ------------------------------------------------------------

struct HeadlessServer::Impl {
  // The dispatcher and the host are held by reference and must outlive the server.
  app::Dispatcher& dispatcher;
  std::shared_ptr<const AppContext> context;
  std::shared_ptr<DeepLinks> deep_links;
  std::optional<AssetScope> scope;
  ShellHost& host;

  // Connections that have not shown the token yet, oldest first: each entry
  // closes its connection unless it has shown the token meanwhile. Declared
  // before the runtime, whose end takes the last connections with it.
  std::mutex unproven_mutex;
  // Keyed by connection number. Numbers only rise, so begin() is the oldest entry.
  std::map<std::uint64_t, std::function<void()>> unproven;
  std::uint64_t next_connection = 0;
  net::io_context io;
  // Empty until start() fills them, so stop() checks both before use.
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> accept_timer;
  HeadlessOptions options;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  std::string token;
  // The page's Content-Security-Policy, with this server's bridge address.
  std::string policy;
  // Atomic because stop() sets it from the caller's thread while the accept handlers read it on
  // the server's threads.
  std::atomic<bool> stopped{false};

  Impl(app::Dispatcher& d, std::shared_ptr<const AppContext> c, std::shared_ptr<DeepLinks> l,
       std::optional<AssetScope> s, ShellHost& h)
      : dispatcher(d), context(std::move(c)), deep_links(std::move(l)), scope(std::move(s)), host(h) {}

  void accept();
  // Browsers do not keep cookies apart by port, so the port is part of the name. Two servers on
  // one machine would otherwise overwrite each other's token.
  std::string cookie_name() const { return fmt::format("kelvo_token_{}", port); }
  bool host_allowed(std::string_view host_header) const;
  bool origin_allowed(std::string_view origin) const;
};

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The value of `name` in a query string (percent-decoded), if present.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return url::percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Pairs are split at ';' and leading spaces are dropped, so "a=1; b=2" yields "2" for "b". A part
// without '=' is skipped, and the value is returned as sent, with no decoding.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    auto part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

// Builds the short text answers, used for refusals and errors. The request's keep-alive wish is
// copied, so write() can go on reading from the same connection afterwards.
Response plain(const Request& req, http::status status, std::string_view text) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::string(text);
  res.prepare_payload();
  return res;
}

// What a request proved about itself.
struct Admission {
  bool ok = false;
  bool token_from_query = false;
  http::status status = http::status::forbidden;
  std::string reason;
};

// Checks the Host, then the Origin, then the token, and stops at the first that fails with the
// reason for the answer. The status stays at its default, forbidden, for each of these refusals.
Admission admit(const HeadlessServer::Impl& server, const Request& req, bool upgrade) {
  Admission a;
  auto host = req[http::field::host];
  if (!server.host_allowed(host)) {
    a.reason = "The Host of the request is not this server.";
    return a;
  }
  auto origin_it = req.find(http::field::origin);
  if (origin_it != req.end()) {
    if (!server.origin_allowed(origin_it->value())) {
      a.reason = "The Origin of the request is not allowed.";
      return a;
    }
  } else if (upgrade) {
    a.reason = "The bridge needs the page's Origin.";
    return a;
  }
  std::string_view target = req.target();
  auto q = target.find('?');
  std::optional<std::string> token;
  if (q != std::string_view::npos) token = query_param(target.substr(q + 1), "token");
  // A token in the query decides alone: when it is wrong, the request is refused even if the
  // cookie is right.
  if (token.has_value()) {
    a.token_from_query = true;
  } else {
    token = cookie_value(req[http::field::cookie], server.cookie_name());
  }
  // The comparison takes constant time, so its duration does not tell how much of a guess was
  // right.
  if (!token.has_value() || !hash::constant_time_equal(*token, server.token)) {
    a.reason = "The request does not carry this run's token.";
    return a;
  }
  a.ok = true;
  return a;
}

// One bridge connection. Pending reads and writes and posted messages hold it through shared
// pointers, so it ends when none is left. Its handlers run on the socket's strand, which is why
// the queue and its counters need no lock.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, HeadlessServer::Impl& server)
      : ws_(std::move(socket)), server_(server) {}

  void run(Request req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxPageMessageBytes);
    ws_.async_accept(req, beast::bind_front_handler(&WsSession::on_accept, shared_from_this()));
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return;
    // The session owns the bridge, so the callback given to the bridge holds only a weak pointer;
    // a shared one could keep both alive for good. Messages are posted to the strand because the
    // callback may run on another thread. One that arrives after the session has ended is dropped.
    std::weak_ptr<WsSession> weak = shared_from_this();
    BridgeConfig config{&server_.dispatcher, server_.context, server_.deep_links, &server_.host};
    bridge_ = BridgeSession::create(config, [weak](std::string message) {
      auto self = weak.lock();
      if (!self) return;
      net::post(self->ws_.get_executor(), [self, m = std::move(message)]() mutable { self->enqueue(std::move(m)); });
    });
    read_next();
  }

  // On the connection's strand. The message being written stays at the
  // front; the ones behind it count against the cap.
  void enqueue(std::string message) {
    if (overflowed_) return;
    queue_.push_back(std::move(message));
    // A queue of one means that no write was running, so this message starts one. Otherwise
    // on_write() sends it in turn, since the stream allows only one write at a time.
    if (queue_.size() == 1) return write_next();
    waiting_bytes_ += queue_.back().size();
    if (waiting_bytes_ <= server_.options.max_send_queue_bytes) return;
    // The page does not read what it is sent: drop it rather than hold an
    // ever longer queue. The write in flight ends with an error.
    overflowed_ = true;
    // The front must stay, because the write in flight still reads from its memory.
    queue_.erase(std::next(queue_.begin()), queue_.end());
    waiting_bytes_ = 0;
    if (bridge_) bridge_->close();
    beast::get_lowest_layer(ws_).close();
  }

  void read_next() {
    ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) {
      if (bridge_) bridge_->close();
      return;
    }
    // Binary messages are ignored without closing the connection. The buffer is emptied in both
    // cases, or the next message would be appended to this one.
    if (!ws_.got_text()) {
      buffer_.consume(buffer_.size());
      read_next();
      return;
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    Caller caller{"main", "main", true};  // Origin checked at the upgrade
    // The next read starts only after handle() returns, so messages are handed over one at a time
    // and in order.
    bridge_->handle(text, caller);
    read_next();
  }

  void write_next() {
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()),
                    beast::bind_front_handler(&WsSession::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t) {
    if (ec) {
      queue_.clear();
      if (bridge_) bridge_->close();
      return;
    }
    queue_.pop_front();
    if (!queue_.empty()) {
      // The new front leaves the waiting count as its write starts. With messages of 10 and 20
      // bytes queued, the count is 20 during the first write and 0 during the second.
      waiting_bytes_ -= queue_.front().size();
      write_next();
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  HeadlessServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  std::size_t waiting_bytes_ = 0;  // of queue_ behind its front
  bool overflowed_ = false;
  std::shared_ptr<BridgeSession> bridge_;
};

// Handles one HTTP connection, one request at a time: read_next(), on_read(), write(), then
// read_next() again while the connection is kept alive. The pending operation holds the session,
// so it is destroyed once no further one is started.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, HeadlessServer::Impl& server)
      : stream_(std::move(socket)), server_(server) {}
  // A connection that ends without showing the token must still leave the map, or its dead entry
  // would count against the cap.
  ~HttpSession() { mark_proven(); }

  // Counts as unproven (under `id`, its age) until a request shows the
  // token. At the cap the oldest unproven connection gives way to the new
  // one: a local program holding many silent connections then only ever
  // delays the page's own, which shows its token at once.
  void run() {
    std::function<void()> evict;
    {
      std::lock_guard lock(server_.unproven_mutex);
      // Making room first keeps the map at the cap: with 64 entries and a cap of 64, one goes and
      // one comes. With a cap of 0 the map is empty, nothing is evicted, and a single connection
      // can still wait.
      if (server_.unproven.size() >= server_.options.max_unproven_connections && !server_.unproven.empty()) {
        evict = std::move(server_.unproven.begin()->second);
        server_.unproven.erase(server_.unproven.begin());
      }
      id_ = server_.next_connection++;
      // The entry holds a weak pointer, so the map does not keep a connection alive. It posts to
      // that connection's own strand, because it is called while another connection is being set
      // up.
      server_.unproven.emplace(id_, [weak = weak_from_this(), executor = stream_.get_executor()] {
        net::post(executor, [weak] {
          if (auto self = weak.lock()) self->close_if_unproven();
        });
      });
    }
    if (evict) evict();
    // run() is called from the accept handler, outside the new socket's strand, so the first read
    // is moved onto it.
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::read_next, shared_from_this()));
  }

 private:
  void read_next() {
    // A parser serves a single message, so each request gets a new one. The buffer is kept, as it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    // A connection that has not shown the token gets a few seconds for it.
    if (proven_) stream_.expires_after(std::chrono::seconds(60));
    else stream_.expires_after(server_.options.unproven_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    // Also reached when the client closes, the time runs out or a limit is exceeded. No new read
    // is started, which lets the session end.
    if (ec) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    Request req = parser_->release();
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    bool upgrade = websocket::is_upgrade(req);
    Admission a = admit(server_, req, upgrade);
    if (!a.ok) return write(plain(req, a.status, a.reason));
    // Must come before the upgrade: the socket moves to the WsSession there, and the map entry
    // must be gone by then.
    mark_proven();
    if (upgrade) {
      if (path != kHeadlessBridgePath) return write(plain(req, http::status::not_found, "Not found."));
      // The WebSocket stream has its own timeouts, so the HTTP deadline is switched off before the
      // socket is handed over. Returning without another read ends this session.
      stream_.expires_never();
      std::make_shared<WsSession>(stream_.release_socket(), server_)->run(std::move(req));
      return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      auto res = plain(req, http::status::method_not_allowed, "Only GET and HEAD are served.");
      res.set(http::field::allow, "GET, HEAD");
      return write(std::move(res));
    }
    Response res = answer(req, path);
    // The page opened from url() carries the token in its query. The cookie lets the requests that
    // follow, such as for scripts or the bridge, prove themselves without it.
    if (a.token_from_query)
      res.set(http::field::set_cookie,
              fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", server_.cookie_name(), server_.token));
    if (req.method() == http::verb::head) {
      // HEAD must announce the size a GET would have. For a body of 1200 bytes the header says
      // 1200 while no body is sent, so the length is set again after clearing.
      auto length = res.body().size();
      res.body().clear();
      res.content_length(length);
      return write(std::move(res), true);
    }
    write(std::move(res));
  }

  // Paths under the asset prefix are percent-decoded and read through the scope, which decides
  // what may be read; without a scope they are not found. Other paths go to the embedded page
  // files, and only those answers carry the Content-Security-Policy.
  Response answer(const Request& req, std::string_view path) {
    if (path.starts_with(kHeadlessAssetPrefix)) {
      if (!server_.scope.has_value()) return plain(req, http::status::not_found, "Not found.");
      auto file = server_.scope->read(url::percent_decode(path.substr(kHeadlessAssetPrefix.size())));
      if (!file.has_value())
        return plain(req,
                     file.error().kind == AssetRefusal::forbidden ? http::status::forbidden
                                                                  : http::status::not_found,
                     file.error().message);
      Response res{http::status::ok, req.version()};
      res.set(http::field::content_type, content_type_header(file->mime));
      res.set(http::field::cache_control, "no-store");
      res.keep_alive(req.keep_alive());
      res.body() = std::move(file->body);
      res.prepare_payload();
      return res;
    }
    auto asset = server_.context->assets.serve(path);
    if (!asset.has_value()) return plain(req, http::status::not_found, "Not found.");
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, content_type_header(asset->mime));
    // The browser may keep a copy but must check with the server before using it again, so the
    // page does not run on with stale files.
    res.set(http::field::cache_control, "no-cache");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Content-Security-Policy", server_.policy);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(asset->body);
    res.prepare_payload();
    return res;
  }

  void write(Response res, bool head_only = false) {
    // The write is asynchronous and refers to the response, so the response is shared with the
    // completion handler and lives until the write is over.
    auto sp = std::make_shared<Response>(std::move(res));
    bool keep = sp->keep_alive();
    auto done = [self = shared_from_this(), sp, keep](beast::error_code ec, std::size_t) {
      if (ec || !keep) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read_next();
    };
    if (head_only) {
      // The serializer must outlive the header write as well, so the handler captures it.
      auto sr = std::make_shared<http::response_serializer<http::string_body>>(*sp);
      http::async_write_header(stream_, *sr, [sr, done](beast::error_code ec, std::size_t n) { done(ec, n); });
      return;
    }
    http::async_write(stream_, *sp, std::move(done));
  }

  // Takes the connection out of the map so that it can no longer be evicted. Erasing an id that
  // eviction has already removed does nothing.
  void mark_proven() {
    if (proven_) return;
    proven_ = true;
    std::lock_guard lock(server_.unproven_mutex);
    server_.unproven.erase(id_);
  }

  // On the connection's strand, so it cannot cross a request proving itself.
  void close_if_unproven() {
    // The request may have shown the token between the eviction and this call; the connection is
    // then left open.
    if (proven_) return;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  HeadlessServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::uint64_t id_ = 0;
  bool proven_ = false;
};

}  // namespace

bool HeadlessServer::Impl::host_allowed(std::string_view host_header) const {
  auto h = text::ascii_lower(host_header);
  return h == fmt::format("127.0.0.1:{}", port) || h == fmt::format("localhost:{}", port);
}

bool HeadlessServer::Impl::origin_allowed(std::string_view origin) const {
  auto o = text::ascii_lower(origin);
  return o == fmt::format("http://127.0.0.1:{}", port) || o == fmt::format("http://localhost:{}", port);
}

void HeadlessServer::Impl::accept() {
  // Each socket gets its own strand. Two threads run the handlers, and the strand keeps those of
  // one connection from running at the same time.
  acceptor->async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (stopped.load()) return;
    if (ec) {
      if (ec == net::error::operation_aborted) return;
      // Out of descriptors (or memory) the connection stays queued, so
      // accepting again at once would spin: try again in a moment.
      accept_timer->expires_after(std::chrono::milliseconds(100));
      accept_timer->async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && !stopped.load()) accept();
      });
      return;
    }
    std::make_shared<HttpSession>(std::move(socket), *this)->run();
    accept();
  });
}

HeadlessServer::HeadlessServer(app::Dispatcher& dispatcher, std::shared_ptr<const AppContext> context,
                               std::shared_ptr<DeepLinks> deep_links, std::optional<AssetScope> scope,
                               ShellHost& host)
    : impl_(std::make_unique<Impl>(dispatcher, std::move(context), std::move(deep_links),
                                   std::move(scope), host)) {}

HeadlessServer::~HeadlessServer() { stop(); }

Result<std::uint16_t> HeadlessServer::start(HeadlessOptions options) {
  auto& s = *impl_;
  // Set before the port is open, so no request can meet an empty token.
  s.token = options.token.empty() ? hash::random_token(32) : options.token;
  s.options = options;
  s.accept_timer.emplace(s.io);
  try {
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), options.port);
    s.acceptor.emplace(s.io);
    s.acceptor->open(endpoint.protocol());
    s.acceptor->set_option(net::socket_base::reuse_address(true));
    s.acceptor->bind(endpoint);
    s.acceptor->listen(net::socket_base::max_listen_connections);
    // With port 0 the system picks a free one. The policy, the cookie name and the Host check all
    // need the real number, so it is read back here.
    s.port = s.acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    return fail(fmt::format("Headless mode could not listen on 127.0.0.1:{}: {}", options.port, e.what()));
  }
  PolicySources sources;
  sources.connect = {fmt::format("ws://127.0.0.1:{}", s.port), fmt::format("ws://localhost:{}", s.port)};
  if (auto data = platform::launcher_data_folder(); data.has_value()) sources.social_origin = social_backend_origin(*data);
  s.policy = content_security_policy(sources);
  // Accepting comes before the threads, because run() returns at once when there is no work. The
  // fields set above are not changed afterwards, so both threads read them without a lock.
  s.accept();
  for (int i = 0; i < 2; ++i) s.threads.emplace_back([&s] { s.io.run(); });
  return s.port;
}

// Only the first call does the work, so the destructor may follow an explicit stop(). It must not
// run on one of the server's own threads, since a thread cannot join itself.
void HeadlessServer::stop() {
  auto& s = *impl_;
  if (s.stopped.exchange(true)) return;
  net::post(s.io, [&s] {
    beast::error_code ignored;
    if (s.acceptor) s.acceptor->close(ignored);
    if (s.accept_timer) s.accept_timer->cancel();
  });
  s.io.stop();
  for (auto& t : s.threads)
    if (t.joinable()) t.join();
}

std::uint16_t HeadlessServer::port() const { return impl_->port; }
const std::string& HeadlessServer::token() const { return impl_->token; }
std::string HeadlessServer::url() const {
  return fmt::format("http://127.0.0.1:{}/?token={}", impl_->port, impl_->token);
}

}  // namespace kelvo::shell
