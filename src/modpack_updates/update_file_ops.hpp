#pragma once
// The file operations an update's apply and restore make on the profile and
// its backup folder, behind one narrow interface. The program uses the real
// one; tests hand in one that fails a chosen operation on a chosen path, so
// every failure of the apply and the restore can be produced even where the
// tests run as root and open files may be renamed.
//
// Each operation answers the system's text on failure; the callers put their
// own sentence in its place.

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace kelvo::modpack_updates {

class UpdateFileSystem {
 public:
  virtual ~UpdateFileSystem() = default;
  // Makes exactly this folder; its parent must exist and the folder must not.
  virtual Status create_folder(const std::filesystem::path& folder);
  // Makes the folder and every missing parent (an existing folder is fine).
  virtual Status create_folders(const std::filesystem::path& folder);
  // Copies a regular file (opened without following a link, never blocking
  // on a FIFO) to `to`, which must not exist yet. A partial copy is removed.
  virtual Status copy_file(const std::filesystem::path& from, const std::filesystem::path& to);
  // Renames `from` to `to`, never replacing anything at `to`.
  virtual Status move(const std::filesystem::path& from, const std::filesystem::path& to);
  // Swaps the two existing names in one step (renameat2 RENAME_EXCHANGE),
  // so a live file is replaced without a moment in which its name is free
  // and without needing space. Fails where the file system cannot swap;
  // callers then move one aside and the other in.
  virtual Status exchange(const std::filesystem::path& from, const std::filesystem::path& to);
  // Makes an empty file that must not exist yet (it needs no data blocks).
  virtual Status create_file(const std::filesystem::path& file);
  // Flushes the file system that holds `path` to the disk.
  virtual Status flush(const std::filesystem::path& path);
};

// The real operations.
UpdateFileSystem& real_update_file_system();

// The moments of an apply at which a test build can hold the process still,
// so a test can kill it there: "staged" (incoming files copied), "backed-up"
// (old files copied, no record yet), "recorded" (the record written, no live
// file moved), "swapping" (after the first change was swapped), "swapped"
// (every change made, the record not yet complete) and "completed".
// In builds with the tests, KELVO_TEST_UPDATE_PAUSE names the moment and
// KELVO_TEST_UPDATE_PAUSE_FILE a file that is created when the process gets
// there; it then sleeps until it is killed. Elsewhere this does nothing.
void update_pause_point(std::string_view moment);

}  // namespace kelvo::modpack_updates
