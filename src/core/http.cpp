/*
 * Sends https requests through libcurl with a trust check on each hop and limits on size, silence
 * and redirects. A transfer is driven by start, curl_easy_perform and finish in that order, again
 * and again while finish returns an empty optional, which means a redirect was taken. The curl
 * callbacks record what happened as flags in the transfer's state, and finish turns those flags
 * into a response or an error. Around this, a client can pass its requests through a per-host
 * fence that waits out rate limits and pauses failing hosts, and can share connections through a
 * pool. A process-wide test network, guarded by one mutex, can redirect the TCP target to a
 * loopback address.
 */
#include "core/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/stopping.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace kelvo::http {

namespace {

// Lets global_init be called from several threads and places while curl_global_init runs once.
std::once_flag g_init_once;

// Guards g_net, g_net_refusal and the map of connect lists. It is not recursive, so no function
// here may call another one that locks it while holding it.
std::mutex g_net_mutex;
std::optional<TestNetwork> g_net;
// Set when the environment asked for the test network and it could not be
// set up: every request then fails instead of going to the real hosts.
std::string g_net_refusal;
// CURLOPT_CONNECT_TO keeps a pointer to its list, so lists live until the
// process ends, one per distinct target (a handful in a test run).
struct ConnectLists {
  std::map<std::string, curl_slist*> lists;
  ~ConnectLists() {
    for (auto& [k, l] : lists) curl_slist_free_all(l);
  }
};
// The holder frees the lists when static objects are destroyed; the reference below only shortens
// the access.
ConnectLists g_connect_lists_holder;
std::map<std::string, curl_slist*>& g_connect_lists = g_connect_lists_holder.lists;

bool is_loopback_address(const std::string& host) {
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// Decides whether a URL may be contacted, and is asked for the first address as well as for
// redirect targets. A URL on the request's one extra port, say 8443, is judged as if its port were
// 0, so scheme and host still have to pass the same rules. The test against 0 keeps an unset
// trusted_port from matching a URL whose port is 0.
bool trusted(const url::Url& u, const Request& r) {
  if (r.trusted_port != 0 && u.port == r.trusted_port) {
    url::Url on_default_port = u;
    on_default_port.port = 0;
    return url::is_trusted_https(on_default_port, r.trusted_hosts) ||
           url::is_https_below(on_default_port, r.trusted_domains);
  }
  return url::is_trusted_https(u, r.trusted_hosts) || url::is_https_below(u, r.trusted_domains);
}

bool is_redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// The explicit length 3 keeps the NUL in the search set; built from the plain literal, the view
// would end before it. A NUL matters because the header later goes to curl as a C string and would
// be cut there.
bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A status of 0 means no HTTP status is known, and describe() then leaves it out.
std::unexpected<HttpError> failure(Failure kind, std::string detail, long status = 0) {
  return std::unexpected<HttpError>(HttpError{kind, status, std::move(detail)});
}

std::string_view failure_text(Failure kind) {
  switch (kind) {
    case Failure::untrusted: return "address not allowed";
    case Failure::unreachable: return "could not be reached";
    case Failure::bad_status: return "answered with an error status";
    case Failure::too_large: return "answer too large";
    case Failure::truncated: return "answer cut off";
    case Failure::invalid_answer: return "invalid answer";
    case Failure::io: return "local write failed";
    case Failure::cancelled: return "cancelled";
  }
  return "failed";
}

}  // namespace

// Joins the parts that are present: kind truncated, status 200 and detail "x" give "answer cut off
// (status 200): x".
std::string HttpError::describe() const {
  std::string out(failure_text(kind));
  if (status != 0) out += fmt::format(" (status {})", status);
  if (!detail.empty()) out += ": " + detail;
  return out;
}

// Must run before other libcurl use, so start, apply_common_options and ConnectionPool::create
// each call it; repeated calls cost next to nothing.
void global_init() {
  std::call_once(g_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// --- the network seam ---------------------------------------------------------

Status set_test_network(std::optional<TestNetwork> network) {
#ifdef KELVO_BUILD_TESTS
  // All checks come before the lock and the assignment, so a refused network leaves the former
  // setting untouched. An empty optional skips the checks and switches the test network off.
  if (network.has_value()) {
    if (!is_loopback_address(network->connect_host))
      return fail(fmt::format("The test network can only point at a loopback address, not \"{}\".",
                              network->connect_host));
    if (network->connect_port == 0) return fail("The test network needs a port.");
    std::error_code ec;
    if (network->ca_file.empty() || !std::filesystem::is_regular_file(network->ca_file, ec))
      return fail(fmt::format("The test network's CA file \"{}\" does not exist.",
                              network->ca_file.string()));
  }
  std::lock_guard lock(g_net_mutex);
  g_net = std::move(network);
  // A valid setting also lifts an earlier refusal; without this, start() would go on failing each
  // request.
  g_net_refusal.clear();
  return ok();
#else
  if (!network.has_value()) return ok();
  return fail("The test network is not available in this build.");
#endif
}

// Returns a copy, so the caller can use it after the lock is released.
std::optional<TestNetwork> test_network() {
  std::lock_guard lock(g_net_mutex);
  return g_net;
}

namespace {
Status configure_from_environment();
}  // namespace

Status configure_test_network_from_environment() {
  auto status = configure_from_environment();
  if (!status.has_value()) {
    // Taken only after configure_from_environment has returned, because that function locks the
    // same mutex through set_test_network. Storing the message makes start() refuse each request
    // until set_test_network succeeds.
    std::lock_guard lock(g_net_mutex);
    g_net.reset();
    g_net_refusal = status.error().message;
  }
  return status;
}

namespace {
Status configure_from_environment() {
#ifdef KELVO_BUILD_TESTS
  const char* to = std::getenv("KELVO_TEST_CONNECT_TO");
  const char* ca = std::getenv("KELVO_TEST_CA_FILE");
  // With neither variable set nothing changes, and a network configured earlier stays in force.
  if (to == nullptr && ca == nullptr) return ok();
  if (to == nullptr || ca == nullptr)
    return fail("KELVO_TEST_CONNECT_TO and KELVO_TEST_CA_FILE must be set together.");
  std::string_view text(to);
  std::string host;
  std::string_view port_text;
  // The bracket form is for IPv6: in "[::1]:8443" the closing bracket is at 4 and a colon must
  // follow at 5, so the host is "::1" and the port text starts at 6.
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return fail("KELVO_TEST_CONNECT_TO must be HOST:PORT.");
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    // The last colon separates the port, so earlier colons stay in the host.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("KELVO_TEST_CONNECT_TO must be HOST:PORT.");
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check rejects text after the digits, such as "8443x". The range check has to come
  // before the cast to 16 bits, where 70000 would turn into 4464.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
    return fail("KELVO_TEST_CONNECT_TO must be HOST:PORT.");
  return set_test_network(TestNetwork{host, static_cast<std::uint16_t>(port), ca});
#else
  return ok();
#endif
}
}  // namespace

// --- common options ---------------------------------------------------------

void apply_common_options(void* curl_easy, const ClientConfig& config, const Request& request) {
  // Sets the options shared by transfers. It expects a fresh or reset handle, since the options
  // that are skipped here, such as a zero time-out, leave whatever the handle already holds.
  global_init();
  CURL* c = static_cast<CURL*>(curl_easy);
  curl_easy_setopt(c, CURLOPT_USERAGENT, config.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Redirects are taken by hand so every hop passes the trust check.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(request.connect_timeout).count()));
  if (request.stall_timeout.count() > 0) {
    // Fewer than one byte per second for this long: the peer stalled.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
  }
  // Zero means no limit on the whole transfer; only the connect and stall limits then apply.
  if (request.total_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(request.total_timeout).count()));
  // curl takes a signed 64-bit size, so larger limits are clamped to INT64_MAX. curl reads 0 as no
  // limit, but on_body still stops at the first byte in that case.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<std::uint64_t>(
                       request.max_body_bytes, static_cast<std::uint64_t>(INT64_MAX))));

  // The share must outlive the handle that uses it, which is why State keeps its own copy of the
  // config.
  if (config.connections) curl_easy_setopt(c, CURLOPT_SHARE, config.connections->share_handle());

  // Held to the end of the function, as both g_net and the list map are read and the map may grow.
  std::lock_guard lock(g_net_mutex);
  if (g_net.has_value()) {
    const bool v6 = g_net->connect_host.find(':') != std::string::npos;
    std::string entry = fmt::format("::{}{}{}:{}", v6 ? "[" : "", g_net->connect_host,
                                    v6 ? "]" : "", g_net->connect_port);
    // Transfers to the same target share one list. A list is not freed when the test network
    // changes, since a running transfer may still point at it.
    auto& list = g_connect_lists[entry];
    if (list == nullptr) list = curl_slist_append(nullptr, entry.c_str());
    // The real host name stays in the URL: SNI, certificate check and the
    // trusted-host rules all see it; only the TCP target changes.
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, list);
    // The test CA file replaces the default bundle, and clearing the CA path keeps the system's
    // certificate directory out of the decision.
    curl_easy_setopt(c, CURLOPT_CAINFO, g_net->ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    // No proxy from the environment may carry test traffic elsewhere.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  }
}

