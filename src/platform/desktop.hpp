#pragma once
// The desktop's handlers: open a file, folder or web address with the default
// application, move a file to the trash (GIO). Headless builds and tests can
// replace the opener to record what would be opened.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelvo::platform {

// Opens a web address (http/https only) with the default browser.
Status open_url(std::string_view url);
// Opens Steam's store page of an app ("steam://store/<id>") with the
// system's handler of Steam addresses. Only decimal app ids.
Status open_steam_store_page(std::string_view app_id);
// Hands "<scheme>://<rest>" to the system's handler of a game client's own
// scheme ("fivem://connect/host:port"). The scheme is lower-case letters and
// never one the desktop uses for files, pages or scripts; `rest` holds no
// control character or white space.
Status open_scheme_link(std::string_view scheme, std::string_view rest);
// Opens an existing folder or file with the default handler.
Status open_path(const std::filesystem::path& path);
// Moves to the trash; fails when the trash is unavailable (never deletes).
Status move_to_trash(const std::filesystem::path& path);

// Test seam: every open goes to `fn` (uri) instead of the desktop. Also taken
// from KELVO_TEST_OPEN_LOG (a file each opened uri is appended to) in builds
// with KELVO_BUILD_TESTS.
void set_opener_for_testing(std::function<Status(const std::string& uri)> fn);

}  // namespace kelvo::platform
