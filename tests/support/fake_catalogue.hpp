#pragma once
// Modrinth's and CurseForge's APIs and file hosts on the loopback HTTPS
// fake, under their real host names, with answers shaped as the providers
// send them (members the launcher does not read included).
//
// Published Modrinth releases answer "/v2/version/<id>" and appear in
// "/v2/project/<project>/version", which filters by its "game_versions" and
// "loaders" query as Modrinth does (no filter: every release); their files
// are served from cdn.modrinth.com with the digests the answers name.
// Published CurseForge files answer "/v1/mods/<mod>/files/<id>" and appear in
// "/v1/mods/<mod>/files"; their files are served from edge.forgecdn.net. The
// fake answers only what was published; everything else is the fake's 404.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_https.hpp"

namespace kelvo::testing {

inline constexpr std::string_view kModrinthApiHost = "api.modrinth.com";
inline constexpr std::string_view kModrinthCdnHost = "cdn.modrinth.com";
inline constexpr std::string_view kCurseForgeApiHost = "api.curseforge.com";
inline constexpr std::string_view kCurseForgeCdnHost = "edge.forgecdn.net";

struct FakeModrinthDependency {
  std::string dependency_type = "required";
  std::optional<std::string> project_id;
  std::optional<std::string> version_id;
};

struct FakeModrinthRelease {
  std::string id;
  std::string project_id;
  std::string name;  // default: "<project_id> <version_number>"
  std::string version_number = "1.0.0";
  std::vector<std::string> game_versions = {"1.20.1"};
  std::vector<std::string> loaders = {"fabric"};
  std::vector<FakeModrinthDependency> dependencies;
  std::string file_name;   // default: "<id>.jar"
  std::string file_bytes;  // default: a Fabric jar whose mod id is the project id in lower case
  bool with_file = true;
  // The sides the author declared, sent only when set.
  std::optional<std::string> environment;
  std::optional<std::string> server_side;
};

struct FakeCurseForgeFile {
  std::uint64_t id = 0;
  std::uint64_t mod_id = 0;
  std::string display_name;  // default: the file name
  std::string file_name;     // default: "<mod_id>-<id>.jar"
  std::vector<std::string> game_versions = {"1.20.1", "Forge"};
  std::vector<std::pair<std::uint64_t, int>> dependencies;  // (modId, relationType)
  bool automatic_download = true;  // false: "downloadUrl" is null
  std::string file_bytes;          // default: a short jar
};

class FakeCatalogue {
 public:
  explicit FakeCatalogue(FakeHttps& server);

  // The version object as served; its file (when it has one) is served too.
  nlohmann::json publish(FakeModrinthRelease release);
  nlohmann::json publish(FakeCurseForgeFile file);

  // The address and bytes a published release's file is served under.
  std::string modrinth_file_url(const std::string& version_id) const;
  const std::string& file_bytes(const std::string& url) const;

  // A project as "/v2/projects?ids=[…]" answers it, with the sides its
  // author declared (each sent only when set). Published releases are found
  // by "/v2/version_files" (POST, by the SHA-512 of their file).
  void modrinth_project(std::string project_id, std::optional<std::string> environment,
                        std::optional<std::string> server_side);

  // The same with a title and an icon, as a pack's project lookup reads it
  // (with the other members Modrinth sends).
  void publish_modrinth_project(std::string id, std::string title, std::optional<std::string> icon_url = {});

  // The batch lookups POST "/v1/mods" {"modIds":[…]} and "/v1/mods/files"
  // {"fileIds":[…]} answer {"data":[…]} with the published projects and
  // files among the ids asked (an unknown id is left out, as CurseForge does).
  void publish_curseforge_project(std::uint64_t id, std::string name);

  // "/v2/version_file/<sha1>" answers the release `version_id` for the SHA-1
  // of its file: the identical copy of a file on Modrinth.
  void serve_version_file(const std::string& version_id);

  // "/v2/search" answers a page of these hits (a ModrinthProject each).
  void modrinth_search(nlohmann::json hits, std::uint64_t total_hits);
  // "/v2/search" answers by its query and page: a non-empty query the named
  // hits whose title holds it (any case); an empty one the named hits and
  // then generated ones ("Project <n>", id "gen<n>") up to `total` in all,
  // the page cut by the request's offset and limit.
  void modrinth_search_pages(nlohmann::json named_hits, std::uint64_t total);
  // "/v1/mods/search" answers a page of these projects.
  void curseforge_search(nlohmann::json projects, std::uint64_t total_count);

  // Every API answer made after this waits `delay` before its headers (a
  // round trip's latency); set it before publishing.
  void set_latency(std::chrono::milliseconds delay) { latency_ = delay; }

  // Requests the fake answered from the APIs (both providers), in order.
  std::size_t api_requests() const;

 private:
  FakeHttps& server_;
  mutable std::mutex mutex_;  // the lists below, read by the server's threads
  std::map<std::string, std::vector<nlohmann::json>> modrinth_lists_;  // project id → versions
  std::map<std::uint64_t, std::vector<nlohmann::json>> curseforge_lists_;
  std::map<std::string, std::string> files_;  // address → bytes
  std::map<std::string, nlohmann::json> modrinth_projects_;  // id → project
  std::map<std::uint64_t, nlohmann::json> curseforge_projects_;
  std::map<std::uint64_t, nlohmann::json> curseforge_files_;  // file id → file
  std::chrono::milliseconds latency_{0};
  Answer delayed(Answer a) const {
    a.delay_before_headers = latency_;
    return a;
  }
};

// A Modrinth search hit with every member Modrinth sends.
nlohmann::json modrinth_hit(std::string_view project_id, std::string_view slug, std::string_view title);
// A CurseForge project with every member CurseForge sends.
nlohmann::json curseforge_project(std::uint64_t id, std::string_view name);

// The tree the window's tests browse (kelvo_fake_catalogue and the WebKitGTK
// suite):
//   Modrinth search: "Alpha", "Gamma" and "Hostile" by name, and 10,000
//     results for an empty query (those three first)
//   Modrinth releases: alpha a1 requires beta (by project) and gamma g1 (by
//     version); beta b1 requires delta d1; all Fabric 1.20.1 jars whose
//     fabric.mod.json declares those dependencies
//   Modrinth pages: alpha's markdown with a table, a task list, strike-
//     through, a link and a picture, and a gallery of one picture on
//     cdn.modrinth.com; hostile's markdown `kHostileMarkdown`, its icon and
//     two of its three gallery pictures off the providers' picture hosts
//   CurseForge: mod 100 "Hostile Forge" (every search) whose description is
//     `kHostileHtml`; its file 10 (Forge 1.20.1, requires mod 200); mod 200
//     file 20 without an automatic download, whose address the lookup gives
// Anything hostile that ran sets window.__kelvoHostile; anything it loaded
// went to tracker.invalid or evil.invalid.
extern const char* const kHostileMarkdown;
extern const char* const kHostileHtml;
void publish_browse_tree(FakeHttps& server, FakeCatalogue& catalogue);

}  // namespace kelvo::testing
