#pragma once
// The BTD6 mod scan, which every way into the game's Mods folder and every
// modded start runs, and the import of a mod the player picked.
//
// A scan gates a file (a Windows DLL of 1 byte to 256 MiB, not a retired
// Kelvo Performance build, a clean verdict of the virus scanner), inspects
// its contents for risk signals (which never block) and writes the scan
// record keyed by the content's digest. An import copies the source into the
// quarantine folder first, scans that private copy and installs the copy, so
// a source changed after the copy never reaches the Mods folder unscanned.

#include <filesystem>
#include <string>
#include <string_view>

#include "btd6/installation.hpp"
#include "core/command.hpp"
#include "core/error.hpp"

namespace kelvo::btd6 {

// The scan of one file (see above). Errors: those of check_dll_file,
// hash_file_sha256, check_retired_performance_build and the scanner, "The
// selected mod exceeds Kelvo's 256 MB safety limit.", "The scan record could
// not be saved: <system text>". Blocks until the scanner ends.
Result<Btd6ScanRecord> scan_btd6_mod_file(const AppHandle& app, const std::filesystem::path& path);

// The command `scan_btd6_mod`: rescans `file_name` of the Mods folder.
Status scan_btd6_mod(const AppHandle& app, std::string_view file_name);

// The command `import_btd6_mod`: the installed name (Foo.dll, or
// Foo.dll.disabled when `enabled` is false).
Result<std::string> import_btd6_mod(const AppHandle& app, const std::filesystem::path& source, bool enabled);

// The kind of a quarantined copy's name: held staging that keeps ".dll".
inline constexpr std::string_view kQuarantineKind = "held.dll";

// Puts `copy` into `mods` as `target` so the folder holds at every moment
// the older whole file or the new whole one, then removes `other` (the same
// mod in the other state) when it is a regular file. Failures: the given
// sentence starts followed by the system's text.
Status install_mod_copy(const std::filesystem::path& copy, const std::filesystem::path& mods,
                        const std::string& target, const std::string& other, std::string_view install_failure,
                        std::string_view replace_failure);

// The second half of the import, on the quarantined copy.
Result<std::string> install_quarantined_btd6_mod(const AppHandle& app, const std::filesystem::path& game_dir,
                                                 const std::filesystem::path& quarantined,
                                                 const std::filesystem::path& source, bool enabled);

}  // namespace kelvo::btd6