// --- Transfer ---------------------------------------------------------------

struct Transfer::State {
  // A copy, destroyed after the destructor body has cleaned up the handle, so whatever the config
  // holds for the transfer is still there at that point.
  ClientConfig config;
  Request request;
  Sink sink;
  ProgressFn progress;

  // Address of the current hop: empty until the first start(), then replaced by finish() when a
  // redirect is taken.
  std::optional<url::Url> current;
  int hops = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // curl keeps a pointer to this buffer and to the State itself, so the State must stay at one
  // address while the handle lives; it is held by unique_ptr for that.
  char error_buffer[CURL_ERROR_SIZE] = {};

  // One hop.
  long status = 0;
  // True once the blank line after a status of 200 or above has been seen. finish() uses it to
  // tell a host that never answered from an answer that broke off.
  bool final_seen = false;
  std::map<std::string, std::string> headers;
  std::optional<std::uint64_t> declared_length;
  std::string body;
  std::uint64_t received = 0;
  // Set at the end of the headers; false sends the body to the string instead of the sink.
  bool to_sink = false;
  bool too_large = false;
  bool refused_answer = false;
  bool sink_failed = false;
  bool cancelled = false;
  bool stalled = false;
  std::chrono::steady_clock::time_point last_activity;
  curl_off_t last_up = 0;

