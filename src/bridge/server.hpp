#pragma once
// The client bridge's endpoint: HTTP/1.1 on 127.0.0.1 at a port the system
// picks, announced with a fresh token in `kelvo-bridge.json` of the managed
// profile's `config` folder. One connection carries one request, read and
// gated by the bridge's own parser (request.hpp), decided by actions.hpp, and
// answered at once or after the window replied to the forwarded request.
//
// The server runs on a thread of its own. At most 64 connections are open at
// a time, so a local process cannot exhaust the launcher's descriptors; at the
// cap the oldest connection that has not yet sent its whole, authorised
// request head is closed for the newcomer (the game's client sends its head at
// once), and only when none is left unproven is the newcomer closed. A
// connection has a few seconds for its request head and one deadline from
// acceptance to its last byte; a forwarded request waits a shorter time for
// the window. A failed accept (descriptors exhausted for a moment) is retried
// shortly after.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "bridge/state.hpp"
#include "core/command.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"

namespace kelvo::bridge {

inline constexpr std::string_view kAnnouncementFile = "kelvo-bridge.json";
inline constexpr std::size_t kMaxOpenConnections = 64;

struct BridgeTimings {
  std::chrono::milliseconds reply_wait{std::chrono::seconds(30)};
  std::chrono::milliseconds connection_deadline{std::chrono::seconds(40)};
  std::chrono::milliseconds head_deadline{std::chrono::seconds(5)};
};

// How the feature starts the bridge. A door that serves no window and lives
// for one command (the terminal's `invoke NAME`) registers this with
// `listen` false first: it must not replace the announcement of a launcher
// that is running.
struct BridgeOptions {
  bool listen = true;
  BridgeTimings timings;
};

// Every failure of the announcement's folder begins so.
inline constexpr std::string_view kConfigFolderSentencePrefix = "The Kelvo Client config folder";
inline constexpr std::string_view kConfigFolderLinked =
    "The Kelvo Client config folder is a link or not a folder. Remove it and start Kelvo Launcher again.";

// The open `config` folder of the managed profile folder `profile`, made
// (with `create`) and opened without following a link on the way; a link or
// a file under the name is refused with kConfigFolderLinked.
Result<fs::UniqueFd> config_folder_of(const std::filesystem::path& profile, bool create);

// 64 lowercase hex digits: two random version-4 UUIDs without hyphens.
std::string make_bridge_token();

// The announcement's text: {"token":…,"url":"http://127.0.0.1:<port>/api"}.
std::string announcement_text(std::string_view token, std::uint16_t port);

class BridgeServer {
 public:
  // Binds the listener, makes the token, creates the profile's `config`
  // folder (0700) and writes the announcement there atomically (0600), then
  // accepts. Any failure closes the listener and is returned.
  static Result<std::unique_ptr<BridgeServer>> start(AppHandle& app, std::shared_ptr<ClientBridgeState> state,
                                                     BridgeTimings timings = {});
  // Stops accepting and drops every connection (their waits end unanswered).
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  std::uint16_t port() const;
  const std::string& token() const;
  // Connections open now (accepted and not yet closed), for tests.
  std::size_t open_connections() const;

  struct Impl;

 private:
  explicit BridgeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::bridge
