#pragma once
// Requests to the two content providers' APIs, shared by the catalogue and
// the pack jobs: the address of one API call, its trusted host, the answer
// cap, and the CurseForge key as this installation configures it.
//
// The key is never built in: `CURSEFORGE_API_KEY`, else the member
// "curseforgeApiKey" of the launcher settings file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/url.hpp"

namespace kelvo::modpacks {

// Every provider answer is refused past this size before it is parsed.
inline constexpr std::uint64_t kMaxProviderAnswerBytes = 32u * 1024u * 1024u;

inline constexpr std::string_view kCurseForgeKeyVariable = "CURSEFORGE_API_KEY";
inline constexpr std::string_view kCurseForgeKeySetting = "curseforgeApiKey";
// Where a player puts the key, said after every sentence that asks for one;
// it is read at each request, so no restart is needed.
inline constexpr std::string_view kCurseForgeKeyWhere =
    "Add it as \"curseforgeApiKey\" to the launcher settings file kelvo-settings.json in the launcher's data "
    "folder, or set CURSEFORGE_API_KEY.";

// The host of an API base address ("https://api.modrinth.com/v2" gives
// "api.modrinth.com"); empty when the address does not parse.
std::string api_host(std::string_view base);

// A GET of `base` + `path` with `query` form-encoded (in order, left out
// when empty): trusted host the base's host, answers capped at
// kMaxProviderAnswerBytes, `total` covering connection and body. Non-2xx
// answers come back as values so each caller words its own status.
http::Request provider_get(std::string_view base, std::string_view path, const url::Params& query,
                           std::chrono::seconds total);

// True when `value` may travel as a header value: no control character
// (below 0x20 except tab, and DEL). A key copied with a line break is never
// sent, so it cannot split or add a header.
bool is_sendable_header_value(std::string_view value);

// The configured CurseForge key, read afresh at each call: the environment
// variable when it is set, valid UTF-8 and not blank (its value exactly as
// set), else the settings member in `data_folder` under the same rule, else
// nothing. An empty `data_folder` skips the file.
std::optional<std::string> resolve_curseforge_api_key(const std::filesystem::path& data_folder);

}  // namespace kelvo::modpacks
