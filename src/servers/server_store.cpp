/*
 * Keeps the saved servers, with their logins and panel keys, as one protected JSON list, and
 * checks the addresses and fields a new server is made from. The load, replace, list and remove
 * calls go through open_store, which takes the process-wide lock, then reads the whole list; a
 * change edits that list and writes it back before the lock goes. Content that cannot be unlocked
 * or decoded is an error, not an empty list, so a later change cannot overwrite it with nearly
 * nothing.
 */
#include "servers/server_store.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include <boost/url.hpp>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "platform/protect.hpp"
#include "servers/server_versions.hpp"

namespace kelvo::servers {

namespace {

constexpr std::string_view kStoreFileName = "server-connections.bin";
// This bounds the protected bytes on disk and, once they are unlocked, the JSON text as well.
constexpr std::uint64_t kStoreMaxBytes = 1024 * 1024;

// These lists also serve the array form of a record, where a value has only its place to identify
// it, so their order is part of the format.
constexpr std::array<std::string_view, 10> kConnectionFields = {
    "id", "name", "host", "port", "username", "folder", "gameVersion", "loader", "fingerprint", "panelUrl"};
constexpr std::array<std::string_view, 3> kPanelFields = {"url", "server_id", "api_key"};
constexpr std::array<std::string_view, 3> kStoredFields = {"connection", "password", "panel"};
constexpr std::array<std::string_view, 9> kNewServerFields = {
    "name", "host", "port", "username", "folder", "gameVersion", "loader", "fingerprint", "password"};

// This serialises access to the store within this process only; it is not a lock on the file.
std::mutex g_store_mutex;
// Nothing sets this back to false, so once it is true the store stays refused until the process
// ends.
bool g_store_poisoned = false;  // guarded by g_store_mutex

}  // namespace

// ---- records ---------------------------------------------------------------

Result<ServerConnection> read_server_connection(const json::Value& v) {
  // Only panelUrl may be absent, which is how a server without a panel link reads. A failure in
  // any other field rejects the record.
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_or_array(kConnectionFields));
  ServerConnection c;
  KELVO_ASSIGN_OR_RETURN(c.id, rec.req_string("id"));
  KELVO_ASSIGN_OR_RETURN(c.name, rec.req_string("name"));
  KELVO_ASSIGN_OR_RETURN(c.host, rec.req_string("host"));
  KELVO_ASSIGN_OR_RETURN(c.port, rec.req_u16("port"));
  KELVO_ASSIGN_OR_RETURN(c.username, rec.req_string("username"));
  KELVO_ASSIGN_OR_RETURN(c.folder, rec.req_string("folder"));
  KELVO_ASSIGN_OR_RETURN(c.gameVersion, rec.req_string("gameVersion"));
  KELVO_ASSIGN_OR_RETURN(c.loader, rec.req_string("loader"));
  KELVO_ASSIGN_OR_RETURN(c.fingerprint, rec.req_string("fingerprint"));
  KELVO_ASSIGN_OR_RETURN(c.panelUrl, rec.opt_string("panelUrl"));
  return c;
}

Result<PanelCredentials> read_panel_credentials(const json::Value& v) {
  if (v.is_array()) {
    // The array form has exactly the three texts.
    KELVO_ASSIGN_OR_RETURN(auto items, v.as_array());
    // The array's length is checked here, before the general reader sees it, so an array with an
    // extra value is refused too.
    if (items.size() != kPanelFields.size())
      return fail(v.pointer() + " must hold exactly url, server_id and api_key.");
  }
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_or_array(kPanelFields));
  PanelCredentials p;
  KELVO_ASSIGN_OR_RETURN(p.url, rec.req_string("url"));
  KELVO_ASSIGN_OR_RETURN(p.server_id, rec.req_string("server_id"));
  KELVO_ASSIGN_OR_RETURN(p.api_key, rec.req_string("api_key"));
  return p;
}

Result<StoredServer> read_stored_server(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_or_array(kStoredFields));
  StoredServer s;
  KELVO_ASSIGN_OR_RETURN(auto connection, rec.req("connection"));
  // A connection inside a stored server must be an object, although read_server_connection by
  // itself would also take the array form.
  if (!connection.is_object()) return fail(connection.pointer() + " must be an object.");
  KELVO_ASSIGN_OR_RETURN(s.connection, read_server_connection(connection));
  KELVO_ASSIGN_OR_RETURN(s.password, rec.req_string("password"));
  // An absent panel leaves `s.panel` empty, the state disconnect_server_panel also produces.
  if (auto panel = rec.opt("panel")) {
    if (!panel->is_object() && !panel->is_array()) return fail(panel->pointer() + " must be an object or null.");
    KELVO_ASSIGN_OR_RETURN(s.panel, read_panel_credentials(*panel));
  }
  return s;
}

