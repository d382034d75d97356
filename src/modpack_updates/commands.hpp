#pragma once
// What the update commands take from the application's shared state: tests
// register an `UpdateSeams` to import packs their own way and to make chosen
// file operations fail; the program registers none and gets the pack jobs'
// import and the real file operations.

#include <memory>

#include "modpacks/update_file_ops.hpp"
#include "modpacks/update_preview.hpp"

namespace kelvo::modpacks {

struct UpdateSeams {
  UpdatePackImporter importer;             // none: the pack jobs' import
  std::shared_ptr<UpdateFileSystem> files;  // none: the real operations
};

// The import the preview uses when no seam is registered: the pack jobs'
// archive import.
UpdatePackImporter default_update_pack_importer();

}  // namespace kelvo::modpacks
