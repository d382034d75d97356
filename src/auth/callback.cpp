/*
 * Runs a small HTTP server on the loopback address and turns one browser request into the result
 * of a sign-in. `start` binds the port, queues the time limit and the first accept, then gives the
 * io_context its own thread. On that thread a connection goes from `accept` through `serve` to
 * `answer`, which builds the page for the browser and may call `settle`. `settle` stores the
 * outcome under the mutex and wakes `wait` on the caller's thread. The first outcome stays,
 * whether it comes from the browser, the time limit or `cancel`.
 */
#include "auth/callback.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "auth/errors.hpp"
#include "core/hash.hpp"

namespace kelvo::auth {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxCodeBytes = 4096;
constexpr auto kConnectionTimeLimit = std::chrono::seconds(10);

// Microsoft's error names are short snake_case words; anything else is not
// repeated into a log.
std::string safe_error_name(std::string_view e) {
  if (e.size() > 64) return "unnamed error";
  for (char c : e)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return "unnamed error";
  return std::string(e);
}

// Title and text enter the HTML unescaped, so callers pass fixed sentences and no part of the
// request. The address of the callback page holds the authorization code: `no-store` keeps the
// page out of caches and `no-referrer` keeps its address out of Referer headers.
bhttp::response<bhttp::string_body> page(bhttp::status status, std::string_view title,
                                         std::string_view text) {
  bhttp::response<bhttp::string_body> res{status, 11};
  res.set(bhttp::field::content_type, "text/html; charset=utf-8");
  res.set(bhttp::field::cache_control, "no-store");
  res.set(bhttp::field::connection, "close");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = fmt::format(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>{0}</title>"
      "<style>body{{font-family:sans-serif;margin:4rem auto;max-width:32rem;text-align:center}}"
      "</style></head><body><h1>{0}</h1><p>{1}</p></body></html>",
      title, text);
  res.keep_alive(false);
  // Sets Content-Length from the body, so it has to come after the body is filled in.
  res.prepare_payload();
  return res;
}

}  // namespace

struct CallbackListener::Impl {
  // Declared first so it is destroyed last, after everything bound to it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer deadline{io};
  std::thread thread;
  std::string expected_state;
  std::uint16_t port = 0;

  // Touched on the listener's thread only.
  bool answered = false;

  // Atomic because `refused_count` may read it from another thread while the listener is counting.
  std::atomic<std::size_t> refused{0};
  std::mutex mutex;
  std::condition_variable settled;
  std::optional<Result<std::string>> outcome;

  // The pending handlers share ownership of their Session, which keeps the buffer, parser and
  // response alive until the last asynchronous step of the connection is done.
  struct Session {
    explicit Session(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<bhttp::request_parser<bhttp::empty_body>> parser;
    bhttp::response<bhttp::string_body> response;
  };

  void settle(Result<std::string> r) {
    {
      std::lock_guard lock(mutex);
      // A second outcome is dropped: when the code has arrived and the time limit passes later,
      // `wait` still returns the code.
      if (outcome.has_value()) return;
      outcome = std::move(r);
    }
    settled.notify_all();
  }

  bool has_outcome() {
    std::lock_guard lock(mutex);
    return outcome.has_value();
  }

