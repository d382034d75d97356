#pragma once
// Release resolution: a chosen release and every release it requires,
// directly or through others, into an install plan of files with download
// addresses, all fitting one Minecraft version and loader. It only reads
// from the providers: no instance, no file, no event. Download addresses
// are not checked here; the download checks their hosts.
//
// The walk is breadth-first over a queue; a release id taken twice is
// listed once; at most 64 distinct releases are taken (the chosen one
// counted); the plan lists them in the reverse of the order they were taken,
// so every file comes after the files it needs.

#include <cstddef>
#include <string_view>

#include "content/modrinth_records.hpp"
#include "content/provider.hpp"
#include "content/records.hpp"
#include "core/command.hpp"

namespace kelvo::content {

inline constexpr std::size_t kMaxResolvedReleases = 64;

// The five values of `resolve_content_install`, for the command and for the
// mod repairs (which build them from their own arguments).
struct ReleaseSelection {
  std::string_view provider;    // "modrinth" or "curseforge"
  std::string_view projectId;
  std::string_view releaseId;   // a Modrinth version id or a CurseForge file id
  std::string_view gameVersion;
  std::string_view loader;
};

Result<ContentInstallPlan> resolve_content_release_files(const AppHandle& app, const ReleaseSelection& selection);

// One Modrinth release by id ("/version/<id>"); "invalid_dependency" for an
// id that is not a catalogue id.
Result<ModrinthRelease> fetch_modrinth_version(const ContentClient& client, std::string_view version_id);

}  // namespace kelvo::content
