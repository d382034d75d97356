#pragma once
// Linking a saved server to the hosting panel that runs it, and unlinking
// it. A link is made only for a server that deploys into its SFTP root: the
// saved folder becomes that root's canonical path.

#include <optional>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"
#include "servers/server_store.hpp"
#include "servers/sftp_session.hpp"

namespace kelvo::servers {

// The argument `input` of configure_server_panel.
struct PanelInput {
  std::string serverUrl;                    // the server's page in the panel
  std::string apiKey;                       // a client API key
  std::optional<std::string> serverFolder;  // none: the saved folder
};
Result<PanelInput> read_panel_input(const json::Record& rec);

// The stored link from what the player pasted: the path guards, the URL
// rules (before the key), then the key.
Result<PanelCredentials> parse_panel_input(const PanelInput& input);

// Under the server's operation lock: the panel proves it runs this very
// server and the key may control it, the folder is the SFTP root, and then
// the link replaces any earlier one. A failure writes nothing.
Result<ServerConnection> configure_server_panel(AppHandle& app, std::string_view server_id, const PanelInput& input,
                                                const ServerTimings& timings = {});
// Removes the link (also when there is none); contacts nothing.
Result<ServerConnection> disconnect_server_panel(AppHandle& app, std::string_view server_id);

}  // namespace kelvo::servers