  ~State() {
    // The handle goes first, because it still points at the header list.
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  // Clears what belongs to one hop while the address, hop count and handle stay. A flag left from
  // the former hop would make finish() report a failure that did not happen on this one.
  void reset_hop() {
    status = 0;
    final_seen = false;
    headers.clear();
    declared_length.reset();
    body.clear();
    received = 0;
    to_sink = false;
    too_large = false;
    refused_answer = false;
    sink_failed = false;
    cancelled = false;
    stalled = false;
    last_activity = std::chrono::steady_clock::now();
    last_up = 0;
    error_buffer[0] = '\0';
  }

  // Called by curl for one header line at a time. Returning anything but the full length aborts
  // the transfer; the flag set beforehand tells finish() the reason.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* s = static_cast<State*>(user);
    const std::size_t len = size * count;
    s->last_activity = std::chrono::steady_clock::now();
    if (s->final_seen) return len;  // trailers
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response (after a 1xx): start over.
      s->headers.clear();
      s->declared_length.reset();
      s->status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        // The three characters after the first space are the code, in "HTTP/1.1 200 OK" as in
        // "HTTP/2 200". If they do not parse, status stays 0 and the blank line does not count as
        // the end of an answer.
        auto code = line.substr(sp + 1, 3);
        long v = 0;
        auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), v);
        if (ec == std::errc()) s->status = v;
      }
      return len;
    }
    if (line.empty()) {
      // After a 1xx answer this is false, and the callback waits for the next status line.
      if (s->status >= 200) {
        s->final_seen = true;
        if (s->declared_length && *s->declared_length > s->request.max_body_bytes) {
          s->too_large = true;
          return 0;  // aborts before any body byte is read
        }
        const bool success = s->status >= 200 && s->status < 300;
        // Asked with the address of this hop and only for 2xx, so redirects on the way are not put
        // to it.
        if (success && s->request.may_answer && !s->request.may_answer(s->current->text)) {
          s->refused_answer = true;
          return 0;  // aborts before any body byte is read
        }
        // With a sink set, the body of a redirect or error still goes to the string, so the sink
        // receives nothing from such answers.
        s->to_sink = s->sink && success;
      }
      return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string name = text::ascii_lower(text::trim_ascii(line.substr(0, colon)));
    std::string value(text::trim_ascii(line.substr(colon + 1)));
    if (name == "content-length") {
      std::uint64_t n = 0;
      // Only a value that is a number to its last character counts; otherwise the length stays
      // unknown and finish() skips its comparison.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size()) s->declared_length = n;
    }
    // Names are stored in lower case, which the lookups for "location" and "retry-after" rely on.
    // When a name is repeated, the last value wins.
    s->headers[std::move(name)] = std::move(value);
    return len;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* s = static_cast<State*>(user);
    const std::size_t len = size * count;
    if (len == 0) return 0;
    s->last_activity = std::chrono::steady_clock::now();
    s->received += len;
    // Catches bodies without a declared length as well. The piece that crosses the limit is
    // dropped whole and not handed on in part.
    if (s->received > s->request.max_body_bytes) {
      s->too_large = true;
      return 0;
    }
    if (s->to_sink) {
      // A false return from the sink means it could not take the bytes, which finish() reports as
      // Failure::io.
      if (!s->sink(std::string_view(data, len))) {
        s->sink_failed = true;
        return 0;
      }
    } else {
      s->body.append(data, len);
    }
    return len;
  }

  // curl calls this regularly even when no data moves, which makes it the place to notice closing
  // and silence. A non-zero return aborts the transfer.
  static int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t,
                         curl_off_t ulnow) {
    auto* s = static_cast<State*>(user);
    // The launcher is closing: the transfer ends as cancelled.
    if (stopping()) {
      s->cancelled = true;
      return 1;
    }
    // curl's own low-speed check averages over several seconds, so a burst
    // followed by silence goes unnoticed for long; this measures the silence
    // itself, from the moment the connection is up (before that the connect
    // time-out rules).
    const auto now = std::chrono::steady_clock::now();
    curl_off_t connected = 0;
    curl_easy_getinfo(s->easy, CURLINFO_APPCONNECT_TIME_T, &connected);
    // While the TLS handshake is unfinished, or when upload bytes have moved, the silence clock
    // restarts. With a stall limit of 30 s and the last byte at second 10, the first call after
    // second 40 ends the transfer.
    if (connected == 0 || ulnow != s->last_up) {
      s->last_activity = now;
      s->last_up = ulnow;
    } else if (s->request.stall_timeout.count() > 0 &&
               now - s->last_activity > s->request.stall_timeout) {
      s->stalled = true;
      return 1;
    }
    // Progress is reported only for the body of a 2xx answer, so redirects and error pages do not
    // move a caller's display.
    if (!s->progress || !s->final_seen || s->status < 200 || s->status >= 300) return 0;
    if (!s->progress(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal))) {
      s->cancelled = true;
      return 1;
    }
    return 0;
  }
};

