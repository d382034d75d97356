/*
 * Builds an install plan by walking the dependencies of one chosen release.
 * `resolve_content_release_files` checks the selection, fetches the chosen release, confirms that
 * it belongs to the project and fits, and hands it to a `Resolution`. That object works through a
 * queue: each step turns one release into an install file and queues the releases it requires,
 * already fetched. All entries of a walk come from the same provider. The first error ends the
 * walk, so the caller gets a whole plan or none.
 */
#include "content/resolution.hpp"

#include <algorithm>
#include <deque>
#include <set>
#include <variant>

#include "content/curseforge_records.hpp"
#include "content/releases.hpp"
#include "core/text.hpp"
#include "modpacks/curseforge_download_url.hpp"
#include "modpacks/identical_copy.hpp"

namespace kelvo::content {

namespace {

// A release waiting in the queue, with its full record, so taking it out needs no further fetch of
// the release itself. `is_dependency` is false only for the chosen release.
struct Pending {
  std::variant<ModrinthRelease, CurseForgeFile> release;
  bool is_dependency = false;
};

std::optional<std::string> hash_of(const std::map<std::string, std::string>& hashes, const char* name) {
  auto it = hashes.find(name);
  if (it == hashes.end()) return std::nullopt;
  return it->second;
}

// Entries with another `algo` are passed over. The result points into `file.hashes`, and null
// means that no such digest was given.
const CurseForgeHash* first_sha1(const CurseForgeFile& file) {
  for (const auto& h : file.hashes)
    if (h.algo == 1) return &h;
  return nullptr;
}

// State of one walk, meant for a single `walk` call, which moves the files out at its end. The
// client is held by reference and must outlive the object. For CurseForge the key must be set,
// because the steps dereference it unchecked; the Modrinth steps never read it.
class Resolution {
 public:
  Resolution(const ContentClient& client, Provider provider, std::optional<std::string> key,
             std::string_view game_version, std::string_view loader)
      : client_(client), provider_(provider), key_(std::move(key)), game_(game_version), loader_(loader) {}

  // If A requires B and C, and B also requires C, the queue yields A, B, C, C. The second C is
  // skipped, and after the reversal the plan reads C, B, A with a dependency count of 2.
  Result<ContentInstallPlan> walk(Pending first) {
    queue_.push_back(std::move(first));
    while (!queue_.empty()) {
      Pending entry = std::move(queue_.front());
      queue_.pop_front();
      // Repeats are dropped here, on leaving the queue, not when they are pushed. This also ends
      // cycles: if B requires A again, the second A is skipped and the first keeps its
      // `isDependency` of false.
      if (!take(entry)) continue;
      // `take` has already counted this entry, so the 64th release passes and the 65th fails
      // before its own dependencies are requested.
      if (taken_ > kMaxResolvedReleases) return fail(dependency_limit_error());
      KELVO_ASSIGN_OR_RETURN(auto file, std::holds_alternative<ModrinthRelease>(entry.release)
                                            ? modrinth_step(std::get<ModrinthRelease>(entry.release))
                                            : curseforge_step(std::get<CurseForgeFile>(entry.release)));
      file.isDependency = entry.is_dependency;
      files_.push_back(std::move(file));
    }
    std::reverse(files_.begin(), files_.end());
    ContentInstallPlan plan;
    // Must run before `files_` is moved into the plan below.
    plan.dependencyCount = static_cast<std::uint64_t>(
        std::count_if(files_.begin(), files_.end(), [](const ContentInstallFile& f) { return f.isDependency; }));
    plan.files = std::move(files_);
    return plan;
  }

 private:
  // Adds the entry's id to the taken set; false when it was taken before.
  bool take(const Pending& entry) {
    // `insert` reports whether the id was new, so the test and the recording are one step. The two
    // providers' ids differ in type, hence the two sets.
    const bool fresh = std::holds_alternative<ModrinthRelease>(entry.release)
                           ? modrinth_ids_.insert(std::get<ModrinthRelease>(entry.release).id).second
                           : curseforge_ids_.insert(std::get<CurseForgeFile>(entry.release).id).second;
    if (fresh) ++taken_;
    return fresh;
  }

