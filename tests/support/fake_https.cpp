#include "support/fake_https.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/http.hpp"
#include "core/text.hpp"

namespace kelvo::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

std::string_view reason_phrase(int status) {
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (r.empty()) return "Status";
  return {r.data(), r.size()};
}

// --- certificates -----------------------------------------------------------

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Turns a failed step into an exception, so setup ends there instead of going on with a null or
// half-made object.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fake https: ") + what + " failed");
}

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// `value` uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext stores a
// copy, so the extension made here still has to be freed.
void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// A certificate for `key`: self-signed CA when `issuer` is null, else a
// server leaf for `host` signed by the issuer.
CertPtr make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                  EVP_PKEY* issuer_key, const std::string& host) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509* x = cert.get();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  unsigned char serial_bytes[16];
  check(RAND_bytes(serial_bytes, sizeof serial_bytes) == 1, "serial");
  // With the top bit clear, the serial number fits its 16 bytes in DER without an extra leading
  // zero byte.
  serial_bytes[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Starting an hour in the past tolerates a client clock that runs slightly behind; the
  // certificate ends seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // A leaf takes the CA's subject as its issuer, which lets a client chain it to the CA file. The
  // CA names itself.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extensions read from these certificates: "hash" is computed from the public key in `x`, so
  // the key must be set before this point.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  if (issuer == nullptr) {
    add_ext(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(x, &ctx, NID_subject_key_identifier, "hash");
  } else {
    add_ext(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, &ctx, NID_key_usage, "critical,digitalSignature");
    add_ext(x, &ctx, NID_ext_key_usage, "serverAuth");
    add_ext(x, &ctx, NID_subject_alt_name, (is_ip_literal(host) ? "IP:" : "DNS:") + host);
    add_ext(x, &ctx, NID_subject_key_identifier, "hash");
    // Copies the issuer's subject key identifier, so the CA needs that extension before it can
    // issue a leaf.
    add_ext(x, &ctx, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers all the fields and extensions set above. The
  // call returns the signature's size, hence the test for more than zero.
  check(X509_sign(x, issuer_key, EVP_sha256()) > 0, "certificate signing");
  return cert;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The name ends up in the text of an extension, where a comma would start another entry:
// "api.example.com" and "::1" pass, "a,DNS:b" does not. An underscore is refused as well.
bool valid_host_for_cert(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':';
  });
}

// Holds either a fixed answer or a handler, and `serve` looks at `fixed` first. With `prefix` set,
// the path in the table's key matches the start of a request path instead of the whole.
struct Route {
  bool prefix = false;
  Handler handler;
  // A fixed answer is shared, not copied: finding a route happens under the
  // server's one lock, and copying a large body there made every
  // connection wait for the others.
  std::shared_ptr<const Answer> fixed;
};

}  // namespace

// --- Answer -----------------------------------------------------------------

Answer Answer::text(std::string body, int status, std::string content_type) {
  Answer a;
  a.status = status;
  // No length is set here: send_answer writes the length or chunked header according to the
  // answer's framing.
  a.body = std::move(body);
  a.header("Content-Type", std::move(content_type));
  return a;
}

Answer Answer::json(std::string body, int status) {
  return text(std::move(body), status, "application/json");
}

Answer Answer::redirect(std::string location, int status) {
  Answer a;
  a.status = status;
  a.header("Location", std::move(location));
  return a;
}

Answer Answer::empty(int status) {
  Answer a;
  a.status = status;
  return a;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Recorded names are already lower case, so only the wanted name is converted. If a header was
  // sent twice, the first value is returned.
  auto want = text::ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (k == want) return v;
  return std::nullopt;
}

// --- SeamGuard --------------------------------------------------------------

