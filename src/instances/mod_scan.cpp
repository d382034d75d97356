/*
 * Supplies the instance side of a mod scan: the count of mod files, the scanner lookup, ready
 * answers for when no scan can run, and the JSON form of an answer. The count applies the "mods"
 * section's own name rule, so it follows that rule when it changes.
 */
#include "instances/mod_scan.hpp"

#include <system_error>

#include <fmt/format.h>

#include "instances/content_sections.hpp"
#include "platform/scan.hpp"
#include "platform/system.hpp"

namespace kelvo::instances {

namespace stdfs = std::filesystem;

json::Json to_json(const InstanceModScanResult& r) {
  json::Json j = json::Json::object();
  j["status"] = r.status;
  j["scannedFiles"] = r.scannedFiles;
  j["durationMs"] = r.durationMs;
  j["message"] = r.message;
  // The ready answers below set no scanner name, so the platform's name is filled in here.
  j["scannerName"] = r.scannerName.empty() ? std::string(platform::host().scanner_name) : r.scannerName;
  return j;
}

InstanceModScanResult no_mod_files_result() {
  // Filled by position: status, file count, duration in milliseconds, message. A reordering of
  // FolderScanResult's members must be followed here and in the next function.
  return {"no-files", 0, 0, "No installed mod files need scanning."};
}

InstanceModScanResult scanner_unavailable_result(std::uint64_t mod_files) {
  return {"unavailable", mod_files, 0,
          fmt::format("{} could not be found on this PC: {}", platform::host().scanner_name,
                      platform::scanner_missing_advice())};
}

Result<std::uint64_t> count_instance_mod_files(const stdfs::path& mods_folder) {
  std::error_code ec;
  stdfs::directory_iterator it(mods_folder, ec);
  if (ec) return fail("The instance mods folder could not be read.");
  std::uint64_t count = 0;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // the rest of the listing cannot be read; count what was seen
    std::error_code entry_ec;
    // Does not follow links, so a link to a mod file is not counted. An entry whose status cannot
    // be read is skipped without ending the count.
    auto status = it->symlink_status(entry_ec);
    if (entry_ec || !stdfs::is_regular_file(status)) continue;
    if (file_matches_content_section("mods", it->path().filename().native())) ++count;
  }
  return count;
}

std::optional<platform::ScannerDescriptor> find_mod_scanner(
    const std::optional<platform::ScannerOverride>& configured) {
  return platform::find_scanner(configured);
}

}  // namespace kelvo::instances
