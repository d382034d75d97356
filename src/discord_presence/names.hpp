#pragma once
// The check a modpack name passes before Discord may show it to others.

#include <optional>
#include <string>
#include <string_view>

namespace kelvo::discord_presence {

// The name trimmed of Unicode white space at both ends, or nothing when it
// might carry an address, a code or control characters: empty, more than 64
// characters, a control character (below U+0020, U+007F to U+009F), a '/',
// ':', '@' or '\', more than two full stops, a word of exactly 8 ASCII
// capitals and digits (a share code), or a word with a full stop and an
// alphabetic character (a host name; "1.20.1" passes). Words are split at
// runs of white space; "white space" and "alphabetic" are the Unicode
// properties White_Space and Alphabetic. Text that is not well-formed
// UTF-8 is refused.
std::optional<std::string> sanitize_presence_name(std::string_view text);

}  // namespace kelvo::discord_presence
