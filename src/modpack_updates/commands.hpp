#pragma once
// The window's modpack update commands (prepare, apply, undo, cancel).
//
// What the update commands take from the application's shared state: tests
// register an `UpdateSeams` to import packs their own way and to make chosen
// file operations fail; the program registers none and gets the pack jobs'
// import and the real file operations.

#include <memory>

#include "core/command.hpp"
#include "modpack_updates/update_file_ops.hpp"
#include "modpack_updates/update_preview.hpp"

namespace kelvo::modpack_updates {

void register_commands(CommandTable& table);

struct UpdateSeams {
  UpdatePackImporter importer;             // none: the pack jobs' import
  std::shared_ptr<UpdateFileSystem> files;  // none: the real operations
};

// The import the preview uses when no seam is registered: the pack jobs'
// archive import.
UpdatePackImporter default_update_pack_importer();

}  // namespace kelvo::modpack_updates
