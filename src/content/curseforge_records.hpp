#pragma once
// CurseForge's answers (API version 1) as the catalogue reads them, with the
// same rules as the Modrinth records: listed members only, a listed member
// twice, of the wrong kind or missing where required refuses the answer whole.
//
// "/mods/search" sample:
//   {"data":[{"id":238222,"gameId":432,"name":"Just Enough Items (JEI)","summary":"…",
//     "downloadCount":3.1e8,"authors":[{"id":1,"name":"mezz"}],"categories":[{"name":"API and Library"}],
//     "latestFilesIndexes":[{"gameVersion":"1.20.1","fileId":1,"modLoader":1}],
//     "logo":{"thumbnailUrl":"https://media.forgecdn.net/…/thumb.png"},
//     "links":{"websiteUrl":"https://www.curseforge.com/minecraft/mc-mods/jei"},
//     "screenshots":[],"dateModified":"2024-01-01T00:00:00.000Z"}],
//    "pagination":{"index":0,"pageSize":20,"resultCount":1,"totalCount":1}}
// "/mods/<id>/files/<id>" sample:
//   {"data":{"id":4712345,"modId":238222,"displayName":"jei-1.20.1-forge-15.2.0.27.jar",
//     "fileName":"jei-1.20.1-forge-15.2.0.27.jar","gameVersions":["1.20.1","Forge"],
//     "dependencies":[{"modId":306612,"relationType":3}],"downloadUrl":"https://edge.forgecdn.net/files/4712/345/jei.jar",
//     "fileLength":1234567,"hashes":[{"value":"…","algo":1},{"value":"…","algo":2}]}}

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::content {

struct CurseForgePagination {
  std::uint64_t totalCount = 0;
};

struct CurseForgeScreenshot {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> description;
};

struct CurseForgeProject {
  std::uint64_t id = 0;
  std::string name;
  std::string summary;
  double downloadCount = 0;
  std::vector<std::string> authors;             // each author's `name`
  std::vector<std::string> categories;          // each category's `name`
  std::vector<std::string> latestFilesIndexes;  // each index's `gameVersion`
  std::optional<std::string> logo;              // the logo's `thumbnailUrl`
  std::optional<std::string> links;             // the links' `websiteUrl`
  std::vector<CurseForgeScreenshot> screenshots;
  std::optional<std::string> dateModified;
};

struct CurseForgeSearch {
  std::vector<CurseForgeProject> data;
  CurseForgePagination pagination;
};

struct CurseForgeDependency {
  std::uint64_t modId = 0;
  std::uint8_t relationType = 0;  // 3: required
};

struct CurseForgeHash {
  std::uint8_t algo = 0;  // 1: SHA-1
  std::string value;
};

struct CurseForgeFile {
  std::uint64_t id = 0;
  std::uint64_t modId = 0;
  std::string displayName;
  std::string fileName;
  std::vector<std::string> gameVersions;
  std::vector<CurseForgeDependency> dependencies;
  std::optional<std::string> downloadUrl;
  std::uint64_t fileLength = 0;
  std::vector<CurseForgeHash> hashes;
};

struct CurseForgeFiles {
  std::vector<CurseForgeFile> data;
  CurseForgePagination pagination;
};

Result<CurseForgeSearch> read_curseforge_search(const json::Value& v);
// `data` of the project path.
Result<CurseForgeProject> read_curseforge_project_response(const json::Value& v);
// `data` of the description path (HTML text).
Result<std::string> read_curseforge_description_response(const json::Value& v);
Result<CurseForgeFiles> read_curseforge_files(const json::Value& v);
// `data` of the single-file path.
Result<CurseForgeFile> read_curseforge_file_response(const json::Value& v);

}  // namespace kelvo::content
