#pragma once
// Modrinth's answers (API version 2) as the catalogue reads them. Only the
// members listed are read; others are skipped whatever they hold. A listed
// member given twice, of the wrong JSON kind, or missing where required
// refuses the whole answer: no partial list ever survives.
//
// "/search" sample:
//   {"hits":[{"project_id":"AANobbMI","slug":"sodium","title":"Sodium",
//     "description":"…","author":"jellysquid3","display_categories":["optimization"],
//     "versions":["1.20.1"],"downloads":1000,"icon_url":"https://cdn.modrinth.com/…/icon.png",
//     "project_type":"mod"}],"offset":0,"limit":10,"total_hits":1}
// "/project/<id>/version" sample: an array of
//   {"id":"OihdIimA","project_id":"AANobbMI","name":"Sodium 0.5.3","version_number":"mc1.20.1-0.5.3",
//    "game_versions":["1.20.1"],"loaders":["fabric"],
//    "dependencies":[{"version_id":null,"project_id":"P7dR8mSH","file_name":null,"dependency_type":"required"}],
//    "files":[{"hashes":{"sha1":"…","sha512":"…"},"url":"https://cdn.modrinth.com/…","filename":"sodium.jar",
//              "primary":true,"size":12345}]}

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::content {

struct ModrinthProject {
  std::string project_id;
  std::string slug;
  std::string title;
  std::string description;
  std::string author;
  std::vector<std::string> display_categories;
  std::vector<std::string> versions;
  std::uint64_t downloads = 0;
  std::optional<std::string> icon_url;
};

struct ModrinthSearch {
  std::vector<ModrinthProject> hits;
  std::uint64_t total_hits = 0;
};

struct ModrinthGalleryImage {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> description;
};

struct ModrinthLicense {
  std::optional<std::string> id;
  std::optional<std::string> name;
};

struct ModrinthProjectDetail {
  std::string id;
  std::string project_type;
  std::string body;
  std::vector<ModrinthGalleryImage> gallery;
  std::optional<ModrinthLicense> license;
  std::optional<std::string> updated;
};

struct ModrinthDependency {
  std::string dependency_type;  // free text; "required" is followed
  std::optional<std::string> project_id;
  std::optional<std::string> version_id;
  std::optional<std::string> file_name;
};

// `hashes` (algorithm name to hex) is read when present: the download
// checks the file against it.
struct ModrinthFile {
  std::string url;
  std::string filename;
  std::uint64_t size = 0;
  bool primary = false;
  std::map<std::string, std::string> hashes;
};

struct ModrinthRelease {
  std::string id;
  std::string project_id;
  std::string name;
  std::string version_number;
  std::vector<std::string> game_versions;
  std::vector<std::string> loaders;
  std::vector<ModrinthDependency> dependencies;
  std::vector<ModrinthFile> files;
};

Result<ModrinthSearch> read_modrinth_search(const json::Value& v);
Result<ModrinthProjectDetail> read_modrinth_project_detail(const json::Value& v);
Result<ModrinthRelease> read_modrinth_release(const json::Value& v);
Result<std::vector<ModrinthRelease>> read_modrinth_releases(const json::Value& v);

// The project of a version object for the server compatibility lookup:
// none when `parse_modrinth_environment` gives it a side, else its
// "project_id" when that is a string of at most 64 ASCII letters or digits.
std::optional<std::string> modrinth_version_project_id(const json::Value& version);

}  // namespace kelvo::content
