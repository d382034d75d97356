#pragma once
// Export of an instance as an own pack archive (format 1): `kelvo-pack.json`
// at the root and `overrides/` with the instance's mods, config,
// defaultconfigs, resourcepacks and shaderpacks (each tree as it stands,
// empty folders included) and its `.kelvo-content.json`. Saves, screenshots,
// datapacks, options and logs stay out; so does every link, FIFO, socket or
// device inside the exported folders (never followed, never opened) and
// every `kelvo-bridge.json`.
//
// The archive is zipped straight from the instance into a unique temporary
// beside the destination and renamed over it only when complete, so an
// export that fails leaves an archive already there as it was. The instance
// is leased against mod repairs while it is read; the instance folder is
// never changed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"

namespace kelvo::modpacks {

// The arguments of both export commands, as sent (never trimmed).
struct ExportRequest {
  std::string instanceId;
  std::string name;
  std::string version;
  std::string gameVersion;
  std::string loader;
};

struct KelvoPackManifest;

// The manifest both export formats begin with: the request's metadata and
// the loader version read from the instance's record.
Result<KelvoPackManifest> begin_pack_manifest(const ExportRequest& request, const std::filesystem::path& instance,
                                              std::uint8_t format_version);

// Who receives the archive. One sent to other people also leaves out the
// names nobody should hand on (tokens.json, accounts.json,
// credentials.json, id_rsa, id_ed25519, *.key, *.pem; ASCII case ignored).
enum class ExportAudience { owner, others };

// The safety limits of one export (the content list is not counted).
inline constexpr std::uint64_t kExportByteLimit = 12'884'901'888;  // exactly this much passes
inline constexpr std::uint64_t kExportFileLimit = 50'000;          // exactly this many pass

// The chat modpack cache in the launcher data folder.
inline constexpr std::string_view kChatModpackFolder = "chat-modpacks";

// Writes the archive at `destination` (a `.zip` path in an existing
// folder) and answers the path written, as text. Sentences, in the order
// met: "The instance folder name is invalid.", "The modpack export metadata
// is invalid.", "Kelvo modpacks must be exported as a .zip file.", "The
// export destination folder is unavailable.", "The launcher data folder is
// unavailable.", "The instances folder could not be created.", "The
// instance folder is unavailable.", the repair lease's ("Wait for the mod
// repair to finish before starting Minecraft."), the instance record's
// four, "An instance folder could not be read for export.", "An instance
// file could not be read for export.", "The exported modpack exceeds the
// safety limit.", "The installed content metadata could not be exported.",
// "The shareable modpack archive could not be created.", "The existing
// export file could not be replaced."
Result<std::string> export_modpack_archive(AppHandle& app, const ExportRequest& request,
                                           std::string_view destination,
                                           ExportAudience audience = ExportAudience::owner);

// The archive for chat: `chat-modpacks/modpack-<uuid>.zip`, secrets left
// out. First sentences: "The launcher cache folder is unavailable.", "The
// chat modpack cache could not be created."
Result<std::string> export_modpack_for_sharing(AppHandle& app, const ExportRequest& request);

// Test seam: runs after the instance was listed and before its files are
// read, so a test can change the instance in between. Empty: none.
void set_export_listed_hook_for_testing(std::function<void()> hook);

// True for a name an archive for other people leaves out.
bool is_secret_file_name(std::string_view name);

}  // namespace kelvo::modpacks