Result<NewServer> read_new_server(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_or_array(kNewServerFields));
  // The field reading is split off so that a caller already holding a record can use it without
  // going back to a JSON value.
  return read_new_server_record(rec);
}

Result<NewServer> read_new_server_record(const json::Record& rec) {
  NewServer n;
  KELVO_ASSIGN_OR_RETURN(n.name, rec.req_string("name"));
  KELVO_ASSIGN_OR_RETURN(n.host, rec.req_string("host"));
  KELVO_ASSIGN_OR_RETURN(n.port, rec.req_u16("port"));
  KELVO_ASSIGN_OR_RETURN(n.username, rec.req_string("username"));
  KELVO_ASSIGN_OR_RETURN(n.folder, rec.req_string("folder"));
  KELVO_ASSIGN_OR_RETURN(n.gameVersion, rec.req_string("gameVersion"));
  KELVO_ASSIGN_OR_RETURN(n.loader, rec.req_string("loader"));
  KELVO_ASSIGN_OR_RETURN(n.fingerprint, rec.req_string("fingerprint"));
  KELVO_ASSIGN_OR_RETURN(n.password, rec.req_string("password"));
  return n;
}

// The keys must stay those read_server_connection asks for. An empty panelUrl is written as null,
// not left out.
json::Json write_server_connection(const ServerConnection& c) {
  json::Json j = json::Json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["host"] = c.host;
  j["port"] = c.port;
  j["username"] = c.username;
  j["folder"] = c.folder;
  j["gameVersion"] = c.gameVersion;
  j["loader"] = c.loader;
  j["fingerprint"] = c.fingerprint;
  j["panelUrl"] = json::text_or_null(c.panelUrl);
  return j;
}

json::Json write_panel_credentials(const PanelCredentials& p) {
  json::Json j = json::Json::object();
  j["url"] = p.url;
  j["server_id"] = p.server_id;
  j["api_key"] = p.api_key;
  return j;
}

// The result holds the password and the panel key as plain text. It is meant for
// write_server_store, which protects the list before it reaches the disk; use
// write_server_connection for anything shown to the player.
json::Json write_stored_server(const StoredServer& s) {
  json::Json j = json::Json::object();
  j["connection"] = write_server_connection(s.connection);
  j["password"] = s.password;
  j["panel"] = s.panel ? write_panel_credentials(*s.panel) : json::Json(nullptr);
  return j;
}

// ---- the file --------------------------------------------------------------

Result<std::filesystem::path> server_store_path(AppHandle& app) {
  auto folder = app.resolve_launcher_data_folder();
  if (!folder.has_value()) return fail("Launcher storage is unavailable.");
  return *folder / kStoreFileName;
}

// The steps run in a fixed order: size limit, unlocking, JSON, then the records. A caller that
// means to write the list back must hold a ServerStoreLock from before this read, or it could undo
// another thread's change.
Result<std::vector<StoredServer>> read_server_store(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  if (ec) return std::vector<StoredServer>{};  // above all: no file yet
  auto bytes = fs::read_capped(path, kStoreMaxBytes);
  if (!bytes.has_value()) {
    // The file can disappear between the check above and this read, which again counts as an empty
    // store.
    if (bytes.error().kind == fs::ReadFailure::missing) return std::vector<StoredServer>{};
    if (bytes.error().kind == fs::ReadFailure::too_large) return fail("Invalid saved server store.");
    return fail("Saved servers cannot be read.");
  }
  auto plain = platform::unprotect_with_dpapi(*bytes);
  if (!plain.has_value()) return fail("Saved server credentials cannot be unlocked.");
  // The protected content is at most 1 MiB, so the plain text is too.
  auto doc = json::parse(*plain, json::Limits{kStoreMaxBytes, 32});
  if (!doc.has_value()) return fail("Saved servers cannot be decoded.");
  auto items = doc->root().as_array();
  if (!items.has_value()) return fail("Saved servers cannot be decoded.");
  // One record that does not decode fails the whole read. Skipping it would drop that server for
  // good at the next write.
  auto servers = json::read_each<StoredServer>(*items, read_stored_server);
  if (!servers.has_value()) return fail("Saved servers cannot be decoded.");
  return std::move(*servers);
}

