#pragma once
// A loopback HTTPS server for tests of everything that talks to an outside
// service.
//
// It listens on 127.0.0.1 only, on an ephemeral port, with a test CA made at
// start-up; a leaf certificate is minted on demand for whatever host name the
// client sends in SNI, so any real service name works unchanged. The client is
// pointed at it with `install_seam()` (curl's connect-to keeps the real host
// for TLS verification and the trusted-host checks).
//
// Routes are chosen by host (the Host header, port removed; `kAnyHost` matches
// all) and path: an exact path beats the longest matching prefix. An exact
// route whose path holds a '?' is matched against the whole target, others
// against the path without the query. Unrouted requests answer 404.
//
// Each `Answer` can script faults: a delay before the status line, a stall
// after some body bytes, a wrong or missing Content-Length, chunked framing,
// redirects, and dropping the connection before the headers or after some
// body bytes. Every request is recorded. All members are thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::testing {

// What the fake saw of one request.
struct RecordedRequest {
  std::string method;
  std::string host;    // from the Host header, lower case, port removed
  std::string target;  // path and query as sent
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case, in order
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // first with that name
};

// One scripted answer.
struct Answer {
  enum class Framing {
    content_length,  // Content-Length: body size (or `declared_length`)
    chunked,         // Transfer-Encoding: chunked, in `chunk_size` pieces
    close,           // no length: the body ends when the connection closes
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Framing framing = Framing::content_length;
  std::optional<std::uint64_t> declared_length;  // sent in place of the true size
  std::size_t chunk_size = 16 * 1024;
  std::chrono::milliseconds delay_before_headers{0};
  std::optional<std::size_t> stall_after_body_bytes;  // send this many, then wait `stall_for`
  std::chrono::milliseconds stall_for{0};
  bool drop_before_headers = false;                   // close without answering
  std::optional<std::size_t> drop_after_body_bytes;   // close abruptly after this many

  static Answer text(std::string body, int status = 200,
                     std::string content_type = "text/plain");
  static Answer json(std::string body, int status = 200);
  static Answer redirect(std::string location, int status = 302);
  static Answer empty(int status);

  Answer& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

using Handler = std::function<Answer(const RecordedRequest&)>;

// Clears the client's network seam when it goes out of scope.
class SeamGuard {
 public:
  SeamGuard() = default;
  explicit SeamGuard(bool active) : active_(active) {}
  SeamGuard(SeamGuard&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  SeamGuard& operator=(SeamGuard&& other) noexcept;
  ~SeamGuard();

 private:
  bool active_ = false;
};

class FakeHttps {
 public:
  static constexpr std::string_view kAnyHost = "*";

  // Starts listening at once. Throws std::runtime_error when it cannot.
  FakeHttps();
  ~FakeHttps();
  FakeHttps(const FakeHttps&) = delete;
  FakeHttps& operator=(const FakeHttps&) = delete;

  std::uint16_t port() const;
  // Stops listening and answering at once, as a service gone offline: new
  // connections are refused, open ones closed. The CA file stays until the
  // fake goes.
  void stop();
  // The test CA, as a PEM file the client trusts in place of the system store.
  const std::filesystem::path& ca_file() const;

  // Routes; a later route for the same host and path replaces the earlier.
  void route(std::string host, std::string path, Answer answer);
  void route_prefix(std::string host, std::string prefix, Answer answer);
  // One answer per request in order; the last one repeats.
  void route_sequence(std::string host, std::string path, std::vector<Answer> answers);
  void route_handler(std::string host, std::string path, Handler handler, bool prefix = false);
  void clear_routes();

  std::vector<RecordedRequest> requests() const;
  // Requests to `host` (any host for kAnyHost) whose path is `path`.
  std::vector<RecordedRequest> requests_to(std::string_view host, std::string_view path) const;
  std::size_t request_count() const;
  void clear_requests();

  // Highest number of TLS connections open at once, and of requests being
  // answered at once, since start or the last reset.
  std::size_t peak_connections() const;
  std::size_t peak_in_flight() const;
  // TLS connections accepted since start or the last reset.
  std::size_t connections_accepted() const;
  void reset_peaks();

  // Points the HTTP client's network seam at this server; cleared when the
  // guard goes. Records a test failure when the seam refuses.
  [[nodiscard]] SeamGuard install_seam() const;

  // "https://" + host + path, for building request addresses.
  static std::string url(std::string_view host, std::string_view path);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::testing
