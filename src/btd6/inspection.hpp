#pragma once
// What a BTD6 mod scan looks for beyond the virus scanner: references a game
// mod has little reason to carry, and the retired builds of the launcher's
// own performance mod.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelvo::btd6 {

// The risk-signal labels, in the order they are reported.
inline constexpr std::string_view kPowerShellSignal = "PowerShell execution reference";
inline constexpr std::string_view kProcessSignal = "External process execution reference";
inline constexpr std::string_view kNetworkSignal = "Network download reference";
inline constexpr std::string_view kInjectionSignal = "Process injection reference";
inline constexpr std::string_view kUnreadableSignal = "File contents could not be inspected";

// The labels whose marker words occur anywhere in the file's bytes (ASCII
// case ignored, a plain substring search, so "mycmd.exe" matches "cmd.exe";
// a word stored as UTF-16 does not), each once, in rule order. The file is
// read in pieces: memory stays flat whatever its size. A file that cannot
// be read gives only kUnreadableSignal. Never fails.
std::vector<std::string> inspect_mod_file(const std::filesystem::path& path);

// The digests (64 lower-case hex digits) of the retired Kelvo Performance
// builds, which crashed the game while it loaded maps.
extern const std::array<std::string_view, 3> kRetiredPerformanceDigests;

// Refuses a retired build's digest (ASCII case ignored; only a text of
// exactly 64 bytes is compared) with "This Kelvo Performance binary was
// retired after map-loading crashes. Remove it and install Kelvo Performance
// 1.0.3 or newer. Kelvo blocked the old DLL before loading it."
Status check_retired_performance_build(std::string_view sha256);

}  // namespace kelvo::btd6
