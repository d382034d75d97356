#pragma once
// `start_hosted_world`: one world of an instance as a dedicated server on
// this computer. The arguments and the one-session rule are checked, a fresh
// session folder is made in `.kelvo-host/runtimes` with the instance's mods,
// the world's `server.properties` and `eula.txt`, the server file and a Java
// are brought in (server_files.hpp), and the server starts with the session
// folder as its working folder and the instance's `saves` as its universe.
// The answer comes once the server accepts connections on 127.0.0.1; the
// watcher (host_state.hpp) ends the session when the process ends.
//
// A start that fails after the server process was started ends the server's
// tree and reaps it before answering, so a failed start never leaves a
// server behind holding the port and the world.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "hosting/host_state.hpp"

namespace kelvo::hosting {

struct HostStartRequest {
  std::string instanceId;
  std::string gameVersion;
  std::string loader;
  std::string worldName;
  std::uint16_t port = 0;
  std::uint8_t maxPlayers = 0;
  std::uint8_t memoryGb = 0;
  bool acceptedEula = false;
};

// The `HostedWorldStatus` of the started server, or the sentence of the step
// that failed.
Result<json::Json> start_hosted_world(AppHandle& app, const std::shared_ptr<HostState>& state,
                                      const HostStartRequest& request);

// 1 to 32 bytes of ASCII letters, digits, ".", "-", "_".
Status validate_hosted_game_version(std::string_view game_version);

// Binds 0.0.0.0:port (with SO_REUSEADDR, so sockets of a server that just
// stopped, waiting out TIME_WAIT, do not count) and lets go at once.
Status check_port_free(std::uint16_t port);

// Deletes the earlier session folders of `runtimes` (real folders only; a
// link is never followed) and makes "session-<nanoseconds>".
Result<std::filesystem::path> prepare_host_session_folder(const std::filesystem::path& host_folder);

// Copies every regular ".jar" (any case) of the instance's `mods` into the
// session's `mods`, which is made even when the instance has none.
Status copy_hosted_mods(const std::filesystem::path& instance_folder,
                        const std::filesystem::path& session_folder);

// "<address>:<port>" of this computer on the local network, learnt from a UDP
// socket connected towards `probe_target`; "127.0.0.1:<port>" when that fails.
std::string detect_lan_address(std::uint16_t port, std::string_view probe_target);

// The last non-blank line among the log's last 600 characters, trimmed, or
// "Open the Kelvo Host log for more details.".
std::string read_host_log_tail(const std::filesystem::path& log_path);

// A hook run right after the server process started, before anything else
// uses it; its failure ends the start as any later step's would.
void set_after_server_spawn_for_testing(std::function<Status(std::uint32_t pid)> hook);

}  // namespace kelvo::hosting
