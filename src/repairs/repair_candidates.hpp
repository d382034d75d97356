#pragma once
// The checks between a player's choice of repair and any change to the
// instance. All three only read files; the caller holds the RepairGuard.
//
// A staging folder is laid out like an instance: its `mods` holds only the
// downloaded candidates of one repair.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "diagnostics/compatibility.hpp"

namespace kelvo::repairs {

// The warning the UI showed (file name, index in that file's issues,
// summary) must still stand at the same place in a fresh scan; answers a
// copy of it, or "This warning has changed. Refresh the modpack first.".
Result<diagnostics::CompatibilityIssue> verify_issue_unchanged(const std::filesystem::path& instance_dir,
                                                  std::string_view game_version, std::string_view loader,
                                                  std::string_view file_name, std::uint64_t issue_index,
                                                  std::string_view issue_summary);

// Proves that the staged files provide what `issue` (of `file_name`) asks
// for, and that once they are in place the warning is gone and no new one
// arises; answers the live files they replace (the retire set).
Result<std::set<std::string>> choose_repair_release(const std::filesystem::path& instance_dir,
                                                    const std::filesystem::path& staging_dir,
                                                    std::string_view file_name, const diagnostics::CompatibilityIssue& issue,
                                                    std::string_view game_version, std::string_view loader);

// The report the instance's mod folder would have with `retire` gone and
// the staged files added, without touching a file.
Result<diagnostics::CompatibilityReport> verify_repair_result(const std::filesystem::path& instance_dir,
                                                 const std::filesystem::path& staging_dir,
                                                 const std::set<std::string>& retire,
                                                 std::string_view game_version, std::string_view loader);

}  // namespace kelvo::repairs