// Only stores its arguments; no handle exists and nothing is sent before start().
Transfer::Transfer(const ClientConfig& config, Request request, Sink sink, ProgressFn progress)
    : state_(std::make_unique<State>()) {
  state_->config = config;
  state_->request = std::move(request);
  state_->sink = std::move(sink);
  state_->progress = std::move(progress);
}

Transfer::~Transfer() = default;

// Null until start() has made the handle, and the same handle on later hops.
void* Transfer::easy_handle() const { return state_->easy; }

// Checks the current address and prepares the handle for one hop without sending anything. After a
// redirect it runs again in full, so the trust and header checks cover the new hop too.
std::expected<void, HttpError> Transfer::start() {
  global_init();
  State& s = *state_;
  const Request& req = s.request;
  if (req.trusted_hosts.empty() && req.trusted_domains.empty())
    return failure(Failure::untrusted, "no trusted host named");
  // Only the first call parses the request's URL; later calls find the redirect target that
  // finish() stored.
  if (!s.current.has_value()) {
    auto parsed = url::parse(req.url);
    if (!parsed.has_value())
      return failure(Failure::untrusted, "unusable address: " + parsed.error().message);
    s.current = std::move(*parsed);
  }
  {
    // The inner scope ends the lock here, because apply_common_options takes the same mutex
    // further down.
    std::lock_guard lock(g_net_mutex);
    if (!g_net_refusal.empty())
      return failure(Failure::unreachable, "the test network could not be set up: " + g_net_refusal);
  }
  if (!trusted(*s.current, req))
    return failure(Failure::untrusted,
                   fmt::format("{}://{} is not a trusted https address", s.current->scheme,
                               s.current->host));
  // A line break in a name or value could start a header of its own, and a colon in a name would
  // move the border between name and value.
  for (const auto& [name, value] : req.headers)
    if (name.empty() || has_line_break(name) || has_line_break(value) ||
        name.find(':') != std::string::npos)
      return failure(Failure::untrusted, "a request header holds a line break or colon");

  if (s.easy == nullptr) {
    s.easy = curl_easy_init();
    if (s.easy == nullptr) return failure(Failure::unreachable, "curl_easy_init failed");
  } else {
    // Wipes the options but keeps live connections, so a redirect to the same host can reuse one.
    // Everything below must therefore be set again on each hop, and a POST that became a GET
    // carries no old body option.
    curl_easy_reset(s.easy);
  }
  s.reset_hop();
  CURL* c = s.easy;
  apply_common_options(c, s.config, req);
  curl_easy_setopt(c, CURLOPT_URL, s.current->text.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, s.error_buffer);

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.method == "POST" || !req.body.empty()) {
      // The explicit size lets the body hold NUL bytes. curl does not copy the data given to
      // POSTFIELDS, so the body must stay unchanged in the state until the transfer is over.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  if (s.header_list) {
    curl_slist_free_all(s.header_list);
    s.header_list = nullptr;
  }
  for (const auto& [name, value] : req.headers)
    s.header_list = curl_slist_append(s.header_list, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip for bodies.
  s.header_list = curl_slist_append(s.header_list, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, s.header_list);

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &State::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &State::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &State::on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &s);
  // curl calls the progress function only when this is 0; left at its default, neither closing nor
  // a stall would be noticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  return {};
}