SeamGuard& SeamGuard::operator=(SeamGuard&& other) noexcept {
  // Without this test, assigning a guard to itself would remove the network setting it still
  // claims to hold.
  if (this != &other) {
    if (active_) (void)http::set_test_network(std::nullopt);
    // The source gives up its claim, so its destructor leaves the setting alone.
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

SeamGuard::~SeamGuard() {
  if (active_) (void)http::set_test_network(std::nullopt);
}

// --- the server -------------------------------------------------------------

struct FakeHttps::Impl {
  // Runs only the accept loop; the connection threads use blocking calls on their own sockets.
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread io_thread;
  std::uint16_t port = 0;
  std::filesystem::path dir;
  std::filesystem::path ca_path;

  KeyPtr ca_key;
  CertPtr ca_cert;
  // Shared by all leaves, so a new host name costs one signature and no key generation.
  KeyPtr leaf_key;
  // Separate from `mutex`, so signing a certificate during one handshake does not hold up routes
  // and counters.
  std::mutex cert_mutex;
  std::map<std::string, CertPtr> leaves;  // by host name

  mutable std::mutex mutex;  // routes, records, counters, threads, sockets
  std::condition_variable stop_cv;
  // Set once and never cleared: a stopped server cannot be started again.
  bool stopping = false;
  // Keyed by lower-case host and path. An exact and a prefix route with the same text share one
  // slot, so the later one replaces the earlier.
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<RecordedRequest> records;
  std::size_t open_connections = 0, peak_connections = 0, accepted_connections = 0;
  std::size_t in_flight = 0, peak_in_flight = 0;
  // Finished threads stay in here until `stop` joins them.
  std::vector<std::thread> threads;
  // Descriptors of the accepted connections that are still open, for `stop` to shut down.
  std::set<int> sockets;

  // The lock is held while signing, so two handshakes for the same new name cannot both make a
  // certificate. The returned pointer stays valid because entries are never removed from the map.
  X509* leaf_for(const std::string& host) {
    std::lock_guard lock(cert_mutex);
    auto it = leaves.find(host);
    if (it != leaves.end()) return it->second.get();
    auto cert = make_cert(leaf_key.get(), host, ca_cert.get(), ca_key.get(), host);
    X509* raw = cert.get();
    leaves.emplace(host, std::move(cert));
    return raw;
  }

  // OpenSSL calls this during the handshake, on the connection's thread. It is static to fit the C
  // callback, and `arg` carries the Impl.
  static int on_server_name(SSL* ssl_conn, int*, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    const char* name = SSL_get_servername(ssl_conn, TLSEXT_NAMETYPE_host_name);
    std::string host = name ? text::ascii_lower(name) : std::string("localhost");
    if (!valid_host_for_cert(host)) return SSL_TLSEXT_ERR_ALERT_FATAL;
    try {
      X509* cert = self->leaf_for(host);
      // Changes the certificate for this connection only; the context keeps its default leaf.
      if (SSL_use_certificate(ssl_conn, cert) != 1) return SSL_TLSEXT_ERR_ALERT_FATAL;
      if (SSL_use_PrivateKey(ssl_conn, self->leaf_key.get()) != 1)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    } catch (...) {
      // An exception must not travel through OpenSSL's C code, so a failure becomes a handshake
      // alert.
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    return SSL_TLSEXT_ERR_OK;
  }

  void start() {
    ca_key = make_key();
    ca_cert = make_cert(ca_key.get(), "Kelvo Test CA", nullptr, ca_key.get(), {});
    leaf_key = make_key();
    // A default leaf so a client without SNI still completes the handshake.
    SSL_CTX* ctx = tls.native_handle();
    check(SSL_CTX_use_certificate(ctx, leaf_for("localhost")) == 1, "default certificate");
    check(SSL_CTX_use_PrivateKey(ctx, leaf_key.get()) == 1, "default key");
    SSL_CTX_set_tlsext_servername_callback(ctx, &Impl::on_server_name);
    SSL_CTX_set_tlsext_servername_arg(ctx, this);

    auto tmpl = (std::filesystem::temp_directory_path() / "kelvo-fake-https-XXXXXX").string();
    // mkdtemp replaces the X's in `tmpl` itself, so the folder's name is read from it afterwards.
    check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    dir = tmpl;
    ca_path = dir / "ca.pem";
    {
      std::ofstream out(ca_path, std::ios::binary);
      out << cert_pem(ca_cert.get());
      check(out.good(), "writing the CA file");
    }

    // Port 0 lets the system choose a free port, so several servers can run side by side; the
    // number is read back after binding.
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(asio::socket_base::max_listen_connections);
    port = acceptor.local_endpoint().port();
    // Has to come before the thread starts: io.run() returns as soon as nothing is pending, which
    // would end the accept loop at once.
    accept_next();
    io_thread = std::thread([this] { io.run(); });
  }

  void accept_next() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;  // closed at stop
      std::lock_guard lock(mutex);
      // Checked under the lock `stop` uses, so no connection thread is added once stopping has
      // begun. The socket closes as it goes out of scope.
      if (stopping) return;
      socket.set_option(tcp::no_delay(true));
      // Entered before the thread exists, so `stop` can shut the connection down even if `serve`
      // has not run yet.
      sockets.insert(socket.native_handle());
      threads.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
      accept_next();
    });
  }

  // May run twice, as when a test stops the server and the destructor follows: the second call
  // finds nothing left to join and only removes the folder.
  void stop(bool remove_files = true) {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      // Wakes every blocking read or write of the connection threads.
      for (int fd : sockets) ::shutdown(fd, SHUT_RDWR);
    }
    stop_cv.notify_all();
    // The acceptor belongs to the io thread, so it is closed there. That cancels the pending
    // accept, its handler returns on the error, and io.run() runs out of work.
    asio::post(io, [this] {
      boost::system::error_code ec;
      acceptor.close(ec);
    });
    if (io_thread.joinable()) io_thread.join();
    std::vector<std::thread> to_join;
    {
      // The list is taken out so that the joins happen without the lock. Each connection thread
      // needs this mutex to finish, so joining under it would deadlock.
      std::lock_guard lock(mutex);
      to_join.swap(threads);
    }
    for (auto& t : to_join) t.join();
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    if (remove_files && !dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // Waits `d` unless the server stops first; false when stopping.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // The predicate is tested first, so a wait begun after the stop returns at once, and a
    // spurious wake-up does not shorten the delay.
    return !stop_cv.wait_for(lock, d, [this] { return stopping; });
  }

  // Returns a copy, so the caller can use the route after the lock is released. Exact routes come
  // before prefix routes, and within each kind the named host before kAnyHost; an exact route for
  // any host therefore beats a prefix route for the named one.
  std::optional<Route> find_route(const RecordedRequest& req) {
    std::lock_guard lock(mutex);
    for (const std::string& host : {req.host, std::string(kAnyHost)}) {
      // A route whose path includes a query is tried before the plain path. With routes "/a?x=1"
      // and "/a", the request "/a?x=1" gets the first and "/a?x=2" the second.
      auto exact = routes.find({host, req.target});
      if (exact != routes.end() && !exact->second.prefix &&
          exact->first.second.find('?') != std::string::npos)
        return exact->second;
      exact = routes.find({host, req.path});
      if (exact != routes.end() && !exact->second.prefix) return exact->second;
    }
    for (const std::string& host : {req.host, std::string(kAnyHost)}) {
      const Route* best = nullptr;
      std::size_t best_len = 0;
      for (const auto& [key, route] : routes) {
        if (!route.prefix || key.first != host) continue;
        // The longest prefix wins: for "/api/v2/users", the route "/api/v2/" (8 characters) beats
        // "/api/" (5).
        if (req.path.starts_with(key.second) && (best == nullptr || key.second.size() > best_len)) {
          best = &route;
          best_len = key.second.size();
        }
      }
      if (best) return *best;
    }
    return std::nullopt;
  }

  using Stream = beast::ssl_stream<tcp::socket>;

  // Blocks until all bytes are written. A failure throws, which `serve` takes as the end of the
  // connection.
  void write_raw(Stream& stream, std::string_view bytes) {
    asio::write(stream, asio::buffer(bytes.data(), bytes.size()));
  }

  // Sends `answer`; false when the connection must end afterwards.
  // `answering` runs once the answer is about to go out: from then on the
  // client may finish and start its next request at any moment.
  bool send_answer(Stream& stream, const RecordedRequest& req, const Answer& answer,
                   const std::function<void()>& answering = {}) {
    // The delay comes before `answering`, so a request held back here still counts as in flight.
    if (answer.delay_before_headers.count() > 0 && !wait(answer.delay_before_headers)) return false;
    if (answering) answering();
    if (answer.drop_before_headers) return false;

    const bool head = req.method == "HEAD";
    std::string head_text = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                            std::string(reason_phrase(answer.status)) + "\r\n";
    for (const auto& [k, v] : answer.headers) head_text += k + ": " + v + "\r\n";
    bool keep_alive = true;
    switch (answer.framing) {
      case Answer::Framing::content_length:
        head_text += "Content-Length: " +
                     std::to_string(answer.declared_length.value_or(answer.body.size())) + "\r\n";
        // With a declared length of 100 and a body of 40 bytes, the client would take the next
        // answer's first 60 bytes as the rest of this one, so the connection cannot be reused.
        if (answer.declared_length && *answer.declared_length != answer.body.size())
          keep_alive = false;
        break;
      case Answer::Framing::chunked:
        head_text += "Transfer-Encoding: chunked\r\n";
        break;
      case Answer::Framing::close:
        head_text += "Connection: close\r\n";
        // This framing gives no length; the end of the connection marks the end of the body.
        keep_alive = false;
        break;
    }
    head_text += "\r\n";
    write_raw(stream, head_text);
    // A HEAD answer has the headers of the full one, length included, but no body, so the stall
    // and drop settings for the body do not apply.
    if (head) return keep_alive;

    const std::string& body = answer.body;
    std::size_t limit = body.size();
    // A drop point beyond the body sends all of it, and the connection is still cut below.
    if (answer.drop_after_body_bytes) limit = std::min(limit, *answer.drop_after_body_bytes);
    bool stalled = false;
    // Stalls at most once per answer, and returns false only when the server stops during the
    // wait.
    auto maybe_stall = [&](std::size_t sent) {
      if (!stalled && answer.stall_after_body_bytes && sent >= *answer.stall_after_body_bytes) {
        stalled = true;
        return wait(answer.stall_for);
      }
      return true;
    };
    // At least one byte per piece, since a chunk size of zero would never move `sent` forward.
    const std::size_t piece = std::max<std::size_t>(1, answer.chunk_size);
    std::size_t sent = 0;
    // Covers a stall point of zero: the headers are out, but no body byte is.
    if (!maybe_stall(0)) return false;
    while (sent < limit) {
      std::size_t next = std::min(limit, sent + piece);
      // Shortens the piece so that the stall falls on the exact byte. With pieces of 1000 and a
      // stall at 1500, the writes are 1000 and 500 bytes, then the wait, then pieces of up to 1000
      // again.
      if (!stalled && answer.stall_after_body_bytes && sent < *answer.stall_after_body_bytes)
        next = std::min(next, *answer.stall_after_body_bytes);
      std::string_view part(body.data() + sent, next - sent);
      if (answer.framing == Answer::Framing::chunked) {
        char size_line[32];
        // Chunk sizes are hexadecimal: 1000 bytes are announced as "3e8". A piece is never empty
        // here, which matters because a chunk of size zero would end the body.
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
        write_raw(stream, std::string(size_line) + std::string(part) + "\r\n");
      } else {
        write_raw(stream, part);
      }
      sent = next;
      if (!maybe_stall(sent)) return false;
    }
    // Leaves before the final chunk and the close_notify, so a chunked or close-framed body ends
    // without its proper finish.
    if (answer.drop_after_body_bytes) return false;
    if (answer.framing == Answer::Framing::chunked) write_raw(stream, "0\r\n\r\n");
    if (!keep_alive) {
      // A clean end: close_notify, so the client sees the end of the body
      // rather than a broken connection.
      SSL_shutdown(stream.native_handle());
      return false;
    }
    return true;
  }

  void serve(tcp::socket socket) {
    // Read before the socket is moved into the stream; it is the key for leaving `sockets` at the
    // end.
    const int fd = socket.native_handle();
    {
      std::lock_guard lock(mutex);
      ++open_connections;
      ++accepted_connections;
      peak_connections = std::max(peak_connections, open_connections);
    }
    // Declared outside the try block so that the socket, once in the stream, is closed under the
    // lock at the end, on the normal path and after an exception alike.
    std::optional<Stream> holder;
    try {
      holder.emplace(std::move(socket), tls);
      Stream& stream = *holder;
      // A client that rejects the certificate makes this throw. Its connection has already been
      // counted as accepted, but no request is recorded.
      stream.handshake(ssl::stream_base::server);
      // Kept across requests, because one read may already take in the start of the next request.
      beast::flat_buffer buffer;
      for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        // A larger body, above 256 MiB, makes the read throw and ends the connection.
        parser.body_limit(256u * 1024u * 1024u);
        bhttp::read(stream, buffer, parser);
        auto& msg = parser.get();
        RecordedRequest req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        // Without a '?' the search gives npos and the whole target is the path; "/a?b=1" becomes
        // "/a".
        req.path = req.target.substr(0, req.target.find('?'));
        for (const auto& field : msg)
          req.headers.emplace_back(text::ascii_lower(field.name_string()), std::string(field.value()));
        // Reduced to the form used in the route keys: "Example.com:8443" becomes "example.com" and
        // "[::1]:443" becomes "::1".
        std::string host = text::ascii_lower(msg[bhttp::field::host]);
        if (!host.empty() && host.front() == '[') {
          host = host.substr(1, host.find(']') - 1);
        } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
          host.resize(colon);
        }
        req.host = host;
        req.body = msg.body();
        {
          std::lock_guard lock(mutex);
          // Recorded before the route lookup, so requests that get a 404 or a dropped connection
          // are listed too.
          records.push_back(req);
          ++in_flight;
          peak_in_flight = std::max(peak_in_flight, in_flight);
        }
        // No longer in flight once the answer starts to go out, not once it
        // has gone: a client that has read it may start its next request
        // before this thread runs again, and would be counted twice.
        struct InFlight {
          Impl* self;
          bool counted = true;
          // Called when the answer starts and again by the destructor; `counted` lets only the
          // first call lower the counter. The destructor covers a handler that throws and a stop
          // during the delay.
          void end() {
            if (!counted) return;
            counted = false;
            std::lock_guard lock(self->mutex);
            --self->in_flight;
          }
          ~InFlight() { end(); }
        } guard{this};
        Answer computed;
        const Answer* answer = &computed;
        auto route = find_route(req);
        if (!route) {
          computed = Answer::text("No route for " + req.host + req.target + "\n", 404);
        } else if (route->fixed) {
          // `route` shares ownership of this answer, so it survives until it is sent even if the
          // table is changed or cleared meanwhile.
          answer = route->fixed.get();
        } else {
          // Runs without the server's lock, so a slow handler does not hold up other connections
          // and may call the server's own methods. Several threads may be in the same handler at
          // once.
          computed = route->handler(req);
        }
        if (!send_answer(stream, req, *answer, [&guard] { guard.end(); })) break;
        if (!msg.keep_alive()) break;
      }
    } catch (const std::exception&) {
      // The client went away or the server is stopping.
    }
    {
      // Closed under the lock so `stop` never shuts down a reused descriptor.
      std::lock_guard lock(mutex);
      sockets.erase(fd);
      holder.reset();
      --open_connections;
    }
  }
};

