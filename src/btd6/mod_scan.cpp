/*
 * Scans mod DLLs, records what was found under each file's SHA-256, and brings chosen mods into
 * the game's Mods folder. An import first makes a private copy in quarantine, and both the scan
 * and the installation read that copy, so a source that changes meanwhile has no effect. A mod
 * already in the Mods folder is scanned in place. Both routes meet in one scan function, whose
 * failure stops the import before the Mods folder is changed.
 */
#include "btd6/mod_scan.hpp"

#include "btd6/inspection.hpp"
#include "core/fs.hpp"
#include "core/staging.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "platform/file_checks.hpp"
#include "platform/system.hpp"

namespace kelvo::btd6 {

namespace stdfs = std::filesystem;

namespace {

std::string error_text(const std::error_code& ec) { return fs::stringify_error(ec).value_or(ec.message()); }

// The error_code form makes a missing or unreadable path answer false instead of throwing.
bool is_regular(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// What judged the file: the platform's scanner and the inspection.
std::string engine_text() { return std::string(platform::host().scanner_name) + " + Kelvo static inspection"; }

}  // namespace

// Keeps a mod in one state, enabled or disabled, by writing target and then deleting other. If the
// copy fails, other is left alone; if the deletion fails, the new file is already in place and the
// error reports the leftover.
Status install_mod_copy(const stdfs::path& copy, const stdfs::path& mods, const std::string& target,
                        const std::string& other, std::string_view install_failure, std::string_view replace_failure) {
  // The new file goes in whole over the old one of the same state (the
  // older copy is never deleted first), then the other state's file goes.
  if (auto put = fs::copy_file_over(copy, mods / target); !put.has_value())
    return fail(std::string(install_failure) + put.error().message);
  std::error_code ec;
  if (!is_regular(mods / other)) return ok();
  stdfs::remove(mods / other, ec);
  if (ec) return fail(std::string(replace_failure) + error_text(ec));
  return ok();
}

Result<Btd6ScanRecord> scan_btd6_mod_file(const AppHandle& app, const stdfs::path& path) {
  KELVO_TRY(platform::check_dll_file(path));
  KELVO_ASSIGN_OR_RETURN(auto first, platform::hash_file_sha256(path));
  // Asked before the scanner runs, so a build refused by its digest costs no scan.
  KELVO_TRY(check_retired_performance_build(first));
  std::error_code ec;
  const auto size = stdfs::file_size(path, ec);
  if (ec) return fail(error_text(ec));
  // A file of exactly kMaxModBytes still passes.
  if (size > kMaxModBytes) return fail("The selected mod exceeds Kelvo's 256 MB safety limit.");
  const auto scan = scan_settings_of(app);
  KELVO_TRY(platform::scan_file_with_scanner(platform::find_configured_scanner(scan), path, scan.file_time_limit));
  Btd6ScanRecord record;
  // Hashed again after the scanner has finished; this digest, not the first, goes into the record
  // and selects its path.
  KELVO_ASSIGN_OR_RETURN(record.sha256, platform::hash_file_sha256(path));
  record.scannedAt = platform::unix_time_now();
  record.engine = engine_text();
  // Risk signals are only stored. They do not refuse the mod here, unlike the steps above, which
  // end the function on failure.
  record.riskSignals = inspect_mod_file(path);
  KELVO_ASSIGN_OR_RETURN(auto record_path, btd6_scan_record_path(app, record.sha256));
  if (auto w = fs::write_atomic(record_path, json::to_pretty(to_json(record))); !w.has_value())
    return fail("The scan record could not be saved: " + w.error().message);
  return record;
}

Status scan_btd6_mod(const AppHandle& app, std::string_view file_name) {
  // The name is validated before it is joined to the Mods folder's path.
  KELVO_ASSIGN_OR_RETURN(auto name, validate_mod_file_name(file_name));
  const auto installation = find_btd6_installation();
  if (!installation.game_dir) return fail("Bloons TD 6 is not installed.");
  KELVO_TRY(scan_btd6_mod_file(app, *installation.game_dir / std::string(kModsFolder) / name));
  return ok();
}

Result<std::string> import_btd6_mod(const AppHandle& app, const stdfs::path& source, bool enabled) {
  const auto installation = find_btd6_installation();
  if (!installation.game_dir) return fail("Install Bloons TD 6 through Steam first.");
  // The extension's letter case does not matter, so "Foo.DLL" is accepted.
  if (!is_regular(source) || !text::ascii_iequals(extension_of(source), "dll"))
    return fail("Choose a valid BTD6 .dll mod.");
  KELVO_ASSIGN_OR_RETURN(auto quarantine, quarantine_dir(app));
  // Held while the import lasts and removed when it ends; a killed import's
  // copy is swept at the next start.
  auto copy = fs::HeldFile::copy_of(source, quarantine, "btd6-mod", kQuarantineKind);
  if (!copy.has_value()) return fail("The mod could not be quarantined: " + copy.error().message);
  // The held copy must outlive this call, because the scan and the installation both read its
  // path.
  return install_quarantined_btd6_mod(app, *installation.game_dir, copy->path(), source, enabled);
}

// Takes two paths for one mod: quarantined supplies the bytes, source only the file name to
// install under and to show in errors.
Result<std::string> install_quarantined_btd6_mod(const AppHandle& app, const stdfs::path& game_dir,
                                                 const stdfs::path& quarantined, const stdfs::path& source,
                                                 bool enabled) {
  // The scanner names the file it read, the private copy; the player chose
  // the source, so a refusal names the source's file instead.
  if (auto scanned = scan_btd6_mod_file(app, quarantined); !scanned.has_value())
    return fail(text::replace_all(scanned.error().message, quarantined.string(),
                                  text::lossy_utf8(source.filename().string())));
  const stdfs::path mods = game_dir / std::string(kModsFolder);
  std::error_code ec;
  stdfs::create_directories(mods, ec);
  if (ec) return fail(error_text(ec));
  const std::string name = text::lossy_utf8(source.filename().string());
  if (name.empty()) return fail("The mod has no file name.");
  // With "Foo.dll" enabled, target is "Foo.dll" and other is that name plus kDisabledSuffix;
  // disabled, the two swap. Importing a mod again in the other state therefore replaces the
  // earlier file instead of leaving two.
  const std::string target = enabled ? name : name + std::string(kDisabledSuffix);
  const std::string other = enabled ? name + std::string(kDisabledSuffix) : name;
  KELVO_TRY(install_mod_copy(quarantined, mods, target, other, "The scanned mod could not be installed: ",
                             "The older local mod could not be replaced: "));
  // The caller gets the name as it stands on disk, including the suffix of a disabled mod.
  return target;
}

}  // namespace kelvo::btd6
