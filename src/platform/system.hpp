#pragma once
// Facts about the host: installed memory and the host-platform descriptor
// that carries every value the game logic spells per platform.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelvo::platform {

// Installed physical memory in bytes (sysinfo on Linux).
Result<std::uint64_t> installed_memory_bytes();

// This process's id (getpid; GetCurrentProcessId on Windows).
std::uint32_t current_process_id();

// The IPv4 address this machine uses on the route towards `probe_target`
// (connecting a UDP socket sends nothing; it only picks the route), or
// nothing when the target is not an IPv4 address or there is no route.
std::optional<std::string> route_local_address(std::string_view probe_target);

struct HostDescriptor {
  std::string_view name;              // "Linux", "Windows": used in sentences
  std::string_view os_name;           // Mojang rule OS name: "linux", "windows", "osx"
  std::string_view natives_key;       // key of a library's "natives" map
  std::string_view classpath_separator;  // ":" or ";"
  std::string_view java_executable;   // relative to a Java home: "bin/java", "bin/javaw.exe"
  std::string_view java_console_executable;  // "bin/java", "bin/java.exe"
  std::string_view java_runtime_platform;    // Mojang runtime key: "linux", "windows-x64"
  std::string_view arch;              // "x86_64" / "x86" for rule arch and ${arch}
  std::string_view archiver_name;     // tool named in sentences: "libarchive", "tar.exe"
  std::string_view scanner_name;      // "ClamAV", "Microsoft Defender"
  std::string_view executable_suffix; // "", ".exe"
};

const HostDescriptor& linux_descriptor();
const HostDescriptor& windows_descriptor();
// The descriptor of the platform this build runs on.
const HostDescriptor& host();

}  // namespace kelvo::platform