// The port is already listening when this returns, so a client can connect at once.
FakeHttps::FakeHttps() : impl_(std::make_unique<Impl>()) { impl_->start(); }

FakeHttps::~FakeHttps() { impl_->stop(); }

// Keeps the CA file, so a client set up with it meets a closed port rather than a missing file.
void FakeHttps::stop() { impl_->stop(false); }

// Needs no lock: the port is set before the io thread starts and does not change afterwards.
std::uint16_t FakeHttps::port() const { return impl_->port; }
const std::filesystem::path& FakeHttps::ca_file() const { return impl_->ca_path; }

namespace {
Route fixed_route(Answer answer, bool prefix) {
  return Route{prefix, {}, std::make_shared<const Answer>(std::move(answer))};
}
}  // namespace

void FakeHttps::route(std::string host, std::string path, Answer answer) {
  std::lock_guard lock(impl_->mutex);
  // The host is lowered to match what `serve` looks up. An existing route with the same key is
  // replaced.
  impl_->routes[{text::ascii_lower(host), std::move(path)}] = fixed_route(std::move(answer), false);
}

void FakeHttps::route_prefix(std::string host, std::string prefix, Answer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{text::ascii_lower(host), std::move(prefix)}] = fixed_route(std::move(answer), true);
}

void FakeHttps::route_sequence(std::string host, std::string path, std::vector<Answer> answers) {
  if (answers.empty()) throw std::invalid_argument("route_sequence needs at least one answer");
  // find_route copies the handler for each request, so the position is held behind a shared
  // pointer; otherwise each copy would count for itself.
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  route_handler(std::move(host), std::move(path),
                [state, answers = std::move(answers)](const RecordedRequest&) {
                  std::lock_guard lock(state->first);
                  // The last answer repeats: with answers A and B, four requests get A, B, B, B.
                  std::size_t i = std::min(state->second, answers.size() - 1);
                  ++state->second;
                  return answers[i];
                });
}

