/*
 * Runs a local imitation of a hosted Supabase project for tests, backed by a PostgreSQL cluster.
 * Requests arrive through FakeHttps under the project host or, from the Deno functions, through
 * PlainServer on loopback; both end in Impl::handle. That answers preflights, test routes and
 * scripted answers first, then lets route pick the auth, table, storage or function code. Table
 * and procedure statements run through in_role_transaction, so the database's own grants and
 * policies decide what a caller may do. The constructor loads the SQL files and the catalogue
 * before either server starts; later changes to scripts, mail and the sign-in option go through
 * one mutex.
 */
#include "support/social_gateway.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

namespace kelvo::testing {

namespace stdfs = std::filesystem;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using nlohmann::json;

namespace {

// Reads in binary mode so that stored object bytes come back unchanged. A file that cannot be
// opened throws instead of passing for an empty one; start_functions catches that when there is no
// Deno log to quote.
std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// KELVO_SOURCE_DIR is fixed when the tests are built, so the SQL files, the Deno program and the
// functions host are found in the source tree whatever the working directory is.
stdfs::path source_dir() { return stdfs::path(KELVO_SOURCE_DIR); }

// Whole seconds since the epoch, the unit of the iat and exp claims that sign_jwt's callers write
// and verify_jwt compares.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Returns the raw 32 digest bytes, not hex. They may include zero bytes, so the result has to be
// handled with its size; sign_jwt encodes it before it goes into a token.
std::string hmac_sha256(const std::string& key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The signature covers the two encoded parts joined by a dot. verify_jwt signs the same text as it
// was received instead of encoding the parsed claims again, so key order or spacing in the JSON
// cannot change the outcome.
std::string sign_jwt(const std::string& key, const json& claims) {
  std::string head = hash::base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  std::string body = hash::base64url_encode(claims.dump());
  std::string signing = head + "." + body;
  return signing + "." + hash::base64url_encode(hmac_sha256(key, signing));
}

// Callers accept a token on none alone. The expired value is kept apart so that caller_of can give
// it a message of its own.
enum class JwtFailure { none, malformed, bad_signature, expired };

// Checks shape, signature, JSON and expiry in that order, so claims are parsed only after the
// signature has matched. The claims come back filled for none and expired and are null for the
// other results. The header part is not read: the signature is computed as HS256 in each case.
std::pair<JwtFailure, json> verify_jwt(const std::string& key, const std::string& token) {
  auto parts = text::split(token, ".");
  if (parts.size() != 3) return {JwtFailure::malformed, {}};
  std::string signing = std::string(parts[0]) + "." + std::string(parts[1]);
  auto sig = hash::base64url_decode(parts[2]);
  auto expected = hmac_sha256(key, signing);
  // CRYPTO_memcmp reads the given number of bytes from both sides, so the size test must come
  // before it; a shorter signature would otherwise be read past its end. Its running time does not
  // depend on where the bytes differ.
  if (!sig || sig->size() != expected.size() || CRYPTO_memcmp(sig->data(), expected.data(), expected.size()) != 0)
    return {JwtFailure::bad_signature, {}};
  auto body = hash::base64url_decode(parts[1]);
  if (!body) return {JwtFailure::malformed, {}};
  // With exceptions turned off, bad JSON gives a discarded value. That is not an object, so the
  // next test catches it together with arrays and plain numbers.
  json claims = json::parse(*body, nullptr, false);
  if (!claims.is_object()) return {JwtFailure::malformed, {}};
  // A token ends in the very second of its exp: with exp 1000 it passes at 999 and fails at 1000.
  // A missing or non-integer exp counts as expired, so a token without an end is refused.
  if (!claims.contains("exp") || !claims["exp"].is_number_integer() || claims["exp"].get<std::int64_t>() <= now_seconds())
    return {JwtFailure::expired, claims};
  return {JwtFailure::none, claims};
}

std::string iso_now() {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Takes the status first, while Answer::json takes the body first; keep the two orders in mind
// when changing a call from one to the other.
Answer json_answer(int status, const json& body) {
  Answer a = Answer::json(body.dump(), status);
  return a;
}

// The hosted auth service's error body.
Answer auth_error(int status, const std::string& error_code, const std::string& msg) {
  return json_answer(status, json{{"code", status}, {"error_code", error_code}, {"msg", msg}});
}

// The hosted table service's error body.
Answer rest_error(int status, const std::string& code, const std::string& message,
                  const std::optional<std::string>& details = std::nullopt,
                  const std::optional<std::string>& hint = std::nullopt) {
  // Absent details and hint are sent as JSON null rather than left out, so a client finds the same
  // four keys in each error of this shape.
  json body{{"code", code},
            {"details", details ? json(*details) : json(nullptr)},
            {"hint", hint ? json(*hint) : json(nullptr)},
            {"message", message}};
  return json_answer(status, body);
}

// The hosted storage service's error body.
Answer storage_error(int http_status, const std::string& status_code, const std::string& error,
                     const std::string& message) {
  return json_answer(http_status, json{{"statusCode", status_code}, {"error", error}, {"message", message}});
}

std::optional<std::string> header_of(const RecordedRequest& req, std::string_view name) {
  return req.header(name);
}

// The scheme is compared without regard to case: "Bearer abc" and "bearer abc" both give "abc". No
// header, another scheme or nothing after the scheme gives an empty string, which the callers
// treat as no token.
std::string bearer_of(const RecordedRequest& req) {
  auto auth = header_of(req, "authorization");
  if (!auth) return {};
  std::string v = *auth;
  if (v.size() > 7 && text::ascii_iequals(std::string_view(v).substr(0, 7), "bearer ")) return v.substr(7);
  return {};
}

// Query parameters of a target, decoded, in order.
std::vector<std::pair<std::string, std::string>> query_of(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  auto u = boost::urls::parse_origin_form(target);
  // A target that does not parse yields no parameters and no error, so the handlers see such a
  // request as one without a query.
  if (!u) return out;
  // A key without "=" gets an empty value. Repeated keys stay separate entries, which filters_of
  // needs for a range such as id=gt.1&id=lt.9.
  for (auto p : u->params()) out.emplace_back(p.key, p.has_value ? std::string(p.value) : std::string());
  return out;
}

// The first entry with the key wins. A key that is present but empty gives an empty string and an
// absent one gives nullopt; serve_object relies on that difference for its download parameter.
std::optional<std::string> query_value(const std::string& target, std::string_view key) {
  for (auto& [k, v] : query_of(target))
    if (k == key) return v;
  return std::nullopt;
}

// Undoes percent-encoding and leaves the rest as it is: "a%20b%zz" becomes "a b%zz", and a plus
// sign stays a plus sign.
std::string decode_path(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist and be hexadecimal before std::stoi sees them, because stoi throws
    // when it finds no number. A cut-off "%4" at the end is copied literally.
    if (s[i] == '%' && i + 2 < s.size() && text::is_hex_digit(s[i + 1]) && text::is_hex_digit(s[i + 2])) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Identifiers cannot be bound as parameters, so they are written into the SQL text. Doubling inner
// quotes keeps the name one identifier: a"b becomes "a""b". Quoting also keeps PostgreSQL from
// folding the name to lower case.
std::string quote_ident(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += "\"\"";
    else out.push_back(c);
  }
  return out + "\"";
}

// A PostgreSQL array literal of texts.
std::string array_literal(const std::vector<std::string>& items) {
  // Items are put in quotes without exception, so a comma, a brace or the word NULL inside one
  // stays plain text: a and b"c give {"a","b\"c"}. An empty list gives {}, and "= any" of that
  // matches no row.
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// A JSON value as the text PostgreSQL casts from.
std::optional<std::string> value_text(const json& v) {
  // JSON null is bound as SQL NULL, not as the four letters of the word.
  if (v.is_null()) return std::nullopt;
  // A string goes out without its JSON quotes, which would otherwise end up in a text argument. A
  // number such as 42 or an object goes out as JSON text for the cast in the statement to read.
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// The items of a PostgREST `in` list: (a,b,"c,d").
std::vector<std::string> parse_in_list(std::string_view s) {
  std::vector<std::string> out;
  // Text without the enclosing parentheses yields an empty list, so the filter matches nothing
  // instead of answering an error.
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') return out;
  s = s.substr(1, s.size() - 2);
  std::string cur;
  // The flag any records that an item has begun even when its text is still empty. So ("") gives
  // one empty item, while () gives none and (a,) gives just a.
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      // Inside quotes a backslash takes the next character literally, so an item can hold a quote;
      // commas there belong to the item, and (a,"c,d") gives a and c,d.
      if (c == '\\' && i + 1 < s.size()) cur += s[++i];
      else if (c == '"') quoted = false;
      else cur += c;
    } else if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any || !cur.empty()) out.push_back(cur);
  return out;
}

// Used both for table columns and for procedure arguments.
struct Column {
  std::string name;
  // Written unquoted after "::" in statements, so it must come from the catalogue and not from a
  // request.
  std::string type;  // format_type, from the catalogue
};

// The column lookup is the gate for names taken from requests: filters_of, select_list, order_of
// and handle_table refuse a name it does not find before any SQL is built with it.
struct Table {
  std::string name;
  std::vector<Column> columns;
  // Empty for a view. An upsert without on_conflict uses these columns as its conflict target.
  std::vector<std::string> primary_key;
  const Column* column(std::string_view n) const {
    for (const auto& c : columns)
      if (c.name == n) return &c;
    return nullptr;
  }
};

// One overload of a function in the public schema. Overloads with the same name are separate
// entries, and handle_rpc chooses among them by argument names.
struct Procedure {
  std::string name;
  std::vector<Column> args;  // IN arguments in order
  int defaults = 0;          // trailing arguments with a default
  bool returns_set = false;
  bool returns_void = false;
  bool returns_composite = false;
  // Declared with OUT or TABLE columns: answered as objects even with one column.
  bool returns_columns = false;
};

// The caller of one request.
struct Caller {
  std::string role;  // anon, authenticated, service_role
  json claims;
  // The two API keys come with a role claim alone, so they have no user id, and an object uploaded
  // with one of them is stored with a NULL owner.
  std::optional<std::string> user_id() const {
    if (claims.contains("sub") && claims["sub"].is_string()) return claims["sub"].get<std::string>();
    return std::nullopt;
  }
};

// An answer to be given once. An empty method matches each method, and the path is matched as a
// prefix.
struct ScriptedAnswer {
  std::string method;
  std::string path_prefix;
  Answer answer;
  // Chooses the server at which the answer waits: true for PlainServer, which the functions call,
  // false for the public HTTPS host.
  bool internal_door = false;
};

// A plain HTTP/1.1 loopback server handing every request to `handle`.
class PlainServer {
 public:
  // The handler is called from one thread per connection, so it has to cope with concurrent calls.
  explicit PlainServer(std::function<Answer(const RecordedRequest&)> handle) : handle_(std::move(handle)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system choose a free one, so several gateways can run side by side; the
    // chosen number is read back after listen.
    acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, since accept_loop uses the acceptor at once and it must be listening by then.
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~PlainServer() {
    // Set before the acceptor is closed and the waking connection is made, so that accept_loop
    // sees it as soon as accept returns and leaves the loop.
    stopping_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Wake the accept call.
    try {
      tcp::socket s(io_);
      s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port_), ec);
    } catch (...) {
    }
    // The accepting thread has to end before threads_ is taken over below; otherwise it could
    // still add a connection that nobody joins.
    if (thread_.joinable()) thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      // Shutting the sockets down makes blocked reads return, which lets the serving threads
      // finish. The list is swapped out and joined after the lock is released, because serve takes
      // the same mutex at its end and joining under the lock would deadlock.
      for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) break;
      std::lock_guard lock(mutex_);
      // Registered before the thread is created, so that serve cannot erase the descriptor before
      // it has been inserted. Finished threads stay in threads_ until the destructor joins them.
      sockets_.insert(socket.native_handle());
      threads_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }
  // Serves one connection until the client stops asking for keep-alive. A client that simply
  // closes makes read throw, so the catch below is also the ordinary way out of the loop.
  void serve(tcp::socket socket) {
    int fd = socket.native_handle();
    try {
      // Lives across requests because a read may already pull in the first bytes of the next one.
      // The parser handles a single message and is therefore made anew in each round.
      beast::flat_buffer buffer;
      for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        // Beast's default limit for a request body is 1 MB, which larger uploads would exceed;
        // this allows 300 MiB.
        parser.body_limit(300u * 1024u * 1024u);
        bhttp::read(socket, buffer, parser);
        auto& msg = parser.get();
        RecordedRequest req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        // Without a query find returns npos and substr keeps the whole target; "/a?x=1" gives
        // "/a".
        req.path = req.target.substr(0, req.target.find('?'));
        // Names are lower-cased here because forward_plain compares them with lower-case literals.
        for (const auto& f : msg) req.headers.emplace_back(text::ascii_lower(f.name_string()), std::string(f.value()));
        req.host = "internal";
        req.body = msg.body();
        Answer a = handle_(req);
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(a.status), 11};
        for (auto& [k, v] : a.headers) res.set(k, v);
        res.body() = a.body;
        // Computes Content-Length from the body, so it must come after the body is set and before
        // the write.
        res.prepare_payload();
        res.keep_alive(msg.keep_alive());
        bhttp::write(socket, res);
        if (!msg.keep_alive()) break;
      }
    } catch (const std::exception&) {
    }
    // The descriptor leaves the set while the socket is still open. Once it is closed, when the
    // parameter is destroyed on return, the system may reuse the number, and a later erase would
    // then remove another connection's entry.
    std::lock_guard lock(mutex_);
    sockets_.erase(fd);
  }

