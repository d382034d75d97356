#pragma once
// The side an author declared for a Modrinth version or project: its
// "environment" (newer answers) or else its "server_side". Used by the
// server deployment's compatibility lookup.

#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace kelvo::content {

// "client", "server" or nothing; never fails (a non-object, or members of
// other types, give nothing).
std::optional<std::string_view> parse_modrinth_environment(const json::Value& object);

}  // namespace kelvo::content
