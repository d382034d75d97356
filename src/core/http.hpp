#pragma once
// The one HTTP client wrapper over libcurl.
//
// Every request names its trusted hosts; the first address and every
// redirect hop must be https on one of them. Failures are classified so each
// feature can pick its sentence: `unreachable` is anything before the final
// status line arrived (DNS, connect, TLS, a stall before headers), `invalid_answer`
// anything after it (a bad status, a truncated or oversized body, bad JSON).
//
// The network seam for tests (`set_test_network`) makes curl connect every
// host to one loopback port while keeping the real host name for TLS and
// the trust checks. It refuses anything but loopback, and is only read from
// the environment in builds with KELVO_BUILD_TESTS.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::http {

using namespace std::chrono_literals;

enum class Failure {
  untrusted,       // address not https or host not trusted (also on a redirect hop)
  unreachable,     // no final status: DNS, connect, TLS, time-out before headers
  bad_status,      // final status outside 2xx (status filled)
  too_large,       // body over the cap (declared or streamed)
  truncated,       // connection ended before the declared length
  invalid_answer,  // anything else wrong after the status (bad JSON, bad length)
  io,              // local file error while streaming
  cancelled,
};

struct HttpError {
  Failure kind;
  long status = 0;
  std::string detail;  // for logs; never contains secrets
  std::string describe() const;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

struct Redirects {
  int max_hops = 0;  // 0: a redirect status is the answer
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::string> trusted_hosts;  // this or `trusted_domains` must be non-empty
  // Hosts below these domains are trusted too (a host ending with a dot and
  // one of them; the bare domain is not), for file hosts with many names.
  std::vector<std::string> trusted_domains;
  // One explicit port trusted besides 443 on those hosts (a hosting panel's
  // own port, taken from the address the user gave); 0: none.
  std::uint16_t trusted_port = 0;
  Redirects redirects;
  std::uint64_t max_body_bytes = 16u * 1024u * 1024u;
  std::chrono::seconds connect_timeout = 15s;
  std::chrono::seconds stall_timeout = 30s;   // no byte for this long ends the transfer
  std::chrono::seconds total_timeout = 0s;    // 0: none
  bool accept_any_status = false;  // when true, non-2xx is returned, not an error
  // Checked besides the trusted hosts, for a feature whose redirects may
  // only go one way (a download site that hands out CDN addresses): before
  // a redirect is taken, with the address that answered it and the next
  // one, and when a 2xx answer's headers are in, before any body byte, with
  // its address. False fails the request as `untrusted`. Empty: no check.
  std::function<bool(std::string_view from, std::string_view to)> may_redirect;
  std::function<bool(std::string_view address)> may_answer;
};

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // names lower case, last wins
  std::string body;
  std::string final_url;
};

// Called with (bytes so far, total or 0 when unknown). Return false to cancel.
using ProgressFn = std::function<bool(std::uint64_t, std::uint64_t)>;

// What a host fence waits for and when it stops asking a host.
struct FencePolicy {
  // Waits after a 429 (or a 503 with Retry-After) within one request; the
  // answer after the last one is returned as it is.
  int max_waits = 3;
  // A longer Retry-After is not waited for: the request fails at once, as do
  // the host's next requests until that time.
  std::chrono::seconds longest_wait = 60s;
  std::chrono::seconds wait_without_retry_after = 1s;
  // False: a request that met a 429 is not sent again; only the host's
  // later requests wait (for services whose every request is sent once).
  bool resend_after_rate_limit = true;
  // Consecutive failures (no answer, or a 5xx status) to one host after
  // which its requests fail at once for `pause`; after the pause one failure
  // more pauses it again, one success clears the count.
  int failures_before_pause = 5;
  std::chrono::seconds pause = 15s;
  // Seams for tests; the steady clock and a real sleep when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration)> sleep;
};

// A per-host request fence shared by every request of the clients that hold
// it: a host that answers 429 with Retry-After is not asked again before
// that time (the request itself waits and retries, bounded), and a host that
// failed several times in a row is left alone for a short pause, failing
// fast as `unreachable`, so a catalogue page does not hammer a service that
// is down. Thread-safe; no lock is held while waiting or sending.
class HostFence {
 public:
  explicit HostFence(FencePolicy policy = {});

  // Runs `attempt` (one request to `host`) under the fence. The attempt
  // must return non-2xx answers as values (accept_any_status), so the fence
  // sees Retry-After; the caller turns them into errors.
  HttpResult<Response> run(std::string_view host,
                           const std::function<HttpResult<Response>()>& attempt);

  // Time until `host` may be asked again (zero when it may now).
  std::chrono::steady_clock::duration blocked_for(std::string_view host) const;

 private:
  struct HostState {
    std::chrono::steady_clock::time_point not_before{};
    std::chrono::steady_clock::time_point paused_until{};
    int failures = 0;
  };
  std::chrono::steady_clock::time_point now() const;
  void sleep(std::chrono::steady_clock::duration d) const;

