#pragma once
// The program file of a hosted world's server and a Java to run it: for a
// vanilla instance the server jar Mojang publishes for the version, for a
// Fabric instance the Fabric server launcher. Both are kept in
// `.kelvo-host/server-cache` as "<kind>-<version>.jar", written through a
// temporary so a broken download never takes the place of a good file. The
// Java major version always comes from the version's own metadata (Fabric
// included), so a version that needs 21 gets 21.
//
// Every download of one start goes through one client with the four hosts a
// server file can come from: the Fabric metadata service, Mojang's version
// metadata host, its game-files host and its older download host.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/endpoints.hpp"
#include "core/error.hpp"
#include "core/url.hpp"
#include "gamefiles/game_download.hpp"

namespace kelvo::hosting {

inline constexpr std::uint64_t kServerMetadataCap = 16u * 1024u * 1024u;
inline constexpr std::uint64_t kServerFileCap = 128u * 1024u * 1024u;
inline constexpr std::uint64_t kSmallestFabricLauncher = 16384;
inline constexpr std::string_view kServerCacheFolder = "server-cache";

// The download client of one start: "KelvoLauncher/0.9.0", 15 s to connect,
// 120 s for a whole request, the four trusted hosts.
gamefiles::GameDownloadClient make_server_download_client(
    const endpoints::Endpoints& endpoints = endpoints::current());

// https on one of the client's hosts, else "A server download URL is
// invalid." or "A server file uses an untrusted download host.".
Result<url::Url> check_server_download_url(const gamefiles::GameDownloadClient& client, std::string_view url);

// One GET into memory, at most `cap` bytes (a declared length above it is
// refused before the body is read).
Result<std::string> fetch_server_download(const gamefiles::GameDownloadClient& client, std::string_view url,
                                          std::uint64_t cap);

struct ServerFile {
  std::filesystem::path path;
  std::uint32_t java_major = 17;
};

// Brings the server file of `kind` ("vanilla" or "fabric") for `game_version`
// into `cache` and answers it with the Java major version it needs.
Result<ServerFile> ensure_server_file(const gamefiles::GameDownloadClient& client, std::string_view kind,
                                      std::string_view game_version, const std::filesystem::path& cache,
                                      const endpoints::Endpoints& endpoints = endpoints::current());

// An installed Java of exactly `major`, else Mojang's runtime installed with
// progress under "host-<instance id>".
Result<std::filesystem::path> ensure_server_java(AppHandle& app, const gamefiles::GameDownloadClient& client,
                                                 std::string_view instance_id, std::uint32_t major);

}  // namespace kelvo::hosting
