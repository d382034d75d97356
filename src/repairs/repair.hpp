#pragma once
// Mod repairs from the window: `repair_minecraft_mod` settles one
// compatibility warning of one mod file, by disabling the file or by
// installing a release resolved through the catalogue (with its required
// dependencies, downloaded and checked against the provider's digests into a
// staging folder of its own), always with a backup that
// `undo_minecraft_mod_repair` puts back.
//
// The staging folder is "repair-download-" and 32 hex digits, directly in
// `instances`; it is held (an advisory lock) while its repair runs and
// removed when the repair ends. What a killed repair left is removed when
// the feature starts.
//
// While a repair or an undo runs, the instance's RepairGuard keeps every
// launch, hosted server, export, deployment and other repair away.

#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"

namespace kelvo::repairs {

inline constexpr std::string_view kRepairStagingPrefix = "repair-download-";

// True for "repair-download-" followed by 32 lower-case hex digits.
bool is_repair_staging_name(std::string_view name);

// Adds repair_minecraft_mod and undo_minecraft_mod_repair (both async).
void register_repair_commands(CommandTable& table);

// Removes the repair staging folders in `instances` that no repair holds.
// Answers how many went.
std::size_t sweep_repair_staging_folders(const std::filesystem::path& instances);

}  // namespace kelvo::repairs
