#pragma once
// The providers' answers a pack install reads while it resolves a pack's
// files, and the two request bodies of CurseForge's batch lookups. Members a
// record does not list are skipped whatever they hold; a listed member given
// twice, a required one missing or null, a wrong type or an integer out of
// range fails the whole answer. The reader's wording never reaches the
// player: each caller has its own sentence, or sets the answer aside.
//
// Every answer is refused past kPackAnswerCap before it is parsed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelvo::modpacks {

inline constexpr std::uint64_t kPackAnswerCap = 16u * 1024u * 1024u;

// One project of Modrinth's "/v2/projects?ids=[…]" answer (a JSON array):
//   [{"id":"AANobbMI","slug":"sodium","title":"Sodium","icon_url":"https://cdn.modrinth.com/…/icon.png",…}]
struct ModrinthProjectSummary {
  std::string id;
  std::string title;
  std::optional<std::string> icon_url;
};
Result<std::vector<ModrinthProjectSummary>> read_modrinth_project_summaries(std::string_view body);

// CurseForge's POST "/v1/mods" answer:
//   {"data":[{"id":238222,"name":"Just Enough Items","logo":{"thumbnailUrl":"https://media.forgecdn.net/…"},
//             "links":{"websiteUrl":"https://www.curseforge.com/minecraft/mc-mods/jei"},…}]}
struct CurseForgeProjectSummary {
  std::uint64_t id = 0;
  std::string name;
  std::optional<std::string> logo_thumbnail;  // logo.thumbnailUrl (required in a logo)
  std::optional<std::string> website_url;     // links.websiteUrl (required in links)
};
Result<std::vector<CurseForgeProjectSummary>> read_curseforge_mods_response(std::string_view body);

// CurseForge's POST "/v1/mods/files" answer:
//   {"data":[{"id":4712868,"fileName":"jei-1.20.1-forge.jar","downloadUrl":null,"fileLength":1234,
//             "hashes":[{"value":"9f3c…","algo":1},{"value":"d41d…","algo":2}],…}]}
struct CurseForgeFileHash {
  std::string value;
  std::uint8_t algo = 0;  // 1 is SHA-1
};
struct CurseForgeDownloadFile {
  std::uint64_t id = 0;
  std::string fileName;
  std::optional<std::string> downloadUrl;
  std::uint64_t fileLength = 0;
  std::vector<CurseForgeFileHash> hashes;

  // The value of the first SHA-1 (algo 1) exactly 40 characters long, as
  // written; none when there is none.
  std::optional<std::string> sha1() const;
};
Result<std::vector<CurseForgeDownloadFile>> read_curseforge_files_response(std::string_view body);

// {"modIds":[1,2]} and {"fileIds":[3,4]}: compact, ids in the order given.
std::string write_curseforge_mods_request(std::span<const std::uint64_t> mod_ids);
std::string write_curseforge_files_request(std::span<const std::uint64_t> file_ids);

}  // namespace kelvo::modpacks
