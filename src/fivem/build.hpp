#pragma once
// The FXServer build of one platform as one descriptor: where its build page
// lives on the server-build host, where the page's embedded data names the
// recommended build, how the build's file is named, which files make it
// installed, and how the server program is started from the unpacked tree.
//
// Windows: `server.7z` holding `FXServer.exe` at its top. Linux: `fx.tar.xz`,
// a musl tree with `run.sh` at its top, whose last line execs the bundled
// loader with the library path and FXServer; the launcher starts that same
// argument list itself (run.sh leaves its own folder unquoted, so a data
// folder with a space would break it). The Linux page path and data pointer
// are not published anywhere official, so both may be replaced by the
// settings `fivemBuildPagePath` and `fivemBuildDataPointer` (environment
// KELVO_FIVEM_BUILD_PAGE_PATH, KELVO_FIVEM_BUILD_DATA_POINTER).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelvo::fivem {

struct FxServerBuild {
  std::string page_path;         // on the server-build host
  std::string data_pointer;      // JSON pointer to the recommended build's address
  std::string archive_name;      // the download's name in the staging folder, and the address's last part
  std::string program;           // relative to `server`: the file that must exist after extraction
  std::vector<std::string> installed_files;  // relative to `server`: all must be regular files
  // "FXServer.exe is missing from the official build."
  std::string missing_program_sentence() const;
};

const FxServerBuild& windows_fxserver_build();
const FxServerBuild& linux_fxserver_build();
// This platform's descriptor with the settings' overrides applied.
FxServerBuild current_fxserver_build(const std::filesystem::path& data_folder);

struct ServerCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};
// How `build` starts from `server_dir` with the working folder server-data:
// Windows runs FXServer.exe "+exec" "server.cfg"; Linux runs run.sh's exec
// line with the folder as one argument each time.
ServerCommand fxserver_command(const FxServerBuild& build, const std::filesystem::path& server_dir);

// The entry-name rule of the Windows archive tool's listing: false for a
// name beginning with "/", holding ":", or with a drive, UNC, root or ".."
// component once backslashes read as slashes. "." and empty names pass.
bool is_safe_windows_archive_entry(std::string_view name);
// The listing's lines as the Windows tool prints them: split at line feeds,
// a carriage return before one removed, nothing after a final line feed.
std::vector<std::string> archive_listing_lines(std::string_view listing);

// "exit code: 1"; a code with its highest bit set in lower-case hex with "0x".
std::string exit_code_description(std::uint32_t code);

}  // namespace kelvo::fivem
