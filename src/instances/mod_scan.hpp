#pragma once
// What the virus scan of an instance's mods needs from the instance side: the
// number of mod files, the scanner of the platform, and the record the scan
// answers with. The scan itself belongs to diagnostics.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/scan.hpp"

namespace kelvo::instances {

// The answer of the instance mod scan: a folder scan's answer.
using InstanceModScanResult = platform::FolderScanResult;
json::Json to_json(const InstanceModScanResult& result);

// The answer when the instance holds no mod file: nothing is started.
InstanceModScanResult no_mod_files_result();
// The answer when no scanner is installed: nothing is started.
InstanceModScanResult scanner_unavailable_result(std::uint64_t mod_files);

// Counts the files of a `mods` folder that the "mods" section accepts
// (disabled ones too); folders, links and unreadable entries are skipped. Fails
// only when the folder cannot be listed: "The instance mods folder could not
// be read.".
Result<std::uint64_t> count_instance_mod_files(const std::filesystem::path& mods_folder);

// The scanner to run for an instance's mods (see platform::find_scanner).
std::optional<platform::ScannerDescriptor> find_mod_scanner(
    const std::optional<platform::ScannerOverride>& configured);

}  // namespace kelvo::instances
