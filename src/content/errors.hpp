#pragma once
// `ContentError`: the failure of every catalogue command but the file
// download, sent to the window as {"code", "message"}. Each code has one
// sentence (a few embed the provider's name, a status, a version or a
// loader); the window acts on the code.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelvo::content {

// The two providers as commands name them and as records and messages show them.
enum class Provider { modrinth, curseforge };
std::string_view display_name(Provider p);  // "Modrinth", "CurseForge"

Error content_error(std::string_view code, std::string message);

Error content_offline_error();   // "offline": no answer status arrived
Error content_internal_error();  // "internal": the request could not be prepared
// "provider_error": 401/403 credentials, 429 too many requests, else
// "could not complete the search." after the provider's name.
Error content_status_error(Provider p, long status);
// "invalid_response": the answer could not be read or has another form.
Error content_invalid_response(Provider p);

Error invalid_provider_error();
Error invalid_content_type_error();
Error invalid_project_error();
Error invalid_project_url_error();
Error open_failed_error();
Error invalid_release_error();
Error invalid_dependency_error();
Error incompatible_dependency_error();
Error incompatible_release_error(std::string_view game_version, std::string_view loader);
Error dependency_limit_error();
Error curseforge_browsing_not_configured_error();
Error curseforge_downloads_not_configured_error();
Error curseforge_manual_required_error();
Error curseforge_download_error(std::string message);

}  // namespace kelvo::content