  std::function<Answer(const RecordedRequest&)> handle_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::set<int> sockets_;
  std::vector<std::thread> threads_;
};

// One request to a plain HTTP loopback server, the whole answer read back.
std::optional<Answer> forward_plain(std::uint16_t port, const RecordedRequest& req, const std::string& target) {
  // A refused connection, a broken answer or a body over the limit all end as nullopt, which
  // handle_function turns into a 502.
  try {
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    bhttp::request<bhttp::string_body> out{bhttp::string_to_verb(req.method), target, 11};
    out.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [k, v] : req.headers) {
      // These headers describe the connection the request came in on. Host and connection are set
      // anew, prepare_payload computes the length, and expect is dropped because the body is sent
      // at once without waiting for an interim answer. The names in req must already be lower case
      // for this to match.
      if (k == "host" || k == "content-length" || k == "transfer-encoding" || k == "connection" || k == "expect") continue;
      out.set(k, v);
    }
    out.set(bhttp::field::connection, "close");
    out.body() = req.body;
    out.prepare_payload();
    bhttp::write(socket, out);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // Response parsers have a default limit of their own in Beast, so the same 300 MiB is set on
    // the way back.
    parser.body_limit(300u * 1024u * 1024u);
    bhttp::read(socket, buffer, parser);
    auto& msg = parser.get();
    Answer a;
    a.status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) {
      std::string name = text::ascii_lower(f.name_string());
      // The parser has already removed any chunking and read the body in full, so the framing
      // headers of the Deno connection would misdescribe the answer that is sent on.
      if (name == "content-length" || name == "transfer-encoding" || name == "connection" || name == "date") continue;
      a.headers.emplace_back(name, std::string(f.value()));
    }
    a.body = msg.body();
    return a;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Runs `fn(pg)` in one transaction as the database role `role` with the
// request's JWT claims `claims`, as the gateway does for a request; the
// transaction is rolled back when `fn` throws.
template <class Fn>
auto in_role_transaction(Pg& pg, const std::string& role, const std::string& claims, Fn&& fn) {
  // The value of fn is held until after the commit, so fn has to return something; one that
  // returns void would not compile. A failing commit is handled like a failing fn.
  pg.exec("begin");
  try {
    // The third argument true limits both settings to this transaction. A RoleSession uses one
    // connection for many transactions, and this way neither role nor claims outlast the one they
    // were set for.
    pg.exec("select set_config('role', $1, true), set_config('request.jwt.claims', $2, true)", {role, claims});
    auto out = fn(pg);
    pg.exec("commit");
    return out;
  } catch (...) {
    // A rollback that fails too, for instance on a lost connection, is swallowed so that the
    // rethrow below still delivers the first error.
    try {
      pg.exec("rollback");
    } catch (...) {
    }
    throw;
  }
}

}  // namespace

// Holds the whole state of a gateway; one instance is shared by the handler threads of both
// servers. The SocialGateway constructor fills it step by step, and the destructor below undoes
// that.
struct SocialGateway::Impl {
  SocialGatewayOptions options;
  std::unique_ptr<PgCluster> cluster;
  std::unique_ptr<FakeHttps> https;
  std::unique_ptr<PlainServer> internal;
  std::unique_ptr<platform::Process> deno;
  std::uint16_t deno_port = 0;
  stdfs::path root;  // object bytes, Deno's cache
  // Made fresh for each gateway, so a token signed by one instance does not verify at another.
  // These are raw bytes, not printable text.
  std::string jwt_key = hash::random_bytes(32);
  std::string publishable_key = "sb_publishable_" + hash::random_token(24);
  std::string service_key = "sb_secret_" + hash::random_token(24);
  // Read without the mutex because load_catalogue fills it once before the servers start. A table
  // created later through the sql test route is therefore answered as unknown.
  std::map<std::string, Table, std::less<>> tables;
  // A multimap, since PostgreSQL allows several functions of one name that differ in their
  // arguments.
  std::multimap<std::string, Procedure, std::less<>> procedures;
  std::map<std::string, Table, std::less<>> storage_tables;

  mutable std::mutex mutex;  // scripts, mail, options
  std::deque<ScriptedAnswer> scripts;
  std::vector<json> mail;

  // The order follows who calls whom: first the public server, then the Deno process that calls
  // the internal server, then that server, whose destructor joins its handler threads, and last
  // the cluster those handlers query.
  ~Impl() {
    https.reset();
    if (deno) {
      deno->kill_tree();
      deno->wait();
    }
    internal.reset();
    cluster.reset();
    std::error_code ec;
    // The root stays empty when the temporary directory could not be made, and then nothing is
    // removed. Errors go into ec because a destructor must not throw.
    if (!root.empty()) stdfs::remove_all(root, ec);
  }

  std::string base_url() const { return "https://" + options.project_host; }

  // ---- PostgreSQL --------------------------------------------------------

  std::unique_ptr<Pg> connect() const { return std::make_unique<Pg>(cluster->conninfo()); }

  // Runs `fn` in one transaction as the caller.
  template <class Fn>
  auto as_caller(const Caller& caller, Fn&& fn) {
    // Each call gets a connection of its own, so handler threads need no lock around the database.
    // It closes on return, so what fn returns must not refer to it.
    auto pg = connect();
    return in_role_transaction(*pg, caller.role, caller.claims.dump(), std::forward<Fn>(fn));
  }

  // Reads tables, views and functions from the system catalogues. Request names are checked
  // against the result, and column and argument types are taken from it.
  void load_catalogue() {
    Pg pg(cluster->conninfo());
    // The kinds r, v and p are tables, views and partitioned tables. Columns come in attribute
    // order without dropped ones, and a relation without a primary key gets an empty list instead
    // of NULL, so the parsing below needs no special case.
    auto rows = pg.exec(R"SQL(
      select c.relname,
             json_agg(json_build_object('name', a.attname, 'type', format_type(a.atttypid, a.atttypmod)) order by a.attnum)::text,
             coalesce((select json_agg(pa.attname order by pa.attnum) from pg_index i
                       join pg_attribute pa on pa.attrelid = i.indrelid and pa.attnum = any(i.indkey)
                       where i.indrelid = c.oid and i.indisprimary), '[]')::text,
             n.nspname
      from pg_class c join pg_namespace n on n.oid = c.relnamespace
      join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped
      where n.nspname in ('public', 'storage') and c.relkind in ('r', 'v', 'p')
      group by c.oid, c.relname, n.nspname)SQL");
    for (auto& r : rows.rows) {
      Table t;
      t.name = *r[0];
      for (auto& c : json::parse(*r[1])) t.columns.push_back({c["name"], c["type"]});
      for (auto& k : json::parse(*r[2])) t.primary_key.push_back(k);
      (*r[3] == "public" ? tables : storage_tables)[t.name] = t;
    }
    // PostgreSQL leaves proargmodes and proallargtypes NULL when a function has input arguments
    // only. The coalesce calls turn that into an empty list of modes and the plain input types.
    auto procs = pg.exec(R"SQL(
      select p.proname, p.proretset, p.prorettype = 'void'::regtype, t.typtype = 'c', p.pronargdefaults,
             json_build_object(
               'names', coalesce(p.proargnames, '{}'),
               'modes', coalesce(p.proargmodes::text[], '{}'),
               'types', array(select format_type(x, null) from unnest(coalesce(p.proallargtypes, p.proargtypes::oid[])) x))::text
      from pg_proc p join pg_namespace n on n.oid = p.pronamespace join pg_type t on t.oid = p.prorettype
      where n.nspname = 'public')SQL");
    for (auto& r : procs.rows) {
      Procedure p;
      p.name = *r[0];
      p.returns_set = *r[1] == "t";
      p.returns_void = *r[2] == "t";
      p.returns_composite = *r[3] == "t";
      p.defaults = std::stoi(*r[4]);
      json sig = json::parse(*r[5]);
      auto& names = sig["names"];
      auto& modes = sig["modes"];
      auto& types = sig["types"];
      for (std::size_t i = 0; i < types.size(); ++i) {
        // No modes at all means that each argument is an input.
        std::string mode = modes.empty() ? "i" : modes[i].get<std::string>();
        // For f(a integer, out b text) the modes are i and o: a becomes an argument, while b just
        // sets this flag. An INOUT argument, mode b, does both, and mode t is a column of RETURNS
        // TABLE.
        if (mode == "o" || mode == "t" || mode == "b") p.returns_columns = true;
        if (mode != "i" && mode != "b" && mode != "v") continue;
        // An unnamed argument gets an empty name; the list of names may be empty or hold empty
        // strings.
        std::string name = i < names.size() ? names[i].get<std::string>() : "";
        p.args.push_back({name, types[i]});
      }
      procedures.emplace(p.name, p);
    }
  }

  // The hosted table service's answer for a refused statement.
  Answer pg_failure(const PgError& e, const Caller& caller) {
    // The SQLSTATE picks the HTTP status. 42501, which row-level security also raises for a
    // refused write, gives 401 to anon and 403 to the other roles. Unique and foreign key
    // violations give 409, unknown tables or functions 404, connection and resource classes 503,
    // internal errors 500. The rest, such as a failed check constraint, stays 400.
    int status = 400;
    const std::string& s = e.sqlstate;
    if (s == "42501") status = caller.role == "anon" ? 401 : 403;
    else if (s == "23505" || s == "23503") status = 409;
    else if (s == "P0002" || s == "42P01" || s == "42883") status = 404;
    else if (s.rfind("08", 0) == 0 || s.rfind("53", 0) == 0) status = 503;
    else if (s.rfind("XX", 0) == 0) status = 500;
    return rest_error(status, s, e.message, e.detail.empty() ? std::nullopt : std::optional(e.detail),
                      e.hint.empty() ? std::nullopt : std::optional(e.hint));
  }

  // ---- Callers -------------------------------------------------------------

  // The caller from the apikey and Authorization headers, or the answer that
  // refuses the request.
  std::variant<Caller, Answer> caller_of(const RecordedRequest& req, bool storage_style = false) {
    auto apikey = header_of(req, "apikey");
    std::string bearer = bearer_of(req);
    // A client that is not signed in may send the apikey header alone, and it then serves as the
    // bearer too.
    if (bearer.empty() && apikey) bearer = *apikey;
    // An apikey with a dot in it may be a JWT, so it is not refused here; when it serves as the
    // bearer, verify_jwt below decides.
    if (apikey && *apikey != publishable_key && *apikey != service_key && apikey->find('.') == std::string::npos)
      return json_answer(401, json{{"message", "Invalid API key"}, {"hint", "Double check your Supabase `anon` or `service_role` API key."}});
    if (bearer.empty())
      return json_answer(401, json{{"message", "No API key found in request"}, {"hint", "No `apikey` request header or url param was found."}});
    // The two gateway keys are plain strings and not JWTs, so they have to be recognised before
    // verify_jwt, which would call them malformed.
    if (bearer == publishable_key) return Caller{"anon", json{{"role", "anon"}}};
    if (bearer == service_key) return Caller{"service_role", json{{"role", "service_role"}}};
    auto [failure, claims] = verify_jwt(jwt_key, bearer);
    if (failure != JwtFailure::none) {
      std::string message = failure == JwtFailure::expired ? "JWT expired" : "JWSError JWSInvalidSignature";
      // The storage error style sends HTTP 400 and carries the 403 as text in the body.
      if (storage_style) return storage_error(400, "403", "Unauthorized", "invalid signature");
      return rest_error(401, "PGRST301", message);
    }
    std::string role = claims.value("role", "");
    // The role goes on to set_config as the database role of the transaction, so just these three
    // names are let through.
    if (role != "anon" && role != "authenticated" && role != "service_role")
      return rest_error(401, "PGRST301", "JWT role is not allowed");
    // Tokens for signed object addresses are made with the same key and carry a url claim. This
    // keeps them from being used as access tokens.
    if (claims.contains("url")) return rest_error(401, "PGRST301", "JWT is not an access token");
    return Caller{role, claims};
  }