  // Queues the required dependencies first and then describes the release's own file. Other
  // dependency types add nothing to the plan.
  Result<ContentInstallFile> modrinth_step(const ModrinthRelease& release) {
    for (const auto& dep : release.dependencies) {
      if (dep.dependency_type != "required") continue;
      KELVO_ASSIGN_OR_RETURN(auto resolved, modrinth_dependency(dep));
      queue_.push_back(Pending{std::move(resolved), true});
    }
    // Unlike in the release list, a release without files is an error here, since there would be
    // nothing to install.
    const ModrinthFile* file = chosen_modrinth_file(release);
    if (file == nullptr) return fail(invalid_dependency_error());
    ContentInstallFile f;
    f.projectId = release.project_id;
    f.releaseId = release.id;
    f.name = release.name;
    f.versionNumber = release.version_number;
    f.fileName = file->filename;
    f.downloadUrl = file->url;
    f.sha1 = hash_of(file->hashes, "sha1");
    f.sha512 = hash_of(file->hashes, "sha512");
    return f;
  }

  // A dependency that names a version is tied to it: if that version does not fit, the walk fails
  // and no other is tried. One that names only a project gets the first fitting release in the
  // order Modrinth answers.
  Result<ModrinthRelease> modrinth_dependency(const ModrinthDependency& dep) {
    if (dep.version_id) {
      KELVO_ASSIGN_OR_RETURN(auto release, fetch_modrinth_version(client_, *dep.version_id));
      if (!modrinth_release_matches(release.game_versions, release.loaders, game_, loader_))
        return fail(incompatible_dependency_error());
      return release;
    }
    // The project id goes into the path below as it stands, without percent-encoding, so its form
    // is checked first.
    if (!dep.project_id || !is_catalogue_id(*dep.project_id)) return fail(invalid_dependency_error());
    // An empty or "vanilla" filter is left out, as the release list does:
    // sent as such, Modrinth would match nothing.
    url::Params params;
    add_modrinth_release_filters(params, std::optional<std::string>(game_), std::optional<std::string>(loader_));
    KELVO_ASSIGN_OR_RETURN(auto body,
                           provider_get(client_, Provider::modrinth, "/project/" + *dep.project_id + "/version", params));
    KELVO_ASSIGN_OR_RETURN(auto releases,
                           read_answer<std::vector<ModrinthRelease>>(Provider::modrinth, body, read_modrinth_releases));
    // Each release is tested again although the request was filtered. `r` refers to an element of
    // the list, so the explicit move avoids copying the whole record.
    for (auto& r : releases)
      if (modrinth_release_matches(r.game_versions, r.loaders, game_, loader_)) return std::move(r);
    return fail(incompatible_dependency_error());
  }

  Result<ContentInstallFile> curseforge_step(const CurseForgeFile& file) {
    for (const auto& dep : file.dependencies) {
      // Only dependencies of this relation type are followed.
      if (dep.relationType != 3) continue;
      KELVO_ASSIGN_OR_RETURN(auto resolved, curseforge_dependency(dep.modId));
      queue_.push_back(Pending{std::move(resolved), true});
    }
    ContentInstallFile f;
    f.projectId = std::to_string(file.modId);
    f.releaseId = std::to_string(file.id);
    f.name = file.displayName;
    f.versionNumber = file.displayName;
    f.fileName = file.fileName;
    if (const CurseForgeHash* sha1 = first_sha1(file)) f.sha1 = sha1->value;
    // Comes after the dependencies, so a dependency that cannot be resolved is reported before a
    // missing address.
    KELVO_ASSIGN_OR_RETURN(f.downloadUrl, curseforge_address(file));
    return f;
  }

  // CurseForge dependencies name a mod but no file, so one is picked here: the first that fits in
  // a single page of up to 50.
  Result<CurseForgeFile> curseforge_dependency(std::uint64_t mod_id) {
    url::Params params = {{"gameVersion", game_}, {"pageSize", "50"}};
    if (auto type = curseforge_mod_loader_type(loader_)) params.emplace_back("modLoaderType", std::string(*type));
    KELVO_ASSIGN_OR_RETURN(auto body, provider_get(client_, Provider::curseforge,
                                                   "/mods/" + std::to_string(mod_id) + "/files", params, *key_));
    KELVO_ASSIGN_OR_RETURN(auto files, read_answer<CurseForgeFiles>(Provider::curseforge, body, read_curseforge_files));
    for (auto& f : files.data)
      if (curseforge_file_matches(f.gameVersions, game_, loader_)) return std::move(f);
    return fail(incompatible_dependency_error());
  }

