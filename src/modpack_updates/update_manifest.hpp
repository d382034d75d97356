#pragma once
// The cheap checks an update makes on a chosen archive before anything is
// imported: the Minecraft version and loader its manifest names
// (`kelvo-pack.json`, `modrinth.index.json` or a CurseForge `manifest.json`
// at the root, sought in that order), and whether that pair is the
// installed one. An update never moves a profile to another version or
// loader.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelvo::modpack_updates {

struct UpdateArchiveTarget {
  std::string gameVersion;
  std::string loader;
};

// Reads only the central directory and the one manifest entry (at most
// 16 MiB). Sentences: "The selected archive is unavailable.", "The archive
// cannot be inspected.", "The update archive exceeds 2 GB.", "Choose a valid
// ZIP or MRPACK modpack.", "This archive is not a supported Kelvo, Modrinth
// or CurseForge modpack.", "The update manifest exceeds the safety limit.",
// "The update manifest cannot be read.", "Invalid Kelvo update manifest.",
// "Unsupported Kelvo archive version.", "Invalid Modrinth update
// manifest.", "The update does not specify Minecraft.", "Invalid CurseForge
// update manifest.".
Result<UpdateArchiveTarget> read_update_archive_manifest(const std::filesystem::path& archive);

// The versions must be equal byte for byte; the loaders equal once trimmed
// of white space, ASCII letters in any case. Otherwise "Update rejected:
// this modpack uses A / B, but the update uses C / D. Create a separate
// profile for that version." with the four values as given.
Status check_update_compatibility(std::string_view installed_version, std::string_view installed_loader,
                                  std::string_view update_version, std::string_view update_loader);

}  // namespace kelvo::modpack_updates