  // ---- Auth ----------------------------------------------------------------

  json user_json(const PgRow& r) const {
    // id, email, email_confirmed_at, is_anonymous, meta, app_meta, last_sign_in_at, created_at, updated_at
    json u{{"id", *r[0]},
           {"aud", "authenticated"},
           {"role", "authenticated"},
           {"email", r[1] ? json(*r[1]) : json("")},
           {"email_confirmed_at", r[2] ? json(*r[2]) : json(nullptr)},
           {"phone", ""},
           {"confirmed_at", r[2] ? json(*r[2]) : json(nullptr)},
           {"last_sign_in_at", r[6] ? json(*r[6]) : json(nullptr)},
           {"app_metadata", json::parse(*r[5])},
           {"user_metadata", json::parse(*r[4])},
           {"identities", json::array()},
           {"created_at", *r[7]},
           {"updated_at", *r[8]},
           {"is_anonymous", *r[3] == "t"}};
    return u;
  }

  // The order matters: user_json reads these columns by position, from r[0] for the id to r[8] for
  // updated_at, so a new column belongs at the end or both places must change. Times are rendered
  // in UTC, in the form 2024-05-01T09:30:00Z.
  static constexpr const char* kUserColumns =
      "id::text, email, to_char(email_confirmed_at at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), is_anonymous, "
      "raw_user_meta_data::text, raw_app_meta_data::text, "
      "to_char(last_sign_in_at at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
      "to_char(created_at at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
      "to_char(updated_at at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')";

  // Gives nullopt when no user has the id. The id is cast to uuid, so text that is no uuid raises
  // a PgError instead.
  std::optional<json> load_user(Pg& pg, const std::string& id) {
    auto rows = pg.exec(std::string("select ") + kUserColumns + " from auth.users where id = $1::uuid", {id});
    if (rows.rows.empty()) return std::nullopt;
    return user_json(rows.rows.front());
  }

