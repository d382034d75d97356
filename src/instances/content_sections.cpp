/*
 * Maps section ids to folders, decides which file names fit a section, and creates the section
 * folders while refusing linked ones. `create_instance_structure` resolves an id and passes the
 * folder on to `ensure_instance_content_folders`, which walks the section table;
 * `checked_section_dir` answers for a single section with the same link rule.
 */
#include "instances/content_sections.hpp"

#include <system_error>

#include "core/text.hpp"
#include "instances/file_names.hpp"
#include "instances/instance_dirs.hpp"

namespace kelvo::instances {

namespace stdfs = std::filesystem;

// The returned view points into the constant table, so it stays valid for the whole run.
Result<std::string_view> content_section_folder(std::string_view section) {
  for (const auto& s : kContentSections)
    if (s.id == section) return s.folder;
  return fail("This instance content type is not supported.");
}

bool file_matches_content_section(std::string_view section, std::string_view file_name) {
  // "Pack.ZIP.disabled" becomes "Pack.ZIP", then "zip", and fits "shaders". Only one suffix goes,
  // so "a.jar.disabled.disabled" still ends in "disabled" and does not fit "mods".
  auto name = strip_one_disabled_suffix(file_name);
  auto raw_ext = file_extension(name);
  std::string ext;
  // An extension that is missing or not UTF-8 leaves `ext` empty, which only "worlds" accepts.
  if (raw_ext && text::is_valid_utf8(*raw_ext)) ext = text::ascii_lower(*raw_ext);
  if (section == "mods") return ext == "jar";
  if (section == "resourcepacks" || section == "shaders" || section == "datapacks")
    return ext == "zip";
  if (section == "screenshots") return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp";
  if (section == "worlds") return true;
  return false;
}

Status validate_content_file_name(std::string_view file_name) {
  auto bad = [] { return fail("The content file name is invalid."); };
  if (file_name.empty() || file_name == "." || file_name == "..") return bad();
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  if (file_name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return bad();
  // A Windows drive prefix ("C:a.jar") would leave a different last component.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (file_name.size() >= 2 && letter(file_name[0]) && file_name[1] == ':') return bad();
  return ok();
}

namespace {

Status refuse_linked_section(std::string_view section) {
  if (section == "mods") return fail("The mod folder points outside this instance.");
  return fail("The content folder points outside this instance.");
}

}  // namespace

Result<stdfs::path> checked_section_dir(const stdfs::path& instance_dir, std::string_view section) {
  KELVO_ASSIGN_OR_RETURN(auto folder, content_section_folder(section));
  auto path = instance_dir / folder;
  std::error_code ec;
  if (stdfs::is_symlink(stdfs::symlink_status(path, ec))) {
    // `refuse_linked_section` has only failing answers, so this always returns.
    KELVO_TRY(refuse_linked_section(section));
  }
  return path;
}

Status ensure_instance_content_folders(const stdfs::path& instance_dir) {
  for (const auto& s : kContentSections) {
    std::error_code ec;
    auto folder = instance_dir / s.folder;
    // A planted link would take every later write of the section elsewhere.
    if (stdfs::is_symlink(stdfs::symlink_status(folder, ec))) return refuse_linked_section(s.id);
    // Also replaces the error that `symlink_status` may have left in `ec` for a folder that does
    // not exist yet. Folders made before a failure stay.
    stdfs::create_directories(folder, ec);
    if (ec || !stdfs::is_directory(folder, ec))
      return fail("The instance content folders could not be created.");
  }
  return ok();
}

Status create_instance_structure(const AppHandle& app, std::string_view instance_id) {
  KELVO_ASSIGN_OR_RETURN(auto dir, resolve_checked_instance_dir(app, instance_id, true));
  return ensure_instance_content_folders(dir);
}

}  // namespace kelvo::instances