// Judges the hop after curl_easy_perform. A value holding a Response is the end, an empty optional
// asks for another start(), and an error ends the transfer.
HttpResult<std::optional<Response>> Transfer::finish(int curl_code) {
  State& s = *state_;
  const auto code = static_cast<CURLcode>(curl_code);
  auto curl_detail = [&] {
    std::string d = curl_easy_strerror(code);
    if (s.error_buffer[0] != '\0') d += fmt::format(" ({})", s.error_buffer);
    return fmt::format("{}: {}", s.current->text, d);
  };
  // The flags are read before curl's code, because a callback that aborts leaves only a general
  // write or abort code that hides the reason.
  if (s.cancelled) return failure(Failure::cancelled, s.current->text, s.status);
  if (s.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return failure(Failure::too_large,
                   fmt::format("{}: body over {} bytes", s.current->text, s.request.max_body_bytes),
                   s.status);
  if (s.refused_answer)
    return failure(Failure::untrusted, s.current->text + ": an answer from this address is not accepted", s.status);
  if (s.sink_failed) return failure(Failure::io, s.current->text, s.status);
  if (s.stalled) {
    auto detail = fmt::format("{}: nothing received for {} s", s.current->text,
                              s.request.stall_timeout.count());
    // Silence before the headers were complete counts as no answer; after that, the answer was cut
    // off.
    if (!s.final_seen) return failure(Failure::unreachable, detail);
    return failure(Failure::truncated, detail, s.status);
  }
  if (!s.final_seen) return failure(Failure::unreachable, curl_detail());
  if (code != CURLE_OK) {
    // The first group means the connection broke during the body. It becomes truncated, which the
    // host fence counts as a failed request, while invalid_answer does not count there.
    switch (code) {
      case CURLE_PARTIAL_FILE:
      case CURLE_OPERATION_TIMEDOUT:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
        return failure(Failure::truncated, curl_detail(), s.status);
      default:
        return failure(Failure::invalid_answer, curl_detail(), s.status);
    }
  }
  // A HEAD, 204 or 304 answer may declare a length it never sends.
  if (s.request.method != "HEAD" && s.status != 204 && s.status != 304 && s.declared_length &&
      s.received != *s.declared_length)
    return failure(Failure::truncated,
                   fmt::format("{}: {} of {} bytes", s.current->text, s.received,
                               *s.declared_length),
                   s.status);

  // With max_hops at 0 a redirect is not followed but treated below like another status: returned
  // if the caller accepts any, otherwise an error.
  if (is_redirect_status(s.status) && s.request.redirects.max_hops > 0) {
    // With a limit of 3, hops is 0, 1 and 2 for the redirects that are followed, and the fourth
    // one fails.
    if (s.hops >= s.request.redirects.max_hops)
      return failure(Failure::invalid_answer,
                     fmt::format("{}: more than {} redirects", s.current->text,
                                 s.request.redirects.max_hops),
                     s.status);
    auto loc = s.headers.find("location");
    if (loc == s.headers.end() || loc->second.empty())
      return failure(Failure::invalid_answer, s.current->text + ": redirect without a location",
                     s.status);
    // The location may be relative, so it is resolved against the address of this hop, not the
    // first one.
    auto next = url::resolve(*s.current, loc->second);
    if (!next.has_value())
      return failure(Failure::invalid_answer,
                     s.current->text + ": unusable redirect: " + next.error().message, s.status);
    if (!trusted(*next, s.request))
      return failure(Failure::untrusted,
                     fmt::format("redirect to {}://{} is not a trusted https address",
                                 next->scheme, next->host),
                     s.status);
    if (s.request.may_redirect && !s.request.may_redirect(s.current->text, next->text))
      return failure(Failure::untrusted, fmt::format("redirect from {} to {} is not accepted", s.current->text, next->text),
                     s.status);
    if (next->host != s.current->host) {
      // Credentials meant for one host never travel to another.
      std::erase_if(s.request.headers, [](const auto& h) {
        // Compared in lower case, so "Authorization" is found too. The headers are erased from the
        // stored request and stay gone on later hops, even if one leads back to the first host.
        auto n = text::ascii_lower(h.first);
        return n == "authorization" || n == "cookie" || n == "x-api-key";
      });
    }
    // 307 and 308 repeat the method and body as they are, while a POST answered by 301 or 302 goes
    // on as a GET without a body.
    if (s.status == 303 || ((s.status == 301 || s.status == 302) && s.request.method == "POST")) {
      s.request.method = "GET";
      s.request.body.clear();
    }
    s.current = std::move(*next);
    ++s.hops;
    return std::optional<Response>();
  }

  if (!s.request.accept_any_status && (s.status < 200 || s.status >= 300))
    return failure(Failure::bad_status, s.current->text, s.status);

  Response r;
  // Headers and body are moved out, so a finished transfer gives its response once. After
  // streaming to a sink the body is empty.
  r.status = s.status;
  r.headers = std::move(s.headers);
  r.body = std::move(s.body);
  r.final_url = s.current->text;
  return std::optional<Response>(std::move(r));
}

// --- the host fence -----------------------------------------------------------

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value) {
  // Reads a count of seconds or a date and returns a wait between 0 and 86400 seconds, or nothing
  // when the text is neither.
  value = text::trim_ascii(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Anything beyond a day is a day: it is never waited for anyway.
    if (value.size() > 6) return std::chrono::seconds(86400);
    // At most six digits get here, so the number cannot overflow: "120" gives 120 and "999999" is
    // cut to 86400.
    long long n = 0;
    std::from_chars(value.data(), value.data() + value.size(), n);
    return std::chrono::seconds(std::min<long long>(n, 86400));
  }
  // IMF-fixdate, the one date form senders must use: "Sun, 06 Nov 1994 08:49:37 GMT".
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (value.size() != 29 || value[3] != ',' || value.substr(25) != " GMT") return std::nullopt;
  auto number = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int n = 0;
    auto text = value.substr(at, len);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
  };
  // The position in the joined names gives the month: "Nov" is at 30, and 30 / 3 is 10, counted
  // from 0 as tm_mon expects. The remainder test below rejects matches that span two names, such
  // as "anF" at 1.
  const auto month = kMonths.find(value.substr(8, 3));
  auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
       second = number(23, 2);
  if (month == std::string_view::npos || month % 3 != 0 || !day || !year || !hour || !minute ||
      !second)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = static_cast<int>(month / 3);
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // timegm reads the fields as UTC, as the date is in GMT; mktime would shift the result by the
  // local time zone.
  const std::time_t at = ::timegm(&tm);
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (at <= now) return std::chrono::seconds(0);
  return std::chrono::seconds(std::min<long long>(at - now, 86400));
}