  // The result has the form pbkdf2$salt$hash with both values in base64url, whose alphabet has no
  // dollar sign, so check_password can split on it. The fresh 16-byte salt gives equal passwords
  // different hashes.
  static std::string hash_password(const std::string& password) {
    std::string salt = hash::random_bytes(16);
    unsigned char out[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), 10000, EVP_sha256(), sizeof out, out);
    return "pbkdf2$" + hash::base64url_encode(salt) + "$" + hash::base64url_encode(std::string(reinterpret_cast<char*>(out), sizeof out));
  }

  // Derives the hash again from the stored salt. The 10000 rounds and the 32-byte length are not
  // part of the stored text, so they must stay equal to those in hash_password or existing
  // passwords stop matching.
  static bool check_password(const std::string& password, const std::string& stored) {
    auto parts = text::split(stored, "$");
    if (parts.size() != 3 || parts[0] != "pbkdf2") return false;
    auto salt = hash::base64url_decode(parts[1]);
    auto want = hash::base64url_decode(parts[2]);
    // The comparison at the end reads 32 bytes from the stored hash, so another length is refused
    // before it.
    if (!salt || !want || want->size() != 32) return false;
    unsigned char out[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), reinterpret_cast<const unsigned char*>(salt->data()),
                      static_cast<int>(salt->size()), 10000, EVP_sha256(), sizeof out, out);
    return CRYPTO_memcmp(out, want->data(), 32) == 0;
  }

  // A new session of the user: a session row, an access token and a
  // refresh token.
  json issue_session(Pg& pg, const std::string& user_id, const std::optional<std::string>& session_id = std::nullopt,
                     const std::optional<std::string>& parent = std::nullopt) {
    // A refresh passes in the session it belongs to, so the new tokens stay in that session; a
    // sign-in passes none and gets a new row.
    std::string sid = session_id ? *session_id
                                 : *pg.exec("insert into auth.sessions (user_id) values ($1::uuid) returning id::text", {user_id}).scalar();
    std::string refresh = hash::random_token(24);
    // The parent is the refresh token that this one replaces and is NULL for the first token of a
    // session.
    pg.exec("insert into auth.refresh_tokens (token, user_id, session_id, parent) values ($1, $2::uuid, $3::uuid, $4)",
            {refresh, user_id, sid, parent});
    // Done before load_user, so that the returned user already shows this sign-in.
    pg.exec("update auth.users set last_sign_in_at = now() where id = $1::uuid", {user_id});
    json user = *load_user(pg, user_id);
    std::int64_t iat = now_seconds();
    std::int64_t exp = iat + options.access_token_lifetime.count();
    // E-mail and metadata are copied into the token, so a later change shows up only in tokens
    // issued after it. The session_id claim lets token_user find out whether the session is still
    // open.
    json claims{{"aud", "authenticated"},
                {"exp", exp},
                {"iat", iat},
                {"iss", base_url() + "/auth/v1"},
                {"sub", user_id},
                {"email", user["email"]},
                {"phone", ""},
                {"app_metadata", user["app_metadata"]},
                {"user_metadata", user["user_metadata"]},
                {"role", "authenticated"},
                {"aal", "aal1"},
                {"session_id", sid},
                {"is_anonymous", user["is_anonymous"]}};
    return json{{"access_token", sign_jwt(jwt_key, claims)},
                {"token_type", "bearer"},
                {"expires_in", options.access_token_lifetime.count()},
                {"expires_at", exp},
                {"refresh_token", refresh},
                {"user", user}};
  }

  // A rough check of shape: exactly one @ that is not at the start, a dot after it and no white
  // space.
  static bool valid_email(const std::string& e) {
    auto at = e.find('@');
    if (at == std::string::npos || at == 0 || e.find('@', at + 1) != std::string::npos) return false;
    auto dot = e.find('.', at + 2);
    if (dot == std::string::npos || dot + 1 >= e.size()) return false;
    return std::none_of(e.begin(), e.end(), [](char c) { return text::is_ascii_space(c); });
  }

  // The user of a user access token (session still open), or the refusal.
  std::variant<std::pair<std::string, json>, Answer> token_user(const RecordedRequest& req) {
    // Unlike caller_of, this takes the token from the Authorization header alone and does not fall
    // back to apikey.
    std::string bearer = bearer_of(req);
    auto [failure, claims] = verify_jwt(jwt_key, bearer);
    if (bearer.empty() || failure != JwtFailure::none || !claims.contains("sub"))
      return auth_error(403, "bad_jwt", "invalid JWT: unable to parse or verify signature, token is expired or invalid");
    auto pg = connect();
    // Logout deletes session rows, so a token whose exp is still ahead is refused here once its
    // session is gone. A token without a session_id claim skips the lookup.
    if (claims.contains("session_id") &&
        pg->exec("select 1 from auth.sessions where id = $1::uuid", {claims["session_id"].get<std::string>()}).rows.empty())
      return auth_error(403, "session_not_found", "Session from session_id claim in JWT does not exist");
    return std::pair{claims["sub"].get<std::string>(), claims};
  }

  Answer handle_auth(const RecordedRequest& req, const std::string& route) {
    // An empty body counts as an empty object, and broken JSON becomes a value that is no object,
    // which the next line refuses for methods other than GET.
    json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
    if (!body.is_object() && req.method != "GET") return auth_error(400, "bad_json", "Could not parse request body as JSON");
    auto apikey = header_of(req, "apikey");
    // The apikey must be one of the two gateway keys; a user's token is read from the
    // Authorization header by the routes that need one.
    if (!apikey || (*apikey != publishable_key && *apikey != service_key))
      return json_answer(401, json{{"message", "Invalid API key"}});
    auto pg = connect();
    try {
      if (route == "signup" && req.method == "POST") {
        std::string email = text::ascii_lower(std::string(text::trim_ascii(body.value("email", ""))));
        std::string password = body.value("password", "");
        json data = body.contains("data") && body["data"].is_object() ? body["data"] : json::object();
        // A sign-up with neither e-mail nor password is an anonymous sign-in. If just one of them
        // is given, the checks further down refuse the request.
        if (email.empty() && password.empty()) {
          bool allowed;
          {
            // A test may change the option from its own thread while requests run, so it is copied
            // under the lock, which is released before any database work.
            std::lock_guard lock(mutex);
            allowed = options.anonymous_sign_ins;
          }
          if (!allowed) return auth_error(422, "anonymous_provider_disabled", "Anonymous sign-ins are disabled");
          std::string id = *pg->exec(
              "insert into auth.users (is_anonymous, raw_user_meta_data, raw_app_meta_data) values (true, $1::jsonb, "
              "'{\"provider\":\"anonymous\",\"providers\":[\"anonymous\"]}') returning id::text",
              {data.dump()}).scalar();
          return json_answer(200, issue_session(*pg, id));
        }
        if (!valid_email(email)) return auth_error(400, "validation_failed", "Unable to validate email address: invalid format");
        if (password.size() < 6) return auth_error(422, "weak_password", "Password should be at least 6 characters.");
        if (!pg->exec("select 1 from auth.users where lower(email) = $1", {email}).rows.empty())
          return auth_error(422, "user_already_exists", "User already registered");
        // The address is confirmed at once, so the account passes the email_not_confirmed check of
        // a password sign-in without a mail.
        std::string id = *pg->exec(
            "insert into auth.users (email, encrypted_password, email_confirmed_at, raw_user_meta_data, raw_app_meta_data) "
            "values ($1, $2, now(), $3::jsonb, '{\"provider\":\"email\",\"providers\":[\"email\"]}') returning id::text",
            {email, hash_password(password), data.dump()}).scalar();
        return json_answer(200, issue_session(*pg, id));
      }
      if (route == "token" && req.method == "POST") {
        auto grant = query_value(req.target, "grant_type").value_or("");
        if (grant == "password") {
          std::string email = text::ascii_lower(body.value("email", ""));
          auto rows = pg->exec("select id::text, encrypted_password, email_confirmed_at is not null from auth.users where lower(email) = $1",
                               {email});
          // An unknown address, an account without a password and a wrong password get the same
          // answer. The order of the tests matters as well: the stored hash may be NULL and is
          // dereferenced only after that has been ruled out.
          if (rows.rows.empty() || !rows.rows[0][1] || !check_password(body.value("password", ""), *rows.rows[0][1]))
            return auth_error(400, "invalid_credentials", "Invalid login credentials");
          if (*rows.rows[0][2] != "t") return auth_error(400, "email_not_confirmed", "Email not confirmed");
          return json_answer(200, issue_session(*pg, *rows.rows[0][0]));
        }
        if (grant == "refresh_token") {
          std::string token = body.value("refresh_token", "");
          pg->exec("begin");
          // The row lock makes two refreshes with the same token take turns. The second waits for
          // the first to commit, then reads revoked as true and is refused.
          auto rows = pg->exec("select user_id::text, session_id::text, revoked from auth.refresh_tokens where token = $1 for update", {token});
          if (rows.rows.empty()) {
            pg->exec("rollback");
            return auth_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
          }
          if (*rows.rows[0][2] == "t") {
            pg->exec("rollback");
            return auth_error(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
          }
          // Revoking the old token and storing the new one commit together. If issuing fails,
          // nothing is committed and the old token stays usable.
          pg->exec("update auth.refresh_tokens set revoked = true where token = $1", {token});
          json session = issue_session(*pg, *rows.rows[0][0], *rows.rows[0][1], token);
          pg->exec("commit");
          return json_answer(200, session);
        }
        return auth_error(400, "unsupported_grant_type", "Unsupported grant type");
      }
      if (route == "user") {
        auto who = token_user(req);
        if (auto* refusal = std::get_if<Answer>(&who)) return *refusal;
        auto [id, claims] = std::get<std::pair<std::string, json>>(who);
        if (req.method == "PUT") {
          if (body.contains("password")) {
            std::string pw = body["password"].is_string() ? body["password"].get<std::string>() : "";
            if (pw.size() < 6) return auth_error(422, "weak_password", "Password should be at least 6 characters.");
            pg->exec("update auth.users set encrypted_password = $2, updated_at = now() where id = $1::uuid", {id, hash_password(pw)});
          }
          // The jsonb || operator merges at the top level: {"a":1,"b":2} with {"b":3} becomes
          // {"a":1,"b":3}. Keys absent from the request are kept, and a nested object is replaced
          // as a whole.
          if (body.contains("data") && body["data"].is_object())
            pg->exec("update auth.users set raw_user_meta_data = raw_user_meta_data || $2::jsonb, updated_at = now() where id = $1::uuid",
                     {id, body["data"].dump()});
          if (body.contains("email")) return auth_error(422, "email_change_not_supported", "Changing the e-mail address is not supported");
        }
        // Read after the updates, so the answer shows the new values.
        auto user = load_user(*pg, id);
        if (!user) return auth_error(403, "user_not_found", "User from sub claim in JWT does not exist");
        return json_answer(200, *user);
      }
      if (route == "logout" && req.method == "POST") {
        auto who = token_user(req);
        if (auto* refusal = std::get_if<Answer>(&who)) return *refusal;
        auto [id, claims] = std::get<std::pair<std::string, json>>(who);
        // Without a scope, or with an unknown one, the sessions of the user are all closed. The
        // scope local closes the session of this token, and others closes the rest and keeps it.
        std::string scope = query_value(req.target, "scope").value_or("global");
        std::string sid = claims.value("session_id", "");
        if (scope == "local") pg->exec("delete from auth.sessions where id = $1::uuid", {sid});
        else if (scope == "others") pg->exec("delete from auth.sessions where user_id = $1::uuid and id <> $2::uuid", {id, sid});
        else pg->exec("delete from auth.sessions where user_id = $1::uuid", {id});
        return Answer::empty(204);
      }
      if (route == "verify" && req.method == "POST") {
        std::string token_hash = body.value("token_hash", "");
        // Deleting and returning in one statement uses the token up as it is checked, so of two
        // requests with the same token at most one gets the row. A token older than an hour does
        // not match.
        auto rows = pg->exec("delete from auth.one_time_tokens where token_hash = $1 and created_at > now() - interval '1 hour' returning user_id::text",
                             {token_hash});
        if (rows.rows.empty()) return auth_error(403, "otp_expired", "Email link is invalid or has expired");
        // The coalesce keeps the time of an earlier confirmation.
        pg->exec("update auth.users set email_confirmed_at = coalesce(email_confirmed_at, now()) where id = $1::uuid", {*rows.rows[0][0]});
        return json_answer(200, issue_session(*pg, *rows.rows[0][0]));
      }
      // The admin routes take the service key only.
      if (route.rfind("admin/", 0) == 0) {
        // The service key has to come as the bearer; sending it as apikey alone does not open
        // these routes.
        if (bearer_of(req) != service_key) return auth_error(403, "not_admin", "User not allowed");
        if (route == "admin/users" && req.method == "POST") {
          std::string email = text::ascii_lower(body.value("email", ""));
          if (!valid_email(email)) return auth_error(400, "validation_failed", "Unable to validate email address: invalid format");
          if (!pg->exec("select 1 from auth.users where lower(email) = $1", {email}).rows.empty())
            return auth_error(422, "email_exists", "A user with this email address has already been registered");
          // Left empty, this is stored as a NULL password, and the password grant refuses the
          // account until one is set.
          std::optional<std::string> pw;
          if (body.contains("password") && body["password"].is_string()) pw = hash_password(body["password"]);
          json meta = body.contains("user_metadata") && body["user_metadata"].is_object() ? body["user_metadata"] : json::object();
          bool confirm = body.value("email_confirm", false);
          // The case expression has no else branch, so it gives NULL and leaves the address
          // unconfirmed unless email_confirm was true.
          std::string id = *pg->exec(
              "insert into auth.users (email, encrypted_password, email_confirmed_at, raw_user_meta_data, raw_app_meta_data) "
              "values ($1, $2, case when $3 then now() end, $4::jsonb, '{\"provider\":\"email\",\"providers\":[\"email\"]}') returning id::text",
              {email, pw, confirm ? "true" : "false", meta.dump()}).scalar();
          return json_answer(200, *load_user(*pg, id));
        }
        if (route.rfind("admin/users/", 0) == 0) {
          std::string id = route.substr(12);
          // Compares the id as text, so a path that holds no uuid gets a 404 and not a cast error.
          // The casts to uuid further down can rely on the id being valid.
          if (pg->exec("select 1 from auth.users where id::text = $1", {id}).rows.empty())
            return auth_error(404, "user_not_found", "User not found");
          if (req.method == "DELETE") {
            // Loaded before the delete, because the answer describes the removed user.
            json user = *load_user(*pg, id);
            pg->exec("delete from auth.users where id = $1::uuid", {id});
            return json_answer(200, user);
          }
          if (req.method == "PUT") {
            if (body.contains("password") && body["password"].is_string())
              pg->exec("update auth.users set encrypted_password = $2 where id = $1::uuid", {id, hash_password(body["password"])});
            if (body.value("email_confirm", false))
              pg->exec("update auth.users set email_confirmed_at = coalesce(email_confirmed_at, now()) where id = $1::uuid", {id});
            if (body.contains("user_metadata") && body["user_metadata"].is_object())
              pg->exec("update auth.users set raw_user_meta_data = raw_user_meta_data || $2::jsonb where id = $1::uuid",
                       {id, body["user_metadata"].dump()});
          }
          return json_answer(200, *load_user(*pg, id));
        }
        if (route == "admin/generate_link" && req.method == "POST") {
          std::string email = text::ascii_lower(body.value("email", ""));
          auto rows = pg->exec("select id::text from auth.users where lower(email) = $1", {email});
          if (rows.rows.empty()) return auth_error(404, "user_not_found", "User with this email not found");
          std::string token = hash::random_token(24);
          // The table and the answer both hold the hash. The verify route looks it up exactly as
          // it is sent in token_hash and does no hashing of its own.
          std::string token_hash = hash::sha256_hex(token);
          pg->exec("insert into auth.one_time_tokens (token_hash, user_id) values ($1, $2::uuid)", {token_hash, *rows.rows[0][0]});
          json user = *load_user(*pg, *rows.rows[0][0]);
          json out = user;
          out["properties"] = json{{"hashed_token", token_hash},
                                   {"verification_type", body.value("type", "magiclink")},
                                   {"action_link", base_url() + "/auth/v1/verify?token=" + token_hash}};
          return json_answer(200, out);
        }
      }
    } catch (const PgError& e) {
      // Covers database errors. Other exceptions, such as the type error that json value() throws
      // for a field of the wrong type, go on to handle, which answers 500 as well.
      return auth_error(500, "unexpected_failure", e.message);
    }
    return auth_error(404, "not_found", "Not found");
  }

  // ---- Tables ---------------------------------------------------------------

  struct Filter {
    // Either empty or a clause with a leading space, ready to be appended to a statement.
    std::string sql;
    std::vector<std::optional<std::string>> params;
  };

  // The WHERE clause of the filters in the query, parameters from `first`.
  std::variant<Filter, Answer> filters_of(const Table& t, const std::string& target, std::size_t first) {
    // The argument first is the number of parameters already bound. With 0,
    // age=gte.18&name=not.eq.bob becomes: where "age" >= $1::integer and not ("name" = $2::text).
    // With 1 the numbering starts at $2.
    Filter f;
    // These keys steer the query and are not filters, so a column with one of these names cannot
    // be filtered on.
    static const std::set<std::string> reserved = {"select", "order", "limit", "offset", "on_conflict", "columns"};
    std::vector<std::string> conds;
    for (auto& [key, value] : query_of(target)) {
      if (reserved.count(key)) continue;
      const Column* col = t.column(key);
      if (!col) return rest_error(400, "42703", "column " + t.name + "." + key + " does not exist");
      // Splits at the first dot only, so eq.1.5 is the operator eq with the operand 1.5.
      auto dot = value.find('.');
      if (dot == std::string::npos) return rest_error(400, "PGRST100", "\"failed to parse filter (" + value + ")\"");
      std::string op = value.substr(0, dot);
      std::string operand = value.substr(dot + 1);
      bool negate = false;
      if (op == "not") {
        negate = true;
        auto dot2 = operand.find('.');
        // After "not" the real operator and its operand follow in the same form, so the operand is
        // split once more.
        if (dot2 == std::string::npos) return rest_error(400, "PGRST100", "\"failed to parse filter (" + value + ")\"");
        op = operand.substr(0, dot2);
        operand = operand.substr(dot2 + 1);
      }
      std::string ident = quote_ident(col->name);
      std::string cond;
      // Stores the value first and then uses the new size as its number, which keeps placeholders
      // and list in step. The values of the request reach the statement as parameters and not as
      // text.
      auto param = [&](std::optional<std::string> v) {
        f.params.push_back(std::move(v));
        return "$" + std::to_string(first + f.params.size());
      };
      static const std::map<std::string, std::string> cmp = {{"eq", "="}, {"neq", "<>"}, {"gt", ">"}, {"gte", ">="},
                                                             {"lt", "<"}, {"lte", "<="}};
      if (auto it = cmp.find(op); it != cmp.end()) {
        // The cast gives the parameter the type of the column, so numbers compare as numbers: as
        // text, 10 would sort before 9.
        cond = ident + " " + it->second + " " + param(operand) + "::" + col->type;
      } else if (op == "like" || op == "ilike") {
        // The star is the wildcard in the address, where a percent sign would have to be encoded;
        // SQL wants the percent sign.
        std::string pattern = text::replace_all(operand, "*", "%");
        cond = ident + "::text " + (op == "like" ? "like " : "ilike ") + param(pattern);
      } else if (op == "in") {
        // The list travels as one array parameter, so its length does not change the statement or
        // the numbering of later parameters.
        cond = ident + " = any(" + param(array_literal(parse_in_list(operand))) + "::" + col->type + "[])";
      } else if (op == "is") {
        std::string v = text::ascii_lower(operand);
        // The word is written into the SQL itself, because IS takes no parameter there, so nothing
        // but these three words may pass.
        if (v != "null" && v != "true" && v != "false") return rest_error(400, "PGRST100", "\"failed to parse filter (" + value + ")\"");
        cond = ident + " is " + v;
      } else {
        return rest_error(400, "PGRST100", "\"failed to parse filter (" + value + ")\"");
      }
      // The parentheses make "not" apply to the whole comparison.
      conds.push_back(negate ? "not (" + cond + ")" : cond);
    }
    if (!conds.empty()) {
      f.sql = " where ";
      for (std::size_t i = 0; i < conds.size(); ++i) f.sql += (i ? " and " : "") + conds[i];
    }
    return f;
  }

  std::variant<std::string, Answer> select_list(const Table& t, const std::optional<std::string>& select) {
    // An absent or empty list selects all columns, like the star.
    if (!select || *select == "*" || select->empty()) return std::string("*");
    std::string out;
    for (auto piece : text::split(*select, ",")) {
      std::string name(text::trim_ascii(piece));
      if (name == "*") {
        out += std::string(out.empty() ? "" : ", ") + "*";
        continue;
      }
      // Parentheses and colons mark embedded tables, renames and casts, which are refused instead
      // of being taken for column names.
      if (name.find('(') != std::string::npos || name.find(':') != std::string::npos)
        return rest_error(400, "PGRST100", "\"failed to parse select parameter (" + *select + ")\"");
      // The name is checked against the catalogue and then quoted, so select=id,name gives "id",
      // "name".
      if (!t.column(name)) return rest_error(400, "42703", "column " + t.name + "." + name + " does not exist");
      out += (out.empty() ? "" : ", ") + quote_ident(name);
    }
    return out;
  }

  std::variant<std::string, Answer> order_of(const Table& t, const std::optional<std::string>& order) {
    if (!order || order->empty()) return std::string();
    std::string out;
    for (auto piece : text::split(*order, ",")) {
      // A piece is a column followed by its modifiers: created_at.desc.nullslast becomes
      // "created_at" desc nulls last. The modifiers are matched word by word, and an unknown one
      // is an error.
      auto parts = text::split(piece, ".");
      std::string name(parts[0]);
      if (!t.column(name)) return rest_error(400, "42703", "column " + t.name + "." + name + " does not exist");
      std::string clause = quote_ident(name);
      for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] == "asc") clause += " asc";
        else if (parts[i] == "desc") clause += " desc";
        else if (parts[i] == "nullsfirst") clause += " nulls first";
        else if (parts[i] == "nullslast") clause += " nulls last";
        else return rest_error(400, "PGRST100", "\"failed to parse order (" + *order + ")\"");
      }
      out += (out.empty() ? " order by " : ", ") + clause;
    }
    return out;
  }

  static std::optional<std::uint64_t> count_param(const std::string& target, std::string_view key) {
    auto v = query_value(target, key);
    if (!v) return std::nullopt;
    return text::parse_ascii_u64(*v);
  }

  // Rows as the answer: an array, or one object for the single-object Accept.
  Answer rows_answer(int status, const std::string& rows_json, const RecordedRequest& req) {
    // The rows arrive as JSON text built by PostgreSQL, an array even when nothing matched.
    json rows = json::parse(rows_json);
    auto accept = header_of(req, "accept").value_or("");
    if (accept.find("application/vnd.pgrst.object+json") != std::string::npos) {
      // A client that asks for a single object gets exactly one row as that object; none or
      // several is a 406 with the count in the details.
      if (rows.size() != 1)
        return rest_error(406, "PGRST116", "JSON object requested, multiple (or no) rows returned",
                          "The result contains " + std::to_string(rows.size()) + " rows");
      Answer a = json_answer(status, rows[0]);
      return a;
    }
    Answer a = json_answer(status, rows);
    if (!rows.empty()) a.header("Content-Range", "0-" + std::to_string(rows.size() - 1) + "/*");
    else a.header("Content-Range", "*/*");
    return a;
  }

  Answer handle_table(const RecordedRequest& req, const Caller& caller, const std::string& name) {
    // Just the public schema is looked up, so the tables in storage cannot be reached through this
    // route.
    auto it = tables.find(name);
    if (it == tables.end())
      return rest_error(404, "PGRST205", "Could not find the table 'public." + name + "' in the schema cache");
    const Table& t = it->second;
    auto sel = select_list(t, query_value(req.target, "select"));
    if (auto* a = std::get_if<Answer>(&sel)) return *a;
    const std::string cols = std::get<std::string>(sel);
    std::string prefer = header_of(req, "prefer").value_or("");
    bool representation = prefer.find("return=representation") != std::string::npos;
    try {
      if (req.method == "GET" || req.method == "HEAD") {
        auto filt = filters_of(t, req.target, 0);
        if (auto* a = std::get_if<Answer>(&filt)) return *a;
        auto ord = order_of(t, query_value(req.target, "order"));
        if (auto* a = std::get_if<Answer>(&ord)) return *a;
        auto& f = std::get<Filter>(filt);
        // The pieces already carry their leading spaces and keywords or are empty, so they can be
        // joined in the fixed SQL order: where, order by, limit, offset.
        std::string sql = "select " + cols + " from public." + quote_ident(t.name) + f.sql + std::get<std::string>(ord);
        // The limit is parsed to a number and printed again, so text from the request does not get
        // into the statement.
        if (auto l = count_param(req.target, "limit")) sql += " limit " + std::to_string(*l);
        if (auto o = count_param(req.target, "offset")) sql += " offset " + std::to_string(*o);
        std::string out = as_caller(caller, [&](Pg& pg) {
          // Order and limit sit in the inner query and so apply to the rows before they are
          // gathered into one JSON array. The coalesce turns the NULL of an empty result into [],
          // which is why the scalar can be dereferenced.
          return *pg.exec("select coalesce(json_agg(r), '[]'::json)::text from (" + sql + ") r", f.params).scalar();
        });
        return rows_answer(200, out, req);
      }
      json body = req.body.empty() ? json() : json::parse(req.body, nullptr, false);
      if (req.method == "POST") {
        // One object is handled as an array of one, so the code below has a single form to deal
        // with.
        if (body.is_object()) body = json::array({body});
        if (!body.is_array() || body.empty() || !std::all_of(body.begin(), body.end(), [](const json& o) { return o.is_object(); }))
          return rest_error(400, "PGRST102", "Empty or invalid json");
        // The union of the keys of all objects, since one insert needs one column list. For
        // [{"a":1},{"b":2}] the columns are a and b, and each row gets NULL for the key it lacks.
        // Columns that no object names are left out and take their defaults.
        std::vector<std::string> keys;
        for (auto& o : body)
          for (auto& [k, v] : o.items())
            if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
        std::string col_list;
        for (auto& k : keys) {
          if (!t.column(k))
            return rest_error(400, "PGRST204", "Could not find the '" + k + "' column of '" + t.name + "' in the schema cache");
          col_list += (col_list.empty() ? "" : ", ") + quote_ident(k);
        }
        // The whole body is bound as $1, and json_populate_recordset picks the fields by name and
        // converts them to the table's column types.
        std::string sql = "insert into public." + quote_ident(t.name) + " (" + col_list + ") select " + col_list +
                          " from json_populate_recordset(null::public." + quote_ident(t.name) + ", $1::json)";
        bool merge = prefer.find("resolution=merge-duplicates") != std::string::npos;
        bool ignore = prefer.find("resolution=ignore-duplicates") != std::string::npos;
        if (merge || ignore) {
          std::vector<std::string> conflict;
          if (auto oc = query_value(req.target, "on_conflict")) {
            for (auto c : text::split(*oc, ",")) conflict.emplace_back(text::trim_ascii(c));
          } else {
            // Without on_conflict the primary key decides what counts as a duplicate.
            conflict = t.primary_key;
          }
          std::string target_cols;
          for (auto& c : conflict) {
            if (!t.column(c)) return rest_error(400, "42703", "column " + t.name + "." + c + " does not exist");
            target_cols += (target_cols.empty() ? "" : ", ") + quote_ident(c);
          }
          sql += " on conflict (" + target_cols + ") do ";
          std::string sets;
          for (auto& k : keys)
            if (std::find(conflict.begin(), conflict.end(), k) == conflict.end())
              sets += (sets.empty() ? "" : ", ") + quote_ident(k) + " = excluded." + quote_ident(k);
          // When the body names nothing but conflict columns there is nothing left to update, so
          // the statement falls back to "do nothing". Rows skipped that way are not returned.
          sql += (ignore || sets.empty()) ? "nothing" : "update set " + sets;
        }
        std::string out = as_caller(caller, [&](Pg& pg) {
          // An insert cannot stand in a FROM clause, so it goes into a WITH query, from which the
          // requested columns are selected.
          return *pg.exec("with r as (" + sql + " returning *) select coalesce(json_agg(s), '[]'::json)::text from (select " +
                              cols + " from r) s",
                          {body.dump()}).scalar();
        });
        if (!representation) return Answer::empty(201);
        return rows_answer(201, out, req);
      }
      if (req.method == "PATCH" || req.method == "DELETE") {
        std::vector<std::optional<std::string>> params;
        std::string sql;
        if (req.method == "PATCH") {
          if (!body.is_object() || body.empty()) return rest_error(400, "PGRST102", "Empty or invalid json");
          std::string col_list;
          for (auto& [k, v] : body.items()) {
            // Names are checked before they are quoted into the column list; the values stay in
            // the JSON parameter.
            if (!t.column(k))
              return rest_error(400, "PGRST204", "Could not find the '" + k + "' column of '" + t.name + "' in the schema cache");
            col_list += (col_list.empty() ? "" : ", ") + quote_ident(k);
          }
          sql = "update public." + quote_ident(t.name) + " set (" + col_list + ") = (select " + col_list +
                " from json_populate_record(null::public." + quote_ident(t.name) + ", $1::json))";
          // A one-column set needs the row form spelled out.
          if (body.size() == 1) sql = "update public." + quote_ident(t.name) + " set " + col_list + " = (select " + col_list +
                                      " from json_populate_record(null::public." + quote_ident(t.name) + ", $1::json))";
          // The body takes $1 in the update, so filters_of is told that one parameter is in use
          // and starts at $2. A delete binds nothing before its filters, which then start at $1.
          params.push_back(body.dump());
        } else {
          sql = "delete from public." + quote_ident(t.name);
        }
        auto filt = filters_of(t, req.target, params.size());
        if (auto* a = std::get_if<Answer>(&filt)) return *a;
        auto& f = std::get<Filter>(filt);
        // Without filters the clause is empty, and the statement covers each row that the grants
        // and policies of the caller allow.
        sql += f.sql;
        // Must keep the order of the placeholders, the body first and the filter values after it.
        params.insert(params.end(), f.params.begin(), f.params.end());
        std::string out = as_caller(caller, [&](Pg& pg) {
          return *pg.exec("with r as (" + sql + " returning *) select coalesce(json_agg(s), '[]'::json)::text from (select " +
                              cols + " from r) s",
                          params).scalar();
        });
        if (!representation) return Answer::empty(204);
        return rows_answer(200, out, req);
      }
    } catch (const PgError& e) {
      return pg_failure(e, caller);
    }
    return rest_error(405, "PGRST117", "Unsupported HTTP method: " + req.method);
  }

  Answer handle_rpc(const RecordedRequest& req, const Caller& caller, const std::string& name) {
    json args = json::object();
    if (req.method == "GET") {
      // Query arguments are plain strings; the cast on each parameter in the call below converts
      // them.
      for (auto& [k, v] : query_of(req.target)) args[k] = v;
    } else if (!req.body.empty()) {
      args = json::parse(req.body, nullptr, false);
      if (!args.is_object()) return rest_error(400, "PGRST102", "Empty or invalid json");
    }
    std::vector<std::string> given;
    for (auto& [k, v] : args.items()) given.push_back(k);
    std::sort(given.begin(), given.end());
    const Procedure* chosen = nullptr;
    auto [lo, hi] = procedures.equal_range(name);
    // The first overload that fits is taken. It fits when it knows each given name and no argument
    // without a default is missing.
    for (auto it = lo; it != hi; ++it) {
      const auto& p = it->second;
      bool fits = true;
      for (auto& g : given)
        if (std::none_of(p.args.begin(), p.args.end(), [&](const Column& a) { return a.name == g; })) fits = false;
      // Defaults can stand only on the last arguments. With three arguments and one default, the
      // indexes 0 and 1 are required and index 2 may be missing.
      for (std::size_t i = 0; i + p.defaults < p.args.size(); ++i)
        if (!args.contains(p.args[i].name)) fits = false;
      if (fits) {
        chosen = &p;
        break;
      }
    }
    if (!chosen) {
      std::string list;
      for (auto& g : given) list += (list.empty() ? "" : ", ") + g;
      return rest_error(404, "PGRST202",
                        "Could not find the function public." + name + "(" + list + ") in the schema cache",
                        "Searched for the function public." + name + " with parameters " + list +
                            " or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache.");
    }
    std::string call = "public." + quote_ident(chosen->name) + "(";
    std::vector<std::optional<std::string>> params;
    for (const auto& a : chosen->args) {
      // An argument left out of the call makes PostgreSQL use its default.
      if (!args.contains(a.name)) continue;
      params.push_back(value_text(args[a.name]));
      // Named notation makes the order of the arguments irrelevant. A call looks like
      // public."f"("a" := $1::integer, "b" := $2::text), and the casts also help PostgreSQL pick
      // the chosen overload.
      call += (params.size() > 1 ? ", " : "") + quote_ident(a.name) + " := $" + std::to_string(params.size()) + "::" + a.type;
    }
    call += ")";
    try {
      if (chosen->returns_void) {
        // The row count is returned just because in_role_transaction needs a value from its
        // function; it is not used.
        as_caller(caller, [&](Pg& pg) { return pg.exec("select " + call, params).rows.size(); });
        return Answer::empty(204);
      }
      // The four forms differ in the JSON they give. A set with declared columns goes through
      // "select *", so that even a single column yields objects, while a set of scalars gives a
      // flat array such as [1,2]. A composite result becomes one object, and a scalar becomes a
      // bare JSON value.
      std::string sql = chosen->returns_set && chosen->returns_columns
                            ? "select coalesce(json_agg(t), '[]'::json)::text from (select * from " + call + ") t"
                        : chosen->returns_set ? "select coalesce(json_agg(t), '[]'::json)::text from " + call + " t"
                        : chosen->returns_composite ? "select to_json(t)::text from " + call + " t"
                                                    : "select to_json(" + call + ")::text";
      auto out = as_caller(caller, [&](Pg& pg) { return pg.exec(sql, params).scalar(); });
      // A NULL result is answered as JSON null, so the body stays valid JSON.
      Answer a = Answer::json(out.value_or("null"), 200);
      return a;
    } catch (const PgError& e) {
      return pg_failure(e, caller);
    }
  }

  // ---- Storage ----------------------------------------------------------------

  stdfs::path object_file(const std::string& bucket, const std::string& name) const {
    // Hashing bucket and name gives a flat file name of fixed length, so slashes, dots or a very
    // long object name have no effect on the path below the root.
    return root / "objects" / hash::sha256_hex(bucket + "/" + name);
  }

  static bool valid_object_name(const std::string& name) {
    // Refuses an empty name, more than 1024 bytes, a leading slash or a zero byte.
    if (name.empty() || name.size() > 1024 || name.front() == '/' || name.find('\0') != std::string::npos) return false;
    // An empty part means a doubled or trailing slash, so a//b and a/ are refused as well as the
    // dot parts.
    for (auto part : text::split(name, "/"))
      if (part.empty() || part == "." || part == "..") return false;
    return true;
  }

  struct Bucket {
    bool is_public = false;
    // Absent means no limit; in the same way an empty mime_types list lets each type in.
    std::optional<std::uint64_t> size_limit;
    std::vector<std::string> mime_types;
  };

  std::optional<Bucket> bucket_of(const std::string& id) {
    auto pg = connect();
    auto rows = pg->exec("select public, file_size_limit, coalesce(array_to_json(allowed_mime_types), '[]')::text "
                         "from storage.buckets where id = $1",
                         {id});
    if (rows.rows.empty()) return std::nullopt;
    Bucket b;
    b.is_public = *rows.rows[0][0] == "t";
    if (rows.rows[0][1]) b.size_limit = std::stoull(*rows.rows[0][1]);
    for (auto& m : json::parse(*rows.rows[0][2])) b.mime_types.push_back(m);
    return b;
  }

  // The file of a multipart body (its first part with a file name, or the
  // first part), else the body itself with its declared type.
  static std::pair<std::string, std::string> upload_bytes(const RecordedRequest& req) {
    std::string type = header_of(req, "content-type").value_or("application/octet-stream");
    // A plain body is the object itself, and its declared type becomes the type of the object.
    if (type.rfind("multipart/form-data", 0) != 0) return {req.body, type};
    auto b = type.find("boundary=");
    if (b == std::string::npos) return {req.body, type};
    std::string boundary = type.substr(b + 9);
    // The boundary may be quoted in the header; the quotes are not part of the delimiter in the
    // body.
    if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
    std::string delim = "--" + boundary;
    std::size_t pos = req.body.find(delim);
    while (pos != std::string::npos) {
      // Skips the delimiter and the line break after it. The part's headers run from here to the
      // first empty line.
      std::size_t head_start = pos + delim.size() + 2;
      std::size_t head_end = req.body.find("\r\n\r\n", head_start);
      if (head_end == std::string::npos) break;
      std::string head = req.body.substr(head_start, head_end - head_start);
      // The line break before the next delimiter belongs to the delimiter, so it is searched for
      // together with it and stays out of the part.
      std::size_t next = req.body.find("\r\n" + delim, head_end + 4);
      if (next == std::string::npos) break;
      std::string part = req.body.substr(head_end + 4, next - head_end - 4);
      std::string lower = text::ascii_lower(head);
      // Takes the first part that has a file name or an empty field name. Ordinary form fields
      // such as cacheControl are passed over, and if no part qualifies the whole body is returned
      // with its declared type.
      if (lower.find("filename=") != std::string::npos || lower.find("name=\"\"") != std::string::npos) {
        std::string part_type = "application/octet-stream";
        if (auto ct = lower.find("content-type:"); ct != std::string::npos) {
          auto end = head.find("\r\n", ct);
          // The position found in the lower-cased copy also holds in the original, as lower-casing
          // ASCII keeps the length; the value is cut from the original to keep its case. The 13 is
          // the length of "content-type:".
          part_type = std::string(text::trim_ascii(head.substr(ct + 13, end == std::string::npos ? std::string::npos : end - ct - 13)));
        }
        return {part, part_type};
      }
      // Moves to the delimiter itself, past the line break, where the next round expects to start.
      pos = next + 2;
    }
    return {req.body, type};
  }

  // Checks the bucket's limits and writes the object (row and bytes). The
  // row is written as `writer` (the caller, or the service for a signed
  // upload).
  Answer store_object(const Caller& writer, const std::string& bucket_id, const std::string& name,
                      const RecordedRequest& req, bool upsert, const std::optional<std::string>& owner) {
    // The bucket's settings are read on a plain connection, not as the writer, so its limits apply
    // even when the writer may not see the bucket row.
    auto bucket = bucket_of(bucket_id);
    if (!bucket) return storage_error(400, "404", "Bucket not found", "Bucket not found");
    auto [bytes, type] = upload_bytes(req);
    // Parameters are cut off before the comparison: "text/plain; charset=utf-8" is checked and
    // stored as text/plain.
    std::string mime = std::string(text::trim_ascii(type.substr(0, type.find(';'))));
    // An object of exactly the limit still passes.
    if (bucket->size_limit && bytes.size() > *bucket->size_limit)
      return storage_error(413, "413", "Payload too large", "The object exceeded the maximum allowed size");
    if (!bucket->mime_types.empty() &&
        std::find(bucket->mime_types.begin(), bucket->mime_types.end(), mime) == bucket->mime_types.end())
      return storage_error(400, "415", "invalid_mime_type", "mime type " + mime + " is not supported");
    json meta{{"size", bytes.size()},
              {"mimetype", mime},
              {"cacheControl", header_of(req, "cache-control").value_or("no-cache")},
              {"eTag", "\"" + hash::sha256_hex(bytes).substr(0, 32) + "\""}};
    std::string sql = "insert into storage.objects (bucket_id, name, owner, metadata) values ($1, $2, $3::uuid, $4::jsonb)";
    // With "do nothing" an existing object returns no row, and that is how the code below
    // recognises a duplicate and answers 409.
    sql += upsert ? " on conflict (bucket_id, name) do update set metadata = excluded.metadata, owner = excluded.owner, updated_at = now()"
                  : " on conflict (bucket_id, name) do nothing";
    sql += " returning id::text";
    try {
      auto id = as_caller(writer, [&](Pg& pg) {
        auto rows = pg.exec(sql, {bucket_id, name, owner, meta.dump()});
        if (rows.rows.empty()) return std::optional<std::string>();
        // The bytes go in while the row's transaction is still open, so a
        // failed write leaves no row behind.
        stdfs::create_directories(root / "objects");
        std::ofstream out(object_file(bucket_id, name), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // The stream buffers, so a full disk may show only at the flush; it has to be tested
        // before the commit. The exception rolls the row back, passes the PgError handler below
        // and becomes a 500 in handle.
        if (!out.flush()) throw std::runtime_error("the object could not be written");
        return rows.rows[0][0];
      });
      if (!id) return storage_error(409, "409", "Duplicate", "The resource already exists");
      return json_answer(200, json{{"Key", bucket_id + "/" + name}, {"Id", *id}});
    } catch (const PgError& e) {
      if (e.sqlstate == "42501") return storage_error(403, "403", "Unauthorized", "new row violates row-level security policy");
      return storage_error(400, "400", "InvalidRequest", e.message);
    }
  }

  Answer serve_object(const std::string& bucket, const std::string& name, const RecordedRequest& req) {
    // This lookup runs without switching to the caller's role and checks no rights. The three call
    // sites do that first: the public flag of the bucket, a signed token, or a select made as the
    // caller.
    auto pg = connect();
    auto rows = pg->exec("select coalesce(metadata->>'mimetype', 'application/octet-stream'), coalesce(metadata->>'cacheControl', 'no-cache') "
                         "from storage.objects where bucket_id = $1 and name = $2",
                         {bucket, name});
    std::error_code ec;
    // Both the row and the file must exist; a row without bytes is answered as not found.
    if (rows.rows.empty() || !stdfs::exists(object_file(bucket, name), ec))
      return storage_error(400, "404", "not_found", "Object not found");
    Answer a;
    a.status = 200;
    a.body = read_text(object_file(bucket, name));
    a.header("Content-Type", *rows.rows[0][0]);
    a.header("Cache-Control", *rows.rows[0][1]);
    if (auto dl = query_value(req.target, "download")) {
      // An empty download parameter means the object's own name without its folders: a/b.png gives
      // b.png. Without a slash rfind returns npos, and adding 1 wraps to 0, which keeps the whole
      // name.
      std::string file = dl->empty() ? name.substr(name.rfind('/') + 1) : *dl;
      a.header("Content-Disposition", "attachment; filename=\"" + file + "\"");
    }
    return a;
  }

  std::string object_token(const std::string& bucket, const std::string& name, std::int64_t lifetime,
                           const std::optional<std::string>& owner, bool upsert, bool upload) {
    // The url claim ties the token to one object, and the lifetime is in seconds.
    json claims{{"url", bucket + "/" + name}, {"iat", now_seconds()}, {"exp", now_seconds() + lifetime}};
    // The upload flag separates the two kinds of token. Upsert and owner are fixed when the
    // address is made, so the later upload cannot choose them.
    if (upload) {
      claims["upload"] = true;
      claims["upsert"] = upsert;
      if (owner) claims["owner"] = *owner;
    }
    return sign_jwt(jwt_key, claims);
  }

  // The claims of a signed object address's token, when it is valid for
  // this object and kind.
  std::optional<json> object_claims(const RecordedRequest& req, const std::string& bucket, const std::string& name, bool upload) {
    // Expects bucket and name already decoded, as object_token got them; otherwise the comparison
    // with the url claim fails.
    auto token = query_value(req.target, "token");
    if (!token) return std::nullopt;
    auto [failure, claims] = verify_jwt(jwt_key, *token);
    if (failure != JwtFailure::none) return std::nullopt;
    if (claims.value("url", "") != bucket + "/" + name) return std::nullopt;
    // A token made for reading does not open an upload, and the reverse holds too.
    if (claims.value("upload", false) != upload) return std::nullopt;
    return claims;
  }

  Answer handle_storage(const RecordedRequest& req, const std::string& rest) {
    // rest: "object/…", "bucket/…"
    auto split_bucket = [](const std::string& s) -> std::pair<std::string, std::string> {
      // Splits first and decodes afterwards, so an encoded slash in the bucket part does not move
      // the border between bucket and name.
      auto slash = s.find('/');
      if (slash == std::string::npos) return {decode_path(s), ""};
      return {decode_path(s.substr(0, slash)), decode_path(s.substr(slash + 1))};
    };
    auto starts = [&](std::string_view p) { return rest.rfind(p, 0) == 0; };
    auto needs_caller = [&]() { return caller_of(req, true); };

    // The routes down to the signed upload take their right from the bucket or the token and work
    // without API keys, so they must stay ahead of the caller check. The longer prefixes also have
    // to be tested before the general "object/" routes, which would match them too.
    if (starts("object/public/") && (req.method == "GET" || req.method == "HEAD")) {
      auto [bucket, name] = split_bucket(rest.substr(14));
      auto b = bucket_of(bucket);
      // A private bucket gets the same answer as one that does not exist.
      if (!b || !b->is_public) return storage_error(400, "404", "not_found", "Object not found");
      return serve_object(bucket, name, req);
    }
    if (starts("object/sign/") && req.method == "GET") {
      auto [bucket, name] = split_bucket(rest.substr(12));
      if (!object_claims(req, bucket, name, false)) return storage_error(400, "400", "InvalidJWT", "jwt expired or invalid");
      return serve_object(bucket, name, req);
    }
    if (starts("object/upload/sign/") && req.method == "PUT") {
      auto [bucket, name] = split_bucket(rest.substr(19));
      auto claims = object_claims(req, bucket, name, true);
      if (!claims) return storage_error(400, "400", "InvalidJWT", "jwt expired or invalid");
      std::optional<std::string> owner;
      if (claims->contains("owner")) owner = (*claims)["owner"].get<std::string>();
      // The signed address is the authority: the row is written as the
      // service, for the owner the address was made for.
      return store_object(Caller{"service_role", json{{"role", "service_role"}}}, bucket, name, req,
                          claims->value("upsert", false), owner);
    }

    // From here on a request needs a valid caller.
    auto who = needs_caller();
    if (auto* refusal = std::get_if<Answer>(&who)) return *refusal;
    const Caller caller = std::get<Caller>(who);
    json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);

    if (starts("object/upload/sign/") && req.method == "POST") {
      auto [bucket, name] = split_bucket(rest.substr(19));
      if (!valid_object_name(name)) return storage_error(400, "400", "InvalidKey", "Invalid key: " + name);
      if (!bucket_of(bucket)) return storage_error(400, "404", "Bucket not found", "Bucket not found");
      // Recorded in the token, so the choice is made by the caller who asks for the address.
      bool upsert = header_of(req, "x-upsert").value_or("false") == "true";
      try {
        // May the caller create this object? Tried and rolled back.
        auto pg = connect();
        pg->exec("begin");
        // The transaction is written out here instead of using in_role_transaction, because that
        // one commits when it succeeds and this trial has to be rolled back.
        pg->exec("select set_config('role', $1, true), set_config('request.jwt.claims', $2, true)", {caller.role, caller.claims.dump()});
        auto exists = pg->exec("select 1 from storage.objects where bucket_id = $1 and name = $2", {bucket, name});
        if (!exists.rows.empty() && !upsert) {
          pg->exec("rollback");
          return storage_error(400, "409", "Duplicate", "The resource already exists");
        }
        // The insert lets the policies on the table judge the caller, and a refusal arrives as
        // 42501 in the handler below. No bytes are written at this point.
        if (exists.rows.empty()) pg->exec("insert into storage.objects (bucket_id, name, owner) values ($1, $2, auth.uid())", {bucket, name});
        pg->exec("rollback");
      } catch (const PgError& e) {
        if (e.sqlstate == "42501") return storage_error(400, "403", "Unauthorized", "new row violates row-level security policy");
        return storage_error(400, "400", "InvalidRequest", e.message);
      }
      // The upload address is valid for 7200 seconds, which is two hours.
      std::string token = object_token(bucket, name, 7200, caller.user_id(), upsert, true);
      // The name as stored, not encoded: the client encodes the address once.
      return json_answer(200, json{{"url", "/object/upload/sign/" + bucket + "/" + name + "?token=" + token},
                                   {"token", token}});
    }
    if (starts("object/sign/") && req.method == "POST") {
      auto [bucket, name] = split_bucket(rest.substr(12));
      // Falls back to 60 seconds when expiresIn is missing or is not an integer.
      std::int64_t expires = body.is_object() && body.contains("expiresIn") && body["expiresIn"].is_number_integer()
                                 ? body["expiresIn"].get<std::int64_t>() : 60;
      if (expires < 1) return storage_error(400, "400", "InvalidRequest", "expiresIn must be positive");
      try {
        // The lookup runs as the caller, so an object that the policies hide counts as not found
        // and cannot be signed.
        auto seen = as_caller(caller, [&](Pg& pg) {
          return pg.exec("select 1 from storage.objects where bucket_id = $1 and name = $2", {bucket, name}).rows.size();
        });
        if (seen == 0) return storage_error(400, "404", "not_found", "Object not found");
      } catch (const PgError& e) {
        return storage_error(400, "400", "InvalidRequest", e.message);
      }
      std::string token = object_token(bucket, name, expires, std::nullopt, false, false);
      return json_answer(200, json{{"signedURL", "/object/sign/" + bucket + "/" + name + "?token=" + token}});
    }
    if (starts("object/authenticated/") && req.method == "GET") {
      auto [bucket, name] = split_bucket(rest.substr(21));
      try {
        auto seen = as_caller(caller, [&](Pg& pg) {
          return pg.exec("select 1 from storage.objects where bucket_id = $1 and name = $2", {bucket, name}).rows.size();
        });
        if (seen == 0) return storage_error(400, "404", "not_found", "Object not found");
      } catch (const PgError& e) {
        return storage_error(400, "400", "InvalidRequest", e.message);
      }
      return serve_object(bucket, name, req);
    }
    if (starts("object/") && (req.method == "POST" || req.method == "PUT")) {
      auto [bucket, name] = split_bucket(rest.substr(7));
      if (!valid_object_name(name)) return storage_error(400, "400", "InvalidKey", "Invalid key: " + name);
      // PUT replaces an existing object; POST does so only with the x-upsert header.
      bool upsert = req.method == "PUT" || header_of(req, "x-upsert").value_or("false") == "true";
      return store_object(caller, bucket, name, req, upsert, caller.user_id());
    }
    if (starts("object/") && req.method == "DELETE") {
      std::string bucket = decode_path(rest.substr(7));
      // The path may name a single object, which is turned into the list form:
      // object/pics/u1/a.png becomes the bucket pics with the prefixes ["u1/a.png"].
      if (bucket.find('/') != std::string::npos) {
        auto [b, name] = split_bucket(rest.substr(7));
        bucket = b;
        body = json{{"prefixes", json::array({name})}};
      }
      if (!body.is_object() || !body.contains("prefixes") || !body["prefixes"].is_array())
        return storage_error(400, "400", "InvalidRequest", "body must have required property 'prefixes'");
      std::vector<std::string> names;
      // Despite the key, the entries are matched as complete names in the statement below, not as
      // prefixes. Entries that are not strings are skipped.
      for (auto& p : body["prefixes"])
        if (p.is_string()) names.push_back(p);
      try {
        auto deleted = as_caller(caller, [&](Pg& pg) {
          // The storage service's own delete: the guard on its tables lets
          // only statements that carry this flag through.
          pg.exec("select set_config('storage.allow_delete_query', 'true', true)");
          return *pg.exec("with d as (delete from storage.objects where bucket_id = $1 and name = any($2::text[]) returning *) "
                          "select coalesce(json_agg(json_build_object('name', name, 'bucket_id', bucket_id, 'id', id, 'owner', owner, "
                          "'metadata', metadata)), '[]'::json)::text from d",
                          {bucket, array_literal(names)}).scalar();
        });
        json list = json::parse(deleted);
        // The files go after the commit and just for the rows that were really deleted, so an
        // object the caller may not delete keeps its bytes. A file that is already gone is no
        // error.
        for (auto& d : list) {
          std::error_code ec;
          stdfs::remove(object_file(bucket, d["name"]), ec);
        }
        return json_answer(200, list);
      } catch (const PgError& e) {
        return storage_error(400, "400", "InvalidRequest", e.message);
      }
    }
    if (starts("bucket") && req.method == "GET") {
      auto pg = connect();
      auto rows = pg->exec("select coalesce(json_agg(json_build_object('id', id, 'name', name, 'public', public, "
                           "'file_size_limit', file_size_limit, 'allowed_mime_types', allowed_mime_types)), '[]'::json)::text from storage.buckets");
      return Answer::json(*rows.scalar(), 200);
    }
    return storage_error(404, "404", "not_found", "Route not found");
  }

  // ---- Functions --------------------------------------------------------------

  Answer handle_function(const RecordedRequest& req, const std::string& name) {
    // A new function has to be added to this list before it can be called through the gateway.
    static const std::set<std::string> known = {"btd6-submissions", "kelvo-login", "modpack-codes", "social-cleanup"};
    if (!known.count(name)) return json_answer(404, json{{"code", "NOT_FOUND"}, {"message", "Requested function was not found"}});
    // kelvo-login is deployed without JWT verification (it is called with
    // the publishable key alone); the others need a valid access token.
    if (name != "kelvo-login") {
      // Any valid token signed by this gateway passes here; the function itself sees the forwarded
      // header.
      auto [failure, claims] = verify_jwt(jwt_key, bearer_of(req));
      if (failure != JwtFailure::none) return json_answer(401, json{{"code", 401}, {"message", "Invalid JWT"}});
    }
    // There is no process when the gateway was built with the functions option off.
    if (!deno) return json_answer(503, json{{"code", "BOOT_ERROR"}, {"message", "Function failed to start"}});
    auto q = req.target.find('?');
    // The function name becomes the path at the Deno host, and the query is passed on unchanged.
    auto out = forward_plain(deno_port, req, "/" + name + (q == std::string::npos ? "" : req.target.substr(q)));
    if (!out) return json_answer(502, json{{"code", "WORKER_ERROR"}, {"message", "Function exited unexpectedly"}});
    return *out;
  }

  static std::optional<stdfs::path> deno_program() {
    // Looks just in the node_modules of the source tree; a Deno installed elsewhere on the system
    // is not used.
    const auto candidate = source_dir() / "supabase" / "node_modules" / ".bin" / "deno";
    std::error_code ec;
    if (stdfs::exists(candidate, ec)) return candidate;
    return std::nullopt;
  }

  // Needs the internal server to be up, because its port goes into the environment of the process.
  // It returns only once the host has reported its port.
  void start_functions() {
    std::optional<stdfs::path> deno_bin = deno_program();
    if (!deno_bin) throw std::runtime_error("Deno is missing: scripts/install-deps.sh installs it into supabase/node_modules");
    platform::ProcessOptions o;
    o.program = *deno_bin;
    o.args = {"run", "--no-prompt", "--no-config", "--no-remote", "--no-npm", "--no-lock", "--allow-net=127.0.0.1",
              "--allow-env", (source_dir() / "tests" / "support" / "social_functions_host.ts").string()};
    // The functions get the internal server as their Supabase address, so their calls reach the
    // same handle as public ones but can be scripted separately. Mail goes to the test route
    // there, with the service key as its token.
    o.env_set = {{"DENO_DIR", (root / "deno").string()},
                 {"DENO_NO_UPDATE_CHECK", "1"},
                 {"NO_COLOR", "1"},
                 {"SUPABASE_URL", "http://127.0.0.1:" + std::to_string(internal->port())},
                 {"KELVO_PUBLIC_URL", base_url()},
                 {"SUPABASE_ANON_KEY", publishable_key},
                 {"SUPABASE_SERVICE_ROLE_KEY", service_key},
                 {"KELVO_MAIL_URL", "http://127.0.0.1:" + std::to_string(internal->port()) + "/__test/mail"},
                 {"KELVO_MAIL_TOKEN", service_key}};
    o.stdout_mode = platform::Output::pipe;
    // The error output goes to a file so that it can be quoted when the start fails.
    o.stderr_mode = platform::Output::file;
    o.output_file = root / "deno.log";
    auto p = platform::Process::start(o);
    if (!p.has_value()) throw std::runtime_error("Deno did not start: " + p.error().message);
    // Stored before the wait below, so that the Impl destructor stops the process if the wait
    // throws.
    deno = std::move(*p);
    for (;;) {
      auto line = deno->read_line(deno->stdout_fd());
      // No further line means that the process closed its output before it reported a port.
      if (!line) {
        std::string log;
        try {
          log = read_text(root / "deno.log");
        } catch (...) {
        }
        throw std::runtime_error("the functions did not start under Deno:\n" + log);
      }
      // The host announces its port with a line such as "LISTEN 8123"; the number starts after the
      // seven characters of the word and the space. Other lines are skipped.
      if (line->rfind("LISTEN ", 0) == 0) {
        deno_port = static_cast<std::uint16_t>(std::stoi(line->substr(7)));
        break;
      }
    }
  }

  // ---- Test-only routes ---------------------------------------------------------

  Answer handle_test(const RecordedRequest& req, const std::string& route) {
    if (route == "mail" && req.method == "POST") {
      // The functions' mail: only with the service key, as a mail API would
      // take its token.
      if (bearer_of(req) != service_key) return json_answer(401, json{{"error", "unauthorized"}});
      json m = json::parse(req.body, nullptr, false);
      if (!m.is_object()) return json_answer(400, json{{"error", "bad mail"}});
      std::lock_guard lock(mutex);
      mail.push_back(m);
      return json_answer(202, json{{"queued", true}});
    }
    if (route == "mail" && req.method == "GET") {
      std::string email = text::ascii_lower(query_value(req.target, "email").value_or(""));
      json out = json::array();
      std::lock_guard lock(mutex);
      // Addresses are compared in lower case, and the mails come back in the order in which they
      // arrived.
      for (auto& m : mail)
        if (text::ascii_lower(m.value("to", "")) == email) out.push_back(m);
      return json_answer(200, out);
    }
    if (route == "script" && req.method == "POST") {
      json s = json::parse(req.body, nullptr, false);
      if (!s.is_object() || !s.contains("path") || !s["path"].is_string()) return json_answer(400, json{{"error", "path is required"}});
      Answer a;
      a.status = s.value("status", 200);
      a.body = s.value("body", "");
      if (s.contains("headers") && s["headers"].is_object())
        for (auto& [k, v] : s["headers"].items()) a.header(k, v.is_string() ? v.get<std::string>() : v.dump());
      // A cut-off answer: the connection drops after this many body bytes. The declared length is
      // read only together with it, so that a client can be promised more than it gets.
      if (s.contains("cutAfterBytes") && s["cutAfterBytes"].is_number_unsigned()) {
        a.drop_after_body_bytes = s["cutAfterBytes"].get<std::size_t>();
        if (s.contains("declaredLength") && s["declaredLength"].is_number_unsigned())
          a.declared_length = s["declaredLength"].get<std::uint64_t>();
      }
      a.drop_before_headers = s.value("dropBeforeHeaders", false);
      std::lock_guard lock(mutex);
      // Scripts set over HTTP wait at the public server; only script_next can place one at the
      // internal one.
      scripts.push_back({s.value("method", ""), s["path"], a, false});
      return json_answer(200, json{{"scripted", true}});
    }
    if (route == "sql" && req.method == "POST") {
      json s = json::parse(req.body, nullptr, false);
      if (!s.is_object() || !s.contains("sql") || !s["sql"].is_string()) return json_answer(400, json{{"error", "sql is required"}});
      try {
        Pg pg(cluster->conninfo());
        // {"rows": true}: one statement, answered with its rows as objects.
        if (s.value("rows", false)) {
          auto result = pg.exec(s["sql"].get<std::string>());
          json rows = json::array();
          for (const auto& r : result.rows) {
            json row = json::object();
            // Column names and values are paired by position; each value is given as text, and
            // NULL as JSON null.
            for (std::size_t i = 0; i < result.columns.size() && i < r.size(); ++i)
              row[result.columns[i]] = r[i] ? json(*r[i]) : json(nullptr);
            rows.push_back(std::move(row));
          }
          return json_answer(200, json{{"done", true}, {"rows", rows}});
        }
        // Without the rows flag the text is run as a script and its results are not returned.
        pg.script(s["sql"].get<std::string>());
        return json_answer(200, json{{"done", true}});
      } catch (const PgError& e) {
        return json_answer(400, json{{"error", e.message}, {"code", e.sqlstate}});
      }
    }
    return json_answer(404, json{{"error", "no such test route"}});
  }

  std::optional<Answer> take_script(const RecordedRequest& req, bool internal_door) {
    std::lock_guard lock(mutex);
    // Takes the oldest script that fits and removes it, all under the lock, so two requests cannot
    // get the same one. Scripts that do not fit keep their place.
    for (auto it = scripts.begin(); it != scripts.end(); ++it) {
      if (it->internal_door == internal_door && (it->method.empty() || it->method == req.method) &&
          req.path.rfind(it->path_prefix, 0) == 0) {
        Answer a = it->answer;
        scripts.erase(it);
        return a;
      }
    }
    return std::nullopt;
  }

  // ---- The door ---------------------------------------------------------------

  // Once: a browser refuses an answer that names its allowed origin twice,
  // and the functions send their own.
  static void add_cors(Answer& a) {
    // Header names are compared without regard to case, because forward_plain hands on lower-case
    // names.
    auto has = [&](std::string_view name) {
      return std::any_of(a.headers.begin(), a.headers.end(),
                         [&](const auto& h) { return text::ascii_lower(h.first) == text::ascii_lower(std::string(name)); });
    };
    if (!has("Access-Control-Allow-Origin")) a.header("Access-Control-Allow-Origin", "*");
    if (!has("Access-Control-Expose-Headers"))
      a.header("Access-Control-Expose-Headers", "Content-Range, X-Supabase-Api-Version");
  }

  Answer handle(const RecordedRequest& req, bool internal_door) {
    // Preflights and test routes are answered before scripts are looked at, so neither uses up a
    // scripted answer meant for the real request.
    if (req.method == "OPTIONS") {
      Answer a = Answer::empty(200);
      a.header("Access-Control-Allow-Origin", "*");
      a.header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS");
      a.header("Access-Control-Allow-Headers",
               "authorization, apikey, content-type, x-client-info, accept, accept-profile, content-profile, prefer, "
               "range, x-upsert, cache-control, x-supabase-api-version");
      a.header("Access-Control-Max-Age", "3600");
      return a;
    }
    if (req.path.rfind("/__test/", 0) == 0) return handle_test(req, req.path.substr(8));
    // A scripted answer goes out as it was written, without the CORS headers added below, so a
    // script for a browser has to bring its own.
    if (auto scripted = take_script(req, internal_door)) return *scripted;
    Answer a;
    try {
      a = route(req);
    } catch (const std::exception& e) {
      // Turns whatever the handlers let through into a 500 answer, so a failing handler still
      // gives the client a response instead of a dropped connection.
      a = rest_error(500, "XX000", std::string("gateway failure: ") + e.what());
    }
    add_cors(a);
    return a;
  }

  Answer route(const RecordedRequest& req) {
    const std::string& p = req.path;
    if (p.rfind("/auth/v1/", 0) == 0) return handle_auth(req, p.substr(9));
    if (p.rfind("/rest/v1/", 0) == 0) {
      // Table and procedure routes resolve the caller here. Auth, storage and functions do it
      // themselves, since some of their routes work without one.
      auto who = caller_of(req);
      if (auto* refusal = std::get_if<Answer>(&who)) return *refusal;
      const Caller caller = std::get<Caller>(who);
      // Decoded after the prefix is removed and before the name is compared with the catalogue,
      // which holds plain names.
      std::string rest = decode_path(p.substr(9));
      if (rest.rfind("rpc/", 0) == 0) {
        if (req.method != "POST" && req.method != "GET") return rest_error(405, "PGRST117", "Unsupported HTTP method: " + req.method);
        return handle_rpc(req, caller, rest.substr(4));
      }
      return handle_table(req, caller, rest);
    }
    if (p.rfind("/storage/v1/", 0) == 0) return handle_storage(req, p.substr(12));
    if (p.rfind("/functions/v1/", 0) == 0) return handle_function(req, p.substr(14));
    return json_answer(404, json{{"message", "no Route matched with those values"}});
  }
};

