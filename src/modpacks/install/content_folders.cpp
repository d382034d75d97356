#include "modpacks/install/content_folders.hpp"

#include "core/fs.hpp"

namespace kelvo::modpacks {

Status create_modpack_content_folders(const std::filesystem::path& instance) {
  for (std::string_view name : kPackContentFolders) {
    // Made beneath the instance without following a link on the way: a
    // section planted as a link must not send the pack's files elsewhere.
    auto opened = fs::open_folder_beneath(instance, name, true);
    if (!opened.has_value()) {
      Error e("The modpack folders could not be created.");
      e.add_context(opened.error().detail);
      return std::unexpected(std::move(e));
    }
  }
  return ok();
}

}  // namespace kelvo::modpacks
