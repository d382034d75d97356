#pragma once
// The player's saved remote servers: what a saved server is, the checks of a
// new one, and the protected store file `server-connections.bin` in the
// launcher data folder.
//
// The store is one compact JSON array of `StoredServer`, protected as a
// whole with the platform data protection and replaced atomically (mode
// 0600). Nothing is cached: every operation reads the whole file, every
// change writes it whole, under one process-wide lock. A store that cannot
// be read, unlocked or decoded is never reset: every operation fails with
// its sentence until the file is replaced outside the launcher.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::servers {

// A saved server as the window sees it (no password, no panel key).
struct ServerConnection {
  std::string id;           // version-4 UUID, lower case, made when saved
  std::string name;         // trimmed
  std::string host;         // as parse_server_address answered it
  std::uint16_t port = 0;
  std::string username;
  std::string folder;       // canonical, "/" or without trailing "/"
  std::string gameVersion;
  std::string loader;       // letter case as typed
  std::string fingerprint;  // "SHA256:" + 43 Base64 characters
  std::optional<std::string> panelUrl;
};

// The stored hosting-panel link: the panel's origin, the server's id in the
// panel and a client API key.
struct PanelCredentials {
  std::string url;
  std::string server_id;
  std::string api_key;
};

// One entry of the store.
struct StoredServer {
  ServerConnection connection;
  std::string password;
  std::optional<PanelCredentials> panel;
};

// The form the window sends to save a server.
struct NewServer {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string folder;
  std::string gameVersion;
  std::string loader;
  std::string fingerprint;
  std::string password;
};

// Readers (object or array form; a repeated, missing or ill-typed key names
// the key) and compact writers in the declared key order.
Result<ServerConnection> read_server_connection(const json::Value& v);
Result<PanelCredentials> read_panel_credentials(const json::Value& v);
Result<StoredServer> read_stored_server(const json::Value& v);
Result<NewServer> read_new_server(const json::Value& v);
Result<NewServer> read_new_server_record(const json::Record& rec);
json::Json write_server_connection(const ServerConnection& c);
json::Json write_panel_credentials(const PanelCredentials& p);
json::Json write_stored_server(const StoredServer& s);
// The answer of every command that gives one saved server.
inline json::Json encode_server_connection_result(const ServerConnection& c) { return write_server_connection(c); }

// The store's path in the launcher data folder; "Launcher storage is
// unavailable." when that folder cannot be resolved.
Result<std::filesystem::path> server_store_path(AppHandle& app);

// Reads and writes the whole store; neither locks (see ServerStoreLock).
// A missing file reads as empty.
Result<std::vector<StoredServer>> read_server_store(const std::filesystem::path& path);
Status write_server_store(const std::filesystem::path& path, const std::vector<StoredServer>& servers);

// The one process-wide lock of the store. A holder that leaves by an
// unexpected fault (an exception) poisons it for the rest of the run; a
// poisoned lock answers "Server storage is busy.".
class ServerStoreLock {
 public:
  // Waits for the lock; fails at once when it is poisoned.
  static Result<ServerStoreLock> acquire();
  ServerStoreLock(ServerStoreLock&& other) noexcept;
  ServerStoreLock& operator=(ServerStoreLock&&) = delete;
  ~ServerStoreLock();

 private:
  explicit ServerStoreLock(std::unique_lock<std::mutex> lock);
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_start_ = 0;
};

// One saved server by id (the first with it, compared byte for byte);
// "This saved server is unavailable." when none has it.
Result<StoredServer> load_saved_server(AppHandle& app, std::string_view server_id);
// Puts `server` in place of the first entry with its id and writes the
// store; answers its connection. An unknown id writes nothing.
Result<ServerConnection> replace_saved_server(AppHandle& app, const StoredServer& server);
// The saved servers in store order, without passwords and panel keys.
Result<std::vector<ServerConnection>> list_server_connections(AppHandle& app);
// Drops every entry with the id and writes the store (also when none had it).
Status remove_server_connection(AppHandle& app, std::string_view server_id);

// A host and port to connect to.
struct ServerAddress {
  std::string host;
  std::uint16_t port = 0;
};
// A plain host is taken as typed; an "sftp://" address is parsed as a URL
// and may carry only a host and a port.
Result<ServerAddress> parse_server_address(std::string_view host, std::uint16_t port);
// 1 to 253 bytes, port not 0, no '#', '/', '?', '@', backslash, white space
// or control character.
Status validate_server_address(std::string_view host, std::uint16_t port);
// The rules of a new server in order; the first failure's sentence.
Status validate_new_server(const NewServer& input);

bool has_same_server_folder(const std::vector<StoredServer>& servers, std::string_view host, std::uint16_t port,
                            std::string_view username, std::string_view folder);
// A "." or ".." piece between slashes.
bool has_dot_component(std::string_view folder);
// "/../" anywhere.
bool contains_parent_segment(std::string_view text);
// U+0000 to U+001F or U+007F to U+009F.
bool has_control_character(std::string_view text);

}  // namespace kelvo::servers
