/*
 * Works on the mod DLLs in the located game's mods folder and opens Sprocket's folders and store
 * page. Nothing is cached: the mod operations locate the game and build the folder path again on
 * every call, so they see what is on disk now. A name given by the caller is validated before it
 * is joined to that folder. An import passes through a file check, a held copy and a scan, in that
 * order, and touches the mods folder only when all three have succeeded.
 */
#include "sprocket/mods.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "btd6/installation.hpp"
#include "btd6/mod_scan.hpp"
#include "core/staging.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "platform/desktop.hpp"
#include "platform/file_checks.hpp"
#include "platform/scan.hpp"
#include "sprocket/installation.hpp"

namespace kelvo::sprocket {

namespace stdfs = std::filesystem;

namespace {

// Strips the suffix as often as it repeats: "Foo.dll.disabled.disabled" without ".disabled" is
// "Foo.dll". The suffix must not be empty, because every string ends with an empty one and the
// loop would not stop.
std::string strip_suffixes(std::string name, std::string_view suffix) {
  while (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  return name;
}

// Follows links, so a link to a regular file passes. An error, such as a missing path, counts as
// false.
bool is_regular(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// The mods folder of the located game, or nothing when Steam has no manifest.
std::optional<stdfs::path> mods_folder(const AppHandle& app) {
  const auto installation = locate_sprocket_installation(app);
  if (!installation.game_dir) return std::nullopt;
  return *installation.game_dir / std::string(kModsFolder);
}

Status scan(const AppHandle& app, const stdfs::path& file) {
  const auto settings = btd6::scan_settings_of(app);
  return platform::scan_file_with_scanner(platform::find_configured_scanner(settings), file, settings.file_time_limit);
}

}  // namespace

json::Json to_json(const SprocketMod& m) {
  json::Json out = json::Json::object();
  out["fileName"] = m.fileName;
  out["displayName"] = m.displayName;
  out["path"] = m.path;
  out["enabled"] = m.enabled;
  out["sizeBytes"] = m.sizeBytes;
  return out;
}

std::vector<SprocketMod> list_sprocket_mods(const AppHandle& app) {
  std::vector<SprocketMod> out;
  const auto folder = mods_folder(app);
  if (!folder) return out;
  fs::sweep_game_folder_leftovers(*folder);
  std::error_code ec;
  stdfs::directory_iterator it(*folder, ec), end;
  // A mods folder that does not exist yet is an empty list, not an error.
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    // A read error part way ends the walk and keeps the mods found so far.
    if (ec) break;
    std::error_code st;
    if (!it->is_regular_file(st)) continue;
    const std::string name = text::lossy_utf8(it->path().filename().string());
    const std::string lower = text::ascii_lower(name);
    SprocketMod mod;
    if (lower.ends_with(".dll")) mod.enabled = true;
    else if (lower.ends_with(".dll.disabled")) mod.enabled = false;
    else continue;
    mod.fileName = name;
    // The inner call must come first: "Foo.dll.disabled" becomes "Foo.dll" and then "Foo".
    // Stripping ".dll" first would find nothing at the end.
    mod.displayName = strip_suffixes(strip_suffixes(name, kDisabledSuffix), ".dll");
    mod.path = text::lossy_utf8(it->path().string());
    mod.sizeBytes = it->file_size(st);
    // On an error file_size returns the largest value of its type, which would show as a huge mod.
    if (st) mod.sizeBytes = 0;
    out.push_back(std::move(mod));
  }
  std::vector<std::pair<std::string, SprocketMod>> keyed;
  keyed.reserve(out.size());
  // The key is a finished string before the pair's constructor moves the mod, so displayName is
  // still intact when it is read. Storing it spares the sort a lower-casing per comparison.
  for (auto& mod : out) keyed.emplace_back(text::unicode_lower(mod.displayName), std::move(mod));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.clear();
  for (auto& [key, mod] : keyed) out.push_back(std::move(mod));
  return out;
}

Status import_sprocket_mod(const AppHandle& app, const stdfs::path& source) {
  const auto folder = mods_folder(app);
  if (!folder) return fail("Install Sprocket through Steam first.");
  if (!is_regular(source) || !text::ascii_iequals(btd6::extension_of(source), "dll"))
    return fail("Choose a valid .dll mod file.");
  KELVO_TRY(platform::check_dll_file(source));
  KELVO_ASSIGN_OR_RETURN(auto quarantine, btd6::quarantine_dir(app));
  // Held while the import lasts and removed when it ends; a killed import's
  // copy is swept at the next start.
  auto staged = fs::HeldFile::copy_of(source, quarantine, "sprocket-mod", btd6::kQuarantineKind);
  if (!staged.has_value()) return fail("Could not stage the mod for scanning: " + staged.error().message);

  // A failed status ends the import here, before the mods folder is created or written. The scan
  // and the later install must both read the staged copy, so that what was scanned is what gets
  // installed.
  if (auto scanned = scan(app, staged->path()); !scanned.has_value()) {
    auto digest = platform::hash_file_sha256(staged->path());
    const stdfs::path blocked = quarantine / ("blocked-" + (digest.has_value() ? *digest : "unknown") + ".dll");
    // Kept for the player to inspect; an earlier block of the same content
    // is already there, and then the copy simply goes.
    (void)staged->keep_as(blocked);
    return scanned;
  }
  std::error_code ec;
  stdfs::create_directories(*folder, ec);
  if (ec) return fail(error_text(ec));
  // The installed file keeps the name of the player's file, not that of the staged copy.
  const std::string name = source.filename().string();
  if (name.empty()) return fail("The mod has no file name.");
  // The older copy stays whole until the new one replaces it in one step.
  if (auto put = fs::copy_file_over(staged->path(), *folder / name); !put.has_value())
    return fail("Could not add mod: " + put.error().message);
  return ok();
}

Status set_sprocket_mod_enabled(const AppHandle& app, std::string_view file_name, bool enabled) {
  KELVO_TRY(validate_file_name_component(file_name));
  const auto folder = mods_folder(app);
  if (!folder) return fail("Sprocket is not installed.");
  const std::string name(file_name);
  const stdfs::path current = *folder / name;
  std::error_code ec;
  // Only a file of the folder is a mod: a folder or link of that name is not.
  const auto st = stdfs::symlink_status(current, ec);
  // A missing file has the type not_found and fails here too, so ec needs no check of its own.
  if (!stdfs::is_regular_file(st)) return fail("The selected mod no longer exists.");
  // Enabling removes each trailing ".disabled", disabling appends one. Enabling "Foo.dll"
  // therefore changes nothing and returns before the rename.
  const std::string renamed = enabled ? strip_suffixes(name, kDisabledSuffix) : name + std::string(kDisabledSuffix);
  if (renamed == name) return ok();
  stdfs::rename(current, *folder / renamed, ec);
  if (ec) return fail("Could not change mod state: " + error_text(ec));
  return ok();
}

// A link is removed itself and its target stays; a missing file is reported as a failure.
Status remove_sprocket_mod(const AppHandle& app, std::string_view file_name) {
  KELVO_TRY(validate_file_name_component(file_name));
  const auto folder = mods_folder(app);
  if (!folder) return fail("Sprocket is not installed.");
  const stdfs::path target = *folder / std::string(file_name);
  // unlink, never a recursive removal: a folder of that name stays.
  if (::unlink(target.c_str()) != 0)
    return fail("Could not remove mod: " + error_text(std::error_code(errno, std::generic_category())));
  return ok();
}

Status open_sprocket_path(const AppHandle& app, std::string_view section) {
  stdfs::path target;
  if (section == "backups") {
    KELVO_ASSIGN_OR_RETURN(target, sprocket_backups_dir(app));
  } else if (section == "game" || section == "mods") {
    const auto installation = locate_sprocket_installation(app);
    if (!installation.game_dir) return fail("Sprocket is not installed.");
    target = section == "game" ? *installation.game_dir : *installation.game_dir / std::string(kModsFolder);
  } else {
    target = sprocket_factions_dir(find_sprocket_data_dir(app));
  }
  std::error_code ec;
  stdfs::create_directories(target, ec);
  if (ec) return fail(error_text(ec));
  return platform::open_path(target);
}

Status open_sprocket_store() { return platform::open_steam_store_page(kAppId); }

}  // namespace kelvo::sprocket
