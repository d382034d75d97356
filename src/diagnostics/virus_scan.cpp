/*
 * Refuses a mods folder that resolves outside the instance, then counts its files and scans them.
 * Every check returns early, so the timed scan starts only with a canonical path, a count above
 * zero and a scanner found from the settings.
 */
#include "diagnostics/virus_scan.hpp"

#include <system_error>

#include "diagnostics/path_util.hpp"
#include "instances/mod_scan.hpp"

namespace kelvo::diagnostics {

namespace stdfs = std::filesystem;

Result<ModScanResult> scan_instance_mod_folder(const stdfs::path& instance_dir, const platform::ScanSettings& settings) {
  const stdfs::path mods = instance_dir / "mods";
  std::error_code ec;
  if (!stdfs::is_directory(mods, ec)) return instances::no_mod_files_result();
  const auto canonical_instance = stdfs::canonical(instance_dir, ec);
  if (ec) return fail("The instance folder is unavailable.");
  const auto canonical_mods = stdfs::canonical(mods, ec);
  if (ec) return fail("The instance mods folder could not be read.");
  // Both paths are canonical here, so a "mods" symlink is judged by its target. Comparing the
  // paths as given would accept a link leading elsewhere, since its own name lies inside the
  // instance.
  if (!is_component_prefix(canonical_instance, canonical_mods)) {
    return fail("The mod folder points outside this instance.");
  }
  KELVO_ASSIGN_OR_RETURN(std::uint64_t count, instances::count_instance_mod_files(canonical_mods));
  // Without a scan, the answer still names the scanner the settings name.
  const auto named = [&](ModScanResult r) {
    if (settings.configured && settings.configured->name) r.scannerName = *settings.configured->name;
    return r;
  };
  if (count == 0) return named(instances::no_mod_files_result());
  const auto scanner = platform::find_configured_scanner(settings);
  if (!scanner) return named(instances::scanner_unavailable_result(count));
  return platform::run_timed_defender_scan(*scanner, canonical_mods, count, settings.folder_time_limit);
}

}  // namespace kelvo::diagnostics