namespace {

// Rounds up, so a remaining 0.2 s is reported as 1 s and not as 0.
long long ceil_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::ceil<std::chrono::seconds>(d).count();
}

}  // namespace

// Clamps the policy so the counting in run() holds: a negative number of waits becomes 0, and a
// pause needs at least one failure.
HostFence::HostFence(FencePolicy policy) : policy_(std::move(policy)) {
  policy_.max_waits = std::max(policy_.max_waits, 0);
  policy_.failures_before_pause = std::max(policy_.failures_before_pause, 1);
}

// A policy may bring its own clock. It is called with mutex_ held, so it must not call back into
// the fence.
std::chrono::steady_clock::time_point HostFence::now() const {
  return policy_.now ? policy_.now() : std::chrono::steady_clock::now();
}

void HostFence::sleep(std::chrono::steady_clock::duration d) const {
  if (policy_.sleep) {
    policy_.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Tells how long the host is closed without sending anything or creating an entry. The later of
// the rate limit and the pause counts, and an unknown host gives zero.
std::chrono::steady_clock::duration HostFence::blocked_for(std::string_view host) const {
  std::lock_guard lock(mutex_);
  auto it = hosts_.find(text::ascii_lower(host));
  if (it == hosts_.end()) return {};
  const auto t = now();
  const auto until = std::max(it->second.not_before, it->second.paused_until);
  return until > t ? until - t : std::chrono::steady_clock::duration{};
}

// Runs the attempt when the host is open, and records the outcome for later requests to it. The
// attempt may be called more than once, so it has to be repeatable, and it runs without the lock,
// so requests to a host can overlap.
HttpResult<Response> HostFence::run(std::string_view host,
                                    const std::function<HttpResult<Response>()>& attempt) {
  const std::string key = text::ascii_lower(host);
  for (int waits = 0;;) {
    std::chrono::steady_clock::duration wait{};
    {
      std::lock_guard lock(mutex_);
      HostState& h = hosts_[key];
      const auto t = now();
      // A pause fails at once and is not waited for, unlike a rate limit, which may be short
      // enough to sit out.
      if (h.paused_until > t)
        return failure(Failure::unreachable,
                       fmt::format("{} is left alone for {} s after {} failed requests in a row",
                                   key, ceil_seconds(h.paused_until - t), h.failures));
      if (h.not_before > t) wait = h.not_before - t;
    }
    if (wait > std::chrono::steady_clock::duration::zero()) {
      // A wait that is too long, or one more than allowed, ends here with status 429 although
      // nothing was sent. With longest_wait at 60 s and 100 s left, the caller gets the error at
      // once.
      if (wait > policy_.longest_wait || waits >= policy_.max_waits)
        return failure(Failure::bad_status,
                       fmt::format("{} asked to wait {} s before its next request", key,
                                   ceil_seconds(wait)),
                       429);
      ++waits;
      sleep(wait);
      continue;  // another request may have moved the time meanwhile
    }

    auto r = attempt();

    std::optional<std::chrono::seconds> rate_limited;
    bool failed = false;
    if (!r.has_value()) {
      // Only failures that speak of the host count. A cancelled transfer, a failed local write or
      // an untrusted address neither raises nor clears the count.
      failed = r.error().kind == Failure::unreachable || r.error().kind == Failure::truncated;
    } else {
      auto retry_after = r->headers.find("retry-after");
      std::optional<std::chrono::seconds> asked;
      if (retry_after != r->headers.end()) asked = parse_retry_after(retry_after->second);
      if (r->status == 429) {
        // A 429 is a rate limit even without a usable Retry-After and then takes the policy's
        // wait, whereas a 503 is one only when it names a time; otherwise it counts as a failure.
        rate_limited = asked.value_or(policy_.wait_without_retry_after);
      } else if (r->status == 503 && asked) {
        rate_limited = *asked;
      }
      failed = r->status >= 500 && !rate_limited;
    }
    {
      std::lock_guard lock(mutex_);
      HostState& h = hosts_[key];
      const auto t = now();
      if (rate_limited) {
        // The maximum keeps a shorter answer from an overlapping request from cutting an earlier,
        // longer wait.
        h.not_before = std::max(h.not_before, t + *rate_limited);
      } else if (failed) {
        // The count is not cleared by the pause. With a limit of 3, the third failure pauses the
        // host, and after the pause a single further failure pauses it again.
        if (++h.failures >= policy_.failures_before_pause) h.paused_until = t + policy_.pause;
      } else if (r.has_value()) {
        // An answer below 500 that is not a rate limit, even a 404, shows the host is working and
        // ends the run of failures.
        h.failures = 0;
      }
    }
    // Other outcomes go back as they are. To resend, the loop starts over, and the sleep happens
    // there from not_before, so a later time set by another thread is respected.
    if (!rate_limited || !policy_.resend_after_rate_limit || waits >= policy_.max_waits ||
        *rate_limited > policy_.longest_wait)
      return r;
  }
}

// --- the connection pool -----------------------------------------------------

struct ConnectionPool::Locks {
  // One mutex for each kind of shared data, so a DNS lookup does not wait for the connection
  // cache. The access mode is ignored, and readers lock as writers do.
  std::mutex mutexes[CURL_LOCK_DATA_LAST];
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Locks*>(user)->mutexes[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Locks*>(user)->mutexes[data].unlock();
  }
};

Result<std::shared_ptr<ConnectionPool>> ConnectionPool::create() {
  global_init();
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool());
  pool->locks_ = std::make_unique<Locks>();
  CURLSH* sh = curl_share_init();
  if (sh == nullptr) return fail("The connection pool could not be made.");
  // Stored before the options are set, so an early return below destroys the pool and its
  // destructor frees the share handle.
  pool->share_ = sh;
  // The lock functions and their user pointer are in place before any data is shared, since curl
  // calls them once handles use the share.
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Locks::lock);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Locks::unlock);
  curl_share_setopt(sh, CURLSHOPT_USERDATA, pool->locks_.get());
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS})
    if (curl_share_setopt(sh, CURLSHOPT_SHARE, data) != CURLSHE_OK)
      return fail("The connection pool could not be made.");
  return pool;
}

