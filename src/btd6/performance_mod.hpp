#pragma once
// The launcher's own Bloons TD 6 performance mod, "Kelvo Performance",
// shipped inside the program and installed (disabled) through the ordinary
// mod import, so it is checked, scanned and recorded like any mod.
//
// The real mod is built outside this project. This build ships a stand-in:
// a minimal 64-bit Windows DLL image (PE header, no code) whose overlay
// names it "Kelvo Performance 1.0.3 (stand-in, no code)". Its digest is not
// one of the retired builds.

#include <filesystem>
#include <string>

#include "core/command.hpp"
#include "core/error.hpp"

namespace kelvo::btd6 {

inline constexpr std::string_view kPerformanceModFile = "KelvoPerformance.dll";

// The bytes of the shipped performance mod.
const std::string& performance_mod_asset();

// True when a process of this system is Bloons TD 6: its `comm`, or the
// base name of its argv[0] split at '/' and '\', is "BloonsTD6.exe" in any
// letter case. Reads `proc_root` (the /proc file system). Error: "BTD6
// process status could not be checked: <system text>" when it cannot be
// listed.
Result<bool> is_btd6_running(const std::filesystem::path& proc_root = "/proc");

// The command `install_btd6_performance_mod`: the installed name
// ("KelvoPerformance.dll.disabled"). Errors: the process check's, "Close
// Bloons TD 6 before installing the performance mod.", the data folder's,
// the staging folder's, the import's.
// `proc_root` is where the running check looks (the /proc file system).
Result<std::string> install_btd6_performance_mod(const AppHandle& app,
                                                 const std::filesystem::path& proc_root = "/proc");

}  // namespace kelvo::btd6
