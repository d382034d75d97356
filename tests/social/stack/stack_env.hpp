#pragma once
// The one social test stack of this program: started before the first test,
// stopped after the last.

#include <filesystem>

#include "support/social_gateway.hpp"

namespace kelvo::testing {

SocialGateway& social_stack();

// "https://<project host>" + path.
std::string social_url(std::string_view path);

// The text percent-encoded as a browser's encodeURI does (UTF-8 bytes,
// everything but letters, digits and -_.!~*'();/?:@&=+$,# encoded), which is
// how the backend's client makes an address of an object name.
std::string uri_encoded(std::string_view text);

// Writes the launcher settings of `data_folder` so that the installation's
// social backend is the test stack (`socialBackendUrl`).
void configure_social_backend(const std::filesystem::path& data_folder);

}  // namespace kelvo::testing
