#pragma once
// A Steam installation made of files, for the tests of the Steam games: a
// root with its `steamapps` library and more libraries named in its
// `libraryfolders.vdf`, app manifests and game folders, and a stand-in Proton
// whose `proton` script records what it was started with.
//
// The stand-in writes, when started, one line per fact into its record
// (cwd=…, arg=…, env.NAME=…, and present=NAME for each bridge file found in
// its working folder: the BepInEx and MelonLoader bridges), then stays while the hold file exists, then exits
// with the number in its exit-code file (0 without one).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::testing {

class FakeSteam {
 public:
  // A root at `root` (created) whose steamapps is the first library.
  explicit FakeSteam(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }

  // Adds a library folder to the root's libraryfolders.vdf (in steamapps, or
  // in config when `in_config`), creating it. The root itself is entry "0".
  void add_library(const std::filesystem::path& library, bool in_config = false);
  // Writes the app manifest of `app_id` into `library`, with the given
  // installdir and buildid lines when set.
  std::filesystem::path add_manifest(const std::filesystem::path& library, const std::string& app_id,
                                     std::optional<std::string> installdir, std::optional<std::string> buildid);
  // Creates <library>/steamapps/common/<folder>/<executable> and answers it.
  std::filesystem::path add_game(const std::filesystem::path& library, const std::string& folder,
                                 const std::string& executable);
  // <library>/steamapps/compatdata/<app_id>, as Steam makes it at a game's first start.
  void add_compat_data(const std::filesystem::path& library, const std::string& app_id);

  // A stand-in Proton tool in <library>/steamapps/common/<folder>; with
  // `runtime_app_id` its toolmanifest requires that runtime.
  std::filesystem::path add_proton(const std::filesystem::path& library, const std::string& folder,
                                   std::optional<std::string> runtime_app_id = std::nullopt);
  // A stand-in Steam Linux Runtime (app `app_id`) in `library`, whose
  // _v2-entry-point records its own arguments and runs what follows "--".
  std::filesystem::path add_runtime(const std::filesystem::path& library, const std::string& app_id,
                                    const std::string& folder);
  // config/config.vdf mapping `app_id` (or "0") to tool `name`.
  void map_tool(const std::string& app_id, const std::string& name);

  // The stand-in's record, the runtime's record, and the files that steer it.
  std::filesystem::path record() const { return root_ / "stand-in" / "record"; }
  std::filesystem::path runtime_record() const { return root_ / "stand-in" / "runtime-record"; }
  std::filesystem::path hold_file() const { return root_ / "stand-in" / "hold"; }
  std::filesystem::path exit_code_file() const { return root_ / "stand-in" / "exit-code"; }
  // Carries out one line of a fake program's input that steers the stand-in
  // and answers it with "OK" or "ERROR <sentence>":
  //   hold       the next start of the stand-in keeps running
  //   release    a held stand-in ends (exit code 0)
  //   started    OK once the stand-in has started (waits up to a minute)
  std::string steer(const std::string& command) const;

  // The record's lines; empty while the stand-in has not run.
  std::vector<std::string> recorded() const;
  std::vector<std::string> recorded_args() const;
  std::map<std::string, std::string> recorded_env() const;

 private:
  void write_library_lists() const;
  std::string stand_in_script() const;

  std::filesystem::path root_;
  std::vector<std::filesystem::path> libraries_;
  std::vector<std::filesystem::path> config_libraries_;
  std::map<std::string, std::string> tool_mapping_;
};

}  // namespace kelvo::testing
