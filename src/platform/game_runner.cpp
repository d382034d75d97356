/*
 * Turns a game and an optional compatibility layer into the options for one process start. Without
 * a layer the executable itself is the program; with one, the layer's program runs and gets its
 * leading arguments, then the executable, then the game's arguments. Only the last function starts
 * a process, the rest just build values.
 */
#include "platform/game_runner.hpp"

#include <cstdlib>

#include "core/launcher_settings.hpp"

namespace kelvo::platform {
namespace {
namespace stdfs = std::filesystem;
}  // namespace

std::string wine_path(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path absolute = path.is_absolute() ? path : stdfs::absolute(path, ec);
  // Normalising works on the text alone and follows no symbolic links: /home/ada/../x.dll becomes
  // /home/x.dll and so Z:\home\x.dll.
  std::string text = absolute.lexically_normal().string();
  std::string out = "Z:";
  for (char c : text) out += c == '/' ? '\\' : c;
  return out;
}

std::string dll_overrides(const std::vector<std::string>& dlls, std::string_view existing) {
  std::string out;
  for (const auto& dll : dlls) {
    if (!out.empty()) out += ';';
    out += dll + "=n,b";
  }
  if (!existing.empty()) {
    if (!out.empty()) out += ';';
    out += existing;
  }
  return out;
}

ProcessOptions windows_game_process(const WindowsGame& game, const std::optional<CompatLayer>& layer) {
  ProcessOptions options;
  options.cwd = game.working_folder;
  options.stdout_mode = Output::discard;
  options.stderr_mode = Output::discard;
  options.new_session = true;
  options.env_set = game.env;
  if (!layer) {
    options.program = game.executable;
    for (const auto& a : game.args) options.args.push_back(a.prefix + a.text);
    return options;
  }
  options.program = layer->program;
  options.args = layer->leading_args;
  // The executable stays a POSIX path even when windows_paths is set; only arguments marked as
  // paths are rewritten.
  options.args.push_back(game.executable.string());
  for (const auto& a : game.args)
    options.args.push_back(a.prefix + (a.is_path && layer->windows_paths ? wine_path(a.text) : a.text));
  // Runs after the game's own variables were copied, so the layer wins where both set the same
  // name.
  for (const auto& [k, v] : layer->env) options.env_set[k] = v;
  if (!game.native_dlls.empty()) {
    const char* user = std::getenv("WINEDLLOVERRIDES");
    options.env_set["WINEDLLOVERRIDES"] = dll_overrides(game.native_dlls, user != nullptr ? user : "");
  }
  return options;
}

std::optional<std::string> configured_game_runner(const stdfs::path& data_folder) {
  auto text = settings::configured_text("KELVO_GAME_RUNNER", data_folder, "windowsGameRunner");
  // An empty setting counts as none, so an empty program name is never returned.
  if (!text || text->empty()) return std::nullopt;
  return text;
}

CompatLayer runner_layer(const std::string& runner) {
  CompatLayer layer;
  layer.program = runner;
  layer.windows_paths = true;
  return layer;
}

Result<std::unique_ptr<Process>> start_windows_game(const WindowsGame& game, const std::optional<CompatLayer>& layer) {
  return Process::start(windows_game_process(game, layer));
}

}  // namespace kelvo::platform
