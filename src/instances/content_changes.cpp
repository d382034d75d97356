/*
 * Imports, removes and switches the files of an instance's sections. Each operation checks the
 * name first, then resolves the instance and section folders, and only then changes the disk. For
 * the managed profile, removal and switching ask the metadata whether the item is hidden, while
 * import refuses the whole `mods` section. Disk and metadata are changed separately: removal
 * deletes first and forgets the item afterwards, and the other two leave the metadata as it is.
 */
#include "instances/content_changes.hpp"

#include <system_error>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "instances/content_metadata.hpp"
#include "instances/content_sections.hpp"
#include "instances/file_copy.hpp"
#include "instances/file_names.hpp"
#include "instances/instance_dirs.hpp"

namespace kelvo::instances {

namespace stdfs = std::filesystem;

namespace {

// Looks at the name itself, so a link whose target is gone still counts as existing; stdfs::exists
// on the path would follow it and say no.
bool exists_no_follow(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec));
}

}  // namespace

// Reads the metadata from disk on each call, so the answer reflects the last saved state.
bool is_hidden_content_entry(const stdfs::path& instance_dir, std::string_view section,
                             std::string_view file_name) {
  auto document = load_content_metadata(instance_dir);
  for (const auto& item : document.items)
    if (item.hidden && same_content_key(item.section, item.fileName, section, file_name))
      return true;
  return false;
}

Status forget_content_entry(const stdfs::path& instance_dir, std::string_view section,
                            std::string_view file_name) {
  return update_content_metadata(instance_dir, [&](ContentMetadataDocument& document) {
    // The answer tells update_content_metadata whether to save: with no matching item it is false
    // and the document is not rewritten.
    return remove_content_by_key(document, section, file_name) > 0;
  });
}

Status import_instance_content(const AppHandle& app, std::string_view instance_id,
                               std::string_view section, const stdfs::path& source_path) {
  std::error_code ec;
  // Follows links, so a picked link to a regular file is accepted and judged by its target.
  auto status = stdfs::status(source_path, ec);
  if (ec || !stdfs::exists(status)) return fail("The selected content file is unavailable.");
  if (!stdfs::is_regular_file(status)) return fail("Select a content file smaller than 512 MB.");
  auto size = stdfs::file_size(source_path, ec);
  if (ec) return fail("The selected content file is unavailable.");
  // The limit is inclusive: 536870912 bytes pass and 536870913 are refused.
  if (size > kMaxImportBytes) return fail("Select a content file smaller than 512 MB.");

  auto raw_name = source_path.filename().native();
  if (raw_name.empty() || raw_name == "." || raw_name == ".." || !text::is_valid_utf8(raw_name))
    return fail("The selected file name is invalid.");
  KELVO_TRY(validate_content_file_name(raw_name));
  // The file keeps this name in the instance, which must stay usable on a
  // Windows copy of the launcher.
  if (fs::is_reserved_device_name(raw_name)) return fail("The content file name is invalid.");
  if (!file_matches_content_section(section, raw_name))
    return fail("The selected file type does not match this content section.");
  // Refused before the folder is resolved, so the attempt leaves nothing behind. Other sections of
  // the managed profile still accept imports.
  if (instance_id == kManagedProfileId && section == "mods")
    return fail("Kelvo Client contains only our own mod. Use a separate modpack for other mods.");

  KELVO_ASSIGN_OR_RETURN(auto dir, resolve_checked_instance_dir(app, instance_id, true));
  KELVO_TRY(ensure_instance_content_folders(dir));
  KELVO_ASSIGN_OR_RETURN(auto folder, checked_section_dir(dir, section));
  auto target = folder / raw_name;
  // A dangling link under the name counts as taken: copying through it would
  // write wherever it points.
  if (exists_no_follow(target)) return fail("A file with this name is already installed.");

  // The limit is passed again because the source can grow after the size check above.
  auto copied = copy_picked_file_new(source_path, target, kMaxImportBytes);
  if (!copied.has_value()) {
    switch (copied.error()) {
      // Another program can take the name between the check above and the copy, so this case gives
      // the same message as the early check.
      case PickedFileFailure::target_taken:
        return fail("A file with this name is already installed.");
      case PickedFileFailure::too_large:
      case PickedFileFailure::not_a_file:
        return fail("Select a content file smaller than 512 MB.");
      default:
        return fail("The selected content file could not be copied.");
    }
  }
  return ok();
}

