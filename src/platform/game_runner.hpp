#pragma once
// The one way the launcher starts a Windows game (.exe) on this system.
//
// On Windows the executable is started directly. On Linux it goes through a
// compatibility layer: a program (Steam's Proton, or a runner the user set)
// that is handed the executable and its arguments, with the environment the
// layer needs. What the layer is comes from the caller (steam/proton.hpp
// finds Steam's); this file turns a game start and a layer into one process
// start of the one process runner, so every Windows game of every feature is
// started the same way:
//   - the working folder is the game's folder, the three standard streams are
//     the null device, and the game runs in a session of its own;
//   - arguments that name local files (a mod loader's assembly) are written
//     as the game will read them: Z:\home\…\BepInEx\core\X.dll under Wine,
//     where Z: is the root of the file system, and as they are on Windows;
//   - DLLs the game must load from its own folder in place of the system's
//     (a mod loader's proxy, such as BepInEx's winhttp.dll) are named to
//     Wine as native-then-builtin overrides ("winhttp=n,b"), ahead of any the
//     user's environment already carries.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/process.hpp"

namespace kelvo::platform {

// One argument of a Windows program: plain text, or a local path written in
// the form the program reads, possibly after a fixed option text
// ("--melonloader.basedir=" directly followed by the path).
struct GameArgument {
  std::string text;
  bool is_path = false;
  std::string prefix{};  // written before a path as it stands

  static GameArgument plain(std::string t) { return {std::move(t), false}; }
  static GameArgument path(const std::filesystem::path& p) { return {p.string(), true}; }
  static GameArgument prefixed_path(std::string option, const std::filesystem::path& p) {
    return {p.string(), true, std::move(option)};
  }
};

// A Windows program to start.
struct WindowsGame {
  std::filesystem::path executable;        // the .exe
  std::filesystem::path working_folder;    // usually the executable's folder
  std::vector<GameArgument> args;
  std::vector<std::string> native_dlls;    // DLL base names, e.g. "winhttp"
  std::map<std::string, std::string> env;  // set for the game whatever the layer
};

// How Windows programs run here: `program` + `leading_args`, then the
// executable and its arguments; `env` is set for it. `windows_paths` says
// whether path arguments become Wine's Z:\ form.
struct CompatLayer {
  std::filesystem::path program;
  std::vector<std::string> leading_args;
  std::map<std::string, std::string> env;
  bool windows_paths = true;
};

// A POSIX absolute path as a Wine program reads it: "Z:" and the path with
// every '/' turned into '\' (/home/ada/x.dll -> Z:\home\ada\x.dll). A
// relative path is made absolute first.
std::string wine_path(const std::filesystem::path& path);

// WINEDLLOVERRIDES for `dlls` ahead of `existing` (the user's value, kept):
// "winhttp=n,b" or "winhttp=n,b;d3d11=n". Nothing when `dlls` is empty and
// `existing` is empty.
std::string dll_overrides(const std::vector<std::string>& dlls, std::string_view existing);

// The process start for `game`: directly when `layer` is nothing (Windows),
// else through the layer. Standard streams on the null device, own session.
ProcessOptions windows_game_process(const WindowsGame& game, const std::optional<CompatLayer>& layer);

// The runner the user set for Windows games, overriding any other layer:
// $KELVO_GAME_RUNNER, else "windowsGameRunner" in the launcher settings of
// `data_folder`. The text is one program (a path, or a name looked up on
// PATH) that is given the executable and its arguments, e.g. "wine".
std::optional<std::string> configured_game_runner(const std::filesystem::path& data_folder);

// The layer of a configured runner: no leading arguments, paths in Wine's
// form.
CompatLayer runner_layer(const std::string& runner);

// Starts the process of windows_game_process.
Result<std::unique_ptr<Process>> start_windows_game(const WindowsGame& game, const std::optional<CompatLayer>& layer);

}  // namespace kelvo::platform
