/*
 * Works out how a Windows game from Steam is started: through the configured runner, else directly
 * on Windows and through Proton elsewhere. For Proton, proton_layer checks the game's prefix, puts
 * the Steam root that owns the library first, chooses a tool and turns that tool's manifest into a
 * program with leading arguments. The choice joins two sources: the tools found on disk, each with
 * the names it may go by, and the name in Steam's config.vdf. A missing prefix, root, tool or
 * runtime comes back as a sentence for the player.
 */
#include "steam/proton.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/text.hpp"
#include "steam/libraries.hpp"
#include "steam/vdf.hpp"

namespace kelvo::steam {
namespace {

namespace stdfs = std::filesystem;

// The error_code form answers false, without throwing, for a path that is missing or cannot be
// examined.
bool is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

bool is_folder(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

// The names Steam's config uses for Valve's tool in folder `folder_name`:
// "Proton - Experimental" is proton_experimental, "Proton Hotfix"
// proton_hotfix, "Proton 9.0" proton_9, "Proton 5.13" proton_513.
std::vector<std::string> valve_tool_names(std::string_view folder_name) {
  std::vector<std::string> names;
  std::string generic;
  // Letters and digits are lowered, and each run of other characters becomes one underscore, with
  // none at the start. In "Proton - Experimental" the first space adds the underscore, and the
  // dash and second space add nothing.
  for (char c : folder_name) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum) generic += text::ascii_lower(c);
    else if (!generic.empty() && generic.back() != '_') generic += '_';
  }
  while (!generic.empty() && generic.back() == '_') generic.pop_back();
  names.push_back(generic);  // "proton_experimental", "proton_hotfix", "proton_9_0"
  std::string_view rest = folder_name;
  if (rest.starts_with("Proton ")) {
    rest.remove_prefix(7);
    auto dot = rest.find('.');
    // Both sides of the dot must be digits only. "Proton 9.0" then gives proton_9_0, proton_9 and
    // proton_90, and "Proton 5.13" gives proton_5_13 and proton_513; a spare name does no harm
    // unless another tool is configured under it.
    if (dot != std::string_view::npos && text::is_ascii_digits(rest.substr(0, dot)) &&
        text::is_ascii_digits(rest.substr(dot + 1))) {
      std::string major(rest.substr(0, dot)), minor(rest.substr(dot + 1));
      if (minor == "0") names.push_back("proton_" + major);
      names.push_back("proton_" + major + minor);
    }
  }
  return names;
}

// The numbers in a tool's name, for ordering: "GE-Proton9-20" is 9, 20.
std::vector<unsigned long> version_of(std::string_view name) {
  std::vector<unsigned long> out;
  std::size_t i = 0;
  while (i < name.size()) {
    if (name[i] >= '0' && name[i] <= '9') {
      std::size_t j = i;
      while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
      // Nine digits at most are read, since 999999999 fits an unsigned long even where that has 32
      // bits. `j` is already past the whole run, so the digits beyond the ninth are dropped and do
      // not become a number of their own.
      auto n = text::parse_ascii_u64(name.substr(i, std::min<std::size_t>(j - i, 9)));
      out.push_back(n ? static_cast<unsigned long>(*n) : 0);
      i = j;
    } else {
      ++i;
    }
  }
  return out;
}

void add_user_tools(const stdfs::path& tools_folder, std::vector<CompatTool>& out) {
  std::error_code ec;
  // A missing folder sets `ec`, so the loop below does not run. An error midway ends the loop and
  // keeps the entries gathered so far.
  stdfs::directory_iterator it(tools_folder, ec), end;
  std::vector<stdfs::path> dirs;
  for (; !ec && it != end; it.increment(ec)) dirs.push_back(it->path());
  // Directory order is unspecified; sorting makes the choice between equally ranked tools the same
  // on each run.
  std::sort(dirs.begin(), dirs.end());
  for (const auto& dir : dirs) {
    auto doc = parse_vdf(read_steam_text(dir / "compatibilitytool.vdf"));
    // Only malformed text stops here. A folder without the file reads as an empty text, which
    // parses to a root with no children, and is passed over at the lookup below.
    if (!doc) continue;
    const VdfNode* tools = doc->find({"compatibilitytools", "compat_tools"});
    if (tools == nullptr) continue;
    for (const auto& entry : tools->children) {
      if (!entry.is_block) continue;
      // Without an install path the tool lies beside its description. A relative path counts from
      // that folder, an absolute one is taken as it is.
      auto install = entry.text("install_path").value_or(".");
      stdfs::path folder = stdfs::path(install).is_absolute() ? stdfs::path(install) : dir / install;
      if (!is_file(folder / "proton")) continue;
      CompatTool tool;
      // Steam's config refers to a user's tool by this block's key, so it is the one name to
      // match; the display name is for messages and for the version order.
      tool.names = {entry.key};
      tool.display_name = entry.text("display_name").value_or(entry.key);
      // Normalizing turns "dir/." into "dir/", whose file name is empty; taking the parent then
      // removes the trailing separator.
      folder = folder.lexically_normal();
      if (folder.filename().empty()) folder = folder.parent_path();  // "dir/." is the folder itself
      tool.folder = folder;
      out.push_back(std::move(tool));
    }
  }
}

struct ToolCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::string> required_runtime;
};

