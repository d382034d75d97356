#pragma once
// `get_content_project_detail`: a project's long description, gallery,
// licence, last update and page address. One request for Modrinth; two in
// turn for CurseForge (the project, then its description).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "content/curseforge_records.hpp"
#include "content/modrinth_records.hpp"
#include "content/records.hpp"
#include "core/command.hpp"

namespace kelvo::content {

inline constexpr std::size_t kMaxBodyCharacters = 120000;
inline constexpr std::size_t kMaxGalleryPictures = 24;

Result<ContentProjectDetail> get_content_project_detail(const AppHandle& app, std::string_view provider,
                                                        std::string_view project_id);

ContentProjectDetail map_modrinth_project_detail(const ModrinthProjectDetail& project);
ContentProjectDetail map_curseforge_project_detail(const CurseForgeProject& project, std::string_view description);

// The licence shown: a `name` with a non-blank character as sent, else the `id`.
std::optional<std::string> modrinth_license_text(const std::optional<ModrinthLicense>& license);

}  // namespace kelvo::content
