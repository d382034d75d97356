#pragma once
// Commands of the shell itself: installed memory, the facts of this host the
// window's sentences name, and the two web pages the window opens through
// the desktop.

#include <cstdint>

#include "core/command.hpp"
#include "core/json.hpp"

namespace kelvo::app {

struct SystemMemoryInfo {
  std::uint64_t totalMemoryBytes = 0;
  std::uint32_t totalMemoryGb = 0;
};
// bytes / 2^30 rounded to nearest, clamped to 1..65535.
std::uint32_t memory_gb_from_bytes(std::uint64_t bytes);
json::Json to_json(const SystemMemoryInfo& info);

Result<SystemMemoryInfo> get_system_memory_info();
// What the window's sentences name about this computer: {platform: the host
// descriptor's name ("Linux", "Windows"), secretStore: "keyring", "key-file"
// or, on Windows, "dpapi", scannerName: the host's own scanner ("ClamAV")}.
json::Json get_host_facts();
Status open_hosting_tunnel_setup();
Status open_launcher_downloads();

void register_system_commands(CommandTable& table);

}  // namespace kelvo::app
