/*
 * Answers the window's questions about this computer and opens two fixed web pages through the
 * desktop. The platform layer supplies the raw facts; the functions here shape them into JSON or a
 * plain sentence on failure. register_system_commands wraps them as commands, the two queries
 * async and the two page openers sync.
 */
#include "app/system_commands.hpp"

#include <fmt/format.h>

#include "core/endpoints.hpp"
#include "platform/desktop.hpp"
#include "platform/protect.hpp"
#include "platform/system.hpp"

namespace kelvo::app {

std::uint32_t memory_gb_from_bytes(std::uint64_t bytes) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  // Rounds by comparing the remainder with half a GiB, since adding half to `bytes` first could
  // overflow near the top of the range. 15.5 GiB leaves exactly half and gives 16; 8 GiB plus 400
  // MiB gives 8; 300 MiB gives 0, which the next line lifts to 1.
  std::uint64_t gb = bytes / kGiB + ((bytes % kGiB) >= kGiB / 2 ? 1 : 0);
  if (gb < 1) gb = 1;
  if (gb > 65535) gb = 65535;
  return static_cast<std::uint32_t>(gb);
}

json::Json to_json(const SystemMemoryInfo& info) {
  json::Json j = json::Json::object();
  j["totalMemoryBytes"] = info.totalMemoryBytes;
  j["totalMemoryGb"] = info.totalMemoryGb;
  return j;
}

Result<SystemMemoryInfo> get_system_memory_info() {
  auto bytes = platform::installed_memory_bytes();
  // Zero counts as a failed reading; otherwise the lower clamp would report it as 1 GB.
  if (!bytes.has_value() || *bytes == 0)
    return fail(fmt::format("{} could not report the installed system memory.",
                            platform::host().name));
  return SystemMemoryInfo{*bytes, memory_gb_from_bytes(*bytes)};
}

json::Json get_host_facts() {
  json::Json j = json::Json::object();
  const auto& host = platform::host();
  j["platform"] = std::string(host.name);
  j["scannerName"] = std::string(host.scanner_name);
  // The key place is asked for only off Windows, and any place other than the keyring is reported
  // as a key file.
  if (host.name == "Windows") {
    j["secretStore"] = "dpapi";
  } else {
    j["secretStore"] = platform::user_key_place() == platform::KeyPlace::keyring ? "keyring" : "key-file";
  }
  return j;
}

Status open_hosting_tunnel_setup() {
  // The cause of a failed open is dropped for a fixed sentence the window can show.
  if (!platform::open_url(endpoints::current().tunnel_setup_page).has_value())
    return fail("The free tunnel setup page could not be opened.");
  return ok();
}

Status open_launcher_downloads() {
  if (!platform::open_url(endpoints::current().launcher_release_page).has_value())
    return fail("The launcher download page could not be opened.");
  return ok();
}

void register_system_commands(CommandTable& table) {
  table.add_async("get_system_memory_info", {}, [](Call&) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto info, get_system_memory_info());
    return to_json(info);
  });
  // Asking the session bus whether a Secret Service runs may take a moment.
  table.add_async("get_host_facts", {}, [](Call&) -> Result<json::Json> { return get_host_facts(); });
  table.add_sync("open_hosting_tunnel_setup", {}, [](Call&) -> Result<json::Json> {
    KELVO_TRY(open_hosting_tunnel_setup());
    return answer_null();
  });
  table.add_sync("open_launcher_downloads", {}, [](Call&) -> Result<json::Json> {
    KELVO_TRY(open_launcher_downloads());
    return answer_null();
  });
}

}  // namespace kelvo::app
