#pragma once
// The addresses friends join under, and the hand-offs to the outside world:
// the Tailscale address (the `tailscale` program's "ip -4", when it prints
// exactly one IPv4 address), the LAN address (the local side of a UDP socket
// connected towards a probe address; nothing is sent), joining a server with
// the FiveM client through its URL scheme, the client or the FiveM site, the
// key portal and Tailscale's guide.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "fivem/state.hpp"

namespace kelvo::fivem {

std::optional<std::string> detect_tailscale_address(const FiveMTuning& tuning);
// The route's local IPv4 address towards `probe_target`; "127.0.0.1" when
// there is none.
std::string detect_fivem_lan_address(const FiveMTuning& tuning);

// True for a dotted-decimal IPv4 address of at most 15 characters.
bool is_dotted_ipv4(std::string_view text);

// The trimmed target when it is a join link of the join-link domain or a
// host and port; else the sentence naming both forms.
Result<std::string> check_join_target(std::string_view address);

// The installed FiveM client: FiveM.exe under LOCALAPPDATA's `FiveM` or
// `FiveM for GTAV Enhanced`; nothing without the variable.
std::optional<std::filesystem::path> installed_fivem_client();

Status join_fivem_server(std::string_view address);
Status open_fivem_download();
Status open_fivem_key_portal();
Status open_fivem_tailscale_setup();

}  // namespace kelvo::fivem
