#include "support/fake_steam.hpp"

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace kelvo::testing {
namespace {

namespace stdfs = std::filesystem;

std::string vdf_path(const stdfs::path& p) {
  // Steam doubles backslashes; Linux paths have none, so this is the path.
  std::string out;
  for (char c : p.string()) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

// Replaces the whole mode, whatever put() left there; without the execute bit the script could not
// be started by its path.
void make_executable(const stdfs::path& p) {
  stdfs::permissions(p, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec);
}

// Quotes a path for sh. Inside single quotes only the quote itself is special, so it closes the
// string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string quoted(const stdfs::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

FakeSteam::FakeSteam(stdfs::path root) : root_(std::move(root)) {
  stdfs::create_directories(root_ / "steamapps" / "common");
  stdfs::create_directories(root_ / "config");
  // The scripts write here by shell redirection, which creates files but not folders, so the
  // folder has to exist before the first start.
  stdfs::create_directories(root_ / "stand-in");
  write_library_lists();
}

// A library goes into one list only: with `in_config` it appears in the config file and not in the
// one under steamapps.
void FakeSteam::add_library(const stdfs::path& library, bool in_config) {
  stdfs::create_directories(library / "steamapps" / "common");
  (in_config ? config_libraries_ : libraries_).push_back(library);
  write_library_lists();
}

void FakeSteam::write_library_lists() const {
  auto list = [&](const std::vector<stdfs::path>& extra) {
    std::ostringstream out;
    out << "\"libraryfolders\"\n{\n";
    // The root comes first in both files, so added libraries are numbered from 1 in the order they
    // were added.
    std::vector<stdfs::path> all{root_};
    all.insert(all.end(), extra.begin(), extra.end());
    for (std::size_t i = 0; i < all.size(); ++i) {
      out << "\t\"" << i << "\"\n\t{\n\t\t\"path\"\t\t\"" << vdf_path(all[i]) << "\"\n"
          << "\t\t\"label\"\t\t\"\"\n\t\t\"apps\"\n\t\t{\n\t\t}\n\t}\n";
    }
    out << "}\n";
    return out.str();
  };
  put(root_ / "steamapps" / "libraryfolders.vdf", list(libraries_));
  // Until a library is added with `in_config` there is no config file at all, rather than one that
  // lists the root alone.
  if (!config_libraries_.empty()) put(root_ / "config" / "libraryfolders.vdf", list(config_libraries_));
}

// An unset option leaves its line out instead of writing an empty value. The game folder is not
// created here, and a second call for the same app and library replaces the manifest.
stdfs::path FakeSteam::add_manifest(const stdfs::path& library, const std::string& app_id,
                                    std::optional<std::string> installdir, std::optional<std::string> buildid) {
  std::ostringstream out;
  out << "\"AppState\"\n{\n\t\"appid\"\t\t\"" << app_id << "\"\n\t\"Universe\"\t\t\"1\"\n";
  if (installdir) out << "\t\"installdir\"\t\t\"" << *installdir << "\"\n";
  if (buildid) out << "\t\"buildid\"\t\t\"" << *buildid << "\"\n";
  out << "\t\"UserConfig\"\n\t{\n\t\t\"language\"\t\t\"english\"\n\t}\n}\n";
  return put(library / "steamapps" / ("appmanifest_" + app_id + ".acf"), out.str());
}

stdfs::path FakeSteam::add_game(const stdfs::path& library, const std::string& folder, const std::string& executable) {
  return put(library / "steamapps" / "common" / folder / executable, "MZ stand-in game");
}

void FakeSteam::add_compat_data(const stdfs::path& library, const std::string& app_id) {
  stdfs::create_directories(library / "steamapps" / "compatdata" / app_id / "pfx");
}

std::string FakeSteam::stand_in_script() const {
  auto dir = root_ / "stand-in";
  std::string rec = quoted(record());
  return "#!/bin/sh\n"
         "rec=" + rec + "\n"
         "{\n"
         "  printf 'cwd=%s\\n' \"$(pwd -P)\"\n"
         "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
         "  [ -n \"${STEAM_COMPAT_DATA_PATH+x}\" ] && printf 'env.STEAM_COMPAT_DATA_PATH=%s\\n' \"$STEAM_COMPAT_DATA_PATH\"\n"
         "  [ -n \"${STEAM_COMPAT_CLIENT_INSTALL_PATH+x}\" ] && printf 'env.STEAM_COMPAT_CLIENT_INSTALL_PATH=%s\\n' \"$STEAM_COMPAT_CLIENT_INSTALL_PATH\"\n"
         "  [ -n \"${SteamAppId+x}\" ] && printf 'env.SteamAppId=%s\\n' \"$SteamAppId\"\n"
         "  [ -n \"${WINEDLLOVERRIDES+x}\" ] && printf 'env.WINEDLLOVERRIDES=%s\\n' \"$WINEDLLOVERRIDES\"\n"
         "  for f in winhttp.dll doorstop_config.ini .doorstop_version version.dll dobby.dll MelonLoader; do\n"
         "    [ -e \"$f\" ] && printf 'present=%s\\n' \"$f\"\n"
         "  done\n"
         "  true\n"
         "} > \"$rec.tmp\" && mv \"$rec.tmp\" \"$rec\"\n"
         "while [ -e " + quoted(hold_file()) + " ]; do sleep 0.05; done\n"
         "code=0\n"
         "[ -f " + quoted(exit_code_file()) + " ] && code=$(cat " + quoted(exit_code_file()) + ")\n"
         "exit \"$code\"\n";
}

stdfs::path FakeSteam::add_proton(const stdfs::path& library, const std::string& folder,
                                  std::optional<std::string> runtime_app_id) {
  auto dir = library / "steamapps" / "common" / folder;
  auto script = put(dir / "proton", stand_in_script());
  make_executable(script);
  std::string manifest = "\"manifest\"\n{\n\t\"version\" \"2\"\n\t\"commandline\" \"/proton %verb%\"\n";
  // Only the id is written; the runtime itself has to be put in place with add_runtime().
  if (runtime_app_id) manifest += "\t\"require_tool_appid\" \"" + *runtime_app_id + "\"\n";
  manifest += "\t\"use_sessions\" \"1\"\n}\n";
  put(dir / "toolmanifest.vdf", manifest);
  return dir;
}

stdfs::path FakeSteam::add_runtime(const stdfs::path& library, const std::string& app_id, const std::string& folder) {
  add_manifest(library, app_id, folder, std::nullopt);
  auto dir = library / "steamapps" / "common" / folder;
  // After recording its arguments the script drops everything up to and including the first "--"
  // and runs the rest: from `a -- proton run game.exe` it runs `proton run game.exe`. Because of
  // `exec` the tool takes over the process, so its exit code is what the caller sees.
  auto entry = put(dir / "_v2-entry-point",
                   "#!/bin/sh\n"
                   "rec=" + quoted(runtime_record()) + "\n"
                   "for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done > \"$rec\"\n"
                   "while [ $# -gt 0 ] && [ \"$1\" != -- ]; do shift; done\n"
                   "shift\n"
                   "exec \"$@\"\n");
  make_executable(entry);
  return dir;
}

void FakeSteam::map_tool(const std::string& app_id, const std::string& name) {
  // Earlier mappings are kept and written again with the new one; mapping the same app twice
  // replaces its tool.
  tool_mapping_[app_id] = name;
  std::ostringstream out;
  out << "\"InstallConfigStore\"\n{\n\t\"Software\"\n\t{\n\t\t\"Valve\"\n\t\t{\n\t\t\t\"Steam\"\n\t\t\t{\n"
      << "\t\t\t\t\"CompatToolMapping\"\n\t\t\t\t{\n";
  for (const auto& [id, tool] : tool_mapping_)
    out << "\t\t\t\t\t\"" << id << "\"\n\t\t\t\t\t{\n\t\t\t\t\t\t\"name\"\t\t\"" << tool
        << "\"\n\t\t\t\t\t\t\"config\"\t\t\"\"\n\t\t\t\t\t\t\"priority\"\t\t\"250\"\n\t\t\t\t\t}\n";
  out << "\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n";
  put(root_ / "config" / "config.vdf", out.str());
}

std::string FakeSteam::steer(const std::string& command) const {
  if (command == "hold") {
    put(hold_file(), "");
    return "OK";
  }
  if (command == "release") {
    // The error code keeps remove() from throwing, and a missing hold file is no error, so a
    // release without a hold is answered with OK too.
    std::error_code ec;
    stdfs::remove(hold_file(), ec);
    return "OK";
  }
  // Looks only for the record's existence. Nothing in this class deletes it, so after a first run
  // this answers at once, also for a later start.
  if (command == "started") {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!stdfs::exists(record()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Looks once more, so a record that appeared just as the time ran out still counts.
    return stdfs::exists(record()) ? "OK" : "ERROR The stand-in game did not start.";
  }
  return "ERROR Unknown command.";
}

std::vector<std::string> FakeSteam::recorded() const {
  std::vector<std::string> lines;
  std::istringstream in(slurp(record()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Keeps the order of the arguments; an empty argument was recorded as "arg=" and comes back as an
// empty string.
std::vector<std::string> FakeSteam::recorded_args() const {
  std::vector<std::string> out;
  for (const auto& line : recorded())
    if (line.starts_with("arg=")) out.push_back(line.substr(4));
  return out;
}

std::map<std::string, std::string> FakeSteam::recorded_env() const {
  std::map<std::string, std::string> out;
  for (const auto& line : recorded()) {
    if (!line.starts_with("env.")) continue;
    // The first "=" ends the name, so a value may hold more of them: in
    // env.WINEDLLOVERRIDES=winhttp=n,b it is at 20, which gives the 16 characters from 4 as the
    // name and "winhttp=n,b" as the value.
    auto eq = line.find('=');
    out[line.substr(4, eq - 4)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace kelvo::testing
