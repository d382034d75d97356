/*
 * Turns an instance id into its folder below the launcher data folder. The id rule comes first in
 * each resolver, so a bad id is refused before a path is built from it.
 * resolve_checked_instance_dir decides between a missing and an existing folder, and hands an
 * existing or newly created one to resolve_contained_instance_dir for the link check.
 */
#include "instances/instance_dirs.hpp"

#include <system_error>

#include "core/fs.hpp"

namespace kelvo::instances {

namespace stdfs = std::filesystem;

namespace {

// With no dot, slash or backslash in the set, an id can be neither ".." nor a path of several
// parts. Bytes of non-ASCII characters fail too.
bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

Result<stdfs::path> launcher_data(const AppHandle& app) {
  auto folder = app.resolve_launcher_data_folder();
  if (!folder.has_value()) return fail("The launcher data folder is unavailable.");
  return *folder;
}

}  // namespace

bool is_valid_instance_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!is_id_char(c)) return false;
  return !fs::is_reserved_device_name(id);
}

Status validate_instance_folder_name(std::string_view id) {
  if (!is_valid_instance_id(id)) return fail("The instance folder name is invalid.");
  return ok();
}

Result<stdfs::path> resolve_instance_dir(const AppHandle& app, std::string_view id) {
  KELVO_TRY(validate_instance_folder_name(id));
  KELVO_ASSIGN_OR_RETURN(auto data, launcher_data(app));
  return data / kInstancesFolder / std::string(id);
}

Result<stdfs::path> resolve_contained_instance_dir(const AppHandle& app, std::string_view id) {
  if (id.size() > kMaxContainedIdBytes || !is_valid_instance_id(id))
    return fail("Invalid instance ID.");
  KELVO_ASSIGN_OR_RETURN(auto data, launcher_data(app));
  std::error_code ec;
  auto instance = stdfs::canonical(data / kInstancesFolder / std::string(id), ec);
  if (ec) return fail("The instance folder is unavailable.");
  // The root is canonicalised as well, so an `instances` folder that is itself a link still
  // compares equal to the instance's parent. A link from `instances/a` to `/mnt/x` has the parent
  // `/mnt` and is refused.
  auto root = stdfs::canonical(data / kInstancesFolder, ec);
  if (ec) return fail("The instance root is unavailable.");
  if (!instance.has_parent_path() || instance.parent_path() == instance ||
      instance.parent_path() != root)
    return fail("The instance points outside the launcher data folder.");
  return instance;
}

Result<stdfs::path> resolve_checked_instance_dir(const AppHandle& app, std::string_view id,
                                                 bool create) {
  KELVO_TRY(validate_instance_folder_name(id));
  KELVO_ASSIGN_OR_RETURN(auto data, launcher_data(app));
  const auto folder = data / kInstancesFolder / std::string(id);
  std::error_code ec;
  // symlink_status sees a dangling link as an existing entry, so it goes to the contained
  // resolver, where canonical fails, and is not taken for a missing folder.
  if (!stdfs::exists(stdfs::symlink_status(folder, ec))) {
    if (!create) return folder;
    stdfs::create_directories(folder, ec);
    if (ec) return fail("The instance content folders could not be created.");
  }
  return resolve_contained_instance_dir(app, id);
}

}  // namespace kelvo::instances