void FakeHttps::route_handler(std::string host, std::string path, Handler handler, bool prefix) {
  std::lock_guard lock(impl_->mutex);
  // With `prefix` true, `path` is the prefix to match.
  impl_->routes[{text::ascii_lower(host), std::move(path)}] = Route{prefix, std::move(handler), nullptr};
}

void FakeHttps::clear_routes() {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.clear();
}

std::vector<RecordedRequest> FakeHttps::requests() const {
  std::lock_guard lock(impl_->mutex);
  // A copy made under the lock, so the caller can read it while new requests arrive.
  return impl_->records;
}

std::vector<RecordedRequest> FakeHttps::requests_to(std::string_view host,
                                                    std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  auto want = text::ascii_lower(host);
  for (const auto& r : impl_->records)
    if ((want == kAnyHost || r.host == want) && r.path == path) out.push_back(r);
  return out;
}

std::size_t FakeHttps::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.size();
}

void FakeHttps::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  // Leaves the connection and in-flight counters as they are; reset_peaks handles those.
  impl_->records.clear();
}

std::size_t FakeHttps::peak_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->peak_connections;
}

std::size_t FakeHttps::peak_in_flight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->peak_in_flight;
}

std::size_t FakeHttps::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted_connections;
}

void FakeHttps::reset_peaks() {
  std::lock_guard lock(impl_->mutex);
  impl_->accepted_connections = 0;
  // Connections still open count towards the new peak: with three open, the peak restarts at 3
  // while the accepted count restarts at 0.
  impl_->peak_connections = impl_->open_connections;
  impl_->peak_in_flight = impl_->in_flight;
}

SeamGuard FakeHttps::install_seam() const {
  http::TestNetwork net;
  net.connect_host = "127.0.0.1";
  net.connect_port = impl_->port;
  net.ca_file = impl_->ca_path;
  auto st = http::set_test_network(net);
  if (!st.has_value()) {
    // Records a test failure without throwing. The guard returned is inactive, so it will not
    // reset a setting that was never made.
    ADD_FAILURE() << "The network seam refused the fake server: " << st.error().message;
    return SeamGuard(false);
  }
  return SeamGuard(true);
}

std::string FakeHttps::url(std::string_view host, std::string_view path) {
  // The address has no port; the real one reaches the client through the setting made in
  // install_seam.
  return "https://" + std::string(host) + std::string(path);
}

}  // namespace kelvo::testing
