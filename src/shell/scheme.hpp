#pragma once
// Registers the deep-link scheme for the current user the freedesktop way:
// a desktop entry `dev.kelvo.launcher.desktop` in $XDG_DATA_HOME/applications
// that handles x-scheme-handler/kelvo, made the default handler with
// `xdg-mime` when that tool is installed.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelvo::shell {

// The desktop entry's text for the program at `executable`.
std::string desktop_entry(const std::filesystem::path& executable, std::string_view scheme);
// Quotes one argument of an Exec line (desktop entry rules: double quotes,
// backslash before `"`, `` ` ``, `$` and `\`, then the string escapes of the
// file format; `%` doubled).
std::string quote_exec_argument(std::string_view arg);

// Writes the entry (only when its text changed) and, when `xdg-mime` is on
// PATH and another handler is the default, sets this one. Failing to write
// the entry is an error; a failing or missing `xdg-mime` is only reported on
// standard error, since the entry alone already lists the scheme.
Status register_deep_link_scheme(std::string_view scheme);

}  // namespace kelvo::shell
