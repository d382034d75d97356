#pragma once
// The checks a file passes before a game may load it or it is handed on,
// beside the virus scan (scan.hpp): its SHA-256 digest, the cheap test that
// it is a plausible Windows DLL, and the clocks in seconds since 1970 that
// the scan records carry.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelvo::platform {

// The largest file check_dll_file admits: 256 MiB.
inline constexpr std::uint64_t kMaxDllBytes = 268435456;

// The SHA-256 of a file as 64 lower-case hex digits, read in 64 KiB pieces
// (never held whole). Errors: "Could not read <path>: <system text>" when it
// cannot be opened, "Could not hash <path>: <system text>" when a read fails.
Result<std::string> hash_file_sha256(const std::filesystem::path& path);

// The 32 raw digest bytes of `bytes`.
std::string sha256_bytes(std::string_view bytes);

// Succeeds for a file (links followed) of 1 byte to 256 MiB that starts with
// "MZ", reading at most its first two bytes. Errors, in the order checked:
// "The selected mod no longer exists.", "The selected DLL has an invalid
// size.", "The selected DLL could not be read.", "The selected file is not a
// valid Windows DLL."
Status check_dll_file(const std::filesystem::path& path);

// Whole seconds since 1970-01-01 UTC; 0 for an earlier time.
std::uint64_t system_time_to_unix(std::chrono::system_clock::time_point time);
std::uint64_t unix_time_now();

}  // namespace kelvo::platform
