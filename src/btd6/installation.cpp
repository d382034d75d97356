/*
 * Gathers what is known about the game from Steam's libraries and the disk, and holds the
 * file-name and record rules the other commands rely on. find_btd6_installation fills the record
 * from the manifest and the game folder; detect_btd6_installation starts from that result and adds
 * the scanner and the managed runtime. The name helpers build on each other, so enabled mods and
 * the mod helper are recognized by the same suffix rules. The record paths all hang off
 * security_dir.
 */
#include "btd6/installation.hpp"

#include "btd6/managed_runtime.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"
#include "steam/installation_json.hpp"
#include "steam/libraries.hpp"

namespace kelvo::btd6 {

namespace stdfs = std::filesystem;

namespace {

// The error_code overload makes a missing or unreadable path count as "no" instead of throwing;
// is_folder does the same.
bool is_regular(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

bool is_folder(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

}  // namespace

json::Json to_json(const Btd6Installation& i) {
  json::Json out = steam::installation_json(i.installed, i.appId, i.installDir, i.executablePath, i.buildId);
  out["melonLoaderReady"] = i.melonLoaderReady;
  out["modHelperInstalled"] = i.modHelperInstalled;
  out["securityScannerAvailable"] = i.securityScannerAvailable;
  // The window names the scanner in its safety texts; it is the platform's own.
  out["securityScannerName"] = std::string(platform::host().scanner_name);
  out["enabledModCount"] = i.enabledModCount;
  return out;
}

platform::ScanSettings scan_settings_of(const AppHandle& app) {
  if (auto registered = app.state<platform::ScanSettings>()) return *registered;
  return platform::scan_settings_from_environment();
}

Btd6Installation find_btd6_installation() {
  Btd6Installation out;
  auto found = steam::find_app_installation(kAppId, steam::list_steam_library_folders(), kDefaultFolder, kExecutable);
  // Without a manifest file on disk the record stays at its defaults, so a leftover game folder
  // alone does not count.
  if (!found || !is_regular(found->manifest.path)) return out;
  const stdfs::path& folder = found->folder;
  const stdfs::path& executable = found->executable;
  const auto mods = list_dll_files(folder / std::string(kModsFolder));
  out.enabledModCount = mods.size();
  for (const auto& mod : mods) {
    const std::string name = mod.filename().string();
    // Only enabled files are in this list, so a helper named "Btd6ModHelper.dll.disabled" does not
    // set the flag.
    if (text::is_valid_utf8(name) && is_mod_helper_file_name(name)) out.modHelperInstalled = true;
  }
  // `installed` depends on the executable alone. The folder fields below are filled either way, so
  // game_dir can be set while `installed` is false.
  out.installed = is_regular(executable);
  if (out.installed) {
    out.executablePath = executable.string();
    out.executable = executable;
  }
  out.installDir = folder.string();
  out.game_dir = folder;
  out.library = found->manifest.library;
  out.buildId = found->build_id;
  out.melonLoaderReady = is_folder(folder / std::string(kLoaderFolder)) || is_regular(folder / std::string(kProxyLibrary));
  return out;
}

Btd6Installation detect_btd6_installation(const AppHandle& app) {
  Btd6Installation out = find_btd6_installation();
  out.securityScannerAvailable = platform::find_configured_scanner(scan_settings_of(app)).has_value();
  auto runtime = managed_runtime_dir(app, kRuntimeGameId, kRuntimeVersion);
  // The runtime can only turn the flag on; if its folder cannot be resolved, the game folder's
  // answer stands.
  if (runtime.has_value() && is_runtime_bridge_present(*runtime)) out.melonLoaderReady = true;
  return out;
}

std::vector<stdfs::path> list_dll_files(const stdfs::path& folder) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  if (ec) return out;
  // increment(ec) reports a failure through ec instead of throwing, and the files found before it
  // are still returned.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (!is_regular(path)) continue;
    if (text::ascii_lower(extension_of(path)) == "dll") out.push_back(path);
  }
  return out;
}

Result<std::string> validate_mod_file_name(std::string_view name) {
  auto invalid = [] { return fail("The mod file name is invalid."); };
  if (text::trim(name).empty()) return invalid();
  // One component by the rules of both systems: a name holding a separator
  // of either (or a drive's colon) has a folder part on Windows.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return invalid();
  // "C:Foo.dll" has no separator and would pass the check above, yet names a drive on Windows.
  if (name.size() >= 2 && name[1] == ':') return invalid();
  if (name == "." || name == "..") return invalid();
  return std::string(name);
}

std::string strip_suffixes(std::string name, std::string_view suffix) {
  while (!suffix.empty() && name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  // "A.dll.disabled.disabled" shrinks from 23 to 14 to 5 characters, leaving "A.dll". An empty
  // suffix must be excluded in the loop condition: every string ends with it and removing nothing
  // would never finish.
  return name;
}

// The suffix is matched in exact case but the base name is not: "BTD6MODHELPER.DLL.disabled" is
// the helper, "Btd6ModHelper.dll.DISABLED" is not.
bool is_mod_helper_file_name(std::string_view name) {
  const std::string base = strip_suffixes(std::string(name), kDisabledSuffix);
  return base.size() == kModHelperFile.size() && text::ascii_iequals(base, kModHelperFile);
}

std::string extension_of(const stdfs::path& path) {
  const std::string name = path.filename().string();
  if (!text::is_valid_utf8(name)) return {};
  // The last dot decides, so "Foo.dll.disabled" has the extension "disabled" and list_dll_files
  // leaves it out.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

json::Json to_json(const Btd6ScanRecord& r) {
  json::Json out = json::Json::object();
  out["sha256"] = r.sha256;
  out["scannedAt"] = r.scannedAt;
  out["engine"] = r.engine;
  out["riskSignals"] = r.riskSignals;
  return out;
}

// All four fields are required, and the first one missing or of the wrong type fails the whole
// record. The keys must stay the same as those to_json writes.
Result<Btd6ScanRecord> read_scan_record(const json::Record& record) {
  Btd6ScanRecord out;
  KELVO_ASSIGN_OR_RETURN(out.sha256, record.req_string("sha256"));
  KELVO_ASSIGN_OR_RETURN(out.scannedAt, record.req_u64("scannedAt"));
  KELVO_ASSIGN_OR_RETURN(out.engine, record.req_string("engine"));
  KELVO_ASSIGN_OR_RETURN(out.riskSignals, record.req_string_array("riskSignals"));
  return out;
}

Result<stdfs::path> security_dir(const AppHandle& app) {
  KELVO_ASSIGN_OR_RETURN(auto data, app.resolve_launcher_data_folder());
  return data / "security";
}

// Only builds the path; whoever writes there creates the folder first, as
// install_btd6_community_mod does.
Result<stdfs::path> quarantine_dir(const AppHandle& app) {
  KELVO_ASSIGN_OR_RETURN(auto security, security_dir(app));
  return security / "quarantine";
}

Result<stdfs::path> btd6_scan_record_path(const AppHandle& app, std::string_view digest) {
  KELVO_ASSIGN_OR_RETURN(auto security, security_dir(app));
  const stdfs::path folder = security / "btd6-scans";
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  // The digest becomes the file name exactly as given, so callers must pass a bare digest and keep
  // its letter case consistent to find the same record again on a case-sensitive file system.
  return folder / (std::string(digest) + ".json");
}

Result<stdfs::path> btd6_helper_build_record_path(const AppHandle& app) {
  KELVO_ASSIGN_OR_RETURN(auto security, security_dir(app));
  return security / "btd6-helper-build.json";
}

}  // namespace kelvo::btd6
