#pragma once
// Pack install and import: a modpack always becomes a new instance folder.
// The job checks its request, builds the whole instance in a staging folder
// beside its final place (hidden, named with a leading dot), writes the
// instance record and only then renames the staging folder to the instance's
// name, never over or into a folder already there. Any failure after the
// staging folder exists removes it again, so an incomplete instance never
// stands under its final name.
//
// The format installers (Modrinth, CurseForge, the own format and the code
// snapshot import) get one `PackJob`: everything they may write lies inside
// its staging folder, they may report progress under its download id between
// 12 and 96 percent, and they answer the summary or one sentence the job
// passes on unchanged.
//
// Entry points other pack features call: `import_modpack_archive` (a pack
// update imports its update archive under an instance id of its own),
// `install_modpack`, the instance id rule, the instances folder and the
// display name of a slug.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "instances/content_metadata.hpp"
#include "modpacks/install/pack_archive.hpp"
#include "modpacks/pack_downloads.hpp"
#include "modpacks/pack_manifest.hpp"
#include "modpacks/pack_summary.hpp"

namespace kelvo::modpacks {

// One pack job as its format installer sees it.
struct PackJob {
  AppHandle& app;
  events::EventSink& events;
  std::string download_id;             // the id progress is reported under
  std::filesystem::path staging;       // the new instance, its content folders made
  std::filesystem::path archive_path;  // the archive file inside `staging`
  PackArchive& archive;                // that file, open for reading
  const PackDownloadClient& client;    // the job's client, shared by all its requests

  void progress(std::uint8_t percent, std::string_view detail) const;
};

// Nothing, or "The instance folder name is invalid.": a non-empty id of ASCII
// letters, digits, '_' and '-' (no '.'), and no Windows device name, which
// no other instance command would accept.
Status validate_pack_instance_id(std::string_view instance_id);

// The `instances` folder of the launcher data folder, made with its parents
// when missing. Failures: "The launcher data folder is unavailable.", "The
// instances folder could not be created."
Result<std::filesystem::path> ensure_instances_folder(const AppHandle& app);

// The text with every '-' and '_' turned into one space.
std::string slug_to_display_name(std::string_view text);
// A file name's display name: its name without the last extension (a name
// whose only dot comes first keeps it), as a slug's display name.
std::string file_display_name(std::string_view file_name);

// Imports the pack archive at `source_path` (a .zip or .mrpack of at most
// 2 GiB, links followed; the file itself is copied, never changed) as the
// new instance `instance_id`. The pack kind is the first entry found of
// kelvo-pack.json, modrinth.index.json and manifest.json. Progress under
// `download_id`: 4, 12, the installer's own, 100.
Result<InstalledModpackSummary> import_modpack_archive(AppHandle& app, std::string_view instance_id,
                                                       std::string_view source_path,
                                                       std::string_view download_id);

// Installs the pack archive the catalogue offers at `download_url` (a
// trusted file host; streamed to the staging folder within 2 GiB) as the new
// instance `instance_id`. `provider` ("modrinth" or "curseforge", any case)
// picks the installer and, exactly as sent, becomes the record's provider.
// Progress: 2, 12, the installer's own, 96, 100.
Result<InstalledModpackSummary> install_modpack(AppHandle& app, std::string_view instance_id,
                                                std::string_view provider, std::string_view download_url,
                                                std::string_view download_id);

// The format installers.
Result<InstalledModpackSummary> install_modrinth_pack(const PackJob& job);
Result<InstalledModpackSummary> install_curseforge_pack(const PackJob& job);

// Records installed content in a staging folder's `.kelvo-content.json`
// (each entry replacing an earlier one of its section and file name; an
// empty list touches nothing). The folder is the job's own, so no instance
// lock is taken, and none is left behind. The sentences are the content
// metadata's.
Status record_staged_content(const std::filesystem::path& staging,
                             const std::vector<instances::InstalledContentMetadata>& entries);

// An own pack of format 1 carries the exported instance's content list as
// `overrides/.kelvo-content.json`. Its overrides never write that file (a
// pack could hide the jars it ships or point icons anywhere); the job
// writes the list itself from the pack's entries: only those naming a file
// the staging folder really holds in its section, none of them hidden, and
// an icon only when it is an https picture of the content providers. A list
// that is missing or cannot be read gives no entries; the files still
// install.
Status record_own_pack_content(PackArchive& archive, const std::filesystem::path& staging);

}  // namespace kelvo::modpacks