  // Tries the sources in turn: the address in the record, a separate lookup, then an identical
  // Modrinth copy found by SHA-1. A failed lookup ends the search with an error, while a lookup
  // that succeeds without an address moves on to the copy. When nothing is found, the error says
  // the file must be fetched by hand.
  Result<std::string> curseforge_address(const CurseForgeFile& file) {
    // An address made only of white space counts as absent.
    if (file.downloadUrl && !text::trim(*file.downloadUrl).empty()) return *file.downloadUrl;
    auto looked_up = modpacks::fetch_curseforge_download_url(client_.http, *key_, file.modId, file.id);
    if (!looked_up.has_value()) return fail(curseforge_download_error(looked_up.error().message));
    if (*looked_up) return std::move(**looked_up);
    if (const CurseForgeHash* sha1 = first_sha1(file))
      if (auto copy = modpacks::find_identical_modrinth_copy(client_.http, sha1->value, game_, loader_))
        return std::move(*copy);
    return fail(curseforge_manual_required_error());
  }

  const ContentClient& client_;
  Provider provider_;
  std::optional<std::string> key_;
  // Own copies of the game version and loader, so the walk does not depend on the caller's views.
  std::string game_;
  std::string loader_;
  std::deque<Pending> queue_;
  std::set<std::string> modrinth_ids_;
  std::set<std::uint64_t> curseforge_ids_;
  std::size_t taken_ = 0;
  std::vector<ContentInstallFile> files_;
};

}  // namespace

Result<ModrinthRelease> fetch_modrinth_version(const ContentClient& client, std::string_view version_id) {
  // Needed here as well as in the entry point, because dependency ids come from provider answers
  // and go into the path unencoded.
  if (!is_catalogue_id(version_id)) return fail(invalid_dependency_error());
  KELVO_ASSIGN_OR_RETURN(auto body, provider_get(client, Provider::modrinth, "/version/" + std::string(version_id)));
  return read_answer<ModrinthRelease>(Provider::modrinth, body, read_modrinth_release);
}

Result<ContentInstallPlan> resolve_content_release_files(const AppHandle& app, const ReleaseSelection& s) {
  if (!is_catalogue_id(s.projectId) || !is_catalogue_id(s.releaseId)) return fail(invalid_release_error());
  KELVO_ASSIGN_OR_RETURN(auto provider, parse_provider(s.provider));

  if (provider == Provider::modrinth) {
    KELVO_ASSIGN_OR_RETURN(auto client, build_content_client());
    KELVO_ASSIGN_OR_RETURN(auto release, fetch_modrinth_version(client, s.releaseId));
    // The release was fetched by its own id alone, so only this comparison ties it to the project
    // that was asked for.
    if (release.project_id != s.projectId ||
        !modrinth_release_matches(release.game_versions, release.loaders, s.gameVersion, s.loader))
      return fail(incompatible_dependency_error());
    Resolution r(client, provider, std::nullopt, s.gameVersion, s.loader);
    return r.walk(Pending{std::move(release), false});
  }

  // CurseForge ids must also be whole numbers. The path is built from the parsed values, not from
  // the caller's text.
  auto project = text::parse_ascii_u64(s.projectId);
  auto file_id = text::parse_ascii_u64(s.releaseId);
  if (!project || !file_id) return fail(invalid_dependency_error());
  auto key = resolve_curseforge_api_key(app);
  if (!key) return fail(curseforge_downloads_not_configured_error());
  KELVO_ASSIGN_OR_RETURN(auto client, build_content_client());
  KELVO_ASSIGN_OR_RETURN(auto body, provider_get(client, provider,
                                                 "/mods/" + std::to_string(*project) + "/files/" + std::to_string(*file_id),
                                                 {}, *key));
  KELVO_ASSIGN_OR_RETURN(auto file, read_answer<CurseForgeFile>(provider, body, read_curseforge_file_response));
  if (file.modId != *project || !curseforge_file_matches(file.gameVersions, s.gameVersion, s.loader))
    return fail(incompatible_release_error(s.gameVersion, s.loader));
  // The key is moved only now, after the request above has used it.
  Resolution r(client, provider, std::move(key), s.gameVersion, s.loader);
  return r.walk(Pending{std::move(file), false});
}

}  // namespace kelvo::content