// How a tool is called for `verb`, from its toolmanifest.vdf:
//   "manifest" { "commandline" "/proton %verb%" "require_tool_appid" "1628350" }
ToolCommand tool_command(const CompatTool& tool, std::string_view verb) {
  ToolCommand out;
  // The default command, `<tool>/proton <verb>`, stays in force when the manifest is missing,
  // malformed or has no usable command line.
  out.program = tool.folder / "proton";
  out.args = {std::string(verb)};
  auto doc = parse_vdf(read_steam_text(tool.folder / "toolmanifest.vdf"));
  const VdfNode* manifest = doc ? doc->child("manifest") : nullptr;
  if (manifest == nullptr) return out;
  // The id becomes part of a file name in find_app_manifest, so only digits are accepted. With any
  // other value the tool counts as needing no runtime.
  if (auto runtime = manifest->text("require_tool_appid"); runtime && text::is_ascii_digits(*runtime) &&
                                                          !runtime->empty())
    out.required_runtime = *runtime;
  if (auto line = manifest->text("commandline")) {
    auto words = text::split_words(*line);
    // Only a command inside the tool's own folder is taken from its manifest.
    if (!words.empty() && words[0].starts_with('/') && words[0].find("..") == std::string_view::npos) {
      // The leading slash has to go: joining a folder with "/proton" would discard the folder and
      // give /proton at the file system's root. "/proton %verb%" with the verb run becomes
      // `<tool>/proton` and the one argument run.
      out.program = tool.folder / std::string(words[0].substr(1));
      out.args.clear();
      for (std::size_t i = 1; i < words.size(); ++i)
        out.args.push_back(text::replace_all(std::string(words[i]), "%verb%", verb));
    }
  }
  return out;
}

}  // namespace

std::vector<CompatTool> list_proton_tools(const std::vector<stdfs::path>& roots,
                                          const std::vector<stdfs::path>& libraries) {
  std::vector<CompatTool> out;
  // The order decides between equals in choose_proton_tool: the roots' user tools in root order,
  // then the system's, then Valve's by library.
  for (const auto& root : roots) add_user_tools(root / "compatibilitytools.d", out);
#ifndef _WIN32
  for (const char* system : {"/usr/share/steam/compatibilitytools.d", "/usr/local/share/steam/compatibilitytools.d"})
    add_user_tools(system, out);
#endif
  for (const auto& library : libraries) {
    std::error_code ec;
    stdfs::directory_iterator it(library / "steamapps" / "common", ec), end;
    std::vector<stdfs::path> dirs;
    for (; !ec && it != end; it.increment(ec)) dirs.push_back(it->path());
    std::sort(dirs.begin(), dirs.end());
    for (const auto& dir : dirs) {
      std::string name = dir.filename().string();
      // Other games and tools share this folder, so both the name and the `proton` file are
      // required.
      if (!name.starts_with("Proton") || !is_file(dir / "proton")) continue;
      out.push_back(CompatTool{valve_tool_names(name), name, dir});
    }
  }
  return out;
}

std::optional<std::string> configured_compat_tool(std::string_view app_id, const std::vector<stdfs::path>& roots) {
  for (const auto& root : roots) {
    auto doc = parse_vdf(read_steam_text(root / "config" / "config.vdf"));
    if (!doc) continue;
    const VdfNode* mapping = doc->find({"InstallConfigStore", "Software", "Valve", "Steam", "CompatToolMapping"});
    if (mapping == nullptr) continue;
    // The app's own entry is tried before the default "0". An entry with an empty name counts as
    // none, so the search goes on to the default and then to the next root.
    for (std::string_view key : {app_id, std::string_view("0")}) {
      const VdfNode* entry = mapping->child(key);
      if (entry == nullptr) continue;
      auto name = entry->text("name");
      if (name && !name->empty()) return *name;
    }
  }
  return std::nullopt;
}

std::optional<CompatTool> choose_proton_tool(std::string_view app_id, const std::vector<stdfs::path>& roots,
                                             const std::vector<stdfs::path>& libraries) {
  auto tools = list_proton_tools(roots, libraries);
  if (tools.empty()) return std::nullopt;
  // A configured tool that is not among the installed ones is no error: the loops find no match
  // and the version order below decides.
  if (auto chosen = configured_compat_tool(app_id, roots)) {
    for (const auto& tool : tools)
      for (const auto& name : tool.names)
        if (text::ascii_iequals(name, *chosen)) return tool;
  }
  // A stable order: the highest version first, then the first found.
  auto it = tools.begin();
  for (auto t = tools.begin(); t != tools.end(); ++t)
    if (version_of(t->display_name) > version_of(it->display_name)) it = t;
  return *it;
}