  // Must run on the listener's thread, which owns the acceptor and the timer. With both ended,
  // `run` returns once the open connections finish.
  void close() {
    boost::system::error_code ec;
    acceptor.close(ec);
    deadline.cancel();
  }

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;  // closed
      serve(std::make_shared<Session>(std::move(socket)));
      // `serve` only starts the read and returns, so the next connection is accepted while this
      // one is still being read.
      accept();
    });
  }

  void serve(std::shared_ptr<Session> s) {
    s->parser.emplace();
    s->parser->header_limit(kMaxHeaderBytes);
    // Set once and not renewed, so the same ten seconds cover reading the request and writing the
    // page.
    s->stream.expires_after(kConnectionTimeLimit);
    bhttp::async_read(s->stream, s->buffer, *s->parser,
                      [this, s](beast::error_code ec, std::size_t) {
                        // A request that is malformed, has too large a header, carries a body or
                        // runs out of time is closed without a page. It does not count as refused.
                        if (ec) {
                          s->stream.socket().close(ec);
                          return;
                        }
                        s->response = answer(s->parser->get());
                        bhttp::async_write(s->stream, s->response,
                                           [s](beast::error_code wec, std::size_t) {
                                             s->stream.socket().shutdown(tcp::socket::shutdown_send, wec);
                                             s->stream.socket().close(wec);
                                           });
                      });
  }

  bool host_is_ours(std::string_view host) const {
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }

  bhttp::response<bhttp::string_body> refuse_forged() {
    // The count decides which failure the time limit reports. Wrong paths and wrong methods do not
    // pass through here and leave it unchanged.
    ++refused;
    return page(bhttp::status::bad_request, "Sign-in answer refused",
                "This answer does not belong to the sign-in that Kelvo Launcher is waiting for.");
  }

  bhttp::response<bhttp::string_body> answer(const bhttp::request<bhttp::empty_body>& req) {
    auto parsed = boost::urls::parse_origin_form(
        std::string_view(req.target().data(), req.target().size()));
    if (!parsed.has_value()) return page(bhttp::status::bad_request, "Bad request", "The address is invalid.");
    if (parsed->encoded_path() != kCallbackPath)
      return page(bhttp::status::not_found, "Not found", "There is nothing here.");
    if (req.method() != bhttp::verb::get)
      return page(bhttp::status::method_not_allowed, "Not allowed", "Only the browser's answer is accepted here.");
    auto host = req[bhttp::field::host];
    if (!host_is_ours(std::string_view(host.data(), host.size()))) return refuse_forged();
    if (answered)
      return page(bhttp::status::conflict, "Already answered",
                  "This sign-in has already received its answer. You can close this tab.");
    // Reached when `cancel` or the time limit settled the sign-in while this connection was still
    // open; `answered` is false then, so the page says ended and not answered.
    if (has_outcome())
      return page(bhttp::status::gone, "Sign-in ended",
                  "This sign-in has ended. Return to Kelvo Launcher to start a new one.");

    std::optional<std::string> state, code, error;
    bool repeated = false;
    for (auto p : parsed->params()) {
      std::optional<std::string>* slot = nullptr;
      if (p.key == "state") slot = &state;
      else if (p.key == "code") slot = &code;
      else if (p.key == "error") slot = &error;
      if (slot == nullptr) continue;
      // A repeated parameter, as in `state=a&state=b`, is ambiguous, so the whole callback is
      // refused instead of one of the values being picked.
      if (slot->has_value()) repeated = true;
      *slot = p.has_value ? std::string(p.value) : std::string();
    }
    if (repeated || !state.has_value() || !hash::constant_time_equal(*state, expected_state))
      return refuse_forged();

    // From here the callback counts as the answer even when it reports an error or has no usable
    // code, so a reload of the tab gets the 409 page.
    answered = true;
    if (error.has_value()) {
      bool cancelled = *error == "access_denied";
      settle(auth_fail(cancelled ? AuthErrorKind::login_cancelled : AuthErrorKind::microsoft_auth_failed,
                       fmt::format("the browser callback reported {}", safe_error_name(*error))));
      return page(bhttp::status::ok, cancelled ? "Sign-in cancelled" : "Sign-in failed",
                  "You can close this tab and return to Kelvo Launcher.");
    }
    if (!code.has_value() || code->empty() || code->size() > kMaxCodeBytes) {
      settle(auth_fail(AuthErrorKind::microsoft_auth_failed, "the browser callback held no usable code"));
      return page(bhttp::status::bad_request, "Sign-in failed",
                  "Microsoft sent no sign-in code. Return to Kelvo Launcher and try again.");
    }
    settle(std::move(*code));
    return page(bhttp::status::ok, "Signed in",
                "Kelvo Launcher received the sign-in. You can close this tab.");
  }
};

CallbackListener::CallbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<CallbackListener>> CallbackListener::start(std::string expected_state,
                                                                   std::chrono::milliseconds timeout) {
  // The state is what ties a callback to this sign-in, so the listener does not start without one.
  if (expected_state.empty()) return auth_fail(AuthErrorKind::login_start_failed, "no state");
  auto impl = std::make_unique<Impl>();
  impl->expected_state = std::move(expected_state);
  try {
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen();
    // Port 0 lets the system choose a free port, known only after the bind. It is written before
    // the thread starts and not changed later, so reading it needs no lock.
    impl->port = impl->acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    return auth_fail(AuthErrorKind::login_start_failed,
                     fmt::format("the callback listener could not bind 127.0.0.1: {}", e.what()));
  }
  Impl* raw = impl.get();
  raw->deadline.expires_after(timeout);
  raw->deadline.async_wait([raw](boost::system::error_code ec) {
    if (ec) return;  // cancelled: the sign-in ended another way
    boost::system::error_code ignored;
    raw->acceptor.close(ignored);
    // One callback with a wrong state and then silence gives `callback_rejected`; no callback at
    // all gives `login_cancelled`. After a valid answer this `settle` changes nothing, and the
    // timer has served to keep the port open for the 409 page until now.
    if (raw->refused.load() > 0)
      raw->settle(auth_fail(AuthErrorKind::callback_rejected,
                            "only refused callbacks arrived before the time limit"));
    else
      raw->settle(auth_fail(AuthErrorKind::login_cancelled, "the sign-in reached its time limit"));
  });
  // Queued before the thread starts, because `run` returns as soon as it has no work.
  raw->accept();
  try {
    raw->thread = std::thread([raw] { raw->io.run(); });
  } catch (const std::system_error& e) {
    return auth_fail(AuthErrorKind::login_start_failed, "the callback listener thread could not start");
  }
  return std::shared_ptr<CallbackListener>(new CallbackListener(std::move(impl)));
}

CallbackListener::~CallbackListener() {
  // The handlers hold a raw pointer to Impl, so the thread must be stopped and joined before Impl
  // is destroyed.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t CallbackListener::port() const { return impl_->port; }

std::string CallbackListener::redirect_uri() const {
  return fmt::format("http://127.0.0.1:{}{}", impl_->port, kCallbackPath);
}

Result<std::string> CallbackListener::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->settled.wait(lock, [&] { return impl_->outcome.has_value(); });
  // Returns a copy, so a later call gets the same outcome again.
  return *impl_->outcome;
}

void CallbackListener::cancel() {
  impl_->settle(auth_fail(AuthErrorKind::login_cancelled, "the sign-in was replaced or cancelled"));
  Impl* raw = impl_.get();
  // The waiter is released at once by `settle`; closing is posted because the acceptor and the
  // timer must not be touched while the listener's thread may be using them.
  asio::post(raw->io, [raw] { raw->close(); });
}

std::size_t CallbackListener::refused_count() const { return impl_->refused.load(); }

}  // namespace kelvo::auth