  FencePolicy policy_;
  mutable std::mutex mutex_;
  std::map<std::string, HostState, std::less<>> hosts_;
};

// Seconds to wait from a Retry-After value: delta-seconds or an HTTP date
// (a date in the past gives zero); nullopt when it is neither.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value);

// Connections, TLS sessions and name look-ups shared by every request of
// the clients that hold it (a curl share handle), so a series of requests to
// one host travels over one connection instead of one each. Thread-safe.
class ConnectionPool {
 public:
  // Fails only when libcurl cannot make the share handle.
  static Result<std::shared_ptr<ConnectionPool>> create();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  void* share_handle() const { return share_; }

  struct Locks;

 private:
  ConnectionPool() = default;
  void* share_ = nullptr;
  std::unique_ptr<Locks> locks_;
};

struct ClientConfig {
  std::string user_agent = "KelvoLauncher/0.1";
  // When set, `send`, `stream` and `get_json` go through it (see HostFence).
  std::shared_ptr<HostFence> fence;
  // When set, requests reuse its connections (see ConnectionPool).
  std::shared_ptr<ConnectionPool> connections;
};

class Client {
 public:
  explicit Client(ClientConfig config = {});
  const ClientConfig& config() const { return config_; }

  HttpResult<Response> send(const Request& request) const;
  // GET + strict JSON reading of a 2xx body (failure: invalid_answer).
  HttpResult<json::Document> get_json(const Request& request, json::Limits limits = {}) const;
  // get_json, then `read(root)` (a Result-returning reader such as one that
  // calls as_record()); any reading error — a repeated member name, a missing
  // or ill-typed member — is an invalid_answer.
  template <class Read>
  auto get_json_as(const Request& request, Read&& read, json::Limits limits = {}) const
      -> HttpResult<typename std::invoke_result_t<Read&, const json::Value&>::value_type>;
  // Streams the body into `sink` (return false to abort as io failure).
  HttpResult<Response> stream(const Request& request,
                              const std::function<bool(std::string_view)>& sink,
                              const ProgressFn& progress = {}) const;

 private:
  ClientConfig config_;
};

template <class Read>
auto Client::get_json_as(const Request& request, Read&& read, json::Limits limits) const
    -> HttpResult<typename std::invoke_result_t<Read&, const json::Value&>::value_type> {
  auto doc = get_json(request, limits);
  if (!doc.has_value()) return std::unexpected(std::move(doc).error());
  auto value = read(doc->root());
  if (!value.has_value())
    return std::unexpected(HttpError{Failure::invalid_answer, 0, value.error().message});
  return std::move(*value);
}

// One request driven hop by hop on a curl easy handle the caller performs,
// for callers that run curl themselves (the parallel downloader over curl
// multi). `Client::send` and `stream` use the same class, so both paths check
// trust, caps, redirects and classify failures alike.
//
//   Transfer t(config, request, sink);
//   for (;;) {
//     if (auto st = t.start(); !st.has_value()) -> failure
//     perform t.easy_handle() (curl_easy_perform or curl multi)
//     auto r = t.finish(code);   // failure, final answer, or nullopt: next hop
//   }
// The sink (when given) receives only the body of a 2xx final answer; other
// bodies are kept in Response::body, under the same cap.
class Transfer {
 public:
  using Sink = std::function<bool(std::string_view)>;
  Transfer(const ClientConfig& config, Request request, Sink sink = {}, ProgressFn progress = {});
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Checks the current address and sets every option for the next hop.
  std::expected<void, HttpError> start();
  void* easy_handle() const;
  // After curl finished the handle with `curl_code` (a CURLcode): the final
  // answer, a failure, or nullopt when a redirect was taken and `start`
  // must run again.
  HttpResult<std::optional<Response>> finish(int curl_code);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Applies the seam and common options to a curl easy handle. Used by the
// parallel downloader so both paths behave the same.
void apply_common_options(void* curl_easy, const ClientConfig& config, const Request& request);

struct TestNetwork {
  std::string connect_host = "127.0.0.1";  // must be loopback
  std::uint16_t connect_port = 0;
  std::filesystem::path ca_file;           // the fake's CA, trusted in place of the system store
};
// Set or clear the seam in-process. Returns an error for a non-loopback host.
Status set_test_network(std::optional<TestNetwork> network);
std::optional<TestNetwork> test_network();
// Reads KELVO_TEST_CONNECT_TO / KELVO_TEST_CA_FILE; a no-op without KELVO_BUILD_TESTS.
Status configure_test_network_from_environment();

// curl_global_init, once per process (thread-safe; libcurl's own is too,
// from 7.84). Every client and download calls it before its first transfer.
void global_init();

}  // namespace kelvo::http
