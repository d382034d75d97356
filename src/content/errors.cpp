/*
 * Builds the error values that the content commands return, each pairing a stable code with a
 * sentence for the user. The functions here go through content_error, so code and message are
 * joined in one place. Most sentences are fixed; the others insert a provider name, a game version
 * and loader, or a hint about where the CurseForge key goes. Nothing is logged or stored, and a
 * caller can add its own context to the returned value.
 */
#include "content/errors.hpp"

#include <fmt/format.h>

#include "modpacks/provider_api.hpp"

namespace kelvo::content {

std::string_view display_name(Provider p) { return p == Provider::modrinth ? "Modrinth" : "CurseForge"; }

// The code is copied into an owned string, so a temporary view is fine here; the message is moved,
// not copied.
Error content_error(std::string_view code, std::string message) {
  return Error(std::string(code), std::move(message));
}

Error content_offline_error() {
  return content_error("offline", "The content provider could not be reached. Check your connection.");
}

Error content_internal_error() {
  return content_error("internal", "The content browser could not prepare its request.");
}

// The general tail is set first and a more specific one replaces it. Each tail begins with a space
// because the format joins name and tail directly: Modrinth with 429 gives "Modrinth is receiving
// too many requests. Try again shortly.", while 500 keeps the general ending. The number itself
// does not appear in the sentence.
Error content_status_error(Provider p, long status) {
  std::string_view tail = " could not complete the search.";
  if (status == 401 || status == 403) tail = " rejected the launcher API credentials.";
  if (status == 429) tail = " is receiving too many requests. Try again shortly.";
  return content_error("provider_error", fmt::format("{}{}", display_name(p), tail));
}

Error content_invalid_response(Provider p) {
  return content_error("invalid_response", fmt::format("{} returned an unexpected response.", display_name(p)));
}

Error invalid_provider_error() { return content_error("invalid_provider", "This content provider is not supported."); }
Error invalid_content_type_error() {
  return content_error("invalid_content_type", "This content type is not supported.");
}
Error invalid_project_error() { return content_error("invalid_project", "The selected project is invalid."); }
Error invalid_project_url_error() {
  return content_error("invalid_project_url", "Only official Modrinth and CurseForge project links can be opened.");
}
Error open_failed_error() { return content_error("open_failed", "The project page could not be opened."); }
Error invalid_release_error() {
  return content_error("invalid_release", "The selected content release is invalid.");
}
Error invalid_dependency_error() {
  return content_error("invalid_dependency", "A required dependency returned incomplete provider metadata.");
}
Error incompatible_dependency_error() {
  return content_error("incompatible_dependency",
                       "A required dependency has no release for this Minecraft version and mod loader.");
}
Error incompatible_release_error(std::string_view game_version, std::string_view loader) {
  return content_error("incompatible_release",
                       fmt::format("The selected CurseForge file is not compatible with Minecraft {} and {}. "
                                   "Choose a matching build.",
                                   game_version, loader));
}
Error dependency_limit_error() {
  return content_error("dependency_limit", "This mod has more than 64 nested dependencies.");
}
Error curseforge_browsing_not_configured_error() {
  return content_error("curseforge_not_configured",
                       fmt::format("CurseForge browsing needs an API key. {} Modrinth is available now.",
                                   modpacks::kCurseForgeKeyWhere));
}
// Shares its code with the browsing error above, so code that acts on the code alone treats both
// as the same missing key; the sentence tells them apart.
Error curseforge_downloads_not_configured_error() {
  return content_error("curseforge_not_configured",
                       fmt::format("CurseForge dependency downloads need an API key. {}", modpacks::kCurseForgeKeyWhere));
}
Error curseforge_manual_required_error() {
  return content_error("curseforge_manual_required",
                       "CurseForge does not provide an automatic download for this exact file. Download it from "
                       "its CurseForge page and add the file to your instance.");
}
Error curseforge_download_error(std::string message) { return content_error("curseforge_download", std::move(message)); }

}  // namespace kelvo::content