Result<platform::CompatLayer> proton_layer(const SteamWindowsGame& game, const std::vector<stdfs::path>& roots,
                                           const std::vector<stdfs::path>& libraries) {
  auto compat_data = game.library / "steamapps" / "compatdata" / game.app_id;
  if (!is_folder(compat_data))
    return fail(fmt::format(
        "{} has no Proton prefix yet. Start {} once through Steam so that Steam sets it up, then launch it here again.",
        game.display_name, game.display_name));
  // Besides giving the player a reason, this guarantees that `ordered` has a front element for the
  // client path below.
  if (roots.empty())
    return fail(fmt::format("No Steam installation was found, so {} cannot be started through Proton.",
                            game.display_name));
  // The Steam that keeps the game's library is the game's client, and its
  // configuration says which tool it chose.
  std::vector<stdfs::path> ordered = roots;
  if (auto owner = steam_root_of_library(game.library, roots)) {
    // The owner is moved, not copied, to the front. From there its configuration is asked first,
    // its user tools are listed first, and it becomes the client install path.
    std::erase(ordered, *owner);
    ordered.insert(ordered.begin(), *owner);
  }
  auto tool = choose_proton_tool(game.app_id, ordered, libraries);
  if (!tool)
    return fail(fmt::format(
        "No Proton was found in the Steam libraries. Install Proton through Steam (Library, Tools) or set a Windows "
        "game runner in the launcher settings, then launch {} again.",
        game.display_name));

  platform::CompatLayer layer;
  layer.env["STEAM_COMPAT_DATA_PATH"] = compat_data.string();
  layer.env["STEAM_COMPAT_CLIENT_INSTALL_PATH"] = ordered.front().string();
  layer.env["SteamAppId"] = game.app_id;
  layer.windows_paths = true;

  // The verb changes only the arguments, so this call also tells whether the tool needs a runtime
  // at all.
  auto direct = tool_command(*tool, "run");
  if (!direct.required_runtime) {
    layer.program = direct.program;
    layer.leading_args = direct.args;
    return layer;
  }
  // Through the runtime, Steam hands the tool the runtime's verb.
  auto inner = tool_command(*tool, "waitforexitandrun");
  std::optional<stdfs::path> entry_point;
  if (auto manifest = find_app_manifest(*inner.required_runtime, libraries)) {
    // Without an "installdir" the empty fallback leaves steamapps/common itself, and the entry
    // point test then decides whether the runtime counts as installed.
    auto folder = app_install_folder(*manifest, read_steam_text(manifest->path), "");
    if (is_file(folder / "_v2-entry-point")) entry_point = folder / "_v2-entry-point";
  }
  if (!entry_point)
    return fail(fmt::format(
        "{} needs the Steam Linux Runtime (Steam app {}), which is not installed. Start {} once through Steam so "
        "that Steam installs it, then launch it here again.",
        tool->display_name, *inner.required_runtime, game.display_name));
  layer.program = *entry_point;
  // The entry point is now the program that runs, so the tool's own program moves into the
  // arguments, after the "--" and before its own arguments.
  layer.leading_args = {"--verb=waitforexitandrun", "--", inner.program.string()};
  for (auto& a : inner.args) layer.leading_args.push_back(a);
  return layer;
}

Result<std::optional<platform::CompatLayer>> windows_game_layer(const SteamWindowsGame& game,
                                                                const stdfs::path& data_folder) {
  // Asked before any Steam folder is looked at, so a configured runner works with no Proton and no
  // prefix present.
  if (auto runner = platform::configured_game_runner(data_folder)) {
    auto layer = platform::runner_layer(*runner);
    layer.env["SteamAppId"] = game.app_id;
    return std::optional<platform::CompatLayer>(std::move(layer));
  }
#ifdef _WIN32
  // A success that holds no layer, which is different from an error: the caller goes on and starts
  // the game without one.
  return std::optional<platform::CompatLayer>();
#else
  auto roots = steam_root_folders();
  auto libraries = list_steam_library_folders();
  auto layer = proton_layer(game, roots, libraries);
  if (!layer.has_value()) return std::unexpected(layer.error());
  return std::optional<platform::CompatLayer>(std::move(*layer));
#endif
}

Result<std::unique_ptr<platform::Process>> start_steam_windows_game(const SteamWindowsGame& game,
                                                                    const platform::WindowsGame& start,
                                                                    const stdfs::path& data_folder) {
  auto layer = windows_game_layer(game, data_folder);
  if (!layer.has_value()) return std::unexpected(layer.error());
  return platform::start_windows_game(start, *layer);
}

}  // namespace kelvo::steam
