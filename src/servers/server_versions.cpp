/*
 * Checks a typed version and loader together and answers one shared sentence, so a caller cannot
 * tell which of the two was refused.
 */
#include "servers/server_versions.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace kelvo::servers {

namespace {

// Fixed ASCII ranges keep the answer independent of the locale and refuse every byte of a
// multi-byte UTF-8 character.
bool is_version_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

}  // namespace

Status validate_version_and_loader(std::string_view version, std::string_view loader) {
  const bool version_ok = !version.empty() && version.size() <= 40 &&
                          std::all_of(version.begin(), version.end(), is_version_char);
  const bool loader_ok = std::any_of(std::begin(kServerLoaders), std::end(kServerLoaders),
                                     [&](std::string_view known) { return text::ascii_iequals(known, loader); });
  if (!version_ok || !loader_ok) return fail("Choose a valid Minecraft version and server modloader.");
  return ok();
}

}  // namespace kelvo::servers
