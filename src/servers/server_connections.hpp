#pragma once
// Adding a remote server: learning its host key's fingerprint for the player
// to confirm, and saving it once SSH and SFTP proved the address, the
// confirmed key, the login and the folder.

#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"
#include "servers/server_store.hpp"
#include "servers/sftp_session.hpp"

namespace kelvo::servers {

inline constexpr std::size_t kMaxSavedServers = 50;

// Connects only as far as the host-key check and answers the fingerprint
// the server presented; nothing is logged in or stored.
Result<std::string> probe_server_fingerprint(std::string_view host, std::uint16_t port,
                                             const ServerTimings& timings = {});

// Proves the server over SSH and SFTP (all network work first), then adds it
// at the end of the store under the store lock: at most 50, no two with the
// same host, port, username and resolved folder.
Result<ServerConnection> save_server_connection(AppHandle& app, NewServer input, const ServerTimings& timings = {});

}  // namespace kelvo::servers
