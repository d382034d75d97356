/*
 * Copies a picked image into an instance as its icon, and opens instance, content and launcher
 * data folders through the platform layer. The commands that take an instance id go through
 * prepared_instance, which checks the id, creates what is missing and answers the folder to work
 * in. Setting an icon checks the source before that step, so a refused pick creates no folders.
 * Lower-level errors are turned into sentences for the user.
 */
#include "instances/icons_and_folders.hpp"

#include <array>
#include <system_error>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "instances/content_sections.hpp"
#include "instances/file_copy.hpp"
#include "instances/file_names.hpp"
#include "instances/instance_dirs.hpp"
#include "platform/desktop.hpp"

namespace kelvo::instances {

namespace stdfs = std::filesystem;

namespace {

// Lower-case on purpose: the picked extension is folded before it is compared. The list also
// drives the removal of older icons, so an entry dropped from it leaves icons of that type behind.
constexpr std::array<std::string_view, 4> kIconExtensions{"png", "jpg", "jpeg", "webp"};

Result<stdfs::path> prepared_instance(const AppHandle& app, std::string_view instance_id) {
  KELVO_ASSIGN_OR_RETURN(auto dir, resolve_checked_instance_dir(app, instance_id, true));
  KELVO_TRY(ensure_instance_content_folders(dir));
  return dir;
}

}  // namespace

Result<std::string> set_instance_icon(const AppHandle& app, std::string_view instance_id,
                                      const stdfs::path& source_path) {
  std::error_code ec;
  auto status = stdfs::status(source_path, ec);
  if (ec || !stdfs::exists(status)) return fail("The selected icon file is unavailable.");

  auto bad_image = [] { return fail("Choose a PNG, JPG or WebP image smaller than 5 MB."); };
  std::string ext;
  // An extension that is missing or not valid UTF-8 leaves `ext` empty, which matches no known
  // type and ends in the image sentence below.
  if (auto raw = file_extension(source_path.filename().native()); raw && text::is_valid_utf8(*raw))
    ext = text::ascii_lower(*raw);
  bool known = false;
  for (auto e : kIconExtensions) known = known || e == ext;
  if (!stdfs::is_regular_file(status) || !known) return bad_image();
  auto size = stdfs::file_size(source_path, ec);
  if (ec) return fail("The selected icon file is unavailable.");
  if (size > kMaxIconBytes) return bad_image();

  KELVO_ASSIGN_OR_RETURN(auto dir, prepared_instance(app, instance_id));

  // The size is limited again during the read, because the file can change after the check above;
  // a file that has grown past the limit by now gets the same sentence as one that was too large
  // at first.
  auto bytes = read_picked_file(source_path, kMaxIconBytes);
  if (!bytes.has_value()) {
    if (bytes.error() == PickedFileFailure::too_large ||
        bytes.error() == PickedFileFailure::not_a_file)
      return bad_image();
    return fail("The custom modpack icon could not be copied.");
  }
  // The name uses the folded extension: "Logo.PNG" is stored as ".kelvo-icon.png".
  auto target = dir / (std::string(kIconFilePrefix) + ext);
  if (!fs::write_atomic(target, *bytes).has_value())
    return fail("The custom modpack icon could not be copied.");

  for (auto e : kIconExtensions) {
    if (e == ext) continue;
    auto old = dir / (std::string(kIconFilePrefix) + std::string(e));
    // Looks at the entry itself without following links, so a linked old icon is removed as a link
    // and its target stays. Folders of that name are left alone.
    auto old_status = stdfs::symlink_status(old, ec);
    if (stdfs::is_regular_file(old_status) || stdfs::is_symlink(old_status))
      stdfs::remove(old, ec);  // a leftover icon only wastes a little space
  }
  return path_text(target);
}

Status open_instance_folder(const AppHandle& app, std::string_view instance_id) {
  KELVO_ASSIGN_OR_RETURN(auto dir, prepared_instance(app, instance_id));
  if (!platform::open_path(dir).has_value()) return fail("The instance folder could not be opened.");
  return ok();
}

Status open_instance_content_folder(const AppHandle& app, std::string_view instance_id,
                                    std::string_view section) {
  KELVO_ASSIGN_OR_RETURN(auto dir, prepared_instance(app, instance_id));
  KELVO_ASSIGN_OR_RETURN(auto folder, checked_section_dir(dir, section));
  if (!platform::open_path(folder).has_value())
    return fail("The instance content folder could not be opened.");
  return ok();
}

Status open_launcher_data_folder(const AppHandle& app) {
  auto data = app.resolve_launcher_data_folder();
  if (!data.has_value()) return fail("The launcher data folder is unavailable.");
  std::error_code ec;
  stdfs::create_directories(*data, ec);
  // create_directories answers false without an error when the folder already exists, so success
  // is judged by the error code and by what is at the path now.
  if (ec || !stdfs::is_directory(*data, ec))
    return fail("The launcher data folder could not be created.");
  if (!platform::open_path(*data).has_value())
    return fail("The launcher data folder could not be opened.");
  return ok();
}

}  // namespace kelvo::instances