// The caller holds the store lock and passes the complete list, since the file is replaced and not
// merged. Encoding and protection finish before the file is touched, so a failure there leaves the
// old store as it was.
Status write_server_store(const std::filesystem::path& path, const std::vector<StoredServer>& servers) {
  std::string plain;
  try {
    json::Json list = json::Json::array();
    for (const auto& s : servers) list.push_back(write_stored_server(s));
    plain = json::to_compact(list);
  } catch (const std::exception&) {
    return fail("Server credentials could not be prepared.");
  }
  auto blob = platform::protect_with_dpapi(plain);
  if (!blob.has_value()) return fail("Server credentials could not be secured.");
  const auto folder = path.parent_path();
  // A path that is a bare file name has no parent folder to create.
  if (folder.empty()) return fail("Invalid storage folder.");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("Secure storage is unavailable.");
  // Only the owner may read even the protected form.
  auto written = fs::write_atomic(path, *blob, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (!written.has_value()) return fail("Server credentials could not be saved.");
  return ok();
}

// ---- the lock --------------------------------------------------------------

ServerStoreLock::ServerStoreLock(std::unique_lock<std::mutex> lock)
    : lock_(std::move(lock)), exceptions_at_start_(std::uncaught_exceptions()) {}

// The moved-from lock owns nothing, so its destructor returns early. The exception count travels
// along, so the new owner still compares with the moment of acquiring.
ServerStoreLock::ServerStoreLock(ServerStoreLock&& other) noexcept
    : lock_(std::move(other.lock_)), exceptions_at_start_(other.exceptions_at_start_) {}

// Taken with no exception in flight, the count starts at 0; a throw during the change makes it 1
// and marks the store. Taken during unwinding it starts at 1, and a normal exit at 1 marks
// nothing. Returning an error does not mark the store either. The mutex is released after this
// body, when `lock_` goes, so the flag is set while still guarded.
ServerStoreLock::~ServerStoreLock() {
  if (!lock_.owns_lock()) return;
  // Leaving while an exception unwinds means the change stopped half-way.
  if (std::uncaught_exceptions() > exceptions_at_start_) g_store_poisoned = true;
}

// Waits for the mutex, unlike lock_server_operation, which fails at once on a busy server. The
// mutex is not recursive: code holding this lock must not call the functions below that use
// open_store.
Result<ServerStoreLock> ServerStoreLock::acquire() {
  std::unique_lock lock(g_store_mutex);
  if (g_store_poisoned) return fail("Server storage is busy.");
  return ServerStoreLock(std::move(lock));
}

namespace {

struct LockedStore {
  // Declared first so that it is destroyed last, after the list read under it.
  ServerStoreLock lock;
  std::filesystem::path path;
  std::vector<StoredServer> servers;
};

// Moving the lock into the result keeps the store locked for as long as the caller keeps the
// LockedStore. If a later step fails, the local lock releases it on return.
Result<LockedStore> open_store(AppHandle& app) {
  KELVO_ASSIGN_OR_RETURN(auto lock, ServerStoreLock::acquire());
  KELVO_ASSIGN_OR_RETURN(auto path, server_store_path(app));
  KELVO_ASSIGN_OR_RETURN(auto servers, read_server_store(path));
  return LockedStore{std::move(lock), std::move(path), std::move(servers)};
}

}  // namespace

// The result is a snapshot, as the store lock ends on return. A caller that edits it and writes it
// back needs the server's operation lock to keep other operations out meanwhile.
Result<StoredServer> load_saved_server(AppHandle& app, std::string_view server_id) {
  KELVO_ASSIGN_OR_RETURN(auto store, open_store(app));
  for (auto& s : store.servers)
    if (s.connection.id == server_id) return std::move(s);
  return fail("This saved server is unavailable.");
}

// The list is read afresh, so changes to other servers since the caller's load are kept; the
// matching record is replaced whole, password and panel link included. An id that has gone fails
// without writing, so a removed server does not come back.
Result<ServerConnection> replace_saved_server(AppHandle& app, const StoredServer& server) {
  KELVO_ASSIGN_OR_RETURN(auto store, open_store(app));
  auto it = std::find_if(store.servers.begin(), store.servers.end(),
                         [&](const StoredServer& s) { return s.connection.id == server.connection.id; });
  if (it == store.servers.end()) return fail("This saved server is unavailable.");
  *it = server;
  KELVO_TRY(write_server_store(store.path, store.servers));
  return server.connection;
}

Result<std::vector<ServerConnection>> list_server_connections(AppHandle& app) {
  KELVO_ASSIGN_OR_RETURN(auto store, open_store(app));
  std::vector<ServerConnection> out;
  out.reserve(store.servers.size());
  // Only the connection part is moved out; passwords and panel keys stay behind and go with the
  // store.
  for (auto& s : store.servers) out.push_back(std::move(s.connection));
  return out;
}

// Removing an id that is not in the list succeeds too, and still rewrites the file.
Status remove_server_connection(AppHandle& app, std::string_view server_id) {
  KELVO_ASSIGN_OR_RETURN(auto store, open_store(app));
  std::erase_if(store.servers, [&](const StoredServer& s) { return s.connection.id == server_id; });
  return write_server_store(store.path, store.servers);
}

// ---- input checks ----------------------------------------------------------

bool has_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Whole characters are tested instead of bytes: "À" is the bytes C3 80 in UTF-8, and its
    // second byte alone would look like a control character in the range 7F to 9F.
    char32_t c = text::next_scalar(text, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

namespace {

bool has_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size())
    if (text::is_white_space(text::next_scalar(text, pos))) return true;
  return false;
}

}  // namespace

