/*
 * Finds out which Minecraft version and loader a chosen update archive is for, and compares that
 * pair with the installed one. The archive passes a size check before it is opened as a ZIP. The
 * first known manifest found in it then picks the reader, and each format's result is reduced to
 * the same two strings. The compatibility check takes plain strings, so it does not depend on how
 * they were obtained.
 */
#include "modpack_updates/update_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "modpacks/install/curseforge_manifest.hpp"
#include "modpacks/install/modrinth_index.hpp"
#include "modpacks/install/pack_archive.hpp"
#include "modpacks/pack_limits.hpp"
#include "modpacks/pack_manifest.hpp"

namespace kelvo::modpack_updates {

// The pack formats' readers, which an update archive is one of.
using modpacks::PackArchive;
using modpacks::detect_modrinth_loader;
using modpacks::kCurseForgeManifestEntry;
using modpacks::kKelvoPackManifestEntry;
using modpacks::kModrinthIndexEntry;
using modpacks::kPackArchiveLimit;
using modpacks::read_curseforge_manifest;
using modpacks::read_kelvo_pack_manifest;
using modpacks::read_modrinth_index;
using modpacks::select_curseforge_loader;

Result<UpdateArchiveTarget> read_update_archive_manifest(const std::filesystem::path& archive) {
  {
    // O_NONBLOCK keeps the open from hanging on a FIFO. The descriptor is used for the size check
    // alone and closes with this block, before the archive is opened again by path.
    fs::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return fail("The selected archive is unavailable.");
    struct ::stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail("The archive cannot be inspected.");
    if (static_cast<std::uint64_t>(st.st_size) > kPackArchiveLimit) return fail("The update archive exceeds 2 GB.");
  }
  auto opened = PackArchive::open(archive);
  if (!opened.has_value()) return fail("Choose a valid ZIP or MRPACK modpack.");
  PackArchive& zip = *opened;

  // The order decides when an archive holds several manifests: one with both kelvo-pack.json and
  // modrinth.index.json is read as a Kelvo pack, and the search stops there.
  constexpr std::array<std::string_view, 3> kCandidates = {kKelvoPackManifestEntry, kModrinthIndexEntry,
                                                           kCurseForgeManifestEntry};
  std::string_view found;
  for (const auto name : kCandidates) {
    if (zip.entry_opens(name)) {
      found = name;
      break;
    }
  }
  if (found.empty()) return fail("This archive is not a supported Kelvo, Modrinth or CurseForge modpack.");
  auto text = zip.read_entry_text(found);
  if (!text.has_value()) {
    // The size failure is recognised by its wording, so rewording that message in the archive
    // reader would turn this answer into the general one below.
    if (text.error().message.find("unexpectedly large") != std::string::npos)
      return fail("The update manifest exceeds the safety limit.");
    return fail("The update manifest cannot be read.");
  }

  if (found == kKelvoPackManifestEntry) {
    auto manifest = read_kelvo_pack_manifest(*text);
    if (!manifest.has_value()) return fail("Invalid Kelvo update manifest.");
    if (manifest->formatVersion != 1 && manifest->formatVersion != 2) return fail("Unsupported Kelvo archive version.");
    return UpdateArchiveTarget{manifest->gameVersion, manifest->loader};
  }
  if (found == kModrinthIndexEntry) {
    auto index = read_modrinth_index(*text);
    if (!index.has_value()) return fail("Invalid Modrinth update manifest.");
    auto minecraft = index->dependency("minecraft");
    if (!minecraft) return fail("The update does not specify Minecraft.");
    return UpdateArchiveTarget{*minecraft, detect_modrinth_loader(index->dependencies)};
  }
  auto manifest = read_curseforge_manifest(*text);
  if (!manifest.has_value()) return fail("Invalid CurseForge update manifest.");
  return UpdateArchiveTarget{manifest->minecraft.version, select_curseforge_loader(manifest->minecraft.modLoaders)};
}

Status check_update_compatibility(std::string_view installed_version, std::string_view installed_loader,
                                  std::string_view update_version, std::string_view update_loader) {
  // Versions get no normalising: "1.20" and "1.20.0" differ, while the loaders " Fabric" and
  // "fabric" match.
  if (installed_version == update_version &&
      text::ascii_iequals(text::trim(installed_loader), text::trim(update_loader)))
    return ok();
  return fail(fmt::format(
      "Update rejected: this modpack uses {} / {}, but the update uses {} / {}. Create a separate profile for that "
      "version.",
      installed_version, installed_loader, update_version, update_loader));
}

}  // namespace kelvo::modpack_updates
