#pragma once
// The six content sections of an instance, their folders and the file names
// that belong to each, bare file-name checks and the creation of the section
// folders.

#include <array>
#include <filesystem>
#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"

namespace kelvo::instances {

struct ContentSection {
  std::string_view id;      // what the window sends ("shaders")
  std::string_view folder;  // the folder inside the instance ("shaderpacks")
};

// In the order folders are created and content is listed.
inline constexpr std::array<ContentSection, 6> kContentSections{{
    {"mods", "mods"},
    {"resourcepacks", "resourcepacks"},
    {"shaders", "shaderpacks"},
    {"datapacks", "datapacks"},
    {"worlds", "saves"},
    {"screenshots", "screenshots"},
}};

// The folder of a section id (exact, case-sensitive), or "This instance
// content type is not supported.".
Result<std::string_view> content_section_folder(std::string_view section);

// True when `file_name` belongs to `section`: one trailing ".disabled" is
// ignored, then the extension (ASCII case ignored) must fit the section;
// "worlds" takes any name; an unknown section takes none.
bool file_matches_content_section(std::string_view section, std::string_view file_name);

// Accepts a bare file name: not empty, not "." or "..", no `/`, `\` or NUL,
// no drive prefix such as "C:". Else "The content file name is invalid.".
Status validate_content_file_name(std::string_view file_name);

// Creates mods, resourcepacks, shaderpacks, datapacks, saves and screenshots
// in `instance_dir`, with missing parents; existing folders are fine. A
// section folder that is a link is refused with its section's sentence (see
// `checked_section_dir`); any other failure stops with "The instance content
// folders could not be created.".
Status ensure_instance_content_folders(const std::filesystem::path& instance_dir);

// The folder of `section` in a resolved instance, refused when it is a link
// (wherever it points): "The mod folder points outside this instance." for
// mods, "The content folder points outside this instance." for the others.
// A missing folder is answered as its path.
Result<std::filesystem::path> checked_section_dir(const std::filesystem::path& instance_dir,
                                                  std::string_view section);

// The command body: resolves the id and creates the section folders.
Status create_instance_structure(const AppHandle& app, std::string_view instance_id);

}  // namespace kelvo::instances
