#include "servers/server_connections.hpp"

#include "core/hash.hpp"
#include "core/text.hpp"
#include "servers/ssh_connection.hpp"

namespace kelvo::servers {

namespace {

// These are the file-type bits of a POSIX mode: 040755 masked with 0170000 leaves 040000, a
// folder, while a regular file's 0100644 leaves 0100000.
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kFolderType = 0040000;

// The folder as the server resolved it, checked; stored without a trailing
// "/" (the root stays "/").
Result<std::string> resolve_server_folder(SftpSession& session, const std::string& entered) {
  auto canonical = session.realpath(entered);
  if (!canonical.has_value()) return fail("The server folder could not be opened.");
  const std::string& path = *canonical;
  if (path.empty() || path.front() != '/' || contains_parent_segment(path) || path.size() > 1000)
    return fail("The SFTP server returned an invalid folder.");
  auto attrs = session.lstat(path);
  if (!attrs.has_value()) return fail("The server folder cannot be inspected.");
  // A server may leave the mode out of its answer; the type is then unknown and the folder is
  // refused.
  if (!attrs->permissions || (*attrs->permissions & kTypeMask) != kFolderType)
    return fail("The server folder is not a directory.");
  std::string_view rest = path;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const auto slash = rest.rfind('/');
  // "/srv/mods/" was trimmed to "/srv/mods", so its last part is "mods" and is refused. "/" trims
  // to nothing, passes this test and becomes "/" again below.
  const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (last == "mods")
    return fail("Use the server root folder (usually '/'), not '/mods'. Kelvo manages mods and config together.");
  return rest.empty() ? std::string("/") : std::string(rest);
}

}  // namespace

Result<std::string> probe_server_fingerprint(std::string_view host, std::uint16_t port, const ServerTimings& timings) {
  KELVO_ASSIGN_OR_RETURN(auto address, parse_server_address(host, port));
  PinnedHostKeyHandler handler;  // no expected key: the attempt only learns it
  {
    auto connection = connect_ssh(address.host, address.port, handler, timings);
    (void)connection;  // released at once; its failure says nothing here
  }
  KELVO_ASSIGN_OR_RETURN(auto seen, handler.observed->read());
  if (!seen) return fail("No SSH host key was received. Check the SFTP address and port.");
  return *seen;
}

Result<ServerConnection> save_server_connection(AppHandle& app, NewServer input, const ServerTimings& timings) {
  KELVO_ASSIGN_OR_RETURN(auto address, parse_server_address(input.host, input.port));
  // The normalised address goes back into the input, so that validation sees the same host and
  // port that are stored.
  input.host = address.host;
  input.port = address.port;
  KELVO_TRY(validate_new_server(input));

  StoredServer server;
  auto& c = server.connection;
  c.id = hash::uuid_v4();
  c.name = std::string(text::trim(input.name));
  c.host = input.host;
  c.port = input.port;
  c.username = input.username;
  c.folder = input.folder;
  c.gameVersion = input.gameVersion;
  c.loader = input.loader;
  c.fingerprint = input.fingerprint;
  server.password = input.password;

  {
    KELVO_ASSIGN_OR_RETURN(auto session, open_sftp_session(server, timings));
    // `c` refers into `server`, so this also replaces the entered folder in the record pushed
    // below. The duplicate check then compares resolved folders.
    KELVO_ASSIGN_OR_RETURN(c.folder, resolve_server_folder(*session, input.folder));
  }  // the connection ends before the store is touched

  KELVO_ASSIGN_OR_RETURN(auto lock, ServerStoreLock::acquire());
  KELVO_ASSIGN_OR_RETURN(auto path, server_store_path(app));
  // The list is read under the lock that also covers the write, so the limit and the duplicate
  // check still hold when the new record is added.
  KELVO_ASSIGN_OR_RETURN(auto servers, read_server_store(path));
  if (servers.size() >= kMaxSavedServers) return fail("A maximum of 50 server connections can be saved.");
  if (has_same_server_folder(servers, c.host, c.port, c.username, c.folder))
    return fail("This server folder is already connected.");
  servers.push_back(server);
  KELVO_TRY(write_server_store(path, servers));
  return c;
}

}  // namespace kelvo::servers