Status remove_instance_content(const AppHandle& app, std::string_view instance_id,
                               std::string_view section, std::string_view file_name) {
  KELVO_TRY(validate_content_file_name(file_name));
  KELVO_ASSIGN_OR_RETURN(auto dir, resolve_checked_instance_dir(app, instance_id, false));
  // Must come before the deletion, as the client jar is an ordinary file on disk and only its
  // metadata item marks it as protected.
  if (instance_id == kManagedProfileId && is_hidden_content_entry(dir, section, file_name))
    return fail("Kelvo system components are managed by the launcher.");
  KELVO_ASSIGN_OR_RETURN(auto folder, checked_section_dir(dir, section));
  auto path = folder / std::string(file_name);

  std::error_code ec;
  // The entry itself, never what a link under its name points to.
  auto status = stdfs::symlink_status(path, ec);
  if (stdfs::is_directory(status)) {
    // remove_all never follows links: a linked world goes as a link and what
    // it points to stays.
    stdfs::remove_all(path, ec);
    if (ec) return fail("The selected content folder could not be removed.");
  } else if (stdfs::exists(status)) {
    stdfs::remove(path, ec);
    if (ec) return fail("The selected content file could not be removed.");
  } else {
    return fail("The selected content no longer exists.");
  }
  // The item is forgotten only once the entry is gone, so a failed deletion keeps its name,
  // version and source for the listing.
  return forget_content_entry(dir, section, file_name);
}

Status set_instance_content_enabled(const AppHandle& app, std::string_view instance_id,
                                    std::string_view section, std::string_view file_name,
                                    bool enabled) {
  KELVO_TRY(validate_content_file_name(file_name));
  KELVO_ASSIGN_OR_RETURN(auto dir, resolve_checked_instance_dir(app, instance_id, false));
  if (instance_id == kManagedProfileId && is_hidden_content_entry(dir, section, file_name))
    return fail("Kelvo system components are managed by the launcher.");
  KELVO_ASSIGN_OR_RETURN(auto section_dir, checked_section_dir(dir, section));
  auto path = section_dir / std::string(file_name);

  std::error_code ec;
  // Only regular files can be switched, so a world folder is refused here.
  if (!stdfs::is_regular_file(stdfs::status(path, ec)))
    return fail("The selected content file no longer exists.");

  std::string new_name;
  // Switching on takes "a.jar.disabled" to "a.jar", and switching off takes "a.jar" to
  // "a.jar.disabled". A request for the present state fails rather than stacking a second suffix.
  if (enabled) {
    if (!has_disabled_suffix(file_name)) return fail("This content is already enabled.");
    new_name = std::string(strip_one_disabled_suffix(file_name));
  } else {
    if (has_disabled_suffix(file_name)) return fail("This content is already disabled.");
    new_name = std::string(file_name) + std::string(kDisabledSuffix);
  }
  // The check at the top covered the old name only; the new one differs by the suffix and has to
  // meet the same rules.
  KELVO_TRY(validate_content_file_name(new_name));

  auto both = [] {
    return fail(
        "Both an enabled and a disabled copy of this content exist. Remove one of them first.");
  };
  auto target = section_dir / new_name;
  if (exists_no_follow(target)) return both();
  // The rename itself refuses a taken name, which covers a file that appears after the check
  // above. Looking again on failure tells that case apart from other errors.
  if (!fs::rename_no_replace(path, target).has_value()) {
    if (exists_no_follow(target)) return both();
    return fail("The content state could not be changed.");
  }
  // The metadata needs no change, because the listing looks items up by the name without its
  // disabled suffixes.
  return ok();
}

}  // namespace kelvo::instances
