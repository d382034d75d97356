#pragma once
// Test builds only: a loopback HTTP proxy for the window's web view that
// answers every CONNECT by tunnelling to one address (the network seam's
// fake). WebKit has no host mapping of its own; with the seam set the page's
// connections to the social backend reach the test stack this way.

#include <cstdint>
#include <optional>
#include <string>

namespace kelvo::shell {

// Starts the proxy on 127.0.0.1 (a free port) in threads of its own that
// live as long as the process; answers its port, or nothing in builds
// without the seam or when the socket cannot be made.
std::optional<std::uint16_t> start_test_tunnel(const std::string& target_host, std::uint16_t target_port);

}  // namespace kelvo::shell
