#pragma once
// The virus scan of an instance's mod files with the platform's scanner
// (platform/scan.hpp). A missing scanner is reported, never treated as a pass.

#include <filesystem>

#include "core/error.hpp"
#include "core/json.hpp"
#include "instances/mod_scan.hpp"
#include "platform/scan.hpp"

namespace kelvo::diagnostics {

// The answer of `scan_instance_mods`: {status, scannedFiles, durationMs,
// message}; status "no-files", "unavailable", "clean", "attention" or "failed".
using ModScanResult = instances::InstanceModScanResult;
inline json::Json serialize_mod_scan_result(const ModScanResult& result) { return instances::to_json(result); }

// The instance mod scan after the instance folder was resolved: counts the mod
// files of `instance_dir`/mods, answers "no-files" or "unavailable" without
// starting anything, else runs the timed scan. Creates nothing. Errors: the
// count's sentence, "The mod folder points outside this instance.".
Result<ModScanResult> scan_instance_mod_folder(const std::filesystem::path& instance_dir,
                                               const platform::ScanSettings& settings);

}  // namespace kelvo::diagnostics
