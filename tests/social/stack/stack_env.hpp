#pragma once
// The one social test stack of this program: started before the first test,
// stopped after the last.

#include "support/social_gateway.hpp"

namespace kelvo::testing {

SocialGateway& social_stack();

// "https://<project host>" + path.
std::string social_url(std::string_view path);

}  // namespace kelvo::testing