SocialGateway::SocialGateway(SocialGatewayOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  std::string tmpl = (stdfs::temp_directory_path() / "kelvo-social-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer. The root is set
  // only after it succeeds, and until then the destructor removes nothing.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  impl_->root = tmpl;
  impl_->cluster = std::make_unique<PgCluster>();
  // The platform script comes first, and both must have run before load_catalogue reads what they
  // created.
  impl_->cluster->run_file(source_dir() / "supabase" / "platform.sql");
  impl_->cluster->run_file(source_dir() / "supabase" / "social.sql");
  impl_->load_catalogue();
  // The raw pointer stays valid because Impl owns both servers and outlives their handlers.
  Impl* self = impl_.get();
  impl_->internal = std::make_unique<PlainServer>([self](const RecordedRequest& r) { return self->handle(r, true); });
  impl_->https = std::make_unique<FakeHttps>();
  impl_->https->route_handler(impl_->options.project_host, "/",
                              [self](const RecordedRequest& r) { return self->handle(r, false); }, true);
  // Comes last because the functions host is told the port of the internal server. If this throws,
  // the already built impl_ member is destroyed and cleans up what was started.
  if (impl_->options.functions) impl_->start_functions();
}

// Defined here because destroying the unique_ptr needs the complete Impl type, which only this
// source file has.
SocialGateway::~SocialGateway() = default;

bool SocialGateway::functions_available() { return Impl::deno_program().has_value(); }
bool SocialGateway::functions_running() const { return impl_->deno != nullptr; }

FakeHttps& SocialGateway::https() { return *impl_->https; }
PgCluster& SocialGateway::cluster() { return *impl_->cluster; }
std::string SocialGateway::base_url() const { return impl_->base_url(); }
const std::string& SocialGateway::project_host() const { return impl_->options.project_host; }
const std::string& SocialGateway::publishable_key() const { return impl_->publishable_key; }
const std::string& SocialGateway::service_key() const { return impl_->service_key; }
SeamGuard SocialGateway::install_seam() const { return impl_->https->install_seam(); }
std::uint16_t SocialGateway::internal_port() const { return impl_->internal->port(); }

// Signs the user up by calling handle_auth directly, so a waiting script is not consumed. Each
// failure, a taken address included, throws with the body of the answer.
SocialUser SocialGateway::create_user(const std::string& email, const std::string& password,
                                      const std::optional<std::string>& kelvo_name) {
  RecordedRequest req;
  req.method = "POST";
  req.target = req.path = "/auth/v1/signup";
  req.headers = {{"apikey", impl_->publishable_key}, {"content-type", "application/json"}};
  json data = json::object();
  if (kelvo_name) data["kelvo_username"] = *kelvo_name;
  req.body = json{{"email", email}, {"password", password}, {"data", data}}.dump();
  Answer a = impl_->handle_auth(req, "signup");
  if (a.status != 200) throw std::runtime_error("sign-up failed: " + a.body);
  json s = json::parse(a.body);
  SocialUser u{s["user"]["id"], email, s["access_token"], s["refresh_token"]};
  // The profile is made in a second step as the new user, so the database function runs with that
  // user's claims and rights.
  if (kelvo_name) {
    auto role = as_user(u);
    role.exec("select public.social_sync_profile($1, $2)", {"kelvo:" + u.id, *kelvo_name});
  }
  return u;
}

PgRows SocialGateway::RoleSession::exec(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
  // Each call is a transaction of its own: it is committed when the statement succeeds, and role
  // and claims are set again the next time.
  return in_role_transaction(*pg, role, claims, [&](Pg& session) { return session.exec(sql, params); });
}

// The claims are used as given and no token is checked, so a test can try combinations that the
// gateway would not issue.
SocialGateway::RoleSession SocialGateway::as_role(const std::string& role, const json& claims) {
  return RoleSession{std::make_unique<Pg>(impl_->cluster->conninfo()), role, claims.dump()};
}

SocialGateway::RoleSession SocialGateway::as_user(const SocialUser& user) {
  // Takes the claims from the token itself, so the session sees what the table routes would see.
  // An expired token throws.
  auto [failure, claims] = verify_jwt(impl_->jwt_key, user.access_token);
  if (failure != JwtFailure::none) throw std::runtime_error("the user's access token is not valid");
  return as_role("authenticated", claims);
}

std::vector<json> SocialGateway::mail_to(const std::string& email) const {
  std::vector<json> out;
  // Mail is added from handler threads, so the list is copied out under the lock.
  std::lock_guard lock(impl_->mutex);
  for (auto& m : impl_->mail)
    if (text::ascii_lower(m.value("to", "")) == text::ascii_lower(email)) out.push_back(m);
  return out;
}

// Answers the next matching request once, ahead of the real handler. Several scripts for one path
// are used up in the order in which they were added.
void SocialGateway::script_next(const std::string& method, const std::string& path_prefix, Answer answer,
                                bool from_functions) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back({method, path_prefix, std::move(answer), from_functions});
}

// Looks just at the file and not at the database row, so a test can check that the bytes
// themselves are gone.
bool SocialGateway::object_stored(const std::string& bucket, const std::string& name) const {
  std::error_code ec;
  return stdfs::exists(impl_->object_file(bucket, name), ec);
}

void SocialGateway::set_anonymous_sign_ins(bool allowed) {
  // The signup handler reads the option under the same mutex, so the change holds from the next
  // anonymous sign-up that takes the lock.
  std::lock_guard lock(impl_->mutex);
  impl_->options.anonymous_sign_ins = allowed;
}

}  // namespace kelvo::testing
