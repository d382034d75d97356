#pragma once
// The address CurseForge gives for one file ("/mods/<id>/files/<id>/download-url"),
// asked when a file record carries none. The one provider request that is
// sent again: after no answer, a 429 or a 5xx it waits 500 ms, then 1000 ms,
// for three attempts in all, each within 30 seconds.
//
// Sample answer: { "data": "https://edge.forgecdn.net/files/4567/890/sodium.jar" }

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http.hpp"

namespace kelvo::modpacks {

inline constexpr std::string_view kCurseForgeUnreachableForUrl =
    "CurseForge could not be reached for a download URL. Retry later.";
inline constexpr std::string_view kCurseForgeInvalidDownloadUrl = "CurseForge returned an invalid download URL.";
inline constexpr std::chrono::seconds kDownloadUrlTimeout{30};

// How the lookup waits between attempts; a real sleep when empty.
using RetrySleep = std::function<void(std::chrono::milliseconds)>;

// The address (untrimmed), nothing (403, 404, or `data` null, missing or
// blank), or a failure sentence: kCurseForgeUnreachableForUrl after three
// attempts without an answer, kCurseForgeInvalidDownloadUrl for a 2xx body
// that is not {"data": text or null}, "CurseForge download lookup failed
// (HTTP <status>). Retry later." for any other status, and for a 429 or 5xx
// on the third attempt. A key that cannot travel as a header is never sent
// (answered as unreachable, at once). The address is not checked here:
// whoever downloads it checks its host.
Result<std::optional<std::string>> fetch_curseforge_download_url(const http::Client& client,
                                                                 std::string_view api_key,
                                                                 std::uint64_t mod_id, std::uint64_t file_id,
                                                                 const RetrySleep& sleep = {});

}  // namespace kelvo::modpacks
