/*
 * Lists, switches, removes and opens the mods in the game's Mods folder, keeping no state between
 * calls: the installation is looked up again whenever a path is needed. A listing hashes the
 * content of the mod files it finds and uses the digest to look up the stored scan record, so a
 * file whose bytes changed loses its old verdict. Switching and removing take a bare file name,
 * which must pass validate_mod_file_name before it is joined to the folder's path.
 */
#include "btd6/mods_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "btd6/inspection.hpp"
#include "btd6/installation.hpp"
#include "core/fs.hpp"
#include "core/staging.hpp"
#include "core/text.hpp"
#include "platform/desktop.hpp"
#include "platform/file_checks.hpp"

namespace kelvo::btd6 {

namespace stdfs = std::filesystem;

namespace {

std::string error_text(const std::error_code& ec) { return fs::stringify_error(ec).value_or(ec.message()); }

// The record of `digest` when one is stored for exactly that digest.
std::optional<Btd6ScanRecord> valid_record(const AppHandle& app, const std::string& digest) {
  // Every failure here, from a missing file to broken JSON, means "no record", so a damaged record
  // can only make a mod appear unscanned. The digest inside the record must also match, because
  // the file's location alone does not prove which content was scanned.
  auto path = btd6_scan_record_path(app, digest);
  if (!path.has_value()) return std::nullopt;
  auto doc = json::parse_file(*path);
  if (!doc.has_value()) return std::nullopt;
  auto record = doc->root().as_record();
  if (!record.has_value()) return std::nullopt;
  auto read = read_scan_record(*record);
  if (!read.has_value() || read->sha256 != digest) return std::nullopt;
  return *read;
}

}  // namespace

json::Json to_json(const Btd6ModEntry& e) {
  json::Json out = json::Json::object();
  out["fileName"] = e.fileName;
  out["displayName"] = e.displayName;
  out["path"] = e.path;
  out["enabled"] = e.enabled;
  out["required"] = e.required;
  out["sizeBytes"] = e.sizeBytes;
  out["sha256"] = e.sha256;
  out["scanStatus"] = e.scanStatus;
  out["riskSignals"] = e.riskSignals;
  return out;
}

std::vector<Btd6ModEntry> list_btd6_mods(const AppHandle& app) {
  std::vector<Btd6ModEntry> out;
  const auto installation = find_btd6_installation();
  if (!installation.game_dir) return out;
  const stdfs::path folder = *installation.game_dir / std::string(kModsFolder);
  // Runs before the iterator is opened, so the sweep does not change the folder while it is being
  // walked.
  fs::sweep_game_folder_leftovers(folder);
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    std::error_code st_ec;
    // Follows symbolic links, so a link to a regular file is listed, while a folder named Foo.dll
    // is skipped.
    if (!stdfs::is_regular_file(path, st_ec)) continue;
    const std::string name = text::lossy_utf8(path.filename().string());
    // The lower-case copy serves only the suffix tests; the entry keeps the file's own spelling.
    const std::string lower = text::ascii_lower(name);
    Btd6ModEntry entry;
    if (lower.ends_with(".dll")) entry.enabled = true;
    else if (lower.size() >= 13 && lower.ends_with(".dll.disabled")) entry.enabled = false;
    else continue;
    entry.fileName = name;
    // The outer suffix goes first: Foo.dll.disabled becomes Foo.dll, then Foo.
    entry.displayName = strip_suffixes(strip_suffixes(name, kDisabledSuffix), ".dll");
    entry.path = path.string();
    entry.required = is_mod_helper_file_name(name);
    entry.sizeBytes = stdfs::file_size(path, st_ec);
    // On error file_size returns the largest possible number, which must not reach the list as a
    // size.
    if (st_ec) entry.sizeBytes = 0;
    auto digest = platform::hash_file_sha256(path);
    entry.scanStatus = "unscanned";
    if (digest.has_value()) {
      entry.sha256 = *digest;
      // "passed" needs both a readable file and a record for that digest; risk signals are shown
      // beside it and do not change it.
      if (auto record = valid_record(app, *digest)) {
        entry.scanStatus = "passed";
        entry.riskSignals = record->riskSignals;
      }
    } else {
      entry.sha256 = "unreadable";
    }
    out.push_back(std::move(entry));
  }
  // Entries that compare equal, such as Foo.dll and Foo.dll.disabled, keep the order in which the
  // folder was read.
  std::stable_sort(out.begin(), out.end(), [](const Btd6ModEntry& a, const Btd6ModEntry& b) {
    if (a.required != b.required) return a.required;
    return a.displayName < b.displayName;
  });
  return out;
}

Status set_btd6_mod_enabled(const AppHandle& app, std::string_view file_name, bool enabled) {
  KELVO_ASSIGN_OR_RETURN(auto name, validate_mod_file_name(file_name));
  // Only turning off is refused, so a Mod Helper that is already disabled can still be enabled.
  if (!enabled && is_mod_helper_file_name(name))
    return fail("BTD6 Mod Helper is required while community mods are enabled.");
  const auto installation = find_btd6_installation();
  if (!installation.game_dir) return fail("Bloons TD 6 is not installed.");
  const stdfs::path mods = *installation.game_dir / std::string(kModsFolder);
  const stdfs::path current = mods / name;
  std::error_code ec;
  if (!stdfs::is_regular_file(current, ec)) return fail("The selected mod no longer exists.");
  std::string renamed;
  if (!enabled) {
    renamed = name + std::string(kDisabledSuffix);
  } else {
    // Hashed at the moment of enabling, so the retired-build check applies to the current content.
    // Disabling skips it, which keeps a retired or unreadable mod possible to turn off.
    KELVO_ASSIGN_OR_RETURN(auto digest, platform::hash_file_sha256(current));
    KELVO_TRY(check_retired_performance_build(digest));
    renamed = strip_suffixes(name, kDisabledSuffix);
  }
  stdfs::rename(current, mods / renamed, ec);
  if (ec) return fail("The mod state could not be changed: " + error_text(ec));
  return ok();
}

Status remove_btd6_mod(const AppHandle& app, std::string_view file_name) {
  KELVO_ASSIGN_OR_RETURN(auto name, validate_mod_file_name(file_name));
  if (is_mod_helper_file_name(name)) return fail("Use Repair runtime to replace the required BTD6 Mod Helper.");
  const auto installation = find_btd6_installation();
  if (!installation.game_dir) return fail("Bloons TD 6 is not installed.");
  const stdfs::path target = *installation.game_dir / std::string(kModsFolder) / name;
  // unlink, never a recursive removal: a folder of that name stays.
  if (::unlink(target.c_str()) != 0)
    return fail("The mod could not be removed: " + error_text(std::error_code(errno, std::generic_category())));
  return ok();
}

Status open_btd6_path(const AppHandle& app, std::string_view section) {
  const auto installation = find_btd6_installation();
  if (!installation.game_dir) return fail("Bloons TD 6 is not installed.");
  const stdfs::path target =
      section == "mods" ? *installation.game_dir / std::string(kModsFolder) : *installation.game_dir;
  std::error_code ec;
  // A Mods folder that does not exist yet is created, so there is something to open; an existing
  // folder is no error.
  stdfs::create_directories(target, ec);
  if (ec) return fail(error_text(ec));
  return platform::open_path(target);
}

Status open_btd6_store() { return platform::open_steam_store_page(kAppId); }

}  // namespace kelvo::btd6
