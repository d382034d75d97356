#pragma once
// The same file on Modrinth: for a CurseForge file without an automatic
// download, Modrinth is asked by the file's SHA-1 ("/version_file/<sha1>?algorithm=sha1")
// whether it publishes the very same bytes in a version that suits the
// instance. One request, no retry; every problem means "no copy".

#include <optional>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "modpacks/modrinth_version_file.hpp"

namespace kelvo::modpacks {

// The version as read and a copy of its first file whose "sha1" equals the
// asked one (ASCII case ignored).
struct IdenticalModrinthFile {
  ModrinthVersionFile version;
  ModrinthVersionDownload file;
};

// Nothing unless `sha1` is 40 hex digits (no request then), the answer is a
// 2xx `ModrinthVersionFile`, `version_supports_game_and_loader` holds and a
// file carries the SHA-1. The SHA-1 is sent in the case given. The address
// is not checked here: the caller's download checks its host.
std::optional<IdenticalModrinthFile> lookup_identical_modrinth_file(const http::Client& client,
                                                                    std::string_view sha1,
                                                                    std::string_view game_version,
                                                                    std::string_view loader);

// The matching file's `url` only.
std::optional<std::string> find_identical_modrinth_copy(const http::Client& client, std::string_view sha1,
                                                        std::string_view game_version, std::string_view loader);

}  // namespace kelvo::modpacks