ConnectionPool::~ConnectionPool() {
  // Every transfer has released its handle by now (each lives for one
  // request), so the share handle is free to go with its connections.
  if (share_ != nullptr) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

// --- Client -----------------------------------------------------------------

namespace {

// Runs hops until one yields a response or an error. Redirects are counted in finish(), which ends
// a chain that goes on too long.
HttpResult<Response> run(Transfer& t) {
  for (;;) {
    auto started = t.start();
    if (!started.has_value()) return std::unexpected(std::move(started).error());
    CURLcode code = curl_easy_perform(static_cast<CURL*>(t.easy_handle()));
    auto r = t.finish(code);
    if (!r.has_value()) return std::unexpected(std::move(r).error());
    if (r->has_value()) return std::move(**r);
  }
}

}  // namespace

// No global_init here: a client made at start (the sign-in state's) must not
// load libcurl before its first request, which makes it.
Client::Client(ClientConfig config) : config_(std::move(config)) {}

namespace {

// `once(request)` through the client's fence when it has one. The fence
// needs the answers that are not 2xx as values to read their Retry-After;
// those become errors here again unless the caller accepts any status.
template <class Once>
HttpResult<Response> fenced(const ClientConfig& config, const Request& request, Once&& once) {
  if (!config.fence) return once(request);
  auto parsed = url::parse(request.url);
  if (!parsed.has_value()) return once(request);  // refused by the transfer as untrusted
  // The fence works on a copy that accepts any status, and the caller's own choice is applied
  // again afterwards.
  Request inner = request;
  inner.accept_any_status = true;
  // The host of the original URL is the key, so an outcome after a redirect is booked on the host
  // first asked.
  auto r = config.fence->run(parsed->host, [&] { return once(inner); });
  if (r.has_value() && !request.accept_any_status && (r->status < 200 || r->status >= 300))
    return failure(Failure::bad_status, r->final_url, r->status);
  return r;
}

}  // namespace

HttpResult<Response> Client::send(const Request& request) const {
  return fenced(config_, request, [&](const Request& r) {
    // A new transfer for each attempt, so a resend starts from the original address with all its
    // headers and a hop count of 0.
    Transfer t(config_, r);
    return run(t);
  });
}

HttpResult<Response> Client::stream(const Request& request,
                                    const std::function<bool(std::string_view)>& sink,
                                    const ProgressFn& progress) const {
  // Only a 2xx body reaches the sink, so an answer the fence retries has
  // written nothing.
  return fenced(config_, request, [&](const Request& r) {
    Transfer t(config_, r, sink, progress);
    return run(t);
  });
}

HttpResult<json::Document> Client::get_json(const Request& request, json::Limits limits) const {
  auto r = send(request);
  if (!r.has_value()) return std::unexpected(std::move(r).error());
  // Needed because send() returns other statuses as values when the request accepts any; an error
  // page must not be parsed as the expected document.
  if (r->status < 200 || r->status >= 300)
    return failure(Failure::bad_status, r->final_url, r->status);
  auto doc = json::parse(r->body, limits);
  if (!doc.has_value())
    return failure(Failure::invalid_answer, r->final_url + ": " + doc.error().message, r->status);
  return std::move(*doc);
}

}  // namespace kelvo::http