Status validate_server_address(std::string_view host, std::uint16_t port) {
  // The length is in bytes. A colon is allowed, so an IPv6 address such as "::1" passes, while "/"
  // and "@" stop URLs and user names.
  const bool ok_host = !host.empty() && host.size() <= 253 && host.find_first_of("#/?@\\") == std::string_view::npos &&
                       !has_white_space(host) && !has_control_character(host);
  if (!ok_host || port == 0) return fail("Enter a hostname or IP and a valid SFTP port, not a URL.");
  return ok();
}

Result<ServerAddress> parse_server_address(std::string_view host, std::uint16_t port) {
  if (!host.starts_with("sftp://")) {
    KELVO_TRY(validate_server_address(host, port));
    return ServerAddress{std::string(host), port};
  }
  namespace bu = boost::urls;
  auto parsed = bu::parse_uri(host);
  if (!parsed.has_value()) return fail("Invalid SFTP address.");
  const bu::url_view& u = *parsed;
  std::uint16_t chosen = port;
  if (u.has_port()) {
    auto digits = u.port();
    if (!digits.empty()) {
      auto value = text::parse_ascii_u64(digits);
      if (!value || *value > 65535) return fail("Invalid SFTP address.");
      chosen = static_cast<std::uint16_t>(*value);
    }
  }
  const bool has_user = u.has_userinfo() && !u.encoded_user().empty();
  const bool extra_path = !u.encoded_path().empty() && u.encoded_path() != "/";
  if (has_user || u.has_password() || u.has_query() || u.has_fragment() || extra_path)
    return fail("Paste only the SFTP hostname and port, without credentials or folders.");
  if (!u.has_authority() || u.encoded_host().empty()) return fail("Missing SFTP hostname.");
  // A URL writes an IPv6 host in brackets, so "[::1]" becomes "::1", the same form a bare entry
  // has.
  std::string_view h = u.encoded_host();
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  KELVO_TRY(validate_server_address(h, chosen));
  return ServerAddress{std::string(h), chosen};
}

// Only whole components count: "/srv/.." and "/a/./b" are caught, while "/a..b" passes.
bool has_dot_component(std::string_view folder) {
  for (auto piece : text::split(folder, "/"))
    if (piece == "." || piece == "..") return true;
  return false;
}

bool contains_parent_segment(std::string_view text) { return text.find("/../") != std::string_view::npos; }

Status validate_new_server(const NewServer& input) {
  KELVO_TRY(validate_server_address(input.host, input.port));
  KELVO_TRY(validate_version_and_loader(input.gameVersion, input.loader));
  constexpr std::string_view kLogin = "Enter a server name, SFTP username and password.";
  if (text::trim(input.name).empty() || input.name.size() > 80) return fail(std::string(kLogin));
  if (input.username.empty() || input.username.size() > 120 || has_control_character(input.username))
    return fail(std::string(kLogin));
  if (input.password.empty() || input.password.size() > 4096) return fail(std::string(kLogin));
  const auto& f = input.folder;
  if (f.empty() || f.front() != '/' || f.size() > 500 || f.find('\\') != std::string::npos ||
      has_control_character(f) || has_dot_component(f))
    return fail("Enter an absolute SFTP server folder without '..'.");
  // Only the prefix and the length are checked here. save_server_connection then opens its session
  // with this fingerprint in the record.
  if (!input.fingerprint.starts_with("SHA256:") || input.fingerprint.size() > 100)
    return fail("Check and confirm the server fingerprint first.");
  return ok();
}

// The comparison is exact, case included, so the folder must be given as the server resolved it:
// "/srv/" would not match a stored "/srv".
bool has_same_server_folder(const std::vector<StoredServer>& servers, std::string_view host, std::uint16_t port,
                            std::string_view username, std::string_view folder) {
  return std::any_of(servers.begin(), servers.end(), [&](const StoredServer& s) {
    const auto& c = s.connection;
    return c.host == host && c.port == port && c.username == username && c.folder == folder;
  });
}

}  // namespace kelvo::servers
