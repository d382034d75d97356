#pragma once
// Native libraries of a game version: archives unpacked in the program with
// libarchive, and the per-version natives folder refilled at every install
// under a lock, so two installs of one version never empty each other's
// folder.

#include <filesystem>
#include <span>
#include <string>

#include "core/error.hpp"
#include "core/keyed_lock.hpp"
#include "platform/system.hpp"

namespace kelvo::gamefiles {

// Unpacks `archive` (a native jar: ZIP, or anything libarchive reads) into
// `folder`, which must exist. Entries are refused when absolute, drive-
// prefixed or holding `..`; nothing is written through a symbolic link;
// link and device entries are skipped. Fails with "A Minecraft native library
// could not be extracted." (or, when archive support itself is unavailable,
// "<system> archive support could not extract Minecraft natives.").
Status extract_native_archive(const std::filesystem::path& archive,
                              const std::filesystem::path& folder,
                              const platform::HostDescriptor& host = platform::host());

// Opens the archive library ahead of a refill that will need it (it brings
// libxml2 and five compressors, a few milliseconds to map); safe from any
// thread, and once open it stays open.
void prepare_native_extraction();

// Holds the refill lock of one natives folder (keyed by its normalised
// path) for as long as it lives. A launch may keep it until its game has
// loaded the natives.
class NativesLock {
 public:
  static NativesLock acquire(const std::filesystem::path& natives_dir);
  const std::filesystem::path& folder() const { return folder_; }

 private:
  NativesLock(std::filesystem::path folder, KeyedLock held);
  std::filesystem::path folder_;
  KeyedLock held_;
};

// Fills the locked natives folder afresh with the contents of `archives`, in
// order (a later archive's file replaces an earlier one's). The archives are
// unpacked into a staging sibling that then takes the folder's place in one
// exchange, so a game already running from the folder always sees a whole
// set; on failure the previous folder is left as it was and the staging
// folder removed. Fails with "The native library folder could not be
// created." or the extraction's sentence.
Status refill_natives_folder(const NativesLock& lock,
                             std::span<const std::filesystem::path> archives,
                             const platform::HostDescriptor& host = platform::host());

}  // namespace kelvo::gamefiles
